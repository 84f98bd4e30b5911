// A test client process: creates the test class on a local server (starting
// it when none runs) and prints the pid of the server that answered, or
// "error 0x........" with the failing HRESULT.
#include <stdio.h>

#include "platform/activation/activation.h"
#include "platform/rpc/objbase.h"
#include "platform/automation/oaidl.h"
#include "platform/base/variant.h"
#include "tests/activation/test_class.h"

using namespace activation_test;

int main() {
  HRESULT hr = CoInitialize(nullptr);
  IDispatch* object = nullptr;
  if (SUCCEEDED(hr)) {
    hr = CoCreateInstance(kTestClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object));
  }
  VARIANT pid;
  VariantInit(&pid);
  if (SUCCEEDED(hr)) {
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    hr = object->Invoke(kDispPid, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &pid, nullptr, nullptr);
    object->Release();
  }
  CoUninitialize();
  if (FAILED(hr) || pid.vt != VT_I4) {
    printf("error 0x%08x\n", static_cast<unsigned>(hr));
    return 1;
  }
  printf("%d\n", static_cast<int>(pid.lVal));
  return 0;
}

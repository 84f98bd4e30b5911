// The test server: started by activation (LocalServer32, "-Embedding"), it
// publishes the test class and serves it from its message loop until told to
// quit, as a real local server does.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/base/errors.h"
#include "platform/activation/activation.h"
#include "platform/rpc/objbase.h"
#include "tests/activation/test_class.h"
#include "tests/activation/test_object.h"

using namespace activation_test;

int main(int argc, char** argv) {
  if (const char* log = getenv(kServerLogEnv)) {
    std::string line = std::to_string(getpid());
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    line += "\n";
    if (FILE* f = fopen(log, "a")) {
      fputs(line.c_str(), f);
      fclose(f);
    }
  }
  if (FAILED(CoInitialize(nullptr))) return 1;
  static DWORD cookie = 0;
  TestFactory* factory = new TestFactory(&cookie);
  const DWORD flags = getenv(kSingleUseEnv) ? REGCLS_SINGLEUSE : REGCLS_MULTIPLEUSE;
  HRESULT hr = CoRegisterClassObject(kTestClass, factory, CLSCTX_LOCAL_SERVER, flags, &cookie);
  factory->Release();  // the registration holds its own reference
  if (FAILED(hr)) {
    fprintf(stderr, "activation_server: CoRegisterClassObject: %s\n", DescribeHResult(hr).c_str());
    CoUninitialize();
    return 2;
  }
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  if (cookie != 0) CoRevokeClassObject(cookie);
  CoUninitialize();
  return 0;
}

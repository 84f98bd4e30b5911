// Finding class objects: in this process, in the machine's running-class
// table, or by starting their server (CoGetClassObject, CoCreateInstance).
#include "platform/activation/activation.h"

#include <chrono>

#include "internal/activation_common.h"
#include "internal/class_keys.h"
#include "internal/class_registrations.h"
#include "internal/running_classes.h"
#include "internal/server_command.h"
#include "internal/server_start.h"
#include "platform/automation/client.h"
#include "platform/automation/oaidl.h"

namespace tavrik::com {
namespace {

using classtable::ClassEntry;
using classtable::ClassFolder;

// CoGetClassObject's out-of-process part. aggregating: the caller has an
// outer object, which no object of another process can take; answer
// CLASS_E_NOAGGREGATION for a class that exists, without starting it.
HRESULT ActivateOutOfProcess(REFCLSID clsid, REFIID riid, void** ppv, bool aggregating) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(activation_internal::ActivationTimeoutMs());
  ServerInfo info;
  bool haveInfo = false;
  // Each round either uses a live entry, drops a dead one, or starts the
  // server; a few rounds settle any race.
  for (int round = 0; round < 8; ++round) {
    ClassEntry entry;
    ClassFolder folder;
    if (FindRunning(clsid, &entry, &folder) == S_OK) {
      if (aggregating) return CLASS_E_NOAGGREGATION;
      HRESULT hr = UseRunning(clsid, entry, folder, riid, ppv);
      if (hr != S_FALSE) return hr;
      continue;
    }
    if (!haveInfo) {
      HRESULT hr = ReadServerInfo(clsid, &info);
      if (FAILED(hr)) return hr;
      haveInfo = true;
    }
    if (aggregating) return CLASS_E_NOAGGREGATION;
    if (Clock::now() >= deadline) break;
    HRESULT hr = StartAndWait(clsid, info, deadline);
    if (FAILED(hr)) return hr;
  }
  Trace(clsid, "the published class object could not be reached");
  return CO_E_SERVER_EXEC_FAILURE;
}

}  // namespace
}  // namespace tavrik::com

using namespace tavrik::com;

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (pvReserved || !ValidContext(dwClsContext)) return E_INVALIDARG;
  if (!ApartmentInitialized()) return CO_E_NOTINITIALIZED;
  bool direct = false;
  HRESULT hr = FindRegistered(rclsid, dwClsContext, riid, ppv, &direct);
  UniqueHKEY held;  // for the reads of the activation and of the proxy's unmarshalling
  if (hr == S_FALSE && (dwClsContext & kOutOfProcess)) {
    held = HoldClassesRoot();
    hr = ActivateOutOfProcess(rclsid, riid, ppv, false);
  }
  if (hr == S_FALSE) hr = REGDB_E_CLASSNOTREG;
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!ValidContext(dwClsContext)) return E_INVALIDARG;
  if (!ApartmentInitialized()) return CO_E_NOTINITIALIZED;

  tavrik::ComPtr<IClassFactory> factory;
  bool direct = false;
  HRESULT hr = FindRegistered(rclsid, dwClsContext, IID_IClassFactory,
                              reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf()), &direct);
  UniqueHKEY held;  // for the reads of the activation and of CreateInstance's unmarshalling
  if (hr == S_FALSE && (dwClsContext & kOutOfProcess)) {
    held = HoldClassesRoot();
    hr = ActivateOutOfProcess(rclsid, IID_IClassFactory, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf()),
                              pUnkOuter != nullptr);
  } else if (SUCCEEDED(hr) && hr != S_FALSE && pUnkOuter && !direct) {
    hr = CLASS_E_NOAGGREGATION;
  }
  if (hr == S_FALSE) hr = REGDB_E_CLASSNOTREG;
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(pUnkOuter, riid, ppv);
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

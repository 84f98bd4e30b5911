// The activation benchmark's server: started by activation (LocalServer32,
// "-Embedding"), it publishes the benchmark's class and ends by itself when
// the last object it made, or the last LockServer, is released, as a local
// server does; the next activation must start it anew. Started by the
// service supervisor (an AppID's LocalService), it runs as a service does:
// the dispatcher on the main thread, the apartment on the service thread,
// serving until a stop request whatever its lock count.
#include <stdio.h>
#include <unistd.h>

#include "activation_bench_class.h"
#include "platform/base/errors.h"
#include "platform/base/strings.h"
#include "platform/base/variant.h"
#include "platform/activation/activation.h"
#include "platform/automation/oaidl.h"
#include "platform/rpc/objbase.h"
#include "platform/service/service.h"

using namespace activation_bench;

namespace {

// Objects alive plus LockServer(TRUE) calls. Every call arrives through this
// single-threaded apartment's message loop, so only its thread changes it.
LONG g_locks = 0;
DWORD g_cookie = 0;  // the class registration, 0 once revoked
// Service mode: set before serving starts, read on the service thread.
bool g_service = false;
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
DWORD g_loopThread = 0;

void Lock() { ++g_locks; }

void Unlock() {
  if (--g_locks > 0 || g_service) return;  // a service ends only when stopped
  // Nobody needs the server any more: the class leaves the table before the
  // loop ends, so that no client finds a server that is on its way out.
  if (g_cookie != 0) CoRevokeClassObject(g_cookie);
  g_cookie = 0;
  PostQuitMessage(0);
}

// The object: IDispatch with one property, Pid. Deletes itself at its last
// Release; while it lives it holds one of the server's locks.
class BenchObject final : public IDispatch {
 public:
  BenchObject() { Lock(); }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo) *ppTInfo = nullptr;
    return DISP_E_BADINDEX;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) override {
    if (!rgszNames || !rgDispId) return E_POINTER;
    HRESULT hr = S_OK;
    for (UINT i = 0; i < cNames; ++i) {
      rgDispId[i] = rgszNames[i] && lstrcmpiW(rgszNames[i], u"Pid") == 0 ? kDispPid : DISPID_UNKNOWN;
      if (rgDispId[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }
  HRESULT Invoke(DISPID dispIdMember, REFIID, LCID, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                 EXCEPINFO*, UINT*) override {
    if (dispIdMember != kDispPid || !(wFlags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
    if (pDispParams && pDispParams->cArgs != 0) return DISP_E_BADPARAMCOUNT;
    if (pVarResult) {
      VariantInit(pVarResult);
      pVarResult->vt = VT_I4;
      pVarResult->lVal = static_cast<LONG>(getpid());
    }
    return S_OK;
  }

 private:
  ~BenchObject() { Unlock(); }
  ULONG refs_ = 1;
};

// The class factory: one for the process, never deleted (the registration
// and clients' proxies hold references that do not decide its life).
class BenchFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
    if (!ppvObject) return E_POINTER;
    *ppvObject = nullptr;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    BenchObject* object = new BenchObject;
    const HRESULT hr = object->QueryInterface(riid, ppvObject);
    object->Release();  // the caller's reference, if any, keeps it
    return hr;
  }
  HRESULT LockServer(BOOL fLock) override {
    if (fLock) {
      Lock();
    } else {
      Unlock();
    }
    return S_OK;
  }
};

void Report(DWORD state) {
  g_status.dwCurrentState = state;
  SetServiceStatus(g_statusHandle, &g_status);
}

int Serve() {
  g_loopThread = GetCurrentThreadId();
  if (FAILED(CoInitialize(nullptr))) return 1;
  static BenchFactory factory;
  const HRESULT hr = CoRegisterClassObject(kBenchClass, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &g_cookie);
  if (FAILED(hr)) {
    fprintf(stderr, "activation_bench_server: CoRegisterClassObject: %s\n", DescribeHResult(hr).c_str());
    CoUninitialize();
    return 2;
  }
  if (g_service) Report(SERVICE_RUNNING);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  if (g_cookie != 0) CoRevokeClassObject(g_cookie);
  CoUninitialize();
  return 0;
}

void Handler(DWORD code) {
  if (code != SERVICE_CONTROL_STOP) return;
  Report(SERVICE_STOP_PENDING);
  PostThreadMessageA(g_loopThread, WM_QUIT, 0, 0);
}

void ServiceMain(DWORD, LPSTR* argv) {
  g_statusHandle = RegisterServiceCtrlHandlerA(argv[0], Handler);
  if (!g_statusHandle) return;
  Report(SERVICE_START_PENDING);
  Serve();
  Report(SERVICE_STOPPED);
}

}  // namespace

int main() {
  g_service = true;
  SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>("ActivationBench"), ServiceMain}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherA(table)) return 0;
  g_service = false;  // not started by the supervisor: a local server
  return Serve();
}

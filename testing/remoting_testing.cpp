// The remoting tests' library, object and server thread (see
// remoting_testing.h).

#include "testing/remoting_testing.h"

#include <filesystem>
#include <future>
#include <system_error>

#include "platform/automation/dispatch.h"
#include "platform/base/bstr.h"
#include "platform/base/variant.h"
#include "platform/typelib/typelib.h"
#include "platform/typelib/typelib_registry.h"

namespace remoting_testing {

void RegisterTestThingLibrary(const std::string& root) {
  // The compiled library is copied into the root, where a server's
  // registration would have put it, so that the registry names a file of
  // this root only.
  const std::string path = root + "/remoting_test.tlb";
  std::error_code ec;
  std::filesystem::copy_file(TAVRIK_REMOTING_TEST_TLB, path, std::filesystem::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << "copying " << TAVRIK_REMOTING_TEST_TLB << ": " << ec.message();
  ITypeLib* lib = nullptr;
  const std::u16string wpath(path.begin(), path.end());
  ASSERT_EQ(LoadTypeLib(wpath.c_str(), &lib), S_OK);
  ASSERT_EQ(RegisterTypeLib(lib, wpath.c_str(), nullptr), S_OK);
  lib->Release();
}

// ---- Thing

std::atomic<int>& Thing::Live() {
  static std::atomic<int> live{0};
  return live;
}

Thing::~Thing() {
  if (info_) info_->Release();
  --Live();
}

HRESULT Thing::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID_ITestThing)) {
    *ppv = static_cast<ITestThing*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG Thing::Release() {
  const ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

HRESULT Thing::GetTypeInfoCount(UINT* n) {
  *n = 1;
  return S_OK;
}

HRESULT Thing::GetTypeInfo(UINT i, LCID, ITypeInfo** pp) {
  *pp = nullptr;
  if (i != 0) return DISP_E_BADINDEX;
  HRESULT hr = LoadInfo();
  if (SUCCEEDED(hr)) {
    info_->AddRef();
    *pp = info_;
  }
  return hr;
}

HRESULT Thing::GetIDsOfNames(REFIID, LPOLESTR* names, UINT n, LCID, DISPID* ids) {
  HRESULT hr = LoadInfo();
  return FAILED(hr) ? hr : DispGetIDsOfNames(info_, names, n, ids);
}

HRESULT Thing::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* dp, VARIANT* result, EXCEPINFO* ei,
                      UINT* argErr) {
  HRESULT hr = LoadInfo();
  return FAILED(hr) ? hr : DispInvoke(static_cast<ITestThing*>(this), info_, id, flags, dp, result, ei, argErr);
}

HRESULT Thing::Echo(BSTR text, BSTR* result) {
  std::u16string s(BstrView(text));
  s += u"!";
  *result = SysAllocStringView(s);
  return S_OK;
}

HRESULT Thing::Add(LONG a, LONG b, LONG* sum) {
  *sum = a + b;
  return S_OK;
}

HRESULT Thing::Twice(VARIANT* value) {
  if (value->vt == VT_I4) {
    value->lVal *= 2;
    return S_OK;
  }
  if (value->vt == VT_BSTR) {
    std::u16string s(BstrView(value->bstrVal));
    SysFreeString(value->bstrVal);
    value->bstrVal = SysAllocStringView(s + s);
    return S_OK;
  }
  return DISP_E_TYPEMISMATCH;
}

HRESULT Thing::Mix(SHORT s, DOUBLE d, VARIANT_BOOL b, VARIANT v, DOUBLE* total, BSTR* text) {
  *total = s + d + (b ? 1000 : 0) + (v.vt == VT_I4 ? v.lVal : 0);
  *text = SysAllocStringUtf8(v.vt == VT_BSTR ? BstrToUtf8(v.bstrVal) : std::to_string(v.vt));
  return S_OK;
}

HRESULT Thing::Child(ITestThing** child) {
  *child = new Thing;
  return S_OK;
}

HRESULT Thing::Same(IUnknown* other, VARIANT_BOOL* same) {
  IUnknown* mine = nullptr;
  QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&mine));
  *same = other == mine ? VARIANT_TRUE : VARIANT_FALSE;
  mine->Release();
  return S_OK;
}

HRESULT Thing::CallBack(ITestThing* other, LONG depth, LONG* reached) {
  depthsSeen.push_back(depth);
  if (depth <= 0 || !other) {
    *reached = depth;
    return S_OK;
  }
  return other->CallBack(this, depth - 1, reached);
}

HRESULT Thing::Fail(LONG hr, BSTR* never) {
  *never = nullptr;
  return static_cast<HRESULT>(hr);
}

HRESULT Thing::Caller(LONG* pid) {
  CALLER_IDENTITY id;
  HRESULT hr = CoGetCallerIdentity(&id);
  *pid = static_cast<LONG>(id.pid);
  return hr;
}

HRESULT Thing::LoadInfo() {
  if (info_) return S_OK;
  ITypeLib* lib = nullptr;
  HRESULT hr = LoadRegTypeLib(LIBID_RemotingTest, 1, 0, 0, &lib);
  if (FAILED(hr)) return hr;
  hr = lib->GetTypeInfoOfGuid(IID_ITestThing, &info_);
  lib->Release();
  return hr;
}

// ---- ServerThread

ServerThread::ServerThread(DWORD mshlflags) {
  std::promise<void> ready;
  thread_ = std::thread([this, mshlflags, &ready] {
    CoInitialize(nullptr);
    object_ = new Thing;
    marshalResult_ = CoMarshalInterface(&objref_, IID_ITestThing, object_, MSHCTX_LOCAL, nullptr, mshlflags);
    tid_ = GetCurrentThreadId();
    ready.set_value();
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
      if (m.message == WM_USER) {
        auto* work = reinterpret_cast<std::function<void()>*>(m.lParam);
        (*work)();
        continue;
      }
      DispatchMessageA(&m);
    }
    object_->Release();
    CoUninitialize();
  });
  ready.get_future().wait();
}

void ServerThread::Stop() {
  if (!thread_.joinable()) return;
  PostThreadMessageA(tid_, WM_QUIT, 0, 0);
  thread_.join();
}

void ServerThread::Run(std::function<void()> fn) {
  std::promise<void> done;
  std::function<void()> work = [&] {
    fn();
    done.set_value();
  };
  PostThreadMessageA(tid_, WM_USER, 0, reinterpret_cast<LPARAM>(&work));
  done.get_future().wait();
}

}  // namespace remoting_testing

// The remoting tests' server objects: the root object (every kind of call,
// events through a connection point, its process's lock count) and the
// items it makes. Built on platform/atl as a real server's objects are.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/atl/atlbase.h"
#include "platform/atl/atlcom.h"
#include "platform/atl/atlconn.h"
#include "platform/atl/atlenum.h"
#include "platform/rpc/objbase.h"
#include "tests/remoting/remoting_e2e.h"

namespace e2e {

class CRemoteItem : public CComObjectRootEx<CComSingleThreadModel>,
                    public CComCoClass<CRemoteItem>,
                    public IDispatchImpl<IRemoteItem, &IID_IRemoteItem, &LIBID_RemotingE2ELib, 1, 0> {
 public:
  BEGIN_COM_MAP(CRemoteItem)
  COM_INTERFACE_ENTRY(IRemoteItem)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  // Every item alive, so the server can disconnect them (no references held).
  static std::vector<CRemoteItem*>& Live() {
    static std::vector<CRemoteItem*> live;
    return live;
  }
  CRemoteItem() { Live().push_back(this); }
  ~CRemoteItem() { Live().erase(std::find(Live().begin(), Live().end(), this)); }

  HRESULT get_Name(BSTR* pVal) override { return name_.CopyTo(pVal); }
  HRESULT put_Name(BSTR newVal) override {
    name_ = CComBSTR(BstrView(newVal));
    return S_OK;
  }

 private:
  CComBSTR name_;
};

class CRemoteServer : public CComObjectRootEx<CComSingleThreadModel>,
                      public IDispatchImpl<IRemoteServer, &IID_IRemoteServer, &LIBID_RemotingE2ELib, 1, 0>,
                      public IConnectionPointContainerImpl<CRemoteServer>,
                      public IConnectionPointImpl<CRemoteServer, &DIID__IRemoteEvents> {
 public:
  BEGIN_COM_MAP(CRemoteServer)
  COM_INTERFACE_ENTRY(IRemoteServer)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CRemoteServer)
  CONNECTION_POINT_ENTRY(DIID__IRemoteEvents)
  END_CONNECTION_POINT_MAP()

  HRESULT Echo(BSTR text, BSTR* result) override {
    if (!result) return E_POINTER;
    std::u16string s(u"echo: ");
    s += BstrView(text);
    *result = SysAllocStringView(s);
    return *result ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT Swap(BSTR* text, LONG* number) override {
    if (!text || !number) return E_POINTER;
    // The text becomes the number and the number the text's length.
    const LONG length = static_cast<LONG>(SysStringLen(*text));
    SysFreeString(*text);
    *text = SysAllocStringUtf8(std::to_string(*number));
    *number = length;
    return S_OK;
  }
  HRESULT get_Stored(VARIANT* value) override {
    if (!value) return E_POINTER;
    VariantInit(value);
    return VariantCopy(value, &stored_);
  }
  HRESULT put_Stored(VARIANT value) override { return VariantCopy(&stored_, &value); }
  HRESULT CreateItem(BSTR name, IRemoteItem** item) override {
    if (!item) return E_POINTER;
    *item = nullptr;
    CComObject<CRemoteItem>* p = nullptr;
    HRESULT hr = CComObject<CRemoteItem>::CreateInstance(&p);
    if (FAILED(hr)) return hr;
    p->AddRef();
    p->put_Name(name);
    hr = p->QueryInterface(IID_IRemoteItem, reinterpret_cast<void**>(item));
    p->Release();
    return hr;
  }
  HRESULT IsMine(IRemoteItem* item, VARIANT_BOOL* mine) override {
    if (!mine) return E_POINTER;
    const auto& live = CRemoteItem::Live();
    const bool found = std::any_of(live.begin(), live.end(),
                                   [&](CRemoteItem* p) { return static_cast<IRemoteItem*>(p) == item; });
    *mine = found ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT Fire(LONG depth) override {
    ++depth_;
    maxDepth_ = std::max(maxDepth_, depth_);
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_I4;
    arg.lVal = depth;
    for (int i = 0; i < m_vec.GetSize(); ++i) {
      IUnknown* sink = m_vec.GetAt(i);
      if (!sink) continue;
      sink->AddRef();  // a sink that unadvises while it is called lives on
      DISPPARAMS dp{&arg, nullptr, 1, 0};
      reinterpret_cast<IDispatch*>(sink)->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &dp, nullptr,
                                                 nullptr, nullptr);
      sink->Release();
    }
    --depth_;
    return S_OK;
  }
  HRESULT PostQuit() override {
    PostQuitMessage(0);
    return S_OK;
  }
  HRESULT DisconnectItems() override {
    std::vector<CRemoteItem*> items = CRemoteItem::Live();
    for (CRemoteItem* p : items) p->AddRef();
    for (CRemoteItem* p : items) {
      CoDisconnectObject(p->GetUnknown(), 0);
      p->Release();
    }
    return S_OK;
  }
  HRESULT get_LockCount(LONG* count) override {
    if (!count) return E_POINTER;
    *count = _pAtlModule->GetLockCount();
    return S_OK;
  }
  HRESULT get_Pid(LONG* pid) override {
    if (!pid) return E_POINTER;
    *pid = static_cast<LONG>(getpid());
    return S_OK;
  }
  HRESULT get_MaxDepth(LONG* depth) override {
    if (!depth) return E_POINTER;
    *depth = maxDepth_;
    return S_OK;
  }
  HRESULT Numbers(LONG count, IUnknown** enumerator) override {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    std::vector<VARIANT> values(static_cast<size_t>(count > 0 ? count : 0) + 1);
    for (size_t i = 0; i + 1 < values.size(); ++i) {
      VariantInit(&values[i]);
      values[i].vt = VT_I4;
      values[i].lVal = static_cast<LONG>(i);
    }
    VariantInit(&values.back());
    values.back().vt = VT_BSTR;
    values.back().bstrVal = SysAllocString(u"end");
    using Enum = CComObject<CComEnum<IEnumVARIANT, &IID_IEnumVARIANT, VARIANT, _Copy<VARIANT>>>;
    Enum* e = nullptr;
    HRESULT hr = Enum::CreateInstance(&e);
    if (SUCCEEDED(hr)) {
      e->AddRef();
      hr = e->Init(values.data(), values.data() + values.size(), nullptr, AtlFlagCopy);
      if (SUCCEEDED(hr)) hr = e->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(enumerator));
      e->Release();
    }
    VariantClear(&values.back());
    return hr;
  }
  HRESULT ItemFactory(IUnknown** factory) override {
    return AtlCreateClassObject<CRemoteItem>(IID_IUnknown, reinterpret_cast<void**>(factory));
  }
  HRESULT Caller(LONG* uid, LONG* pid, VARIANT_BOOL* admin) override {
    if (!uid || !pid || !admin) return E_POINTER;
    CALLER_IDENTITY id;
    HRESULT hr = CoGetCallerIdentity(&id);
    if (FAILED(hr)) return hr;
    BOOL isAdmin = FALSE;
    hr = CoIsCallerAdministrator(&isAdmin);
    if (FAILED(hr)) return hr;
    *uid = static_cast<LONG>(id.uid);
    *pid = static_cast<LONG>(id.pid);
    *admin = isAdmin ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

  ~CRemoteServer() { VariantClear(&stored_); }

 private:
  VARIANT stored_{};
  LONG depth_ = 0;
  LONG maxDepth_ = 0;
};

}  // namespace e2e

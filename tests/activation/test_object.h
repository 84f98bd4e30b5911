// The test class's object and class factory, shared by the test server
// program and by the tests that register the class in their own process.
#pragma once

#include <atomic>

#include "platform/automation/oaidl.h"

namespace activation_test {

// The object: IDispatch with the members of test_class.h. Reference
// counted; deletes itself at the last Release.
class TestObject : public IDispatch {
 public:
  // cookie: where the registering code keeps its CoRevokeClassObject cookie
  // (Revoke uses and clears it); may be null.
  explicit TestObject(DWORD* cookie) : cookie_(cookie) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  HRESULT GetTypeInfoCount(UINT* pctinfo) override;
  HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
  HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

 private:
  virtual ~TestObject() = default;
  std::atomic<ULONG> refs_{1};
  DWORD* cookie_;
};

// The class factory: every CreateInstance makes a new TestObject; an outer
// object is refused. Reference counted like the object.
class TestFactory : public IClassFactory {
 public:
  explicit TestFactory(DWORD* cookie) : cookie_(cookie) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override;
  HRESULT LockServer(BOOL fLock) override;

  ULONG Refs() const { return refs_; }

 private:
  virtual ~TestFactory() = default;
  std::atomic<ULONG> refs_{1};
  DWORD* cookie_;
};

}  // namespace activation_test

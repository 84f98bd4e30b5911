// Test support for apartments and remoting (tests only): a fresh machine
// root per test, a test interface (ITestThing, compiled by idlc from
// testing/remoting_test.idl) with its library registered in that root, an
// object serving it, and a thread that is an apartment serving one.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/rpc/objbase.h"
#include "testing/remoting_test.h"  // generated from remoting_test.idl
#include "testing/root_testing.h"

// An interface no library describes.
inline constexpr IID IID_INowhere = {0x3D7E51A0, 0x6F2B, 0x4B8C, {0x8E, 0x21, 0x5A, 0x90, 0x11, 0x7C, 0x40, 0x03}};

namespace remoting_testing {

using tavrik_testing::FreshRoot;

// Registers the test library in the current root (HKCR\TypeLib and
// HKCR\Interface), as a server's registration does; `root` names that
// root. Failures are reported to the test.
void RegisterTestThingLibrary(const std::string& root);

// An object serving ITestThing (and IDispatch from the library). Counts the
// live objects, so tests can see that every reference came back.
class Thing final : public ITestThing {
 public:
  static std::atomic<int>& Live();
  Thing() { ++Live(); }

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  HRESULT GetTypeInfoCount(UINT* n) override;
  HRESULT GetTypeInfo(UINT i, LCID, ITypeInfo** pp) override;
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT n, LCID, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* dp, VARIANT* result, EXCEPINFO* ei,
                 UINT* argErr) override;

  // "text!".
  HRESULT Echo(BSTR text, BSTR* result) override;
  HRESULT Add(LONG a, LONG b, LONG* sum) override;
  // Doubles a number, repeats a string; any other type is a mismatch.
  HRESULT Twice(VARIANT* value) override;
  // total = s + d + (b ? 1000 : 0) + v when v is a long; text = v when it is
  // a string, else v's type as a number.
  HRESULT Mix(SHORT s, DOUBLE d, VARIANT_BOOL b, VARIANT v, DOUBLE* total, BSTR* text) override;
  // A new object, its one reference the caller's.
  HRESULT Child(ITestThing** child) override;
  // Whether `other` is this object's identity.
  HRESULT Same(IUnknown* other, VARIANT_BOOL* same) override;
  // Calls other->CallBack(this, depth - 1) until depth reaches 0; answers
  // the deepest depth reached (0 when the chain went all the way down).
  HRESULT CallBack(ITestThing* other, LONG depth, LONG* reached) override;
  // Returns hr as its result.
  HRESULT Fail(LONG hr, BSTR* never) override;
  // The calling process, as CoGetCallerIdentity tells it.
  HRESULT Caller(LONG* pid) override;

  std::vector<LONG> depthsSeen;

 private:
  ~Thing();
  HRESULT LoadInfo();
  std::atomic<ULONG> refs_{1};
  ITypeInfo* info_ = nullptr;
};

// A thread that is an apartment serving `object` through its message loop,
// marshalled into `objref` (a table reference) before the loop starts. Run
// hands it work to do on that thread (posted as a task).
class ServerThread {
 public:
  explicit ServerThread(DWORD mshlflags = MSHLFLAGS_TABLESTRONG);
  ~ServerThread() { Stop(); }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  void Stop();
  // Runs fn on the server's thread, between two messages, and waits for it.
  void Run(std::function<void()> fn);
  const std::vector<BYTE>& objref() const { return objref_; }
  HRESULT marshalResult() const { return marshalResult_; }
  Thing* object() const { return object_; }
  DWORD tid() const { return tid_; }

 private:
  std::thread thread_;
  std::vector<BYTE> objref_;
  HRESULT marshalResult_ = E_FAIL;
  Thing* object_ = nullptr;
  DWORD tid_ = 0;
};

// CoInitialize for a scope.
class Apartment {
 public:
  Apartment() { EXPECT_EQ(CoInitialize(nullptr), S_OK); }
  ~Apartment() { CoUninitialize(); }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
};

}  // namespace remoting_testing

// dispcall's statements against in-process automation objects: reads,
// writes, calls, by-reference arguments, and how failures are reported.
// (Objects in other processes, enumeration and events are exercised end to
// end in tests/server.)
#include "tools/dispcall/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "testing/atl_testing.h"
#include "platform/rpc/objbase.h"
#include "tools/dispcall/script.h"

namespace tavrik::dispcall {
namespace {

using ::testing::HasSubstr;

// A member that always raises an exception through EXCEPINFO, the way
// script engines and many servers report their failures.
class Thrower : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch)) return E_NOINTERFACE;
    *ppv = static_cast<IDispatch*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return 2; }  // lives on the test's stack
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID* ids) override {
    ids[0] = 1;
    return S_OK;
  }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO* ei, UINT*) override {
    ei->scode = E_ACCESSDENIED;
    ei->bstrSource = SysAllocStringUtf8("Thrower");
    if (deferred) {
      ei->pfnDeferredFillIn = [](EXCEPINFO* e) {
        e->bstrDescription = SysAllocStringUtf8("filled in later");
        return S_OK;
      };
    } else {
      ei->bstrDescription = SysAllocStringUtf8("not today");
    }
    return DISP_E_EXCEPTION;
  }
  bool deferred = false;
};

class RunnerTest : public atl_testing::AtlTest {
 protected:
  void SetUp() override {
    AtlTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    CComObject<atl_testing::CCalc>* calc = nullptr;
    ASSERT_EQ(CComObject<atl_testing::CCalc>::CreateInstance(&calc), S_OK);
    ASSERT_EQ(calc->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&calc_)), S_OK);
  }
  void TearDown() override {
    calc_.Release();
    CoUninitialize();
    AtlTest::TearDown();
  }

  struct Outcome {
    bool ok = true;
    std::string out;
    std::string err;
  };
  // Runs `script` with the variables c (the calculator) and t (the thrower).
  Outcome Run(const std::string& script, bool typed = false) {
    Outcome o;
    std::ostringstream out, err;
    {
      Runner runner(out, err, RunOptions{typed});
      runner.SetVariable("c", Variant(calc_.p));
      runner.SetVariable("t", Variant(static_cast<IDispatch*>(&thrower_)));
      std::set<std::string> vars{"c", "t"};
      std::vector<Statement> statements;
      std::string error;
      if (!ParseScript(script, 1, &vars, &statements, &error)) {
        ADD_FAILURE() << error;
        return o;
      }
      for (const Statement& st : statements) {
        if (!runner.Run(st)) {
          o.ok = false;
          break;
        }
      }
    }
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  CComPtr<IDispatch> calc_;
  Thrower thrower_;
};

TEST_F(RunnerTest, StatementsReadWriteAndCallMembers) {
  struct Case {
    const char* script;
    const char* out;
  };
  const Case cases[] = {
      {"get c.Value", "42\n"},
      {"get c", "object\n"},
      {"call c.Add(2, 3)", "5\n"},
      {"call c.Mixed(1:i2, 0.5, true, 2)", "1003.5\n"},
      {"put c.Name = \"z\"; get c.Name", "z\n"},
      {"call c.Concat(\"a\", \"\xC3\xA9\")", "a\xC3\xA9\n"},
      {"get c.Self.Self.Value", "42\n"},
      {"set s = c.Self; call c.Peer(s)", "42\n"},
      {"call c.Opt(7, missing)", "7\n"},
      {"call c.Fail(0)", ""},  // no result, nothing printed
      {"set v = c.Value; get v", "42\n"},
      {"echo a b", "a b\n"},
      // By reference: the callee's change is printed, and lands in a variable.
      {"call c.Twice(&21)", "&1 = 42\n"},
      {"set n = 5; call c.Twice(&n:i4); get n", "&1 = 10\n10\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const Outcome o = Run(c.script);
    EXPECT_TRUE(o.ok) << o.err;
    EXPECT_EQ(o.out, c.out);
  }
}

TEST_F(RunnerTest, TypedOutputShowsWhatTheCalleeReceived) {
  const Outcome o = Run("call c.Echo(5:i2); call c.Echo(\"5\"); get c.Echo(null); call c.Echo(2.5:r4)", true);
  EXPECT_TRUE(o.ok) << o.err;
  EXPECT_EQ(o.out, "5:i2\n\"5\"\nnull\n2.5:r4\n");
}

TEST_F(RunnerTest, AFailureNamesTheStatementAndTheHResultAndStopsTheRun) {
  struct Case {
    const char* script;
    const char* err;
  };
  const Case cases[] = {
      {"call c.Fail(-2147467259)",
       "dispcall: line 1: call c.Fail(-2147467259): c.Fail(...): 0x80004005 E_FAIL: Unspecified error"},
      {"get c.Nope", "c.Nope: 0x80020006 DISP_E_UNKNOWNNAME"},
      {"get c.Value.Foo", "c.Value is 42:i4, not an object"},
      {"call c.Add(1)", "0x8002000E DISP_E_BADPARAMCOUNT"},
      {"call c.Add(\"x\", 1)", "0x80020005 DISP_E_TYPEMISMATCH: Type mismatch. (argument 1)"},
      {"set n = 3; get n.Value", "n is 3:i4, not an object"},
      {"call c.Peer(nothing)", "0x80004003 E_POINTER"},
      // An exception is reported as the SCODE it carries, with its text.
      {"get t.Anything", "t.Anything: 0x80070005 E_ACCESSDENIED: Access is denied. (Thrower: not today)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const Outcome o = Run(std::string(c.script) + "; echo not reached");
    EXPECT_FALSE(o.ok);
    EXPECT_THAT(o.err, HasSubstr(c.err));
    EXPECT_THAT(o.out, ::testing::Not(HasSubstr("not reached")));
  }
  thrower_.deferred = true;
  EXPECT_THAT(Run("get t.Anything").err, HasSubstr("(Thrower: filled in later)"));
}

}  // namespace
}  // namespace tavrik::dispcall

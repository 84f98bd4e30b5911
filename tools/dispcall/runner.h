// dispcall's execution of statements: objects created by class, members
// called late-bound through IDispatch (names looked up with GetIDsOfNames,
// called with Invoke), collections walked through _NewEnum, and events of
// an object's default source interface printed as they arrive.
//
// Compatibility: the calls a late-bound automation client makes on Windows
// (CoCreateInstance with CLSCTX_LOCAL_SERVER, GetIDsOfNames, Invoke with
// DISPATCH_PROPERTYGET | DISPATCH_METHOD for reads, DISPATCH_PROPERTYPUT
// with the named argument DISPID_PROPERTYPUT for writes, IEnumVARIANT,
// IConnectionPoint::Advise), so any automation server answers it. Printed
// failures name the statement and the HRESULT with its system text; a
// DISP_E_EXCEPTION is reported as the SCODE its EXCEPINFO carries.
#pragma once

#include <map>
#include <ostream>
#include <string>

#include "platform/automation/client.h"
#include "tools/dispcall/script.h"

namespace tavrik::dispcall {

// ---- options
struct RunOptions {
  bool typed = false;  // print values as literals with their types (-t)
};

// ---- the runner
// Runs statements on the calling thread, which must be an apartment
// (CoInitialize). Owns the variables, each holding its value (one reference
// on an object); they are released by Clear or at destruction, which must
// happen before CoUninitialize.
class Runner {
 public:
  Runner(std::ostream& out, std::ostream& err, RunOptions options);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  ~Runner();

  // Runs one statement. false when it failed; the failure is printed on err
  // as "dispcall: line N: STATEMENT: WHAT" and nothing after it should run.
  bool Run(const Statement& st);
  // Drops every variable.
  void Clear();
  // Sets a variable as a set statement would, for a program that embeds
  // the runner (and its tests) to hand it objects of its own.
  void SetVariable(const std::string& name, Variant value) { vars_[name] = std::move(value); }

 private:
  struct Failure;

  bool RunSet(const Statement& st, Failure* f);
  bool RunGet(const Statement& st, Failure* f);
  bool RunPut(const Statement& st, Failure* f);
  bool RunCall(const Statement& st, Failure* f);
  bool RunEach(const Statement& st, Failure* f);
  bool RunListen(const Statement& st, Failure* f);

  // The value of a path, or of its first `count` members.
  bool Eval(const Path& path, size_t count, Variant* out, Failure* f);
  bool Walk(Variant current, std::string where, const std::vector<Member>& members, size_t count, Variant* out,
            Failure* f);
  // Calls `m` on `current` (an object) with `flags`; for a put, `putValue`.
  bool CallMember(const Variant& current, const std::string& where, const Member& m, WORD flags,
                  const VARIANT* putValue, Variant* result, Failure* f);
  bool EvalValue(const Value& v, Variant* out, Failure* f);
  void Print(const VARIANT& v);

  std::ostream& out_;
  std::ostream& err_;
  RunOptions options_;
  std::map<std::string, Variant> vars_;
};

}  // namespace tavrik::dispcall

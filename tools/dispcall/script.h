// dispcall's language: the statements a shell script writes to call
// automation objects late-bound, and the parser that reads them. Parsing
// makes no call at all, so a script with a mistake is refused before any
// statement runs.
//
// Compatibility: the syntax is a user interface (scripts depend on it); it
// is described for users in `dispcall --help` (cli.cpp) and the README.
//
//   script     statements separated by ';' or line breaks; '#' starts a
//              comment that runs to the end of the line
//   set V = create PROGID | create {CLSID}      a new object of that class
//   set V = VALUE                               any value, objects included
//   get PATH                                    print the value
//   put PATH.Member[(ARGS)] = VALUE             property put
//   putref PATH.Member[(ARGS)] = VALUE          property put by reference
//   call PATH.Member[(ARGS)]                    method call; prints a result
//   each PATH [.Member[(ARGS)]...]              enumerate (_NewEnum), print
//                                               each element or the chain
//                                               applied to it
//   listen PATH [count N] [timeout SECONDS] [do STATEMENT]
//                                               print "event Name" for each
//                                               event of the default source
//   echo TEXT | echo "TEXT"                     print the text
//   release V                                   drop a variable (and the
//                                               reference it holds)
//
//   PATH       V(.Member[(ARGS)])*  -- a '.' after a blank ends a path, so
//              "each u .Name" enumerates u and reads Name of each element
//   ARGS       VALUE (',' VALUE)*
//   VALUE      ['&'] ATOM [':' TYPE]   -- '&': passed by reference
//   ATOM       123, -5, 0x1F, 1.5, 2e3, "text" (escapes \" \\ \n \r \t),
//              true, false, empty, null, nothing, missing, a PATH, or a
//              bare word (letters, digits, '_') when a TYPE follows it
//   TYPE       i1 ui1 i2 ui2 i4 ui4 i8 ui8 int uint r4 r8 bool bstr error,
//              any case
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/variant.h"
#include "platform/automation/client.h"

namespace tavrik::dispcall {

// ---- values as written

struct Value;

// A member access: .Name, or .Name(ARGS) (hasArgs also for "()").
struct Member {
  std::string name;
  bool hasArgs = false;
  std::vector<Value> args;
};

// A variable and the members read one after another from it.
struct Path {
  std::string variable;
  std::vector<Member> members;
};

struct Value {
  enum class Kind {
    kInteger,  // text: the digits as written (decimal or 0x hexadecimal)
    kReal,     // text: as written
    kString,   // text: the contents, UTF-8, escapes resolved
    kWord,     // text: a bare word, only with a type
    kBool,     // boolValue
    kEmpty,
    kNull,
    kNothing,  // a null object reference
    kMissing,  // an omitted optional argument
    kPath,     // path
  };
  Kind kind = Kind::kEmpty;
  std::string text;
  bool boolValue = false;
  Path path;
  // The ":TYPE" written, if any.
  std::optional<VARTYPE> type;
  bool byRef = false;
  // Every kind but kPath: the value itself, its type applied (values.h).
  Variant literal;
};

// ---- statements

struct Statement {
  enum class Kind { kSet, kGet, kPut, kPutRef, kCall, kEach, kListen, kEcho, kRelease };
  Kind kind = Kind::kGet;
  int line = 0;        // 1-based line of the input the statement starts on
  std::string source;  // the statement as written, for messages

  std::string variable;   // set, release
  bool create = false;    // set V = create CLASS
  std::string className;  // a ProgID or a braced CLSID
  Value value;            // set (without create), put, putref
  Path path;              // get, put/putref (target), call, each, listen
  std::vector<Member> chain;  // each: applied to every element
  std::optional<long> count;           // listen
  std::optional<double> timeoutSeconds;  // listen
  std::shared_ptr<Statement> action;   // listen ... do STATEMENT
  std::string text;                    // echo
};

// ---- parsing

// Parses `text` into statements. `variables` holds the names set before
// this text (statements read earlier from the same input) and receives the
// names this text sets or releases, so that a use of a variable that is not
// set at that point is a parse error. Line numbers count from `firstLine`.
// false with *error ("line N, column C: ...") on the first mistake; *out
// and *variables are then unchanged.
bool ParseScript(std::string_view text, int firstLine, std::set<std::string>* variables,
                 std::vector<Statement>* out, std::string* error);

// ---- types

// The VARTYPE a TYPE name stands for (any case); nullopt for an unknown one.
std::optional<VARTYPE> TypeFromName(std::string_view name);
// The TYPE name of a VARTYPE, nullptr when it has none.
const char* TypeName(VARTYPE vt);

}  // namespace tavrik::dispcall

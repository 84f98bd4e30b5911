// The syntax tree of one IDL file, as the parser leaves it: names and
// attributes as written, each with its location, nothing resolved yet. The
// checks in sema.cpp turn it into a type-library model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/idlc/idlc.h"

namespace idlc::ast {

// ---- attributes: [name], [name(argument)]
struct Attribute {
  std::string name;
  Location loc;
  // The argument, by kind of attribute: helpstring its string,
  // pointer_default its identifier; id and lcid a number (named DISPID
  // constants resolved); version major << 16 | minor; uuid its GUID.
  std::optional<std::string> text;
  std::optional<int64_t> number;
  GUID guid = GUID_NULL;
  Location argLoc;
};

struct AttributeList {
  std::vector<Attribute> items;
  const Attribute* Find(std::string_view name) const {
    for (const auto& a : items) {
      if (a.name == name) return &a;
    }
    return nullptr;
  }
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
};

// ---- types: a name and the number of '*' after it
struct TypeName {
  std::string name;
  int pointers = 0;
  Location loc;
};

// ---- interface members
struct Param {
  AttributeList attrs;
  TypeName type;
  std::optional<std::string> name;
  Location loc;  // of the name, or of the type when unnamed
};

struct Member {
  AttributeList attrs;
  TypeName result;
  std::string name;
  Location loc;
  std::vector<Param> params;
};

// ---- declarations
enum class DeclKind { kInterface, kDispinterface, kCoclass, kAppId };

struct CoclassEntry {
  AttributeList attrs;
  bool dispinterface = false;  // written as `dispinterface X;`
  std::string name;
  Location loc;
};

struct Decl {
  DeclKind kind = DeclKind::kInterface;
  AttributeList attrs;
  std::string name;
  Location loc;
  bool forward = false;  // `interface X;` / `dispinterface X;`
  bool inLibrary = false;
  std::optional<std::string> base;  // interface X : Base
  Location baseLoc;
  std::vector<Member> members;
  std::vector<CoclassEntry> entries;  // coclass
};

struct Library {
  AttributeList attrs;
  std::string name;
  Location loc;
  std::vector<std::string> importlibs;
  std::vector<Location> importlibLocs;
};

struct File {
  std::vector<std::string> imports;
  std::vector<Location> importLocs;
  std::vector<Decl> decls;  // in file order, inside and outside the library
  std::optional<Library> library;
  Location end;  // where the input ends
};

}  // namespace idlc::ast

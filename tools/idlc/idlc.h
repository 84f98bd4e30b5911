// idlc: the build-time compiler of our IDL into a C++ header, a binary type
// library and typed client wrappers.
//
// The input is the MIDL-like subset the automation contract is written in:
// import / importlib, [object, dual] interfaces, dispinterfaces, coclasses
// and one library block, plus one extension of ours (`[uuid(...)] appid
// Name;`, emitted as the constant APPID_Name). What the compiler accepts must
// come out of the type library exactly as MIDL would record it: vtable slots
// in declaration order after IUnknown (0-2) and IDispatch (3-6), DISPIDs as
// written, no name for the value parameter of a property put, IUnknown and
// IDispatch referenced from the standard library stdole2.tlb 2.0.
//
// Everything runs in memory: Compile never touches the file system, so the
// tests and the fuzz target call it directly; main.cpp does the I/O.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/typelib/typelib_model.h"

namespace idlc {

// ---- diagnostics
struct Location {
  int line = 1;
  int column = 1;
};

struct Diagnostic {
  Location loc;
  std::string message;
};

// "file:line:column: error: message", the form editors and CI logs parse.
std::string FormatDiagnostic(std::string_view file, const Diagnostic& d);

// ---- limits on untrusted input
// The contract is a few kilobytes; a larger input is refused before lexing,
// which also bounds every count the compiler derives from it.
inline constexpr size_t kMaxSourceBytes = 1u << 20;
inline constexpr size_t kMaxIdentifierBytes = 255;
inline constexpr int kMaxParams = 64;
// cbSizeVft is a WORD of bytes: 8191 eight-byte slots is the most it holds.
inline constexpr int kMaxVtableSlots = 8191;

// ---- compiling
struct AppIdDecl {
  std::string name;  // emitted as APPID_<name>
  GUID guid = GUID_NULL;
};

struct Compiled {
  tlb::TypeLibModel model;
  std::vector<AppIdDecl> appids;
  // The C++ name of every parameter, [type][func][param]: the IDL name, or
  // "newVal" for the unnamed value of a property put (the type library
  // records no name for it, C++ needs one).
  std::vector<std::vector<std::vector<std::string>>> cppParamNames;
};

// Lexes, parses and checks `source`. On the first error returns nullopt and
// fills *error; nothing else is reported.
std::optional<Compiled> Compile(std::string_view source, Diagnostic* error);

// ---- generating
// The C++ declarations: GUID constants, one struct per interface with its
// vtable members in slot order, compile-time layout checks. `sourceName` is
// named in the do-not-edit banner.
std::string GenerateHeader(const Compiled& lib, std::string_view sourceName);
// The typed client wrappers (an <Interface>Ptr class per dual or object
// interface) over platform/automation/client.h. `headerInclude` is how the wrappers
// include the header from GenerateHeader ("zandro.h" beside it).
std::string GenerateClient(const Compiled& lib, std::string_view sourceName,
                           std::string_view headerInclude);

// ---- output
struct OutputFile {
  std::string path;
  std::string data;
};
// Writes every file to a temporary beside its path, and only when all of
// them are written renames each over its path, so a reader (or a failed
// build) never sees half a file, and a failure leaves no temporaries. On
// failure fills *error with the path and the system's reason.
bool WriteFiles(const std::vector<OutputFile>& files, std::string* error);

// ---- internal
// Thrown by the lexer, parser and checks; Compile turns it into a Diagnostic.
class CompileError : public std::exception {
 public:
  CompileError(Location loc, std::string message) : diag_{loc, std::move(message)} {}
  const Diagnostic& diagnostic() const { return diag_; }
  const char* what() const noexcept override { return diag_.message.c_str(); }

 private:
  Diagnostic diag_;
};

}  // namespace idlc

// The registration-entries (.reg) text format that `reg export` writes and
// `reg import` reads.
//
// Compatibility: the "Windows Registry Editor Version 5.00" format: [key] and
// [-key] sections with full key paths, "name"=... and @=... lines, "text",
// dword:, hex:, hex(N): and - (delete) data, hex lists continued with a
// trailing backslash. We write UTF-8 without a byte-order mark and LF line
// ends; we read UTF-8 (with or without a mark) and UTF-16LE with its mark
// (what the Windows editor writes), and CR LF line ends. Inside quotes \\ and
// \" stand for \ and "; \r and \n for CR and LF (so a name holding a line
// break survives a round trip; string data holding one is written as hex(1)).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"

namespace tavrik::regtool {

// Root of a key path: HKEY_LOCAL_MACHINE (HKLM), HKEY_CURRENT_USER (HKCU),
// HKEY_CLASSES_ROOT (HKCR), HKEY_USERS (HKU).
enum class Root { kLocalMachine, kCurrentUser, kClassesRoot, kUsers };

struct KeyPath {
  Root root = Root::kLocalMachine;
  std::u16string sub;  // below the root, without leading or trailing backslash
};

// Parses "HKLM\Software\X" or a long root name; false when the root is not
// one of the four or the path is malformed (empty components).
bool ParseKeyPath(std::u16string_view text, KeyPath* out);
// "HKEY_LOCAL_MACHINE\Software\X".
std::u16string FormatKeyPath(const KeyPath& path);
const char16_t* RootLongName(Root root);

struct FileValue {
  std::u16string name;  // empty for the default value (@)
  bool remove = false;  // "name"=-
  DWORD type = 0;
  std::string data;  // bytes as stored (text types in UTF-16LE)
  int line = 0;
};

struct FileKey {
  KeyPath path;
  bool remove = false;  // [-key]
  std::vector<FileValue> values;
  int line = 0;
};

// Parses a whole file. On a malformed file returns false and sets `error` to
// "<file_name>:<line>: <what>" for the first fault; `out` is then empty.
bool ParseRegFile(std::string_view bytes, const std::string& file_name, std::vector<FileKey>* out,
                  std::string* error);

// ---- writing
// The first line and the blank line after it.
std::string RegFileHeader();
// "[HKEY_...\path]\n". False when the path holds a line break, which a
// section line cannot carry; nothing is then appended.
bool AppendSectionLine(const KeyPath& path, std::string* out);
// One value line (with continuation lines for long hex data), ending in "\n".
void AppendValueLine(std::u16string_view name, DWORD type, std::string_view data, std::string* out);

}  // namespace tavrik::regtool

// Command line, module file name and handle, message boxes.
#include "platform/base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/log.h"
#include "platform/base/utf.h"

namespace {

// ---- command line

// Reads a whole file of the proc file system (its size is not known ahead).
bool ReadProcFile(const char* path, std::string* out) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

bool NeedsQuotes(std::string_view arg) { return arg.empty() || arg.find_first_of(" \t\n\v\"") != arg.npos; }

// One argument as the Windows argument parser reads it back: inside quotation
// marks a quotation mark is \" and the backslashes that precede a quotation
// mark (or the closing one) are doubled; other backslashes stay single.
void AppendQuoted(std::string_view arg, std::string* out) {
  if (!NeedsQuotes(arg)) {
    out->append(arg);
    return;
  }
  out->push_back('"');
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out->append(2 * backslashes + 1, '\\');
    } else {
      out->append(backslashes, '\\');
    }
    backslashes = 0;
    out->push_back(c);
  }
  out->append(2 * backslashes, '\\');
  out->push_back('"');
}

std::string BuildCommandLine() {
  std::string raw;
  if (!ReadProcFile("/proc/self/cmdline", &raw)) return {};
  std::vector<std::string_view> args;
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    if (end == raw.npos) end = raw.size();
    args.emplace_back(raw.data() + start, end - start);
    start = end + 1;
  }
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line.push_back(' ');
    if (i == 0) {
      // The program name is read up to the next blank, or inside quotation
      // marks up to the next one, with no escapes: quote it only for blanks.
      const bool quote = args[0].empty() || args[0].find_first_of(" \t") != args[0].npos;
      if (quote) line.push_back('"');
      line.append(args[0]);
      if (quote) line.push_back('"');
    } else {
      AppendQuoted(args[i], &line);
    }
  }
  return line;
}

const std::string& CommandLine() {
  static const std::string line = BuildCommandLine();
  return line;
}

// ---- the executable

struct ExePath {
  std::string path;
  int error = 0;  // errno of readlink when path is empty
};

const ExePath& Exe() {
  static const ExePath exe = [] {
    ExePath e;
    std::vector<char> buf(256);
    for (;;) {
      const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
      if (n < 0) {
        e.error = errno;
        return e;
      }
      if (static_cast<size_t>(n) < buf.size()) {
        e.path.assign(buf.data(), static_cast<size_t>(n));
        return e;
      }
      buf.resize(buf.size() * 2);
    }
  }();
  return exe;
}

int FindImageBase(dl_phdr_info* info, size_t, void* data) {
  // The first object reported is the program itself. Its image starts where
  // the segment that maps file offset 0 (the ELF header) lands.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && ph.p_offset == 0) {
      *static_cast<uintptr_t*>(data) = info->dlpi_addr + ph.p_vaddr;
      break;
    }
  }
  return 1;
}

HMODULE ExeHandle() {
  static const HMODULE handle = [] {
    static const char fallback = 0;  // a unique address, should the loader report nothing
    uintptr_t base = 0;
    dl_iterate_phdr(FindImageBase, &base);
    return reinterpret_cast<HMODULE>(base != 0 ? base : reinterpret_cast<uintptr_t>(&fallback));
  }();
  return handle;
}

bool NamesTheExe(std::string_view name) {
  const std::string& path = Exe().path;
  if (path.empty()) return false;
  const std::string_view base = std::string_view(path).substr(path.rfind('/') + 1);
  return name == path || name == base;
}

// Copies `text` (counted in units of Char) under the GetModuleFileName
// contract. `cut` answers how many units of a prefix of at most n units can be
// kept without splitting a character.
template <typename Char, typename Cut>
DWORD CopyPath(const std::basic_string<Char>& text, Char* buffer, DWORD size, Cut cut) {
  if (buffer == nullptr && size > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (text.size() < size) {
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(text.size());
  }
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  if (size == 0) return 0;
  const size_t keep = cut(text, size - 1);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(keep), buffer);
  buffer[keep] = 0;
  return size;
}

size_t CutUtf8(const std::string& s, size_t n) {
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

size_t CutUtf16(const std::u16string& s, size_t n) {
  if (n > 0 && n < s.size() && s[n] >= 0xDC00 && s[n] <= 0xDFFF && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF) --n;
  return n;
}

bool ResolveExe(HMODULE hModule) {
  if (hModule != nullptr && hModule != ExeHandle()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }
  if (Exe().path.empty()) {
    SetLastError(Win32FromErrno(Exe().error));
    return false;
  }
  return true;
}

// ---- message boxes

// The answer of a box nobody can click: its default button.
int DefaultButton(UINT uType) {
  static const int kButtons[][3] = {
      {IDOK, IDOK, IDOK},                     // MB_OK
      {IDOK, IDCANCEL, IDCANCEL},             // MB_OKCANCEL
      {IDABORT, IDRETRY, IDIGNORE},           // MB_ABORTRETRYIGNORE
      {IDYES, IDNO, IDCANCEL},                // MB_YESNOCANCEL
      {IDYES, IDNO, IDNO},                    // MB_YESNO
      {IDRETRY, IDCANCEL, IDCANCEL},          // MB_RETRYCANCEL
      {IDCANCEL, IDTRYAGAIN, IDCONTINUE},     // MB_CANCELTRYCONTINUE
  };
  const UINT set = uType & 0xF;
  if (set >= std::size(kButtons)) return 0;
  const UINT def = (uType >> 8) & 0xF;
  return kButtons[set][std::min<UINT>(def, 2)];
}

int ShowMessage(std::string_view text, std::string_view caption, UINT uType) {
  const int answer = DefaultButton(uType);
  if (answer == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string line;
  line.append(caption).append(": ").append(text).push_back('\n');
  // As it is (the box's own "caption: text" form), in one write; when
  // nobody reads the standard error the box was still "shown".
  tavrik::log::WriteText(line);
  return answer;
}

}  // namespace

LPSTR GetCommandLineA() { return const_cast<LPSTR>(CommandLine().c_str()); }

LPWSTR GetCommandLineW() {
  static const std::u16string line = Utf8ToUtf16(CommandLine());
  return const_cast<LPWSTR>(line.c_str());
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  if (!ResolveExe(hModule)) return 0;
  return CopyPath(Exe().path, lpFilename, nSize, CutUtf8);
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  if (!ResolveExe(hModule)) return 0;
  static const std::u16string wide = Utf8ToUtf16(Exe().path);
  return CopyPath(wide, lpFilename, nSize, CutUtf16);
}

HMODULE GetModuleHandleA(LPCSTR lpModuleName) {
  if (lpModuleName == nullptr || NamesTheExe(lpModuleName)) return ExeHandle();
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
  if (lpModuleName == nullptr) return ExeHandle();
  return GetModuleHandleA(Utf16ToUtf8(std::u16string_view(lpModuleName, WcsLen(lpModuleName))).c_str());
}

int MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  return ShowMessage(lpText ? lpText : "", lpCaption ? lpCaption : "Error", uType);
}

int MessageBoxW(HWND, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  const std::string text = lpText ? Utf16ToUtf8(std::u16string_view(lpText, WcsLen(lpText))) : std::string();
  const std::string caption =
      lpCaption ? Utf16ToUtf8(std::u16string_view(lpCaption, WcsLen(lpCaption))) : std::string("Error");
  return ShowMessage(text, caption, uType);
}

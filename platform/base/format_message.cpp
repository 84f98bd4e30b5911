// FormatMessageA/W over the error table. Both forms do their work in UTF-8
// (our ANSI code page) and the wide form converts at the edges.
#include "platform/base/format_message.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"

namespace {

constexpr DWORD kKnownFlags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                              FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                              FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_MAX_WIDTH_MASK;

// Outcome of one step: ERROR_SUCCESS or the code for SetLastError.
using Status = DWORD;

bool LanguageHasTexts(DWORD lang) {
  if (lang > 0xFFFF) return false;
  const WORD id = static_cast<WORD>(lang);
  if (PRIMARYLANGID(id) == LANG_ENGLISH) return true;
  return PRIMARYLANGID(id) == LANG_NEUTRAL &&
         (SUBLANGID(id) == SUBLANG_NEUTRAL || SUBLANGID(id) == SUBLANG_DEFAULT || SUBLANGID(id) == SUBLANG_SYS_DEFAULT);
}

// The connection-point codes have texts in the error table (their documented
// descriptions) but none in the system message table.
bool InSystemTable(DWORD code) { return !(code >= 0x80040200u && code <= 0x8004020Fu); }

Status SystemText(DWORD code, std::string* text) {
  *text = Win32Message(code);
  if (text->empty() && InSystemTable(code)) *text = HResultMessage(static_cast<HRESULT>(code));
  return text->empty() ? ERROR_MR_MID_NOT_FOUND : ERROR_SUCCESS;
}

// Where insert arguments come from; every insert is a string.
class Inserts {
 public:
  Inserts(bool wide, bool array, va_list* args) : wide_(wide), array_(array), args_(args) {}

  // The text of insert `n` (1-based).
  Status Get(unsigned n, std::string* out) {
    if (args_ == nullptr) return ERROR_INVALID_PARAMETER;
    const void* p = nullptr;
    if (array_) {
      p = reinterpret_cast<const void*>(reinterpret_cast<const DWORD_PTR*>(args_)[n - 1]);
    } else {
      // A va_list can only be walked forward: read up to insert n once and
      // remember what was read.
      while (taken_.size() < n) taken_.push_back(va_arg(*args_, const void*));
      p = taken_[n - 1];
    }
    if (p == nullptr) {
      *out = "(null)";
    } else if (wide_) {
      const auto* w = static_cast<LPCWSTR>(p);
      *out = Utf16ToUtf8(std::u16string_view(w, WcsLen(w)));
    } else {
      *out = static_cast<LPCSTR>(p);
    }
    return ERROR_SUCCESS;
  }

 private:
  bool wide_;
  bool array_;
  va_list* args_;
  std::vector<const void*> taken_;
};

// Expands escapes and inserts of `in` into *out.
Status Expand(std::string_view in, Inserts* inserts, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (++i == in.size()) break;  // a lone '%' at the end is dropped
    const char c = in[i];
    if (c >= '1' && c <= '9') {
      unsigned n = static_cast<unsigned>(c - '0');
      if (i + 1 < in.size() && in[i + 1] >= '0' && in[i + 1] <= '9') n = n * 10 + static_cast<unsigned>(in[++i] - '0');
      if (i + 1 < in.size() && in[i + 1] == '!') {
        const size_t close = in.find('!', i + 2);
        if (close == in.npos || in.substr(i + 2, close - i - 2) != "s") return ERROR_INVALID_PARAMETER;
        i = close;
      }
      std::string arg;
      if (Status s = inserts->Get(n, &arg); s != ERROR_SUCCESS) return s;
      out->append(arg);
      continue;
    }
    switch (c) {
      case '0':
        return ERROR_SUCCESS;
      case 'n':
        out->append("\r\n");
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      default:  // %%, %., %!, "% " and any other character stand for themselves
        out->push_back(c);
        break;
    }
  }
  return ERROR_SUCCESS;
}

// Regular line breaks of the text become blanks. Runs before the escapes
// are expanded, so the hard breaks that %n makes stay.
std::string Unwrap(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out.push_back(' ');
      ++i;
    } else if (text[i] == '\n') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The finished text in UTF-8, or the failure.
Status Compose(DWORD flags, LPCVOID source, DWORD id, DWORD lang, bool wide, va_list* args, std::string* out) {
  if ((flags & ~kKnownFlags) != 0) return ERROR_INVALID_PARAMETER;
  const DWORD width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  if (width != 0 && width != FORMAT_MESSAGE_MAX_WIDTH_MASK) return ERROR_INVALID_PARAMETER;

  std::string text;
  if (flags & FORMAT_MESSAGE_FROM_STRING) {
    if (flags & (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE)) return ERROR_INVALID_PARAMETER;
    if (source == nullptr) return ERROR_INVALID_PARAMETER;
    if (wide) {
      const auto* w = static_cast<LPCWSTR>(source);
      text = Utf16ToUtf8(std::u16string_view(w, WcsLen(w)));
    } else {
      text = static_cast<LPCSTR>(source);
    }
  } else if (flags & FORMAT_MESSAGE_FROM_SYSTEM) {
    // A module (FROM_HMODULE) is searched first; none has a message table.
    if (!LanguageHasTexts(lang)) return ERROR_RESOURCE_LANG_NOT_FOUND;
    if (Status s = SystemText(id, &text); s != ERROR_SUCCESS) return s;
  } else if (flags & FORMAT_MESSAGE_FROM_HMODULE) {
    return ERROR_RESOURCE_TYPE_NOT_FOUND;
  } else {
    return ERROR_INVALID_PARAMETER;
  }

  if (width != 0) text = Unwrap(text);
  if (flags & FORMAT_MESSAGE_IGNORE_INSERTS) {
    *out = std::move(text);
    return ERROR_SUCCESS;
  }
  Inserts inserts(wide, (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) != 0, args);
  return Expand(text, &inserts, out);
}

// Hands the text out under the buffer contract; answers the result value.
template <typename Char>
DWORD Deliver(DWORD flags, Status status, const std::basic_string<Char>& text, Char* buffer, DWORD size) {
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    auto** slot = reinterpret_cast<Char**>(buffer);
    if (slot == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    *slot = nullptr;
    if (status != ERROR_SUCCESS) {
      SetLastError(status);
      return 0;
    }
    const size_t chars = std::max<size_t>(text.size() + 1, size);
    auto* block = static_cast<Char*>(LocalAlloc(LMEM_FIXED, chars * sizeof(Char)));
    if (block == nullptr) return 0;  // LocalAlloc set the error
    std::copy(text.begin(), text.end(), block);
    block[text.size()] = 0;
    *slot = block;
    return static_cast<DWORD>(text.size());
  }
  if (buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (size > 0) buffer[0] = 0;
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return 0;
  }
  if (text.size() >= size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

}  // namespace

DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                     DWORD nSize, va_list* Arguments) {
  std::string text;
  const Status status = Compose(dwFlags, lpSource, dwMessageId, dwLanguageId, false, Arguments, &text);
  return Deliver<char>(dwFlags, status, text, lpBuffer, nSize);
}

DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                     DWORD nSize, va_list* Arguments) {
  std::string text;
  const Status status = Compose(dwFlags, lpSource, dwMessageId, dwLanguageId, true, Arguments, &text);
  return Deliver<char16_t>(dwFlags, status, status == ERROR_SUCCESS ? Utf8ToUtf16(text) : std::u16string(), lpBuffer,
                           nSize);
}

// UTF-8 <-> UTF-16 conversion for text crossing between the system's UTF-16
// interfaces and Linux's UTF-8 world (files, terminals, account names).
//
// Ill-formed input never fails: an invalid UTF-8 sequence or an unpaired
// surrogate becomes U+FFFD, as the Windows converters do by default.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/types.h"

std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);
// Length in code units of a zero-terminated UTF-16 string (nullptr counts 0).
size_t WcsLen(LPCWSTR s);

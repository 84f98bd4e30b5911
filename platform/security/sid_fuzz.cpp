// Fuzzes the strict SID text parser: input bytes are taken as UTF-16 code
// units. Whatever parses must be a valid SID whose text parses back to the
// same SID and prints the same text again (the printed form is canonical).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/utf.h"
#include "platform/security/sid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<WCHAR> text(size / 2 + 1, 0);
  std::memcpy(text.data(), data, size / 2 * 2);

  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(text.data(), &sid)) {
    if (sid != nullptr || GetLastError() != ERROR_INVALID_SID) std::abort();
    return 0;
  }
  const UniqueLocalSid owner(sid);
  if (!IsValidSid(sid) || *GetSidSubAuthorityCount(sid) == 0) std::abort();

  LPWSTR printed = nullptr;
  if (!ConvertSidToStringSidW(sid, &printed)) std::abort();
  const UniqueLocal<WCHAR> ownPrinted(printed);

  PSID again = nullptr;
  if (!ConvertStringSidToSidW(printed, &again)) std::abort();
  const UniqueLocalSid ownAgain(again);
  if (!EqualSid(sid, again)) std::abort();

  LPWSTR reprinted = nullptr;
  if (!ConvertSidToStringSidW(again, &reprinted)) std::abort();
  const UniqueLocal<WCHAR> ownReprinted(reprinted);
  if (WcsLen(printed) != WcsLen(reprinted) || std::memcmp(printed, reprinted, WcsLen(printed) * sizeof(WCHAR)) != 0) {
    std::abort();
  }

  // The narrow form agrees with the wide one on the printed text.
  LPSTR narrow = nullptr;
  if (!ConvertSidToStringSidA(sid, &narrow)) std::abort();
  const UniqueLocal<char> ownNarrow(narrow);
  if (Utf8ToUtf16(narrow) != std::u16string(printed)) std::abort();
  return 0;
}

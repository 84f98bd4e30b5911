// The console's per-user settings in HKEY_CURRENT_USER (see app.h): the
// framework's standard ones, a recent-file list, under
// Software\\<registry key>\\<application title>.

#include <wx/filehistory.h>

#include <string>

#include "console/app.h"
#include "platform/base/utf.h"
#include "platform/registry/registry.h"

namespace console {

namespace {

// The registry calls take UTF-16, so text passes through UTF-8 in both directions between them and
// wxString.
std::u16string Wide(const wxString& s) { return Utf8ToUtf16(s.utf8_string()); }
wxString Narrow(std::u16string_view s) {
  const std::string utf8 = Utf16ToUtf8(s);
  return wxString::FromUTF8(utf8.data(), utf8.size());
}

// An open registry key, closed when it goes.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  // Two copies would close the same handle twice.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // For a Key that is still empty: opening into one that already holds a handle would overwrite it
  // unclosed. After a failed open the null handle makes the destructor do nothing.
  HKEY* Out() { return &h_; }
  HKEY Get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

}  // namespace

// ---- per-user settings

void CTvkUmgrApp::SetRegistryKey(const wxString& key) { registryKey_ = key; }

// Every failure on the way, from an unset registry key to a value of another type, gives the
// fallback, so callers can't tell a missing entry from an unreadable one.
wxString CTvkUmgrApp::GetProfileString(const wxString& section, const wxString& entry,
                                       const wxString& fallback) const {
  if (registryKey_.empty()) return fallback;
  const std::u16string path = Wide("Software\\" + registryKey_ + "\\" + GetAppDisplayName() + "\\" + section);
  Key key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, key.Out()) != ERROR_SUCCESS) return fallback;
  const std::u16string name = Wide(entry);
  DWORD type = 0;
  DWORD size = 0;
  // With no buffer, this first query reports only type and size in bytes.
  if (RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) {
    return fallback;
  }
  // One spare unit is added. The stored text "File" with its terminator takes 10 bytes, so the
  // buffer gets 6 units and the second query is offered 12 bytes.
  std::u16string value(size / sizeof(char16_t) + 1, u'\0');
  size = static_cast<DWORD>(value.size() * sizeof(char16_t));
  if (RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(value.data()), &size) !=
      ERROR_SUCCESS) {
    return fallback;
  }
  // The size now counts the bytes actually read, terminator included: 10 bytes leave 5 units, and
  // the loop below trims them to 4.
  value.resize(size / sizeof(char16_t));
  while (!value.empty() && value.back() == u'\0') value.pop_back();
  return Narrow(value);
}

// A null value deletes the entry, while an empty string is stored as such.
bool CTvkUmgrApp::WriteProfileString(const wxString& section, const wxString& entry, const wxString* value) const {
  if (registryKey_.empty()) return false;
  const std::u16string path = Wide("Software\\" + registryKey_ + "\\" + GetAppDisplayName() + "\\" + section);
  Key key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      key.Out(), nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const std::u16string name = Wide(entry);
  if (!value) {
    const LSTATUS rc = RegDeleteValueW(key.Get(), name.c_str());
    // An entry that was never there counts as deleted.
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
  }
  const std::u16string text = Wide(*value);
  // The length is in bytes and includes the terminator, so "ab" is written as 6.
  return RegSetValueExW(key.Get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS;
}

// SetRegistryKey must come first, or every read gives the empty fallback and the list starts
// empty. With a maximum of 4 the entries are read from File4 down to File1, which leaves File1 on
// top.
void CTvkUmgrApp::LoadStdProfileSettings(size_t maxRecentFiles) {
  docManager_ = std::make_unique<CDocManager>(maxRecentFiles);
  wxFileHistory* history = docManager_->GetFileHistory();
  // File1 is the newest; the history puts each file it is given first.
  for (size_t i = maxRecentFiles; i >= 1; --i) {
    const wxString file = GetProfileString("Recent File List", wxString::Format("File%zu", i), wxString());
    if (!file.empty() && history) history->AddFileToHistory(file);
  }
}

void CTvkUmgrApp::SaveStdProfileSettings() {
  wxFileHistory* history = docManager_ ? docManager_->GetFileHistory() : nullptr;
  if (!history) return;
  // Runs to the maximum, not to the current count, so that stale entries go: with 2 files and room
  // for 4, File1 and File2 are written and File3 and File4 deleted.
  for (size_t i = 0; i < static_cast<size_t>(history->GetMaxFiles()); ++i) {
    const wxString entry = wxString::Format("File%zu", i + 1);
    if (i < history->GetCount()) {
      const wxString file = history->GetHistoryFile(i);
      WriteProfileString("Recent File List", entry, &file);
    } else {
      WriteProfileString("Recent File List", entry, nullptr);
    }
  }
}

}  // namespace console

// The remoting tests' server process: serves one CRemoteServer through its
// message loop until WM_QUIT.
//
//   remoting_e2e_server <objref-file>
//
// Writes the object reference of its root object (a table reference) to
// <objref-file> (atomically, by rename), or "error 0x<hresult>" when the
// object cannot be marshalled. Exits 0 after its loop ends.

#include <stdio.h>

#include <cstring>

#include <string>
#include <vector>

#include "tests/remoting/e2e_objects.h"

namespace {

class ServerModule : public CAtlModule {};
ServerModule g_module;

bool WriteAtomically(const std::string& path, const void* data, size_t size) {
  const std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(data, 1, size, f) == size;
  if (fclose(f) != 0 || !ok) return false;
  return rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: remoting_e2e_server <objref-file>\n");
    return 2;
  }
  CoInitialize(nullptr);
  CComObject<e2e::CRemoteServer>* server = nullptr;
  if (FAILED(CComObject<e2e::CRemoteServer>::CreateInstance(&server))) return 3;
  server->AddRef();
  std::vector<BYTE> objref;
  HRESULT hr = CoMarshalInterface(&objref, IID_IRemoteServer, server->GetUnknown(), MSHCTX_LOCAL, nullptr,
                                  MSHLFLAGS_TABLESTRONG);
  if (FAILED(hr)) {
    char text[32];
    snprintf(text, sizeof text, "error 0x%08X", static_cast<unsigned>(hr));
    WriteAtomically(argv[1], text, strlen(text));
    server->Release();
    CoUninitialize();
    return 1;
  }
  if (!WriteAtomically(argv[1], objref.data(), objref.size())) return 4;
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  CoReleaseMarshalData(objref.data(), objref.size());
  server->Release();
  CoUninitialize();
  return 0;
}

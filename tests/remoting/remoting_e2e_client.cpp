// A client process of the remoting tests that takes references on the
// server and then waits to be killed.
//
//   remoting_e2e_client <objref-file> <ready-file> <items>
//   remoting_e2e_client <objref-file> <answer-file> whoami
//
// Connects to the server's root object, makes <items> items there and keeps
// them, takes the root's connection point too, then creates <ready-file>
// and sleeps until a signal ends it. With "whoami" it asks the server who
// is calling and writes "uid pid admin" to <answer-file> instead.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/rpc/objbase.h"
#include "tests/remoting/remoting_e2e.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: remoting_e2e_client <objref-file> <ready-file> <items>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<BYTE> objref((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CoInitialize(nullptr);
  IRemoteServer* server = nullptr;
  HRESULT hr = CoUnmarshalInterface(objref.data(), objref.size(), IID_IRemoteServer, reinterpret_cast<void**>(&server));
  if (FAILED(hr)) {
    fprintf(stderr, "unmarshal: 0x%08X\n", static_cast<unsigned>(hr));
    return 1;
  }
  auto answer = [&](const std::string& text) {
    const std::string tmp = std::string(argv[2]) + ".tmp";
    std::ofstream(tmp) << text << "\n";
    rename(tmp.c_str(), argv[2]);
  };
  if (std::string(argv[3]) == "whoami") {
    LONG uid = -1, pid = -1;
    VARIANT_BOOL admin = VARIANT_FALSE;
    hr = server->Caller(&uid, &pid, &admin);
    if (FAILED(hr)) {
      fprintf(stderr, "Caller: 0x%08X\n", static_cast<unsigned>(hr));
      return 1;
    }
    answer(std::to_string(uid) + " " + std::to_string(pid) + " " + (admin ? "admin" : "user"));
    server->Release();
    CoUninitialize();
    return 0;
  }
  // References this process never gives back: the kill takes them.
  const int items = atoi(argv[3]);
  for (int i = 0; i < items; ++i) {
    IRemoteItem* item = nullptr;
    if (FAILED(server->CreateItem(nullptr, &item))) return 1;
  }
  IConnectionPointContainer* cpc = nullptr;
  IConnectionPoint* cp = nullptr;
  if (FAILED(server->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc))) ||
      FAILED(cpc->FindConnectionPoint(DIID__IRemoteEvents, &cp)))
    return 1;
  answer("ready");
  for (;;) pause();
}

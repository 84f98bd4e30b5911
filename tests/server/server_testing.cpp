// The fixtures and helpers of the end-to-end tests of zandro.

#include "tests/server/server_testing.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "tests/server/registration.h"

namespace server_testing {

// ---- the machine root

FreshRoot::FreshRoot() {
  if (const char* old = getenv("TAVRIK_ROOT")) saved_ = old;
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrik-server-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  chmod(tmpl.c_str(), 0755);
  path_ = tmpl;
  setenv("TAVRIK_ROOT", path_.c_str(), 1);
}

FreshRoot::~FreshRoot() {
  if (saved_) {
    setenv("TAVRIK_ROOT", saved_->c_str(), 1);
  } else {
    unsetenv("TAVRIK_ROOT");
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// ---- registration

bool RegisterAppId(const std::optional<std::string>& localService) {
  std::string error;
  if (RegisterAppId(localService, &error)) return true;
  ADD_FAILURE() << error;
  return false;
}

bool RegisterClassesAndLibrary() {
  std::string error;
  if (RegisterClassesAndLibrary(ZandroPath(), &error)) return true;
  ADD_FAILURE() << error;
  return false;
}

// ---- programs

std::string ZandroPath() { return BinDir() + "/zandro"; }
std::string DispcallPath() { return BinDir() + "/dispcall"; }

Finished RunDispcall(const std::vector<std::string>& statements, std::optional<uid_t> uid, std::optional<gid_t> gid) {
  Finished f;
  ChildProcess child;
  ChildProcess::Options options;
  options.argv.push_back(DispcallPath());
  options.argv.insert(options.argv.end(), statements.begin(), statements.end());
  options.uid = uid;
  options.gid = gid;
  if (!child.Start(options)) {
    ADD_FAILURE() << "starting dispcall: " << child.error();
    return f;
  }
  child.CloseInput();
  const auto code = child.Wait();
  if (!code) {
    ADD_FAILURE() << "dispcall did not end";
    return f;
  }
  f.code = *code;
  while (auto line = child.ReadLine(std::chrono::milliseconds(0))) f.out.push_back(*line);
  f.err = child.Stderr();
  return f;
}

// ---- fixtures

int ZandroTest::RunZandro(const std::vector<std::string>& args, std::string* out) {
  ChildProcess zandro;
  ChildProcess::Options options;
  options.argv.push_back(ZandroPath());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  if (!zandro.Start(options)) {
    ADD_FAILURE() << "starting zandro: " << zandro.error();
    return -1;
  }
  zandro.CloseInput();
  const auto code = zandro.Wait();
  if (!code) {
    ADD_FAILURE() << "zandro did not end";
    return -1;
  }
  if (out) {
    out->clear();
    while (auto line = zandro.ReadLine(std::chrono::milliseconds(0))) *out += *line + "\n";
  }
  return *code;
}

void ServingTest::SetUp() {
  ASSERT_TRUE(RegisterAppId("ZANDRO 6"));
  ASSERT_TRUE(RegisterClassesAndLibrary());
  ASSERT_TRUE(StartServer());
}

bool ServingTest::StartServer() {
  ChildProcess::Options options;
  options.argv = {ZandroPath()};
  if (!server_.Start(options)) {
    ADD_FAILURE() << "starting zandro: " << server_.error();
    return false;
  }
  // Published once this is printed: the class objects are registered first.
  if (!server_.WaitForLine("Service started")) {
    ADD_FAILURE() << "zandro did not start serving; stderr: " << server_.Stderr();
    return false;
  }
  return true;
}

std::optional<int> ServingTest::StopServer() {
  server_.Signal(SIGTERM);
  return server_.Wait();
}

bool ServingTest::StartClient(ChildProcess* client, std::optional<uid_t> uid) {
  ChildProcess::Options options;
  options.argv = {DispcallPath(), "-"};
  options.uid = uid;
  if (!client->Start(options)) {
    ADD_FAILURE() << "starting dispcall: " << client->error();
    return false;
  }
  return true;
}

}  // namespace server_testing

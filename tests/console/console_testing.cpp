// The console tests' display, server, consoles and client (see
// console_testing.h).

#include "tests/console/console_testing.h"

#include <signal.h>
#include <sys/stat.h>

#include <sstream>

#include "platform/activation/activation.h"
#include "platform/automation/oaidl.h"
#include "platform/base/utf.h"
#include "platform/rpc/objbase.h"
#include "tests/server/registration_testing.h"

namespace console_testing {

using tavrik_testing::BinDir;

namespace {

// Splits at runs of whitespace, so an empty line gives no fields and a value containing spaces
// comes apart into several.
std::vector<std::string> Split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

// One made-up domain for the tests: DomainSid(500) is "S-1-5-21-1-2-3-500", and users differ only
// in the last number.
std::string DomainSid(int rid) { return "S-1-5-21-1-2-3-" + std::to_string(rid); }

// ---- consoles

Console::~Console() {
  // After Close() or WaitEnd() the process has already been waited for. The rest serves a test
  // that returns early, say on a failed ASSERT.
  if (!process_.Running()) return;
  process_.CloseInput();  // the driver closes its window when its input ends
  process_.Wait();
}

bool Console::Start(const std::string& display, const std::string& home, const Options& options) {
  ChildProcess::Options o;
  o.argv = {BinDir() + "/console_driver"};
  o.argv.insert(o.argv.end(), options.args.begin(), options.args.end());
  // The test's own entries first: the first of two entries of a name is the
  // one a program reads.
  o.env = options.env;
  const std::vector<std::string> defaults = {
      "DISPLAY=" + display, "HOME=" + home, "NO_AT_BRIDGE=1", "GTK_A11Y=none", "GSETTINGS_BACKEND=memory",
      // Every call's wait goes through wx's loop, the path with the most to
      // get wrong; tests that want the quick one say so.
      "DORNAVEL_CALL_WAIT_MS=0",
      // In the sanitizer build: what GTK's libraries keep for the life of
      // the process is not the console's leak (see lsan.supp).
      "LSAN_OPTIONS=suppressions=" TAVRIK_CONSOLE_LSAN_SUPPRESSIONS};
  // Appended, not merged: with DORNAVEL_CALL_WAIT_MS=10 in options.env the list holds that entry
  // and later the default 0, and the console reads 10.
  o.env.insert(o.env.end(), defaults.begin(), defaults.end());
  o.uid = options.uid;
  o.gid = options.gid;
  if (!process_.Start(o)) {
    ADD_FAILURE() << "starting console_driver: " << process_.error();
    return false;
  }
  return true;
}

// Must come before the first Cmd(), which would otherwise take "ready" for a line of its answer.
// False means the output ended first; what was said until then stays in before_ for StartConsole's
// message.
bool Console::WaitReady() {
  while (auto line = process_.ReadLine()) {
    if (*line == "ready") return true;
    before_.push_back(*line);
  }
  return false;
}

// One command, then its answer: the lines up to a line that is exactly "ok", which is not
// returned. Trouble is reported as a non-fatal failure and the lines read so far are returned, so
// callers check sizes before they index.
std::vector<std::string> Console::Cmd(const std::string& line) {
  std::vector<std::string> out;
  if (!process_.WriteLine(line)) {
    ADD_FAILURE() << line << ": the console does not take input";
    return out;
  }
  while (auto l = process_.ReadLine()) {
    if (*l == "ok") return out;
    if (l->rfind("error", 0) == 0 || l->rfind("assert", 0) == 0) {
      ADD_FAILURE() << line << ": " << *l;
      return out;
    }
    out.push_back(*l);
  }
  ADD_FAILURE() << line << ": the console's output ended; stderr: " << process_.Stderr();
  return out;
}

// Only the first line of the answer is split. The answer's own word is field 0, so "timer 1 60000"
// would give its values at 1 and 2.
std::vector<std::string> Console::Fields(const std::string& line) {
  const std::vector<std::string> out = Cmd(line);
  if (out.empty()) {
    ADD_FAILURE() << line << ": no answer";
    return {};
  }
  return Split(out[0]);
}

// Names come back as the console prints them, with a backslash doubled. They equal
// RegisterClient::Names() only for names without one.
std::vector<std::string> Console::Names() {
  std::vector<std::string> names;
  for (const std::string& row : Cmd("rows")) {
    // row <i> <selected> <image> <text>
    std::istringstream in(row);
    std::string word;
    // Skips "row", the position, the selected flag and the image. The remainder is taken whole, as
    // Split would break a name with spaces.
    for (int i = 0; i < 4; ++i) in >> word;
    std::string text;
    std::getline(in, text);
    // What is left still starts with the separating space: " bob" becomes "bob". An empty
    // remainder has no first character to drop.
    names.push_back(text.empty() ? text : text.substr(1));
  }
  return names;
}

std::vector<long> Console::Selected() {
  std::vector<long> rows;
  for (const std::string& row : Cmd("rows")) {
    const std::vector<std::string> f = Split(row);
    // For "row 3 1 0 v4" field 2 is the selected flag and field 1 the position, so 3 is added.
    if (f.size() >= 3 && f[2] == "1") rows.push_back(std::stol(f[1]));
  }
  return rows;
}

std::optional<int> Console::Close() {
  Cmd("close");
  const std::optional<int> code = WaitEnd();
  // An empty optional also compares unequal to 0, so a console without an exit code fails here
  // too.
  if (code != 0) {
    ADD_FAILURE() << "the console ended with " << (code ? std::to_string(*code) : "no end") << " after: "
                  << ::testing::PrintToString(after_) << "\nstderr: " << process_.Stderr();
  }
  return code;
}

// Reads the output to its end before waiting: a child blocked on a full pipe would never exit.
std::optional<int> Console::WaitEnd() {
  while (auto line = process_.ReadLine()) after_.push_back(*line);
  return process_.Wait();
}

// ---- the test's client

bool RegisterClient::Connect() {
  if (FAILED(CoInitialize(nullptr))) {
    ADD_FAILURE() << "CoInitialize failed";
    return false;
  }
  // Set before the activation, so that Disconnect() balances CoInitialize even when a later step
  // here fails.
  initialized_ = true;
  try {
    HRESULT hr = CoCreateInstance(CLSID_TavrikLicMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_ITavrikLicMgr,
                                  reinterpret_cast<void**>(manager_.ReleaseAndGetAddressOf()));
    tavrik::ThrowIfFailed(hr);
    tavrik::ThrowIfFailed(manager_.GetUsers().As(&users_));
  } catch (const tavrik::ComError& e) {
    ADD_FAILURE() << "connecting to the manager: " << e.what();
    return false;
  }
  return true;
}

// The interface pointers go before CoUninitialize, since they must not be released once COM is
// shut down. A second call does nothing, which TearDown relies on after a test has disconnected by
// itself.
void RegisterClient::Disconnect() {
  users_ = nullptr;
  manager_ = nullptr;
  if (initialized_) CoUninitialize();
  initialized_ = false;
}

void RegisterClient::Add(const std::string& sid, const std::string& name) {
  try {
    ITavrikUserPtr user;
    tavrik::ThrowIfFailed(CoCreateInstance(CLSID_TavrikUser, nullptr, CLSCTX_LOCAL_SERVER, IID_ITavrikUser,
                                           reinterpret_cast<void**>(user.ReleaseAndGetAddressOf())));
    // SID and name are set before the user enters the collection, so whoever hears of the addition
    // can read a complete user.
    user.PutSID(Utf8ToUtf16(sid));
    user.PutName(Utf8ToUtf16(name));
    users_.Add(user.Get());
  } catch (const tavrik::ComError& e) {
    ADD_FAILURE() << "adding " << name << ": " << e.what();
  }
}

// Positions count from 0 and later users move down: removing 1 from v0 to v4 leaves v2 at 1.
// Several removals by old positions therefore go from the highest down.
void RegisterClient::Remove(long index) {
  try {
    users_.Remove(static_cast<LONG>(index));
  } catch (const tavrik::ComError& e) {
    ADD_FAILURE() << "removing " << index << ": " << e.what();
  }
}

std::vector<std::string> RegisterClient::Names() {
  std::vector<std::string> names;
  try {
    // The count is read once, so the register must not change during the loop. On an error the
    // names read so far are returned.
    const LONG n = users_.GetCount();
    for (LONG i = 0; i < n; ++i) {
      tavrik::Variant item = users_.Item(tavrik::Variant(i));
      ITavrikUserPtr user;
      tavrik::ComPtr<IDispatch>(item.Get().pdispVal).As(&user);
      names.push_back(Utf16ToUtf8(user.GetName()));
    }
  } catch (const tavrik::ComError& e) {
    ADD_FAILURE() << "reading the register: " << e.what();
  }
  return names;
}

// Counts the event sinks of all clients together, so two consoles give 2. The -1 on failure
// matches no count a test expects.
long RegisterClient::Connections() {
  tavrik::ComPtr<IConnectionPointContainer> container;
  if (FAILED(users_.As(&container))) {
    ADD_FAILURE() << "the collection has no connection points";
    return -1;
  }
  tavrik::ComPtr<IConnectionPoint> point;
  tavrik::ComPtr<IEnumConnections> connections;
  if (FAILED(container->FindConnectionPoint(DIID__ITavrikUserCollectionEvents, point.ReleaseAndGetAddressOf())) ||
      FAILED(point->EnumConnections(connections.ReleaseAndGetAddressOf()))) {
    ADD_FAILURE() << "the collection does not list its connections";
    return -1;
  }
  long count = 0;
  CONNECTDATA data{};
  ULONG fetched = 0;
  while (connections->Next(1, &data, &fetched) == S_OK && fetched == 1) {
    // Next hands out a reference with each entry; kept, it would hold the sink alive after the
    // count.
    if (data.pUnk) data.pUnk->Release();
    ++count;
  }
  return count;
}

// ---- the fixture

void ConsoleTest::SetUp() {
  ASSERT_FALSE(root_.path().empty());
  // A display of the test's own; -displayfd names the first free one.
  ChildProcess::Options x;
  x.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-ac", "-screen", "0", "1024x768x24"};
  x.stderrPath = root_.File("xvfb.log");
  ASSERT_TRUE(xvfb_.Start(x)) << xvfb_.error();
  // Xvfb writes the number to descriptor 1, its standard output, so this read also waits until a
  // display has been chosen. A line "7" gives ":7".
  const std::optional<std::string> number = xvfb_.ReadLine();
  ASSERT_TRUE(number.has_value()) << "Xvfb did not start";
  display_ = ":" + *number;
  ASSERT_EQ(mkdir(root_.File("home").c_str(), 0755), 0);
}

void ConsoleTest::TearDown() {
  // Lets go of the server's objects while the server still runs.
  client_.Disconnect();
  // The supervisor stops the service (which saves the register) and ends.
  services_.EndAll();
  // Ended with SIGTERM, Xvfb removes its socket and lock file.
  if (xvfb_.Running()) {
    xvfb_.Signal(SIGTERM);
    xvfb_.Wait();
  }
}

// Runs the registration to its end without activating anything, so a test can have the class
// registered and still no service running.
bool ConsoleTest::RegisterServer() {
  ChildProcess::Options options;
  options.argv = {server_testing::ZandroPath(), "-Service"};
  const tavrik_testing::Finished registered = tavrik_testing::Run(options);
  if (!registered.error.empty() || registered.code != 0) {
    ADD_FAILURE() << "zandro -Service: " << registered.error << " exit " << registered.code << ": " << registered.err;
    return false;
  }
  return true;
}

bool ConsoleTest::StartServer() {
  if (!RegisterServer()) return false;
  // The test's client activates the manager first: the service manager
  // starts the service for it.
  if (!client_.Connect()) return false;
  const std::optional<SERVICE_STATUS_PROCESS> status = server_testing::QueryZandroService();
  if (!status || status->dwCurrentState != SERVICE_RUNNING || status->dwProcessId == 0) {
    ADD_FAILURE() << "the service does not run after an activation";
    return false;
  }
  // Kept for KillServer, and noted so that TearDown's EndAll covers this process.
  servicePid_ = static_cast<pid_t>(status->dwProcessId);
  services_.Note(servicePid_);
  return true;
}

void ConsoleTest::KillServer() {
  // The check matters: kill with pid 0 would signal the test's own process group.
  if (servicePid_ > 0) kill(servicePid_, SIGKILL);
  // Without the wait, a console's next call could still reach the dying server.
  server_testing::WaitForEnd(servicePid_);
}

// For consoles expected to come up. Tests of a refused start call Start() and WaitEnd()
// themselves, as a missing "ready" counts as a failure here.
bool ConsoleTest::StartConsole(Console* console, const Console::Options& options) {
  if (!console->Start(display_, root_.File("home"), options)) return false;
  if (!console->WaitReady()) {
    ADD_FAILURE() << "the console did not start; it said:\n"
                  << ::testing::PrintToString(console->Before()) << "\nstderr: " << console->process().Stderr();
    return false;
  }
  return true;
}

}  // namespace console_testing

// The console end to end: consoles (the real application, document, frame
// and view in console_driver) on a private X display against a real
// zandro, driven through the framework's command events.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/format_message.h"
#include "platform/base/kernel.h"
#include "platform/base/utf.h"
#include "platform/registry/registry.h"
#include "platform/service/supervisor.h"
#include "tests/console/console_testing.h"

namespace console_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kDelete = "32772";
constexpr const char* kFind = "57636";

// The system's text for an HRESULT, as the console's message carries it.
std::string SystemText(HRESULT hr) {
  WCHAR buffer[512] = {};
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<DWORD>(hr), 0, buffer, 512, nullptr);
  return Utf16ToUtf8(std::u16string_view(buffer, n));
}

std::string Escaped(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

class ConsoleE2eTest : public ConsoleTest {};

// Start-up: the users by name in the collection's order with the card icon,
// the caption, the one column as wide as the view (and not widened with the
// window), the timer at 60 s, the commands' states, and the settings key
// the framework writes at the end.
TEST_F(ConsoleE2eTest, ListsTheUsersByNameInCollectionOrder) {
  ASSERT_TRUE(StartServer());
  client_.Add(DomainSid(500), "TSFARM\\ADMIN");
  client_.Add(DomainSid(1001), "TSFARM\\bob");
  client_.Add(DomainSid(1002), "TSFARM\\adam");

  // This console's calls wait in the kernel first, as dornavel's do.
  Console console;
  ASSERT_TRUE(StartConsole(&console, {.env = {"DORNAVEL_CALL_WAIT_MS=10"}}));
  EXPECT_THAT(console.Cmd("rows"), ElementsAre("row 0 0 0 TSFARM\\\\ADMIN", "row 1 0 0 TSFARM\\\\bob",
                                               "row 2 0 0 TSFARM\\\\adam"));
  EXPECT_THAT(console.Cmd("caption"), ElementsAre("caption Tavrik TS Users Manager"));
  EXPECT_THAT(console.Cmd("timer"), ElementsAre("timer 1 60000"));

  const std::vector<std::string> column = console.Fields("column");
  ASSERT_EQ(column.size(), 4u);
  EXPECT_EQ(column[1], "Users");
  EXPECT_EQ(column[2], column[3]) << "the column is as wide as the view at start";
  console.Cmd("resize 900 500");
  const std::vector<std::string> wider = console.Fields("column");
  ASSERT_EQ(wider.size(), 4u);
  EXPECT_EQ(wider[2], column[2]) << "widening the window leaves the column";
  EXPECT_NE(wider[3], column[3]);

  // Find needs a row, Delete a selected one; menu item and button alike.
  EXPECT_THAT(console.Cmd(std::string("enabled ") + kFind), ElementsAre("enabled 1 1"));
  EXPECT_THAT(console.Cmd(std::string("enabled ") + kDelete), ElementsAre("enabled 0 0"));
  console.Cmd("select 1");
  EXPECT_THAT(console.Cmd(std::string("enabled ") + kDelete), ElementsAre("enabled 1 1"));
  EXPECT_THAT(console.Cmd(std::string("tooltip ") + kDelete), ElementsAre("tooltip Delete User|Find selected user(s)"));
  EXPECT_THAT(console.Cmd(std::string("tooltip ") + kFind),
              ElementsAre("tooltip Find User|Find the specified user(s)"));

  // Commands without a handler of the console change nothing.
  for (const char* command : {"57634", "57635", "57637", "57643", "57680", "57681"}) {
    SCOPED_TRACE(command);
    console.Cmd(std::string("command ") + command);
    EXPECT_THAT(console.Names(), ElementsAre("TSFARM\\\\ADMIN", "TSFARM\\\\bob", "TSFARM\\\\adam"));
    EXPECT_THAT(console.Selected(), ElementsAre(1));
  }

  EXPECT_EQ(console.Close(), 0);
  EXPECT_THAT(console.After(), ElementsAre("exit 0")) << "no dialog on closing";
  // The framework's settings, written at the end of the run.
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER,
                          "Software\\Local AppWizard-Generated Applications\\Tavrik TS User Manager\\Recent File List",
                          0, KEY_READ, &key),
            ERROR_SUCCESS);
  if (key) RegCloseKey(key);
}

// An empty register: no rows, Find and Delete greyed.
TEST_F(ConsoleE2eTest, AnEmptyRegisterDisablesFindAndDelete) {
  ASSERT_TRUE(StartServer());
  Console console;
  ASSERT_TRUE(StartConsole(&console));
  EXPECT_THAT(console.Cmd("rows"), IsEmpty());
  EXPECT_THAT(console.Cmd(std::string("enabled ") + kFind), ElementsAre("enabled 0 0"));
  EXPECT_THAT(console.Cmd(std::string("enabled ") + kDelete), ElementsAre("enabled 0 0"));
  EXPECT_EQ(console.Close(), 0);
}

// Events: a user added by another client appears in two consoles without a
// timer tick; a deletion in one console shows in the other.
TEST_F(ConsoleE2eTest, TwoConsolesFollowTheRegisterThroughEvents) {
  ASSERT_TRUE(StartServer());
  client_.Add(DomainSid(1001), "TSFARM\\bob");
  Console first;
  Console second;
  ASSERT_TRUE(StartConsole(&first));
  ASSERT_TRUE(StartConsole(&second));
  for (Console* c : {&first, &second}) c->Cmd("stoptimer");
  EXPECT_EQ(client_.Connections(), 2);

  client_.Add(DomainSid(1002), "TSFARM\\carol");
  for (Console* c : {&first, &second}) {
    EXPECT_THAT(c->Cmd("waitrows 2"), ElementsAre("rows 2"));
    EXPECT_THAT(c->Names(), ElementsAre("TSFARM\\\\bob", "TSFARM\\\\carol"));
    EXPECT_THAT(c->Cmd("timer"), ElementsAre("timer 0 0")) << "no timer ran";
  }

  first.Cmd("select 0");
  first.Cmd(std::string("command ") + kDelete);
  EXPECT_THAT(second.Cmd("waitrows 1"), ElementsAre("rows 1"));
  EXPECT_THAT(second.Names(), ElementsAre("TSFARM\\\\carol"));
  EXPECT_THAT(client_.Names(), ElementsAre("TSFARM\\carol"));

  // Closing leaves no sink of a console in the collection.
  EXPECT_EQ(first.Close(), 0);
  EXPECT_EQ(client_.Connections(), 1);
  EXPECT_EQ(second.Close(), 0);
  EXPECT_EQ(client_.Connections(), 0);
}

// Delete of rows 1 and 3 of 5: Remove(1), then Remove(2) (seen by a
// listener reading the register at each event), no refresh while it runs
// although both UserRemoved events arrive, no row selected afterwards, the
// timer at 1 s, and the list in step with the register after the next tick.
TEST_F(ConsoleE2eTest, DeletesTheSelectedUsersAtTheirAdjustedPositions) {
  ASSERT_TRUE(StartServer());
  const std::vector<std::string> names = {"u0", "u1", "u2", "u3", "u4"};
  for (size_t i = 0; i < names.size(); ++i) client_.Add(DomainSid(2000 + static_cast<int>(i)), names[i]);
  Console console;
  ASSERT_TRUE(StartConsole(&console));
  ASSERT_THAT(console.Names(), ElementsAreArray(names));

  ChildProcess listener;
  ChildProcess::Options options;
  options.argv = {tavrik_testing::BinDir() + "/dispcall", "set m = create ZANDRO.TavrikLicMgr", "set u = m.Users",
                  "listen u count 2 do each u .Name"};
  ASSERT_TRUE(listener.Start(options)) << listener.error();
  ASSERT_TRUE(listener.WaitForLine("listening"));

  const std::vector<std::string> before = console.Fields("counts");
  console.Cmd("select 1 3");
  console.Cmd(std::string("command ") + kDelete);
  const std::vector<std::string> after = console.Fields("counts");
  ASSERT_EQ(before.size(), 4u);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(std::stol(after[1]), std::stol(before[1]) + 2) << "both events reached the view";
  EXPECT_EQ(after[2], before[2]) << "no refresh during the deletion";

  EXPECT_THAT(console.Cmd("rows"), ElementsAre("row 0 0 0 u0", "row 1 0 0 u2", "row 2 0 0 u4"));
  EXPECT_THAT(console.Cmd("timer"), ElementsAre("timer 1 1000"));

  ASSERT_EQ(listener.Wait(), 0) << listener.Stderr();
  std::vector<std::string> seen;
  while (auto line = listener.ReadLine()) seen.push_back(*line);
  EXPECT_THAT(seen, ElementsAre("event UserRemoved", "u0", "u2", "u3", "u4", "event UserRemoved", "u0", "u2", "u4"));

  // Another client changes the register; the next tick brings the list in
  // step.
  client_.Add(DomainSid(3000), "late");
  console.Cmd("tick");
  EXPECT_THAT(console.Names(), ElementsAreArray(client_.Names()));
  EXPECT_EQ(console.Close(), 0);
}

// The refresh rules without events (the sink cut off at the server): rows
// rewritten in place and the selection kept by position; 5 rows against 2
// users keep rows 0 and 1 and lose the rest.
TEST_F(ConsoleE2eTest, RefreshRewritesRowsAndKeepsTheSelectionByPosition) {
  ASSERT_TRUE(StartServer());
  for (int i = 0; i < 5; ++i) client_.Add(DomainSid(4000 + i), "v" + std::to_string(i));
  Console console;
  ASSERT_TRUE(StartConsole(&console));
  console.Cmd("unadvise");
  EXPECT_EQ(client_.Connections(), 0);
  console.Cmd("select 1 3");

  // Still 5 users, but other ones at 1 and 3.
  client_.Remove(1);
  client_.Add(DomainSid(4100), "w");
  console.Cmd("tick");
  EXPECT_THAT(console.Cmd("rows"), ElementsAre("row 0 0 0 v0", "row 1 1 0 v2", "row 2 0 0 v3",
                                               "row 3 1 0 v4", "row 4 0 0 w"));

  client_.Remove(4);
  client_.Remove(3);
  client_.Remove(2);
  console.Cmd("tick");
  EXPECT_THAT(console.Cmd("rows"), ElementsAre("row 0 0 0 v0", "row 1 1 0 v2"));
  EXPECT_EQ(console.Close(), 0);
}

// Find "ad" over ADMIN, bob, adam: ADMIN, adam, ADMIN again; no match
// clears the selection; the dialog sits on the view's bottom edge one
// dialog-width in, with direction, case and whole-word controls hidden.
TEST_F(ConsoleE2eTest, FindCyclesThroughPrefixMatches) {
  ASSERT_TRUE(StartServer());
  client_.Add(DomainSid(500), "ADMIN");
  client_.Add(DomainSid(1001), "bob");
  client_.Add(DomainSid(1002), "adam");
  Console console;
  ASSERT_TRUE(StartConsole(&console));

  struct Step {
    const char* text;
    std::vector<long> selected;
  };
  const Step steps[] = {{"ad", {0}}, {"ad", {2}}, {"ad", {0}}, {"AD", {2}}, {"b", {1}}, {"zz", {}}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    console.Cmd(std::string("find ") + step.text);
    EXPECT_THAT(console.Selected(), ElementsAreArray(step.selected));
  }

  const std::vector<std::string> d = console.Fields("finddialog");
  ASSERT_EQ(d.size(), 9u);
  const long left = std::stol(d[2]), right = std::stol(d[4]), bottom = std::stol(d[5]);
  const long width = std::stol(d[8]);
  EXPECT_EQ(left, width);
  EXPECT_EQ(right, 2 * width);
  EXPECT_EQ(bottom, std::stol(d[6]));

  console.Cmd("findclose");
  EXPECT_THAT(console.Cmd("finddialog"), ElementsAre("finddialog 0"));
  EXPECT_EQ(console.Close(), 0);
}

// New runs the connection again on the same document: one sink, one update
// request per event, the caption of a new document.
TEST_F(ConsoleE2eTest, NewKeepsExactlyOneConnection) {
  ASSERT_TRUE(StartServer());
  Console console;
  ASSERT_TRUE(StartConsole(&console));
  console.Cmd("stoptimer");
  const std::vector<std::string> cookie = console.Fields("cookie");

  console.Cmd("command 57600");
  EXPECT_THAT(console.Cmd("caption"), ElementsAre("caption Untitled - DORNAVEL"));
  EXPECT_NE(console.Fields("cookie"), cookie) << "a new connection";
  EXPECT_EQ(client_.Connections(), 1);
  const std::vector<std::string> before = console.Fields("counts");
  ASSERT_EQ(before.size(), 4u);
  EXPECT_EQ(before[3], "1") << "one sink in the console";

  client_.Add(DomainSid(1001), "bob");
  EXPECT_THAT(console.Cmd("waitrows 1"), ElementsAre("rows 1"));
  const std::vector<std::string> after = console.Fields("counts");
  EXPECT_EQ(std::stol(after[1]), std::stol(before[1]) + 1) << "one update request for one event";

  EXPECT_EQ(console.Close(), 0);
  EXPECT_EQ(client_.Connections(), 0);
}

// The about box, modal, with its texts as they stand.
TEST_F(ConsoleE2eTest, AboutBoxShowsItsTexts) {
  ASSERT_TRUE(StartServer());
  Console console;
  ASSERT_TRUE(StartConsole(&console));
  EXPECT_THAT(console.Cmd("command 57664"),
              ElementsAre("dialog About DORNAVEL\t|Tavrik Terminal Server user Manager | Version 1.0|OK"));
  EXPECT_EQ(console.Close(), 0);
}

// A server that goes away: the list stays as it was, nothing is shown, and
// the console still runs its commands and closes.
TEST_F(ConsoleE2eTest, AServerThatGoesAwayLeavesTheListAsItWas) {
  ASSERT_TRUE(StartServer());
  client_.Add(DomainSid(500), "ADMIN");
  client_.Add(DomainSid(1001), "bob");
  Console console;
  ASSERT_TRUE(StartConsole(&console));
  client_.Disconnect();
  KillServer();

  console.Cmd("tick");
  EXPECT_THAT(console.Names(), ElementsAre("ADMIN", "bob"));
  console.Cmd("find b");
  EXPECT_THAT(console.Selected(), ElementsAre(1));
  console.Cmd(std::string("command ") + kDelete);
  console.Cmd("tick");
  EXPECT_THAT(console.Names(), ElementsAre("ADMIN")) << "the row is gone; the refresh that would restore it fails";
  EXPECT_EQ(console.Close(), 0);
  EXPECT_THAT(console.After(), ElementsAre("exit 0"));
}

// Start-up refusals. A user who is not an administrator: the message, and no
// connection attempted (an activation would have started the supervisor and
// the service). A class that is not registered: the five-piece message.
TEST_F(ConsoleE2eTest, StartUpFailuresShowTheirMessages) {
  {
    SCOPED_TRACE("not an administrator");
    ASSERT_TRUE(RegisterServer());
    Console console;
    Console::Options options;
    options.uid = 65534;
    options.gid = 65534;
    ASSERT_TRUE(console.Start(display_, root_.File("home"), options));
    EXPECT_EQ(console.WaitEnd(), 1);
    EXPECT_THAT(console.After(),
                ElementsAre("dialog Tavrik TS User Manager\tYou must have administrator rights to run this application!"));
    EXPECT_EQ(tavrik::service::RunningSupervisor(), 0) << "the console reached for the server";
  }
  {
    SCOPED_TRACE("class not registered");
    HKEY classes = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_ALL_ACCESS, &classes), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeA(classes, "{7EDA8526-267D-4A54-BFE3-190C47C3C027}"), ERROR_SUCCESS);
    RegCloseKey(classes);
    Console console;
    ASSERT_TRUE(console.Start(display_, root_.File("home"), {}));
    EXPECT_EQ(console.WaitEnd(), 1);
    const std::string text = "One or more components are missing.\nError:" + SystemText(REGDB_E_CLASSNOTREG) +
                             "\nPlease reinstall Tavrik";
    EXPECT_THAT(console.After(), ElementsAre("dialog Tavrik TS User Manager\t" + Escaped(text)));
  }
}

}  // namespace
}  // namespace console_testing

// dispcall's command line and its input loop.

#include "tools/dispcall/cli.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/base/errors.h"
#include "platform/rpc/objbase.h"
#include "tools/dispcall/runner.h"
#include "tools/dispcall/script.h"

namespace tavrik::dispcall {

const char kUsage[] =
    "Usage: dispcall [-t] STATEMENTS...\n"
    "       dispcall [-t] -f FILE\n"
    "       dispcall [-t] -            (statements from standard input)\n"
    "\n"
    "Calls automation objects late-bound (IDispatch), by class and member names.\n"
    "Each argument holds one or more statements; statements are separated by ';'\n"
    "or line breaks, and '#' starts a comment. From standard input each line runs\n"
    "as soon as it is read.\n"
    "\n"
    "Statements:\n"
    "  set V = create PROGID          a new object (CoCreateInstance, local server);\n"
    "  set V = create {CLSID}         the class may also be given by its CLSID\n"
    "  set V = VALUE                  keep a value (an object, a number, text...)\n"
    "  get PATH                       print a value: get m.Users.Count\n"
    "  put PATH.Prop = VALUE          set a property: put x.SID = \"S-1-5-21-1-2-3-1001\"\n"
    "  putref PATH.Prop = VALUE       set a property by reference\n"
    "  call PATH.Method(ARGS)         call a method, print its result if any:\n"
    "                                 call u.Add(x); call u.Remove(0)\n"
    "  each PATH [.Member...]         enumerate a collection (_NewEnum), print each\n"
    "                                 element or the members read from it: each u .Name\n"
    "  listen PATH [count N] [timeout SECONDS] [do STATEMENT]\n"
    "                                 connect to the object's default event source,\n"
    "                                 print \"listening\", then \"event Name\" for each\n"
    "                                 event (with its arguments) and run STATEMENT,\n"
    "                                 inside the event; ends after N events, the\n"
    "                                 timeout, or Ctrl-C\n"
    "  echo TEXT                      print TEXT (or a \"quoted\" text)\n"
    "  release V                      drop a variable and the reference it holds\n"
    "\n"
    "A PATH is a variable followed by members: u.Item(1:i2).Name. A blank before\n"
    "'.' ends the path. Arguments, separated by ',', are values:\n"
    "  5  -7  0x1F                    whole numbers (i4; beyond its range r8)\n"
    "  1.5  2e3                       reals (r8)\n"
    "  \"text\"                         text; escapes \\\" \\\\ \\n \\r \\t\n"
    "  true  false                    booleans\n"
    "  empty  null  nothing  missing  no value, null, a null object, an omitted argument\n"
    "  V  V.Member                    the value of a variable or a path\n"
    "  VALUE:TYPE                     converted: 5:i2, 1:bool, word:bstr, m.Users.Count:r8\n"
    "                                 TYPE: i1 ui1 i2 ui2 i4 ui4 i8 ui8 int uint r4 r8\n"
    "                                 bool bstr error\n"
    "  &VALUE  &V                     by reference; the value after the call is\n"
    "                                 printed as \"&N = value\" (N: argument number)\n"
    "\n"
    "Options:\n"
    "  -t, --typed    print values as literals with their types (5:i2, \"text\")\n"
    "  -f FILE        read the statements from FILE ('-': standard input)\n"
    "  -h, --help     show this text\n"
    "\n"
    "Values print as text: numbers in decimal, text as is, true/false, object or\n"
    "nothing, errors as 0x-hexadecimal. A failed call prints the HRESULT and its\n"
    "text on standard error.\n"
    "\n"
    "Exit status: 0 every statement ran; 1 a call failed (nothing after it ran);\n"
    "2 a usage or syntax mistake (nothing ran).\n"
    "\n"
    "Example:\n"
    "  dispcall 'set m = create ZANDRO.TavrikLicMgr' 'set u = m.Users' \\\n"
    "           'get u.Count' 'each u .Name'\n";

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int Usage(std::ostream& err, const std::string& message) {
  err << "dispcall: " << message << "\nTry 'dispcall --help'.\n" << std::flush;
  return kExitUsage;
}

// Parses all of `text`, then runs it.
int RunText(const std::string& text, Runner& runner, std::ostream& err) {
  std::set<std::string> variables;
  std::vector<Statement> statements;
  std::string error;
  if (!ParseScript(text, 1, &variables, &statements, &error)) {
    err << "dispcall: " << error << '\n' << std::flush;
    return kExitUsage;
  }
  for (const Statement& st : statements) {
    if (!runner.Run(st)) return kExitFailed;
  }
  return 0;
}

// Reads `fd` line by line, running each line once read; the apartment is
// served while the input is awaited.
int RunLines(int fd, Runner& runner, std::ostream& err) {
  int apartmentFd = -1;
  const bool pump = SUCCEEDED(CoGetApartmentFd(&apartmentFd));
  std::set<std::string> variables;
  std::string pending;
  int line = 0;
  bool eof = false;
  while (!eof || !pending.empty()) {
    const size_t nl = pending.find('\n');
    if (nl == std::string::npos && !eof) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {apartmentFd, POLLIN, 0}};
      if (poll(fds, pump ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        err << "dispcall: waiting for input: " << DescribeHResult(HResultFromErrno(errno)) << '\n' << std::flush;
        return kExitFailed;
      }
      if (pump && (fds[1].revents & POLLIN)) CoPumpApartment();
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
          err << "dispcall: reading input: " << DescribeHResult(HResultFromErrno(errno)) << '\n' << std::flush;
          return kExitFailed;
        }
        if (n == 0) eof = true;
        if (n > 0) pending.append(buf, static_cast<size_t>(n));
      }
      continue;
    }
    const std::string text = nl == std::string::npos ? pending : pending.substr(0, nl);
    pending.erase(0, nl == std::string::npos ? pending.size() : nl + 1);
    ++line;
    std::vector<Statement> statements;
    std::string error;
    if (!ParseScript(text, line, &variables, &statements, &error)) {
      err << "dispcall: " << error << '\n' << std::flush;
      return kExitUsage;
    }
    for (const Statement& st : statements) {
      if (!runner.Run(st)) return kExitFailed;
    }
  }
  return 0;
}

// Undoes CoInitialize when the run ends, after the runner's variables.
class Apartment {
 public:
  Apartment() : hr_(CoInitialize(nullptr)) {}
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  ~Apartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  HRESULT hr() const { return hr_; }

 private:
  HRESULT hr_;
};

}  // namespace

int DispcallMain(const std::vector<std::string>& args, int inputFd, std::ostream& out, std::ostream& err) {
  RunOptions options;
  std::string file;
  bool haveFile = false;
  std::string text;
  bool haveText = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      out << kUsage << std::flush;
      return 0;
    }
    if (a == "-t" || a == "--typed") {
      options.typed = true;
    } else if (a == "-f") {
      if (i + 1 == args.size()) return Usage(err, "-f needs a file name");
      if (haveFile) return Usage(err, "only one -f");
      file = args[++i];
      haveFile = true;
    } else if (a == "-") {
      if (haveFile) return Usage(err, "only one -f");
      file = "-";
      haveFile = true;
    } else if (a == "--") {
      for (++i; i < args.size(); ++i) {
        text += args[i] + "\n";
        haveText = true;
      }
    } else if (a.size() > 1 && a[0] == '-' && a.find(' ') == std::string::npos) {
      return Usage(err, "unknown option '" + a + "'");
    } else {
      text += a + "\n";
      haveText = true;
    }
  }
  if (haveFile && haveText) return Usage(err, "statements come from the arguments or from -f, not both");
  if (!haveFile && !haveText) return Usage(err, "no statements");

  std::string fileText;
  if (haveFile && file != "-") {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Usage(err, "cannot read " + file + ": " + DescribeHResult(HResultFromErrno(errno)));
    std::ostringstream all;
    all << in.rdbuf();
    fileText = all.str();
  }

  Apartment apartment;
  if (FAILED(apartment.hr())) {
    err << "dispcall: CoInitialize: " << DescribeHResult(apartment.hr()) << '\n' << std::flush;
    return kExitFailed;
  }
  try {
    Runner runner(out, err, options);
    if (haveFile && file == "-") return RunLines(inputFd, runner, err);
    return RunText(haveFile ? fileText : text, runner, err);
  } catch (const std::exception& e) {
    err << "dispcall: " << e.what() << '\n' << std::flush;
    return kExitFailed;
  }
}

}  // namespace tavrik::dispcall

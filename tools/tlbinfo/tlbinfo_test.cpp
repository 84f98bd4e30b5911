// tlbinfo as a user runs it: the whole text for a library that uses every
// feature, and the failure path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "testing/process_testing.h"
#include "testing/root_testing.h"
#include "testing/typelib_testing.h"
#include "platform/typelib/typelib_writer.h"

namespace {

// Runs the built tlbinfo binary as a child process and compares its exit status, stdout and stderr
// with fixed text. SetUp finds the binary through TAVRIK_BIN, WriteLib serialises the sample model
// into a temporary folder, and Run starts the tool on the resulting path. The full-text test thus
// covers the writer, the reader and the printer together: a change to one of them, or to the
// sample model, can show up as a difference in the expected text.
class TlbInfoTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the test framework skip the test body, so no test runs with
  // tool_ unset.
  void SetUp() override {
    const char* bin = std::getenv("TAVRIK_BIN");
    ASSERT_NE(bin, nullptr) << "TAVRIK_BIN names the folder of the built programs";
    tool_ = std::string(bin) + "/tlbinfo";
  }

  // Runs tlbinfo with `args` (words separated by spaces); returns its exit
  // status, output and errors.
  int Run(const std::string& args, std::string* out, std::string* err) {
    tavrik_testing::ChildProcess::Options options;
    // The split is at spaces, so a path containing one would arrive as two arguments and end in a
    // usage error. The program's own path is inserted after the split and stays whole.
    options.argv = tavrik_testing::Words(args);
    options.argv.insert(options.argv.begin(), tool_);
    const tavrik_testing::Finished f = tavrik_testing::Run(options);
    // error is separate from err, the tool's own stderr. It must be empty even where a test
    // expects a failing exit status.
    EXPECT_EQ(f.error, "");
    *out = f.out;
    *err = f.err;
    return f.code;
  }
  std::string WriteLib() {
    std::vector<uint8_t> bytes = tlb::WriteTypeLib(tlb::testing::SampleModel());
    std::string path = dir_ + "/lib.tlb";
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before the path is returned and the tool opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }

  tavrik_testing::TempDir tmp_{{.prefix = "tlbinfo_test"}};
  // dir_ is initialised from tmp_, and members are initialised in the order of declaration, so
  // tmp_ must stay above it.
  std::string tool_, dir_ = tmp_.path();
};

TEST_F(TlbInfoTest, PrintsTheWholeLibrary) {
  // The text is compared whole, so order and spacing count too. IWidget's own members start at
  // slot 7, after the seven methods of IDispatch, and end at 13, which makes 14 slots; IWidgetEx
  // adds slot 14 and has 15. A helpstring of "" is stored but empty, while none on a type, or no
  // helpstring on a member, means that there is none.
  const char* expected =
    "library SampleLib\n"
    "  libid {6B1F0C2A-33D4-4C11-9A10-217E5501A001}\n"
    "  version 1.2\n"
    "  lcid 0x0409\n"
    "  syskind win64\n"
    "  flags control hasdiskimage\n"
    "  helpstring \"Sample 1.2 Type Library ü€😀\"\n"
    "  helpfile \"sample.hlp\"\n"
    "  helpcontext 7\n"
    "  import stdole2.tlb {00020430-0000-0000-C000-000000000046} 2.0\n"
    "  types 5\n"
    "\n"
    "interface IWidget (dual)\n"
    "  guid {6B1F0C2A-33D4-4C11-9A10-217E5501A002}\n"
    "  flags dual oleautomation dispatchable\n"
    "  version 3.4\n"
    "  helpstring \"IWidget Interface\"\n"
    "  helpcontext 11\n"
    "  inherits IDispatch (stdole2.tlb)\n"
    "  vtable 14 slots\n"
    "  member 1 propget slot 7: HRESULT Name([out,retval] BSTR* pVal) helpstring \"property Name\"\n"
    "  member 1 propput slot 8: HRESULT Name([in] BSTR (unnamed)) helpstring \"property Name\"\n"
    "  member 0 method slot 9: HRESULT Item([in] VARIANT index, [out,retval] VARIANT* pItem) helpstring \"method Item\"\n"
    "  member 2 method slot 10: HRESULT Add([in] IDispatch* pnewUser) helpstring \"method Add\" helpcontext 5\n"
    "  member -4 (0xFFFFFFFC) propget slot 11 restricted hidden: HRESULT _NewEnum([out,retval] IUnknown** pVal)\n"
    "  member 3 propputref slot 12: HRESULT Parent([in] IWidget* pParent)\n"
    "  member 4 method slot 13 cdecl: HRESULT Find([in] BSTR name, [in,optional] VARIANT start, [in,lcid] long lcid, [out,retval] SAFEARRAY(long)* result) optional 1 helpstring \"\"\n"
    "\n"
    "interface IWidgetEx\n"
    "  guid {6B1F0C2A-33D4-4C11-9A10-217E5501A003}\n"
    "  flags oleautomation\n"
    "  version 0.0\n"
    "  helpstring \"\"\n"
    "  inherits IWidget\n"
    "  vtable 15 slots\n"
    "  member 10 method slot 14: HRESULT Extra([in] double d, [out] IUnknown** ppUnk)\n"
    "\n"
    "dispinterface _IWidgetEvents\n"
    "  guid {6B1F0C2A-33D4-4C11-9A10-217E5501A004}\n"
    "  flags none\n"
    "  version 0.0\n"
    "  helpstring \"_IWidgetEvents Interface\"\n"
    "  inherits IDispatch (stdole2.tlb)\n"
    "  member 1 method slot -: HRESULT Changed() helpstring \"method Changed\"\n"
    "  member 2 method slot -: HRESULT Removed([in] long index)\n"
    "\n"
    "coclass Widget\n"
    "  guid {6B1F0C2A-33D4-4C11-9A10-217E5501A005}\n"
    "  flags cancreate\n"
    "  version 1.0\n"
    "  helpstring \"Widget Class\"\n"
    "  implements IWidget [default]\n"
    "  implements _IWidgetEvents [default, source]\n"
    "  implements IWidgetEx\n"
    "\n"
    "record Point\n"
    "  guid {00000000-0000-0000-0000-000000000000}\n"
    "  flags none\n"
    "  version 0.0\n"
    "  helpstring none\n";
  std::string out, err;
  ASSERT_EQ(Run(WriteLib(), &out, &err), 0) << err;
  EXPECT_EQ(out, expected);
  EXPECT_EQ(err, "");
}

TEST_F(TlbInfoTest, LoadFailuresGoToStderrWithTheHResult) {
  std::ofstream(dir_ + "/text") << "not a type library\n";
  // The first file cannot be opened at all; the second can be read but is not a type library. Both
  // must end in the same one-message form and exit status 1, and differ only in the HRESULT.
  const std::pair<std::string, std::string> cases[] = {
      {dir_ + "/missing.tlb", "0x80029C4A TYPE_E_CANTLOADLIBRARY"},
      {dir_ + "/text", "0x80028019 TYPE_E_UNSUPFORMAT"},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path);
    std::string out, err;
    EXPECT_EQ(Run(path, &out, &err), 1);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find(text), std::string::npos) << err;
  }
}

TEST_F(TlbInfoTest, HelpAndUsage) {
  std::string out, err;
  EXPECT_EQ(Run("--help", &out, &err), 0);
  // rfind with position 0 can match only at the very start, so it serves as a starts-with test.
  EXPECT_EQ(out.rfind("usage: tlbinfo FILE", 0), 0u) << out;
  // An empty string adds no argument, so argc is 1 and main takes the usage path: status 2, with
  // the text on stderr.
  EXPECT_EQ(Run("", &out, &err), 2);
  EXPECT_EQ(err.rfind("usage: tlbinfo FILE", 0), 0u) << err;
}

}  // namespace

// The .reg reader and writer: what each line form means, where a malformed
// file is refused, and that what we write reads back the same.
#include "tools/reg/regfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "platform/base/utf.h"

namespace tavrik::regtool {
namespace {

std::string W16(std::u16string_view s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2); }

std::string Le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

TEST(RegFile, ReadsEveryLineForm) {
  const std::string text =
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; a comment\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Kestrane\\Tavrik 6.0\\Users]\r\n"
      "\"count\"=dword:00000002\r\n"
      "\"0\"=hex:53,00,2d,00,\\\r\n"
      "  31,00,00,00\r\n"
      "@=\"C:\\\\Program Files\\\\\\\"x\\\"\"\r\n"
      "\"gone\"=-\r\n"
      "\"multi\"=hex(7):61,00,00,00,00,00\r\n"
      "\"q\" = hex(b):01,02,03,04,05,06,07,08\r\n"
      "\"empty\"=hex:\r\n"
      "\r\n"
      "[-HKCU\\Software\\Old]\r\n"
      "[hkcr\\.txt\\]\r\n";
  std::vector<FileKey> keys;
  std::string error;
  ASSERT_TRUE(ParseRegFile(text, "in.reg", &keys, &error)) << error;
  ASSERT_EQ(keys.size(), 3u);
  const FileKey& users = keys[0];
  EXPECT_EQ(users.path.root, Root::kLocalMachine);
  EXPECT_EQ(users.path.sub, u"Software\\Kestrane\\Tavrik 6.0\\Users");
  EXPECT_FALSE(users.remove);
  ASSERT_EQ(users.values.size(), 7u);
  struct Want {
    std::u16string name;
    bool remove;
    DWORD type;
    std::string data;
    int line;
  } want[] = {
      {u"count", false, 4, Le32(2), 5},
      {u"0", false, 3, std::string("S\0-\0" "1\0\0\0", 8), 6},
      {u"", false, 1, W16(u"C:\\Program Files\\\"x\"" + std::u16string(1, u'\0')), 8},
      {u"gone", true, 0, "", 9},
      {u"multi", false, 7, std::string("a\0\0\0\0\0", 6), 10},
      {u"q", false, 11, "\x01\x02\x03\x04\x05\x06\x07\x08", 11},
      {u"empty", false, 3, "", 12},
  };
  for (size_t i = 0; i < users.values.size(); ++i) {
    SCOPED_TRACE(i);
    const FileValue& v = users.values[i];
    EXPECT_EQ(v.name, want[i].name);
    EXPECT_EQ(v.remove, want[i].remove);
    if (!v.remove) {
      EXPECT_EQ(v.type, want[i].type);
      EXPECT_EQ(v.data, want[i].data);
    }
    EXPECT_EQ(v.line, want[i].line);
  }
  EXPECT_TRUE(keys[1].remove);
  EXPECT_EQ(keys[1].path.root, Root::kCurrentUser);
  EXPECT_EQ(keys[1].path.sub, u"Software\\Old");
  EXPECT_EQ(keys[2].path.root, Root::kClassesRoot);
  EXPECT_EQ(keys[2].path.sub, u".txt");
}

TEST(RegFile, ReadsTheUtf16FilesTheWindowsEditorWrites) {
  std::u16string text = u"\xFEFFWindows Registry Editor Version 5.00\r\n\r\n[HKEY_USERS\\S-1-22-1-0]\r\n\"\u00e9\"=\"\u20ac\"\r\n";
  std::string bytes = W16(text);
  std::vector<FileKey> keys;
  std::string error;
  ASSERT_TRUE(ParseRegFile(bytes, "u16.reg", &keys, &error)) << error;
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_EQ(keys[0].values.size(), 1u);
  EXPECT_EQ(keys[0].values[0].name, u"\u00e9");
  EXPECT_EQ(keys[0].values[0].data, W16(std::u16string(u"\u20ac") + u'\0'));
}

TEST(RegFile, RefusesMalformedFilesWithTheirLine) {
  const std::string head = "Windows Registry Editor Version 5.00\n\n";
  struct Case {
    std::string text;
    std::string where;  // "file:line"
    std::string what;   // part of the message
  } cases[] = {
      {"REGEDIT4\n", "f.reg:1", "first line"},
      {"", "f.reg:1", "empty file"},
      {head + "\"v\"=\"x\"\n", "f.reg:3", "before the first [key]"},
      {head + "[HKEY_NOWHERE\\x]\n", "f.reg:3", "root key"},
      {head + "[HKLM\\a\\\\b]\n", "f.reg:3", "root key"},
      {head + "[HKLM\\a\n", "f.reg:3", "end in ]"},
      {head + "[-HKLM]\n", "f.reg:3", "root key cannot be deleted"},
      {head + "[-HKLM\\x]\n\"v\"=\"1\"\n", "f.reg:4", "being deleted"},
      {head + "[HKLM\\x]\n\"v\"=\"unclosed\n", "f.reg:4", "not closed"},
      {head + "[HKLM\\x]\n\"v\"=\"C:\\temp\"\n", "f.reg:4", "unknown escape"},
      {head + "[HKLM\\x]\n\"v\"=\"a\" junk\n", "f.reg:4", "after the closing quote"},
      {head + "[HKLM\\x]\n\"v\"\n", "f.reg:4", "= expected"},
      {head + "[HKLM\\x]\n\"v\"=\n", "f.reg:4", "data expected"},
      {head + "[HKLM\\x]\n\"\"=\"a\"\n", "f.reg:4", "empty value name"},
      {head + "[HKLM\\x]\n\"v\"=dword:123456789\n", "f.reg:4", "dword:"},
      {head + "[HKLM\\x]\n\"v\"=dword:12g4\n", "f.reg:4", "dword:"},
      {head + "[HKLM\\x]\n\"v\"=hex:1,,2\n", "f.reg:4", "hexadecimal byte"},
      {head + "[HKLM\\x]\n\"v\"=hex:123\n", "f.reg:4", "hexadecimal byte"},
      {head + "[HKLM\\x]\n\"v\"=hex(zz):00\n", "f.reg:4", "hex(N)"},
      {head + "[HKLM\\x]\n\"v\"=hex:00,\\\n  01,\\\n  xy\n", "f.reg:6", "hexadecimal byte"},
      {head + "[HKLM\\x]\n\"v\"=hex:00,\\\n", "f.reg:4", "ends inside"},
      {head + "[HKLM\\x]\n\"v\"=word:1\n", "f.reg:4", "unrecognised"},
      {head + "[HKLM\\x]\nstray text\n", "f.reg:4", "neither"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<FileKey> keys;
    std::string error;
    EXPECT_FALSE(ParseRegFile(c.text, "f.reg", &keys, &error));
    EXPECT_THAT(error, ::testing::StartsWith(c.where + ": "));
    EXPECT_THAT(error, ::testing::HasSubstr(c.what));
    EXPECT_TRUE(keys.empty());
  }
}

// What the writer produces reads back as the same names, types and bytes,
// whatever the data: escapes, line breaks, odd sizes, long hex lists.
TEST(RegFile, WrittenValuesReadBackExactly) {
  struct V {
    std::u16string name;
    DWORD type;
    std::string data;
  } values[] = {
      {u"", 1, W16(std::u16string(u"plain") + u'\0')},
      {u"quote\"and\\back", 1, W16(std::u16string(u"a \"q\" and \\ b") + u'\0')},
      {u"line\nbreak\rname", 1, W16(std::u16string(u"x") + u'\0')},
      {u"text with a line break", 1, W16(std::u16string(u"a\r\nb") + u'\0')},
      {u"no terminator", 1, W16(u"abc")},
      {u"inner zero", 1, W16(std::u16string(u"a\0b\0", 4))},
      {u"odd size", 1, std::string("abc", 3)},
      {u"empty sz", 1, ""},
      {u"unicode \u00e9\u20ac", 1, W16(std::u16string(u"\u00fc\u4e2d") + u'\0')},
      {u"dword", 4, Le32(0xDEADBEEF)},
      {u"short dword", 4, "\x01\x02"},
      {u"big endian", 5, std::string("\0\0\0\x01", 4)},
      {u"qword", 11, "12345678"},
      {u"none", 0, ""},
      {u"link", 6, W16(u"\\Registry\\Machine")},
      {u"custom type", 0x1234, "zz"},
      {u"long", 3, std::string(1000, '\x5a')},
  };
  std::string text = RegFileHeader();
  KeyPath path{Root::kLocalMachine, u"Software\\Odd ] name\\[x]"};
  ASSERT_TRUE(AppendSectionLine(path, &text));
  for (const V& v : values) AppendValueLine(v.name, v.type, v.data, &text);
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
  }
  std::vector<FileKey> keys;
  std::string error;
  ASSERT_TRUE(ParseRegFile(text, "out.reg", &keys, &error)) << error << "\n" << text;
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].path.sub, path.sub);
  ASSERT_EQ(keys[0].values.size(), std::size(values));
  for (size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(Utf16ToUtf8(values[i].name));
    EXPECT_EQ(keys[0].values[i].name, values[i].name);
    EXPECT_EQ(keys[0].values[i].type, values[i].type);
    EXPECT_EQ(keys[0].values[i].data, values[i].data);
  }
  // A key name with a line break cannot be written as a section line.
  std::string out;
  EXPECT_FALSE(AppendSectionLine(KeyPath{Root::kCurrentUser, u"a\nb"}, &out));
  EXPECT_TRUE(out.empty());
}

TEST(RegFile, KeyPathsTakeShortAndLongRootsInAnyCase) {
  struct Case {
    std::u16string text;
    bool ok;
    Root root;
    std::u16string sub;
  } cases[] = {
      {u"HKLM\\Software", true, Root::kLocalMachine, u"Software"},
      {u"hkey_local_machine\\Software\\", true, Root::kLocalMachine, u"Software"},
      {u"HKCU", true, Root::kCurrentUser, u""},
      {u"HKCR\\CLSID", true, Root::kClassesRoot, u"CLSID"},
      {u"HKEY_USERS\\S-1-22-1-0", true, Root::kUsers, u"S-1-22-1-0"},
      {u"HKCC\\x", false, Root::kLocalMachine, u""},
      {u"Software\\x", false, Root::kLocalMachine, u""},
      {u"HKLM\\\\x", false, Root::kLocalMachine, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.text));
    KeyPath p;
    EXPECT_EQ(ParseKeyPath(c.text, &p), c.ok);
    if (c.ok) {
      EXPECT_EQ(p.root, c.root);
      EXPECT_EQ(p.sub, c.sub);
    }
  }
  EXPECT_EQ(FormatKeyPath(KeyPath{Root::kClassesRoot, u"CLSID"}), u"HKEY_CLASSES_ROOT\\CLSID");
}

}  // namespace
}  // namespace tavrik::regtool

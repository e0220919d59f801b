// The registry of a Wine prefix, on a small prefix built in a temporary
// directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "base/error.h"
#include "platform/registry.h"
#include "platform/wine_reg_posix.h"
#include "test_util.h"

namespace kvr::platform {
namespace {

namespace fs = std::filesystem;
using test::ReadFileText;
using test::TempDir;
using test::WriteFileText;

// The section names keep the file's doubled backslashes. The first section holds one value of each
// form the reader meets: quoted strings with escapes, the str(2) and hex(1) string forms, a dword,
// a hex value continued on a second line by a trailing backslash, a path on a drive the prefix
// lacks, and the default value "@". The second section lies under Wow6432Node, which the reads of
// the plain key must still find.
const char kSystemReg[] =
    "WINE REGISTRY Version 2\n"
    ";; All keys relative to \\\\Machine\n"
    "\n"
    "#arch=win64\n"
    "\n"
    "[Software\\\\EA Sports\\\\FIFA 09] 1700000000\n"
    "#time=1d9f3c6a1b2c3d4\n"
    "\"Install Dir\"=\"C:\\\\Program Files\\\\EA Sports\\\\FIFA 09\\\\\"\n"
    "\"Quote\"=\"say \\\"hi\\\"\\tTab\\\\x\"\n"
    "\"Unicode\"=\"Caf\\xe9 \\x4e2d\\xd83d\\xde00\\x00411\"\n"
    "\"Count\"=dword:0000002a\n"
    "\"Bin\"=hex:01,02,\\\n"
    "  03,04\n"
    "\"Expand\"=str(2):\"%ProgramFiles%\\\\X\"\n"
    "\"Hex1\"=hex(1):41,00,42,00,00,00\n"
    "\"Other drive\"=\"D:\\\\Games\\\\X\"\n"
    "@=\"default\"\n"
    "\n"
    "[Software\\\\Wow6432Node\\\\EA Sports\\\\FIFA 08] 1700000000\n"
    "\"Install Dir\"=\"C:\\\\Games\\\\FIFA 08\"\n";

// A Wine prefix of its own for each test; WINEPREFIX points at it meanwhile.
class WineRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only a variable that is set is saved, so TearDown can tell a prefix that was set from one
    // that was absent.
    if (const char* old = std::getenv("WINEPREFIX")) old_ = old;
    prefix_ = dir_ / "prefix";
    fs::create_directories(prefix_ + "/drive_c");
    fs::create_directories(prefix_ + "/dosdevices");
    // The relative link makes a C: path resolve into the prefix's drive_c wherever the temporary
    // directory is.
    fs::create_directory_symlink("../drive_c", prefix_ + "/dosdevices/c:");
    WriteFileText(prefix_ + "/system.reg", kSystemReg);
    ::setenv("WINEPREFIX", prefix_.c_str(), 1);
  }
  // Restores or unsets WINEPREFIX so later tests see the environment as it was before SetUp.
  void TearDown() override {
    if (old_)
      ::setenv("WINEPREFIX", old_->c_str(), 1);
    else
      ::unsetenv("WINEPREFIX");
  }
  // Owns the temporary tree that holds the prefix.
  TempDir dir_;
  std::string prefix_;
  // Empty when WINEPREFIX was unset before the test.
  std::optional<std::string> old_;
};

// Key and value names match whatever their case, and stray, doubled or trailing backslashes in the
// key are ignored. C: paths come back as paths under dosdevices with forward slashes, while other
// drives come back unchanged. str(2) is not expanded, and hex(1) reads as a string. A missing
// value or key reads as "", and the Wow6432Node copy answers for the plain key.
TEST_F(WineRegistryTest, ReadsStringsLikeWindows) {
  const std::string kFifa09 = "Software\\EA Sports\\FIFA 09";
  struct Case {
    std::string key, name, value;
  } const kCases[] = {
      {kFifa09, "Install Dir", prefix_ + "/dosdevices/c:/Program Files/EA Sports/FIFA 09/"},
      {"SOFTWARE\\ea sports\\fifa 09", "INSTALL DIR", prefix_ + "/dosdevices/c:/Program Files/EA Sports/FIFA 09/"},
      {"\\Software\\\\EA Sports\\FIFA 09\\", "Install Dir",
       prefix_ + "/dosdevices/c:/Program Files/EA Sports/FIFA 09/"},
      {kFifa09, "Quote", "say \"hi\"\tTab\\x"},
      {kFifa09, "Unicode", "Caf\xC3\xA9 \xE4\xB8\xAD\xF0\x9F\x98\x80" "A1"},
      {kFifa09, "Expand", "%ProgramFiles%\\X"},
      {kFifa09, "Hex1", "AB"},
      {kFifa09, "Other drive", "D:\\Games\\X"},  // no such drive in the prefix
      {kFifa09, "", "default"},
      {kFifa09, "Missing", ""},
      {"Software\\EA Sports\\FIFA 07", "Install Dir", ""},
      // Installed by a 32-bit installer into a 64-bit prefix.
      {"Software\\EA Sports\\FIFA 08", "Install Dir", prefix_ + "/dosdevices/c:/Games/FIFA 08"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key + " / " + c.name);
    // Every case reads under the local machine root, so only system.reg is consulted.
    EXPECT_EQ(RegReadString(RegRoot::kLocalMachine, c.key, c.name), c.value);
  }
  // The current-user root reads user.reg, which SetUp never writes; an absent file reads as empty
  // rather than failing.
  EXPECT_EQ(RegReadString(RegRoot::kCurrentUser, kFifa09, "Install Dir"), "");  // no user.reg
}

// A dword or hex value refuses to read as a string and throws a KvrError naming the value and the
// key in single-backslash form.
TEST_F(WineRegistryTest, NonStringValueIsAnError) {
  for (const char* name : {"Count", "Bin"}) {
    try {
      RegReadString(RegRoot::kLocalMachine, "Software\\EA Sports\\FIFA 09", name);
      FAIL() << name << " read as a string";
    } catch (const KvrError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Registry value \"") + name + "\" of key \"Software\\EA Sports\\FIFA 09\" is not a string");
    }
  }
}

// A directory in place of system.reg is unreadable rather than absent, so the read throws with the
// system's reason appended, unlike a missing file.
TEST_F(WineRegistryTest, UnreadableFileIsAnError) {
  fs::remove(prefix_ + "/system.reg");
  fs::create_directory(prefix_ + "/system.reg");
  try {
    RegReadString(RegRoot::kLocalMachine, "Software\\X", "Y");
    FAIL() << "read a directory as the registry";
  } catch (const KvrError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot read registry value \"Y\" of key \"Software\\X\". " + prefix_ + "/system.reg: Is a directory");
  }
}

// A WINEPREFIX that names no directory makes reads quietly empty, but writes throw and name the
// prefix path.
TEST_F(WineRegistryTest, NoPrefixReadsEmptyAndCannotBeWritten) {
  ::setenv("WINEPREFIX", (dir_ / "none").c_str(), 1);
  EXPECT_EQ(RegReadString(RegRoot::kLocalMachine, "Software\\EA Sports\\FIFA 09", "Install Dir"), "");
  try {
    RegWriteString(RegRoot::kCurrentUser, "Software\\Kelvra", "x", "y");
    FAIL() << "wrote without a prefix";
  } catch (const KvrError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot write registry value \"x\" of key \"Software\\Kelvra\". No Wine prefix at \"" +
                                         (dir_ / "none") + "\"");
  }
}

// Time stamps of new sections vary; they read as "T" here.
std::string WithoutTimes(const std::string& text) {
  // The negative lookahead leaves the 1700000000 stamps of the fixture's own sections untouched,
  // so the comparison still shows that writes kept them.
  return std::regex_replace(text, std::regex("\\] (?!1700000000\n)[0-9]+\n"), "] T\n");
}

// The first write matches "Old" by case and keeps the stored spelling. Replacing a two-line hex
// value drops its continuation line. A new name goes at the end of its section, and a new key
// becomes a new section at the end of the file holding "@".
TEST_F(WineRegistryTest, WritesKeepEveryOtherLine) {
  const std::string kUserReg =
      "WINE REGISTRY Version 2\n"
      ";; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n"
      "\n"
      "[Software\\\\Kelvra] 1700000000\n"
      "\"Old\"=\"1\"\n"
      "\"Keep\"=hex:01,\\\n"
      "  02\n"
      "\"Gone\"=hex:03,\\\n"
      "  04\n"
      "\n"
      "[Software\\\\Other] 1700000000\n"
      "\"X\"=\"y\"\n";
  std::string file = prefix_ + "/user.reg";
  // The file is made 0600 so the check below can show a write keeps the file's mode.
  WriteFileText(file, kUserReg);
  ::chmod(file.c_str(), 0600);
  RegWriteString(RegRoot::kCurrentUser, "software\\KELVRA", "old", "2");
  RegWriteString(RegRoot::kCurrentUser, "Software\\Kelvra", "Gone", "z");
  // The quote, backslash and newline become escapes, and non-ASCII characters become \x escapes.
  // An escape followed by a hex digit is padded to four digits, as in the last character here.
  RegWriteString(RegRoot::kCurrentUser, "Software\\Kelvra", "New", "X:\\a \"b\"\n\xE4\xB8\xAD\xC3\xA9" "1");
  RegWriteString(RegRoot::kCurrentUser, "Software\\New\\Sub", "", "w");
  EXPECT_EQ(WithoutTimes(ReadFileText(file)),
            "WINE REGISTRY Version 2\n"
            ";; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n"
            "\n"
            "[Software\\\\Kelvra] 1700000000\n"
            "\"Old\"=\"2\"\n"
            "\"Keep\"=hex:01,\\\n"
            "  02\n"
            "\"Gone\"=\"z\"\n"
            "\"New\"=\"X:\\\\a \\\"b\\\"\\n\\x4e2d\\x00e91\"\n"
            "\n"
            "[Software\\\\Other] 1700000000\n"
            "\"X\"=\"y\"\n"
            "\n"
            "[Software\\\\New\\\\Sub] T\n"
            "@=\"w\"\n");
  // The rewritten file keeps owner read and write only.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(RegReadString(RegRoot::kCurrentUser, "Software\\Kelvra", "NEW"), "X:\\a \"b\"\n\xE4\xB8\xAD\xC3\xA9" "1");
  EXPECT_EQ(RegReadString(RegRoot::kCurrentUser, "Software\\New\\Sub", ""), "w");
  // Nothing but the file itself is left in the prefix.
  int entries = 0;
  // Counting the entries shows no temporary or backup file is left beside user.reg.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(prefix_)) ++entries;
  EXPECT_EQ(entries, 4);  // drive_c, dosdevices, system.reg, user.reg
}

// A key that exists only under Wow6432Node is written into that section, not into a new section at
// the plain path.
TEST_F(WineRegistryTest, WritesGoWhereReadsLook) {
  RegWriteString(RegRoot::kLocalMachine, "Software\\EA Sports\\FIFA 08", "Language", "Deutsch");
  EXPECT_EQ(RegReadString(RegRoot::kLocalMachine, "Software\\EA Sports\\FIFA 08", "Language"), "Deutsch");
  std::string text = ReadFileText(prefix_ + "/system.reg");
  EXPECT_NE(text.find("\"Install Dir\"=\"C:\\\\Games\\\\FIFA 08\"\n\"Language\"=\"Deutsch\"\n"), std::string::npos);
  EXPECT_EQ(text.find("[Software\\\\EA Sports\\\\FIFA 08]"), std::string::npos);

  // A prefix without user.reg gets one.
  RegWriteString(RegRoot::kCurrentUser, "Software\\Kelvra", "Value", "1");
  // A user.reg created from nothing gets the header and its first section only.
  EXPECT_EQ(WithoutTimes(ReadFileText(prefix_ + "/user.reg")),
            "WINE REGISTRY Version 2\n"
            ";; All keys relative to REGISTRY\\\\User\\\\S-1-5-21-0-0-0-1000\n"
            "\n"
            "[Software\\\\Kelvra] T\n"
            "\"Value\"=\"1\"\n");
}

// EncodeString escapes backslash, control characters and the characters passed to it, and writes
// non-ASCII as UTF-16 units. DecodeString reads from pos up to the given delimiter and leaves pos
// just past it.
TEST(WineRegEscapes, RoundTripEveryKindOfCharacter) {
  struct Case {
    std::string text, encoded;
  } const kCases[] = {
      {"plain", "plain"},
      {"a\\b\"c", "a\\\\b\\\"c"},
      {"\t\r\n\x1b\x01", "\\t\\r\\n\\e\\1"},
      {std::string("\x01" "7", 2), "\\0017"},
      {"\xC3\xA9", "\\xe9"},
      {"\xC3\xA9" "f", "\\x00e9f"},
      {"\xF0\x9F\x98\x80", "\\xd83d\\xde00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(winereg::EncodeString(c.text, "\""), c.encoded);
    // The closing quote is appended so the decoder has an end to find, and pos must stop right
    // after it.
    std::string line = c.encoded + "\"";
    size_t pos = 0;
    std::string decoded;
    ASSERT_TRUE(winereg::DecodeString(line, pos, '"', decoded));
    EXPECT_EQ(decoded, c.text);
    EXPECT_EQ(pos, line.size());
  }
  // A byte that is no UTF-8 is read as Latin-1; a missing end is refused.
  EXPECT_EQ(winereg::EncodeString("\xE9", "\""), "\\xe9");
  // The second argument lists every character to escape besides backslash and control characters,
  // here both brackets.
  EXPECT_EQ(winereg::EncodeString("[a]", "[]"), "\\[a\\]");
  size_t pos = 0;
  std::string out;
  // The escaped quote does not end the string, so with no closing quote the decode fails.
  EXPECT_FALSE(winereg::DecodeString("abc\\\"", pos, '"', out));
}

}  // namespace
}  // namespace kvr::platform

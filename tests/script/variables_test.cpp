// Field splitting, variables, expansion and the value forms.
#include <filesystem>

#include "base/error.h"
#include "base/text.h"
#include "platform/fs.h"
#include "script_fixture.h"
#include "test_util.h"

namespace kvr::test {
namespace {

class VariablesTest : public ScriptTest {};

// SplitFields always returns five fields, each trimmed. Touching separators give no field, but a
// blank one gives an empty field; quotes of either kind keep separators and remain in the text;
// fields past the fifth are dropped; CR and LF also end fields.
TEST(FieldSplitting, SplitFields) {
  struct Case {
    const char* text;
    TFields fields;
  };
  const Case kCases[] = {
      {"a,b,c", {"a", "b", "c", "", ""}},
      {" a , b ", {"a", "b", "", "", ""}},
      {"a,,b", {"a", "b", "", "", ""}},          // no field between two separators
      {"a, ,b", {"a", "", "b", "", ""}},         // a blank field, empty once trimmed
      {",a", {"a", "", "", "", ""}},
      {"'a,b',c", {"'a,b'", "c", "", "", ""}},   // quotes keep separators and stay
      {"x\"a,b\"y,c", {"x\"a,b\"y", "c", "", "", ""}},
      {"\"it's\",d", {"\"it's\"", "d", "", "", ""}},
      {"a,'b,c", {"a", "'b,c", "", "", ""}},     // an open quotation runs to the end
      {"1,2,3,4,5,6,7", {"1", "2", "3", "4", "5"}},
      {"a\r\nb,c", {"a", "b", "c", "", ""}},     // line breaks end fields too
      {"", {"", "", "", "", ""}},
  };
  for (const Case& c : kCases) EXPECT_EQ(scnparser::SplitFields(c.text, ','), c.fields) << c.text;
}

// The third argument lists characters skipped at the start of each field; trailing ones stay, and
// a text of only separators gives no fields.
TEST(FieldSplitting, SplitFieldListKeepsBlanksAndSkipsLeading) {
  EXPECT_EQ(SplitFieldList("a b ,  c", ",", ""), (std::vector<std::string>{"a b ", "  c"}));
  EXPECT_EQ(SplitFieldList("  a b ,  c", ",", " "), (std::vector<std::string>{"a b ", "c"}));
  EXPECT_EQ(SplitFieldList(",,,", ",", ""), std::vector<std::string>{});
}

// The content is taken only when a word comes before '{' and only blanks follow '}'; blanks and
// line breaks inside are trimmed, a missing '}' takes the rest, and a quoted '}' does not close.
TEST(FieldSplitting, BraceContent) {
  struct Case {
    const char* text;
    const char* content;
  };
  const Case kCases[] = {
      {"string{abc}", "abc"},     {"  integer{ 5 }  ", "5"}, {"string { a b }", "a b"},
      {"string{}", ""},           {"string{a}b", ""},        {"{a}", ""},
      {"string", ""},             {"string{a", "a"},         {"string{\"a}b\"}", "\"a}b\""},
      {"exists{\n c:\\x \n}", "c:\\x"},
  };
  for (const Case& c : kCases) EXPECT_EQ(scnparser::BraceContent(c.text), c.content) << c.text;
}

// Form words are matched without regard to case. Integers accept a '$' or "0x" hex prefix and a
// sign; bad text gives "0" with a warning. exists is true for a directory or a file, and a missing
// registry value gives "" with a warning naming the path with backslashes.
TEST_F(VariablesTest, EvaluateValueForms) {
  TempDir dir;
  WriteFileText(dir / "file.txt", "x");
  struct Case {
    std::string text;
    std::string value;
    std::string warning;  // empty: no warning
  };
  // "strings.txt" evaluates to empty without a warning, not to its plain text.
  const Case kCases[] = {
      {"", "", ""},
      {"  plain text  ", "plain text", ""},
      {"STRING{ x }", "x", ""},
      {"strings.txt", "", ""},  // a plain value that begins with a form word
      {"integer{ 12 }", "12", ""},
      {"Integer{$1F}", "31", ""},
      {"integer{0x10}", "16", ""},
      {"integer{-5}", "-5", ""},
      {"integer{12a}", "0", "12a is not a valid integer"},
      {"integer{}", "0", " is not a valid integer"},
      {"exists{" + dir.Path() + "}", "true", ""},
      {"EXISTS{" + (dir / "file.txt") + "}", "true", ""},
      {"exists{" + (dir / "none.txt") + "}", "false", ""},
      {"exists{}", "false", ""},
      {"registry{HKEY_CLASSES_ROOT:a\\b:c}", "", "HKEY_CLASSES_ROOT\\a\\b\\c is empty"},
  };
  for (const Case& c : kCases) {
    messages.clear();
    EXPECT_EQ(parser.EvaluateValue(c.text), c.value) << c.text;
    if (c.warning.empty())
      EXPECT_TRUE(messages.empty()) << c.text;
    else
      EXPECT_EQ(Texts(elWarning), std::vector<std::string>{c.warning}) << c.text;
  }
}

// A constant keeps its value; a variable keeps the constant flag it was first created with; an
// empty name is ignored. Entries stay in order of first setting, and nothing is reported.
TEST_F(VariablesTest, SetVariableKeepsConstantsAndOrder) {
  parser.SetVariable("$c$", "1", true);
  parser.SetVariable("$v$", "1", false);
  parser.SetVariable("$c$", "2", false);
  parser.SetVariable("$v$", "2", true);  // the flag stays as it was
  parser.SetVariable("$v$", "3", false);
  parser.SetVariable("", "ignored", false);
  ASSERT_EQ(parser.Variables.size(), 2u);
  EXPECT_EQ(parser.Variables[0].Name, "$c$");
  EXPECT_EQ(parser.Variables[0].Value, "1");
  EXPECT_EQ(parser.Variables[1].Value, "3");
  EXPECT_FALSE(parser.Variables[1].Constant);
  EXPECT_TRUE(messages.empty());
}

// Expansion makes one pass over the table in its order. In parser, $a$ is replaced before $b$
// inserts "x$a$y", so that copy stays; in other, $b$ comes first, so the inserted $a$ becomes 1.
// An unknown $z$ is left as it is.
TEST_F(VariablesTest, ExpansionWalksTheTableOnce) {
  parser.SetVariable("$a$", "1", false);
  parser.SetVariable("$b$", "x$a$y", false);
  EXPECT_EQ(parser.ExpandVariables("$b$ $a$ $z$"), "x$a$y 1 $z$");

  scnparser other;
  other.SetVariable("$b$", "x$a$y", false);
  other.SetVariable("$a$", "1", false);
  EXPECT_EQ(other.ExpandVariables("$b$"), "x1y");
}

// The value is trimmed, evaluated and expanded when its line runs, so $b$ stays 1 after $a$
// becomes 2. A third field is ignored, names need no dollar signs, and "set ,,," sets nothing.
TEST_F(VariablesTest, SetCommand) {
  Run({"set $a$,1", "set $b$, $a$ ", "set $a$,2", "set $c$,string{v},ignored", "set $i$,integer{ 7 }",
       "set plain,word", "trace plain $a$ $b$ $c$ $i$", "set ,,,"});
  EXPECT_EQ(Texts(elTrace), std::vector<std::string>{"word 2 1 v 7"});
  EXPECT_EQ(Var("$b$"), "1");  // computed when its line ran
}

// A constant cannot be changed by a script's set, and the refused set sends no message besides the
// section one.
TEST_F(VariablesTest, ConstantsCannotBeSetFromScripts) {
  parser.SetVariable("$kelvra_ver_major$", "5", true);
  Run({"set $kelvra_ver_major$,9"});
  EXPECT_EQ(Var("$kelvra_ver_major$"), "5");
  EXPECT_EQ(CountWithout(elSection), 0u);
}

// Only arguments are expanded: "$t$ hello" does not run as trace, while "mountfs $d$" gets the
// directory.
TEST_F(VariablesTest, CommandWordIsNeverExpanded) {
  TempDir dir;
  Run({"set $t$,trace", "$t$ hello", "set $d$," + dir.Path(), "mountfs $d$"});
  EXPECT_TRUE(Texts(elTrace).empty());
  EXPECT_EQ(parser.FSPath, platform::ExpandFileName(dir.Path()) + platform::kPathDelim);
}

// Each line doubles $a$: 16 characters doubled 20 times is already 16 MiB, so 30 lines would pass
// that bound. The run must throw KvrError, and the stored value may not exceed 16 MiB.
TEST_F(VariablesTest, RunawayExpansionIsRefused) {
  std::vector<std::string> lines = {"set $a$,xxxxxxxxxxxxxxxx"};
  for (int i = 0; i < 30; ++i) lines.push_back("set $a$,$a$$a$");
  EXPECT_THROW(Run(lines), KvrError);
  EXPECT_LE(Var("$a$").size(), size_t(16) << 20);
}

TEST(PathUtils, NormalizePathAndWildcards) {
  TempDir dir(true);
  const std::string base = platform::ExpandFileName(dir.Path());
  const char d = platform::kPathDelim;
  std::filesystem::create_directory(dir / "sub");
  struct Case {
    std::string path;
    bool asDirectory;
    std::string expected;
  };
  // Relative paths resolve against the test's directory. A directory, whether asked for or already
  // existing, gets exactly one trailing delimiter; "." and ".." are resolved, and empty stays
  // empty.
  const Case kCases[] = {
      {"", true, ""},
      {"file.txt", false, base + d + "file.txt"},
      {"new", true, base + d + "new" + d},
      {"sub", false, base + d + "sub" + d},                 // an existing directory
      {"sub/", true, base + d + "sub" + d},                 // no second delimiter
      {"sub/../x/./y.big", false, base + d + "x" + d + "y.big"},
  };
  for (const Case& c : kCases) EXPECT_EQ(NormalizePath(c.path, c.asDirectory), c.expected) << c.path;
  EXPECT_TRUE(HasWildcards("a*"));
  EXPECT_TRUE(HasWildcards("?"));
  // Only '*' and '?' count as wildcards; brackets do not.
  EXPECT_FALSE(HasWildcards("a[b]"));
}

// prefix_ is declared after dir, so dir exists before its path is passed to FakeWinePrefix, and
// the prefix is restored before dir is destroyed.
class RegistryTest : public ScriptTest {
 protected:
  RegistryTest() : prefix_(dir.Path()) {}
  TempDir dir;
  FakeWinePrefix prefix_;
};

// The root name is matched without regard to case, and the write sends a note with the value in
// quotes. Neither write of "other" is expected to leave a value, so reading Ignored gives empty
// with a warning.
TEST_F(RegistryTest, WriteThenReadBack) {
  if (platform::kPathDelim != '/') GTEST_SKIP() << "Wine prefix only";
  Run({"write string{C:\\Games\\Test},registry{hkey_current_user:Software\\Kelvra\\Test:Install Dir}",
       "set $v$,REGISTRY{HKEY_CURRENT_USER:Software\\Kelvra\\Test:Install Dir}",
       "write other,Registry{HKEY_CURRENT_USER:Software\\Kelvra\\Test:Ignored}",
       "write other,registry{HKEY_USERS:Software\\Kelvra\\Test:Ignored}",
       "set $w$,registry{HKEY_CURRENT_USER:Software\\Kelvra\\Test:Ignored}"});
  EXPECT_EQ(Var("$v$"), "C:\\Games\\Test");
  EXPECT_TRUE(Has(elNote, "HKEY_CURRENT_USER\\Software\\Kelvra\\Test\\Install Dir: 'C:\\Games\\Test'"));
  EXPECT_EQ(Var("$w$"), "");
  EXPECT_TRUE(Has(elWarning, "HKEY_CURRENT_USER\\Software\\Kelvra\\Test\\Ignored is empty"));
}

// A system.reg written into the prefix is read for HKEY_LOCAL_MACHINE: a string value comes back,
// while a dword gives "" with two warnings, the first naming Count.
TEST_F(RegistryTest, ValueOfAnotherTypeReadsAsEmptyWithAWarning) {
  if (platform::kPathDelim != '/') GTEST_SKIP() << "Wine prefix only";
  WriteFileText(dir / "system.reg",
                "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n"
                "[Software\\\\Kelvra] 1700000000\n\"Count\"=dword:00000005\n\"Name\"=\"x\"\n");
  EXPECT_EQ(parser.EvaluateValue("registry{HKEY_LOCAL_MACHINE:Software\\Kelvra:Name}"), "x");
  messages.clear();
  EXPECT_EQ(parser.EvaluateValue("registry{HKEY_LOCAL_MACHINE:Software\\Kelvra:Count}"), "");
  std::vector<std::string> warnings = Texts(elWarning);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("Count"), std::string::npos) << warnings[0];
  EXPECT_EQ(warnings[1], "HKEY_LOCAL_MACHINE\\Software\\Kelvra\\Count is empty");
}

}  // namespace
}  // namespace kvr::test

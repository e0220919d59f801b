// Script lines, labels and goto, if/endif blocks, include and break.
#include <filesystem>

#include "base/error.h"
#include "platform/fs.h"
#include "script_fixture.h"
#include "test_util.h"

namespace kvr::test {
namespace {

// Adds Traces(), the texts of the trace-level messages in the order they were sent, which most
// tests here compare against an expected list.
class ControlFlowTest : public ScriptTest {
 protected:
  std::vector<std::string> Traces() const { return Texts(elTrace); }
};

// Under RunScript, lines of two characters, lines that start with ';' after blanks, a ":label"
// line, an unknown word with an argument and a stray "endif" all run without sending any message;
// only the trace line acts, with its argument trimmed of outer blanks.
TEST_F(ControlFlowTest, ShortLinesCommentsAndLabelsDoNothing) {
  Run({"ab", "xx", "  ;", "; trace hidden", ";trace hidden", ":label", "unknownword argument",
       "endif", "  trace  shown  "});
  EXPECT_EQ(Traces(), std::vector<std::string>{"shown"});
  // Every message other than the section messages must be a trace, so none of the ignored lines
  // may have sent a warning or note.
  EXPECT_EQ(CountWithout(elSection) - Traces().size(), 0u);
  // One run sends exactly one section message, with the text "parse".
  EXPECT_EQ(Texts(elSection), std::vector<std::string>{"parse"});
}

// ExecuteLine yields a Directive only for goto, else, break and a well-formed if; trace, endif and
// malformed lines yield nothing.
TEST_F(ControlFlowTest, ExecuteLineDirectives) {
  struct Case {
    const char* line;
    bool present;
    const char* word;
    const char* arg;
  };
  // Cases: "else" drops any argument; an if gives "true" or "false" as its Arg; "if a == b != c"
  // is split at "==" first, so "a" is compared with "b != c" and is false; two "==" give no
  // directive.
  const Case kCases[] = {
      {"goto :there", true, "goto", ":there"},
      {"else", true, "else", ""},
      {"else anything", true, "else", ""},
      {"break", true, "break", ""},
      {"if a == a", true, "if", "true"},
      {"if a != a", true, "if", "false"},
      {"if a == b != c", true, "if", "false"},  // split at "==" first
      {"if a", false, "", ""},
      {"if == b", false, "", ""},
      {"if a == b == c", false, "", ""},
      {"goto", false, "", ""},  // no blank: empty command word
      {"endif", false, "", ""},
      {"trace x", false, "", ""},
  };
  for (const Case& c : kCases) {
    std::optional<Directive> d = parser.ExecuteLine(c.line);
    // The ASSERT ends the test at the first mismatch, so d is only read for cases that match; each
    // failure names its line.
    ASSERT_EQ(d.has_value(), c.present) << c.line;
    if (d) {
      EXPECT_EQ(d->Word, c.word) << c.line;
      EXPECT_EQ(d->Arg, c.arg) << c.line;
    }
  }
}

// Goto takes the first line that equals the label after trimming, so "  :loop  " wins over the
// later ":loop". Trace: unset $done$ stays literal, so the if is false and control skips to endif;
// set 1; goto :loop gives "body" again; now true, goto :end gives "end", then falls through the
// second ":loop" into "never".
TEST_F(ControlFlowTest, GotoJumpsToFirstMatchingLineAndMayLoop) {
  Run({"trace start", "  :loop  ", "trace body", "if $done$ == 1", "goto :end", "endif",
       "set $done$,1", "goto :loop", ":end", "trace end", ":loop", "trace never"});
  EXPECT_EQ(Traces(), (std::vector<std::string>{"start", "body", "body", "end", "never"}));
}

// A goto whose label no line matches warns and control continues with the next line.
TEST_F(ControlFlowTest, MissingLabelWarnsAndGoesOn) {
  Run({"goto :nowhere", "trace next"});
  EXPECT_TRUE(Has(elWarning, "Label missing: :nowhere"));
  EXPECT_EQ(Traces(), std::vector<std::string>{"next"});
}

// The goto target is expanded first and matched case-sensitively, so ":target" is passed over and
// control lands on ":Target", skipping "trace lower".
TEST_F(ControlFlowTest, GotoLabelIsCaseSensitiveAndExpanded) {
  Run({"set $l$,:Target", "goto $l$", ":target", "trace lower", ":Target", "trace upper"});
  EXPECT_EQ(Traces(), std::vector<std::string>{"upper"});
}

// A false if skips lines up to its matching endif, counting the ifs and endifs in between; the
// cases cover nesting, else, a missing endif and how sides are compared.
TEST_F(ControlFlowTest, BlocksAndNesting) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> traces;
  };
  const Case kCases[] = {
      {{"if a == a", "trace in", "endif", "trace out"}, {"in", "out"}},
      {{"if a == b", "trace in", "endif", "trace out"}, {"out"}},
      // outer false: resume after the second endif
      {{"if a == b", "if c == c", "trace inner", "endif", "trace outer", "endif", "trace after"}, {"after"}},
      // inner false: resume after the first endif
      {{"if a == a", "if c == d", "trace inner", "endif", "trace outer", "endif", "trace after"},
       {"outer", "after"}},
      // "if " inside a task line opens a block for the skip as well
      {{"if a == b", "-a gif ,x.gif", "endif", "trace mid", "endif", "trace after"}, {"after"}},
      // else has no effect of its own
      {{"if a == a", "trace t", "else", "trace e", "endif"}, {"t", "e"}},
      {{"if a == b", "trace t", "else", "trace e", "endif", "trace after"}, {"after"}},
      // no closing endif: the rest is skipped
      {{"if a == b", "trace t", "trace u"}, {}},
      // case counts, blanks around the sides do not
      {{"if abc == ABC", "trace same", "endif"}, {}},
      {{"if   abc   ==   abc  ", "trace same", "endif"}, {"same"}},
      // a side that expands to nothing: no condition, the block runs
      {{"set $e$,", "if a == $e$", "trace ran", "endif"}, {"ran"}},
      {{"if $e$ != a", "trace ran", "endif"}, {"ran"}},
      // value forms are evaluated on both sides
      {{"if string{x} == x", "trace form", "endif"}, {"form"}},
  };
  // The parser is not reset between cases: the "$e$ != a" case relies on $e$ having been set to
  // empty by the case before it.
  for (const Case& c : kCases) {
    messages.clear();
    Run(c.lines);
    // The failure text uses the first two lines, so every case must have at least two lines.
    EXPECT_EQ(Traces(), c.traces) << c.lines[0] << " / " << c.lines[1];
  }
}

// Each if sends a note with its condition quoted and trimmed of outer blanks, plus its result; "X
// == x" being false shows that the comparison is case-sensitive.
TEST_F(ControlFlowTest, ConditionNotes) {
  Run({"if  abc == abc ", "endif", "if a != b", "endif", "if X == x", "endif"});
  EXPECT_EQ(Texts(elNote), (std::vector<std::string>{"\"abc == abc\" is true", "\"a != b\" is true",
                                                      "\"X == x\" is false"}));
}

// Break stops the run at once and sends a break-level message: its argument trimmed of blanks, or
// "break" when it has none.
TEST_F(ControlFlowTest, BreakEndsTheRun) {
  Run({"trace a", "break", "trace b"});
  EXPECT_EQ(Traces(), std::vector<std::string>{"a"});
  EXPECT_EQ(Texts(elBreak), std::vector<std::string>{"break"});
  // Clearing keeps the second run's messages apart from the first's.
  messages.clear();
  Run({"break  stop here ", "trace b"});
  EXPECT_EQ(Texts(elBreak), std::vector<std::string>{"stop here"});
  EXPECT_TRUE(Traces().empty());
}

// Gives the include tests a temporary directory; they expect relative names such as inc.txt to
// resolve inside it.
class IncludeTest : public ControlFlowTest {
 protected:
  TempDir dir{true};
};

// The included lines run right after the include line, and their labels can be reached from the
// including script. Trace: inc-a, inc-b, $once$ unset so the if is false, set 1, goto :inc-label
// runs inc-b again, then the if is true and jumps to :end. CRLF endings split the lines.
TEST_F(IncludeTest, IncludedLinesRunNextAndShareLabels) {
  WriteFileText(dir / "inc.txt", "trace inc-a\r\n:inc-label\r\ntrace inc-b\r\n");
  Run({"include inc.txt", "if $once$ == 1", "goto :end", "endif", "set $once$,1", "goto :inc-label",
       ":end", "trace end"});
  EXPECT_EQ(Traces(), (std::vector<std::string>{"inc-a", "inc-b", "inc-b", "end"}));
  // The note names the included file by its expanded absolute path.
  const std::string path = platform::ExpandFileName(dir / "inc.txt");
  EXPECT_TRUE(Has(elNote, "Including " + path));
}

// A goto in included lines finds a label in the including script, so "trace not-run" is jumped
// over.
TEST_F(IncludeTest, GotoFromIncludedFileReachesTheIncludingScript) {
  WriteFileText(dir / "inc.txt", "trace inc\ngoto :main\ntrace skipped\n");
  Run({"include inc.txt", "trace not-run", ":main", "trace main"});
  EXPECT_EQ(Traces(), (std::vector<std::string>{"inc", "main"}));
}

// A break in an included file also ends the lines of the including script after the include.
TEST_F(IncludeTest, BreakInIncludedFileEndsEverything) {
  WriteFileText(dir / "inc.txt", "trace x\nbreak stop\ntrace y\n");
  Run({"include inc.txt", "trace z"});
  EXPECT_EQ(Traces(), std::vector<std::string>{"x"});
  EXPECT_EQ(Texts(elBreak), std::vector<std::string>{"stop"});
}

// A missing file warns with its expanded path, and the script goes on.
TEST_F(IncludeTest, MissingFileWarns) {
  Run({"include nothere.txt", "trace after"});
  EXPECT_TRUE(Has(elWarning, "Including failed: " + platform::ExpandFileName(dir / "nothere.txt") +
                                 " not found"));
  EXPECT_EQ(Traces(), std::vector<std::string>{"after"});
}

// Each level traces "s" and includes itself again until kMaxIncludeDepth is reached, so there are
// that many "s" traces plus "after", and exactly one warning.
TEST_F(IncludeTest, SelfInclusionStopsAtTheNestingLimit) {
  const std::string self = platform::ExpandFileName(dir / "self.txt");
  WriteFileText(self, "trace s\ninclude self.txt\n");
  std::vector<std::string> lines = {"include self.txt", "trace after"};
  parser.RunScript(lines);
  EXPECT_EQ(Traces().size(), kMaxIncludeDepth + 1);  // trace "after" came last
  EXPECT_EQ(Traces().back(), "after");
  EXPECT_EQ(Texts(elWarning), std::vector<std::string>{"Including failed: " + self +
                                                       ": too many nested includes"});
}

TEST_F(IncludeTest, MutualAndBranchingInclusionStayBounded) {
  WriteFileText(dir / "a.txt", "include b.txt\ninclude b.txt\n");
  WriteFileText(dir / "b.txt", "include a.txt\ninclude a.txt\n");
  std::vector<std::string> lines = {"include a.txt"};
  parser.RunScript(lines);
  // RunScript inserts included lines into the vector it is given. Each of a.txt and b.txt includes
  // the other twice, so the total would double at every level; the size must stay within two lines
  // per allowed include plus the first line.
  EXPECT_LE(lines.size(), 1 + 2 * kMaxIncludesPerRun);
  EXPECT_TRUE(Has(elWarning, "Including failed: " + platform::ExpandFileName(dir / "a.txt") +
                                 ": too many includes") ||
              Has(elWarning, "Including failed: " + platform::ExpandFileName(dir / "b.txt") +
                                 ": too many includes"));
}

// Lone CR, LF and CRLF all end a line, and the empty line counts, so parser.Script holds five
// lines; the info and note messages use the path as given, not expanded.
TEST_F(IncludeTest, RunScriptFile) {
  WriteFileText(dir / "s.txt", "trace a\r\ntrace b\rtrace c\n\ntrace d");
  parser.RunScriptFile(dir / "s.txt");
  EXPECT_EQ(Traces(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(parser.Script.size(), 5u);
  EXPECT_TRUE(Has(elInfo, "Loading " + (dir / "s.txt")));
  EXPECT_TRUE(Has(elNote, "Script done: " + (dir / "s.txt")));

  messages.clear();
  parser.RunScriptFile(dir / "none.txt");
  EXPECT_EQ(Texts(elWarning), std::vector<std::string>{"File not found: " + (dir / "none.txt")});
  messages.clear();
  // A missing name that starts with '~' is expected to send no message at all, unlike none.txt
  // above.
  parser.RunScriptFile("~tmpscript");
  EXPECT_TRUE(messages.empty());
}

// A line whose first word is no command, with more words after it, stops the
// script before anything of it runs, unless a goto may jump to it: then it
// is a label, as is every line of one word.
TEST_F(IncludeTest, UnknownCommandWordsStopTheScriptBeforeItRuns) {
  // A null fatal means the script is expected to run; otherwise it is the one fatal-level message.
  struct Case {
    const char* script;
    const char* fatal;  // nullptr: the script runs
  };
  // "goto my label" makes the exact line "my label" a label, but "goto my  label" with two blanks
  // does not. A goto holding a variable lets any line that starts with its fixed part, "step ", be
  // reached; ":step$n$" does not cover "next step". The last case shows comments after endif and
  // else, ';' lines and a "-a|3" task line passing the check.
  const Case kCases[] = {
      {"trace a\nmountfss game\ntrace b\n", "Unknown command \"mountfss\" in line 2 of s.txt"},
      {"trace a\nmountfss\n", nullptr},                        // one word: a label
      {"goto my label\nmy label\ntrace a\n", nullptr},        // named by a goto
      {"goto my  label\nmy label\n", "Unknown command \"my\" in line 2 of s.txt"},
      {"set $n$, 2\ngoto step $n$\nstep one\n", nullptr},   // a goto with a variable may reach it
      {"goto :step$n$\nnext step\n", "Unknown command \"next\" in line 2 of s.txt"},  // but not this
      {"-x|3 a, b\n", "Unknown command \"-x\" in line 1 of s.txt"},
      {"endif ; end\n-a|3 a, b\n; any words at all\nif a == a\nelse ; x\n", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.script);
    messages.clear();
    // Rejected stays set after a fatal case, so it is cleared before each case.
    parser.Rejected = false;
    WriteFileText(dir / "s.txt", c.script);
    parser.RunScriptFile(dir / "s.txt");
    EXPECT_EQ(parser.Rejected, c.fatal != nullptr);
    EXPECT_EQ(Texts(elFatal), c.fatal ? std::vector<std::string>{c.fatal} : std::vector<std::string>{});
    if (c.fatal) {
      EXPECT_TRUE(Traces().empty());
    }
  }

  // An included file is checked when it is included; what ran before stays
  // run, nothing after it runs.
  messages.clear();
  parser.Rejected = false;
  WriteFileText(dir / "inc.txt", "trace in\nmountfss x\n");
  // The include uses an absolute path; the fatal message still names the file only as inc.txt,
  // with its own line number.
  WriteFileText(dir / "s.txt", "trace a\ninclude " + (dir / "inc.txt") + "\ntrace b\n");
  parser.RunScriptFile(dir / "s.txt");
  EXPECT_TRUE(parser.Rejected);
  // "trace a" ran before the include was checked; neither "trace in" nor "trace b" runs.
  EXPECT_EQ(Traces(), std::vector<std::string>{"a"});
  EXPECT_EQ(Texts(elFatal), std::vector<std::string>{"Unknown command \"mountfss\" in line 2 of inc.txt"});
}

// Tasks, Mounts and Variables carry over from one run to the next: the second run adds one task
// and one mount, and $v$ still expands to 1.
TEST_F(IncludeTest, SecondRunKeepsWhatTheFirstCollected) {
  WriteFileText(dir / "f.dat", "x");
  Run({"mountfs " + dir.Path(), "set $v$,1", "-a f.dat,f.dat"});
  Run({"mountbig f.dat,id", "-a g.dat,f.dat", "trace $v$"});
  EXPECT_EQ(parser.Tasks.size(), 2u);
  EXPECT_EQ(parser.Mounts.size(), 1u);
  EXPECT_EQ(Traces(), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace kvr::test

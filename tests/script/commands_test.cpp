// Commands that act at once or change the interpreter's state.
#include <filesystem>

#include "platform/fs.h"
#include "script_fixture.h"
#include "test_util.h"

namespace kvr::test {
namespace {

namespace fs = std::filesystem;

// Abs gives the expanded absolute path that command messages print; the comparisons with it show
// that relative names in a script resolve under dir.
class CommandsTest : public ScriptTest {
 protected:
  std::string Abs(const std::string& name) const { return platform::ExpandFileName(dir / name); }
  TempDir dir{true};
};

// The second mountfs is ignored and warned about. FSPath keeps the first directory with a trailing
// delimiter.
TEST_F(CommandsTest, MountFSKeepsTheFirstDirectory) {
  Run({"mountfs game", "mountfs other"});
  EXPECT_EQ(parser.FSPath, Abs("game") + platform::kPathDelim);
  EXPECT_EQ(Texts(elWarning), std::vector<std::string>{"FS already mounted"});
}

// A path or ID already mounted is refused, and each conflict gets its own warning, so a line
// repeating both gets two. An omitted ID counts as the empty ID in that check. A missing file and
// a directory are each reported as not found, the directory with a delimiter appended. Only
// a.big,one and b.big with the empty ID remain.
TEST_F(CommandsTest, MountBigRules) {
  WriteFileText(dir / "a.big", "");
  WriteFileText(dir / "b.big", "");
  Run({"mountbig a.big,one",
       "mountbig a.big,two",    // same file under another ID
       "mountbig b.big,one",    // another file under the same ID
       "mountbig a.big,one",    // both at once
       "mountbig none.big,x",
       "mountbig b.big",        // the empty ID
       "mountbig b.big,",       // rejected: path and empty ID used
       "mountbig " + dir.Path() + ",dir"});
  ASSERT_EQ(parser.Mounts.size(), 2u);
  EXPECT_EQ(parser.Mounts[0].Path, Abs("a.big"));
  EXPECT_EQ(parser.Mounts[0].BigID, "one");
  EXPECT_FALSE(parser.Mounts[0].CreateBig);
  EXPECT_EQ(parser.Mounts[1].BigID, "");
  const std::string a = Abs("a.big"), b = Abs("b.big");
  EXPECT_EQ(Texts(elWarning),
            (std::vector<std::string>{
                a + " was mounted earlier as one",
                "BigID 'one' was used earlier for " + a,
                a + " was mounted earlier as one", "BigID 'one' was used earlier for " + a,
                Abs("none.big") + " not found",
                b + " was mounted earlier as ", "BigID '' was used earlier for " + b,
                platform::ExpandFileName(dir.Path()) + platform::kPathDelim + " not found"}));
}

// createbig refuses an existing file or directory, and a path already mounted even under another
// ID. Only "new.big,b" becomes a mount, marked to be created.
TEST_F(CommandsTest, CreateBigRules) {
  WriteFileText(dir / "exists.big", "");
  fs::create_directory(dir / "adir");
  Run({"createbig exists.big,a", "createbig new.big,b", "createbig new.big,c", "createbig adir,d"});
  ASSERT_EQ(parser.Mounts.size(), 1u);
  EXPECT_EQ(parser.Mounts[0].Path, Abs("new.big"));
  EXPECT_TRUE(parser.Mounts[0].CreateBig);
  EXPECT_EQ(Texts(elWarning),
            (std::vector<std::string>{Abs("exists.big") + " already exists",
                                      Abs("new.big") + " was mounted earlier as b",
                                      Abs("adir") + " already exists"}));
}

// disablebh takes no arguments and runs as a line on its own.
TEST_F(CommandsTest, DisableBhAlsoAsBareLine) {
  Run({"disablebh"});
  EXPECT_FALSE(parser.BhEnabled);
  EXPECT_EQ(Texts(elNote), std::vector<std::string>{".bh files disabled"});
}

// A word alone on its line, as "strict": not taken for a label, and only
// where the script's flow reaches it.
TEST_F(CommandsTest, NoUndoAsBareLine) {
  // Inside a false if, noundo is skipped, so NoUndo stays false until the trimmed line runs
  // outside it.
  Run({"if a == b", "noundo", "endif"});
  EXPECT_FALSE(parser.NoUndo);
  Run({"  noundo  "});
  EXPECT_TRUE(parser.NoUndo);
  EXPECT_EQ(Texts(elNote), (std::vector<std::string>{"\"a == b\" is false",
                                                     "No undo: the job keeps no undo data in the history"}));
}

// The copy creates the missing target directories first. The note text "successed" is matched as
// the code writes it.
TEST_F(CommandsTest, CopyFilesAndWildcardTargets) {
  WriteFileText(dir / "src.txt", "hello");
  Run({"copy src.txt,out/sub/dst.txt"});
  EXPECT_EQ(ReadFileText(dir / "out/sub/dst.txt"), "hello");
  const std::string target = Abs("out/sub/dst.txt");
  const std::string targetDir = Abs("out/sub") + platform::kPathDelim;
  EXPECT_EQ(Texts(elDetail), std::vector<std::string>{"Copying " + Abs("src.txt") + " to " + target});
  EXPECT_EQ(Texts(elNote), (std::vector<std::string>{targetDir + " does not exist. Creating...",
                                                     "Copying successed"}));

  messages.clear();
  // A target whose name is a wildcard keeps the source's name in the target's directory.
  Run({"copy src.txt,wild/*.txt"});
  EXPECT_EQ(ReadFileText(dir / "wild/src.txt"), "hello");
  EXPECT_TRUE(Has(elDetail, "Copying " + Abs("src.txt") + " to " + Abs("wild") + platform::kPathDelim));

  messages.clear();
  // A copy line with one part does nothing and writes no detail. A missing source only warns
  // "Copying failed".
  Run({"copy src.txt", "copy missing.txt,x.txt"});
  EXPECT_EQ(Texts(elDetail).size(), 1u);  // the one-part line says nothing
  EXPECT_EQ(Texts(elWarning), std::vector<std::string>{"Copying failed"});
}

TEST_F(CommandsTest, MkDirAndRmDir) {
  fs::create_directory(dir / "old");
  // An existing directory still reports success for mkdir. rmdir removes a together with b/c
  // beneath it. A missing directory gives a warning.
  Run({"mkdir a/b/c", "mkdir old", "rmdir a", "rmdir never"});
  EXPECT_FALSE(fs::exists(dir / "a"));
  const char d = platform::kPathDelim;
  EXPECT_EQ(Texts(elNote), (std::vector<std::string>{Abs("a/b/c") + d + " successfully created",
                                                     Abs("old") + d + " successfully created",
                                                     Abs("a") + d + " successfully deleted"}));
  EXPECT_EQ(Texts(elWarning), std::vector<std::string>{"Error deleting " + Abs("never") + d});

  messages.clear();
  WriteFileText(dir / "file", "");
  // Creating under a regular file gives two warnings: the first carries the system's reason, so
  // only its start is checked, and the second is the summary.
  Run({"mkdir file/sub"});
  std::vector<std::string> w = Texts(elWarning);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].rfind("Failed creating " + Abs("file/sub") + d + ": ", 0), 0u) << w[0];
  EXPECT_EQ(w[1], "Error creating " + Abs("file/sub") + d);
}

TEST_F(CommandsTest, FshHashingModes) {
  struct Case {
    const char* mode;
    uint8_t expected;
    bool newHash;
  };
  // Mode names match by case, so "Random_only" gives 1 where "random_only" gives 3. Only the two
  // group modes replace FshHash, with "0x" and eight more characters.
  const Case kCases[] = {
      {"off", 0, false},           {"retrieve_only", 1, false}, {"Random_only", 1, false},
      {"random_only", 3, false},   {"group_random_only", 4, true},
      {"retrieve_and_random", 2, false}, {"group_retrieve_and_random", 5, true},
  };
  // Mode 2 is the starting mode before any fshhashing line.
  EXPECT_EQ(parser.FshMode, 2);
  for (const Case& c : kCases) {
    parser.FshHash = "keep";
    Run({std::string("fshhashing ") + c.mode});
    EXPECT_EQ(parser.FshMode, c.expected) << c.mode;
    if (c.newHash) {
      ASSERT_EQ(parser.FshHash.size(), 10u) << c.mode;
      EXPECT_EQ(parser.FshHash.substr(0, 2), "0x");
    } else {
      EXPECT_EQ(parser.FshHash, "keep") << c.mode;
    }
  }
  // fshhash takes the rest of the line, trimmed, whatever it holds.
  Run({"fshhash   any text at all  "});
  EXPECT_EQ(parser.FshHash, "any text at all");
  EXPECT_EQ(CountWithout(elSection), 0u);
}

TEST_F(CommandsTest, GameTypeIsTakenWhateverItsCaseOrRejected) {
  for (const char* code : {"fifa09", "fifa08"}) {
    TGame g;
    // The title is built from the codename after its first four characters.
    g.Title = std::string("FIFA ") + (code + 4);
    g.Codename = code;
    g.FatExceptions.push_back(TFatException{});
    parser.Games.push_back(g);
  }
  parser.DefaultGame = "fifa09";
  // The note names the game by its title, not its codename.
  Run({"gametype fifa08"});
  EXPECT_EQ(Texts(elNote), std::vector<std::string>{"Game type is set to FIFA 08"});
  // The codename matches whatever its case and is stored as the list spells it.
  Run({"gametype FIFA09"});
  EXPECT_EQ(parser.GameType, "fifa09");
  EXPECT_FALSE(parser.Rejected);
  EXPECT_TRUE(Texts(elWarning).empty());

  // Unknown: the script stops there, and nothing after it runs.
  Run({"gametype fifa10", "trace after"});
  EXPECT_TRUE(parser.Rejected);
  EXPECT_EQ(parser.GameType, "fifa09");
  EXPECT_EQ(Texts(elFatal),
            std::vector<std::string>{"Unknown game type \"fifa10\"; the known game types are fifa09, fifa08"});
  EXPECT_TRUE(Texts(elTrace).empty());
}

// Paths in double quotes, as the command line wants a path with blanks, are
// taken without them.
TEST_F(CommandsTest, QuotedPathsLoseTheirQuotes) {
  fs::create_directory(dir / "My Game");
  WriteFileText(dir / "My Game/a b.big", "");
  WriteFileText(dir / "my file.txt", "x");
  // Quotes around a path are dropped in mountfs, mountbig, createbig, a task line and mkdir, with
  // blanks kept inside the names.
  Run({"mountfs \"My Game\"", "mountbig \"My Game/a b.big\", one", "createbig \"new one.big\", two",
       "-a x.txt, \"my file.txt\"", "mkdir \"new dir\""});
  EXPECT_EQ(parser.FSPath, Abs("My Game") + platform::kPathDelim);
  ASSERT_EQ(parser.Mounts.size(), 2u);
  EXPECT_EQ(parser.Mounts[0].Path, Abs("My Game/a b.big"));
  EXPECT_EQ(parser.Mounts[1].Path, Abs("new one.big"));
  ASSERT_EQ(parser.Tasks.size(), 1u);
  EXPECT_EQ(parser.Tasks[0].ExtName, "my file.txt");
  EXPECT_TRUE(fs::is_directory(dir / "new dir"));
  EXPECT_TRUE(Texts(elWarning).empty());
  EXPECT_TRUE(eventer.Refusals().empty());
}

// What the script asked for and did not get is kept by the sink as well as
// warned about: the end of the run counts it.
TEST_F(CommandsTest, CommandsNotDoneAreRefusals) {
  WriteFileText(dir / "file.txt", "");
  // Only failed commands become refusals, in run order. The successful mkdir adds none, and the
  // failed mkdir's path gets a delimiter after each part.
  Run({"mountfs a", "mountfs b", "mkdir file.txt/sub", "copy none*.txt, x/", "mkdir fine"});
  const std::string sub = Abs("file.txt") + platform::kPathDelim + "sub" + platform::kPathDelim;
  EXPECT_EQ(eventer.Refusals(),
            (std::vector<std::string>{"FS already mounted", "Error creating " + sub, "Copying failed"}));
  // Each is a warning too, as before.
  EXPECT_TRUE(Has(elWarning, "Copying failed"));
}

TEST_F(CommandsTest, ProgressBarSetsTheVariable) {
  struct Case {
    const char* arg;
    const char* value;
  };
  // Only "1" and the exact word "on" turn the bar on. "ON", "yes" and "off" turn it off and set
  // the variable to "0".
  const Case kCases[] = {{"1", "1"}, {"off", "0"}, {"on", "1"}, {"ON", "0"}, {"yes", "0"}};
  for (const Case& c : kCases) {
    messages.clear();
    Run({std::string("progressbar ") + c.arg});
    EXPECT_EQ(Var("$_SHOWPROGRESS$"), c.value) << c.arg;
    EXPECT_EQ(Texts(elNote), std::vector<std::string>{std::string(c.value) == "1" ? "Progress bar turned on"
                                                                                  : "Progress bar turned off"});
  }
}

TEST_F(CommandsTest, BestCompressionTakesOnOffOneZero) {
  struct Case {
    const char* arg;
    bool on;
  };
  // Only "on" and "1" turn it on, with the case mattering.
  const Case kCases[] = {{"on", true}, {"1", true}, {"off", false}, {"0", false}, {"ON", false}, {"yes", false}};
  EXPECT_FALSE(parser.BestCompression);
  for (const Case& c : kCases) {
    // The flag starts as the opposite of each expected value, so every case shows a change.
    parser.BestCompression = !c.on;
    messages.clear();
    Run({std::string("bestcompression ") + c.arg});
    EXPECT_EQ(parser.BestCompression, c.on) << c.arg;
    EXPECT_EQ(Texts(elNote), std::vector<std::string>{c.on ? "Best compression turned on"
                                                            : "Best compression turned off"})
        << c.arg;
  }
}

TEST_F(CommandsTest, BigNumberOnAnyCommandWordIsValidated) {
  // A number after "|" on the command word is checked. 100 and x1 are warned as invalid, naming
  // the zdata file they would form, yet every command still runs.
  Run({"trace|7 ok", "trace|100 a", "trace|x1 b", "trace|-1 c", "trace|$1F d"});
  EXPECT_EQ(Texts(elTrace), (std::vector<std::string>{"ok", "a", "b", "c", "d"}));
  EXPECT_EQ(Texts(elWarning), (std::vector<std::string>{"Invalid big number: zdata_100.big",
                                                        "Invalid big number: zdata_x1.big"}));
}

}  // namespace
}  // namespace kvr::test

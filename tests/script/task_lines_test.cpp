// Task lines: what each operation queues, wildcards, duplicates, options,
// big numbers and the checks that refuse a line.
#include <filesystem>

#include "platform/fs.h"
#include "script_fixture.h"
#include "test_util.h"

namespace kvr::test {
namespace {

namespace fs = std::filesystem;

// Creates in/ with b.fsh, a.fsh, c.fsh and note.txt in that order, so wildcard results must come
// back sorted.
class TaskLinesTest : public ScriptTest {
 protected:
  TaskLinesTest() {
    fs::create_directory(dir / "in");
    for (const char* name : {"b.fsh", "a.fsh", "c.fsh", "note.txt"}) WriteFileText(dir / (std::string("in/") + name), "x");
    // A directory whose name matches *.fsh, so the wildcard tests also show that directories are
    // not matched.
    fs::create_directory(dir / "in/sub.fsh");  // directories never match
  }
  // The expanded directory with a trailing delimiter, the form the tests expect ExtDir to take.
  std::string InDir() const { return platform::ExpandFileName(dir / "in") + platform::kPathDelim; }
  TempDir dir{true};
};

// With neither mountfs nor a big ID, each of the four task lines, including "-r|3", warns once and
// queues nothing.
TEST_F(TaskLinesTest, NothingMountedQueuesNothing) {
  Run({"-a x,in/a.fsh", "-e x,out", "-del x", "-r|3 x,in/a.fsh"});
  EXPECT_TRUE(parser.Tasks.empty());
  EXPECT_EQ(Texts(elWarning), std::vector<std::string>(4, "No file or FS mounted for this operation"));
}

// The "|5" after the operation becomes BigNo, and "|c" after the name sets Compress and is dropped
// from it, so "*" takes each file's own name. FshMode is copied to each task, and FshHash is cut
// to 15 characters: "0123456789abcdefXYZ" becomes "0123456789abcde".
TEST_F(TaskLinesTest, WildcardAddWithOptionAndBigNumber) {
  parser.FshMode = 4;
  parser.FshHash = "0123456789abcdefXYZ";
  Run({"mountfs game", "-a|5 *|c,in/*.fsh"});
  ASSERT_EQ(parser.Tasks.size(), 3u);
  const char* kNames[] = {"a.fsh", "b.fsh", "c.fsh"};  // sorted
  for (size_t i = 0; i < 3; ++i) {
    const TTask& t = parser.Tasks[i];
    EXPECT_EQ(t.TaskType, ttAdd);
    EXPECT_EQ(t.FileName, kNames[i]);
    EXPECT_EQ(t.ExtName, kNames[i]);
    EXPECT_EQ(t.ExtDir, InDir());
    EXPECT_TRUE(t.Compress);
    EXPECT_EQ(t.FshMode, 4);
    EXPECT_EQ(t.FshHash, "0123456789abcde");
    EXPECT_EQ(t.BigNo, 5);
    EXPECT_EQ(t.BigID, "");
    EXPECT_EQ(t.Data, nullptr);
  }
  EXPECT_EQ(Texts(elNote), std::vector<std::string>{"*|c SPLIT: *-c"});
}

// A task counts as a duplicate when it has the same name and type, whatever its big ID.
// "fixed.fsh" from three files queues a.fsh, the first when sorted, and warns twice. The second "*
// ,in/?.fsh" line warns three times, and since it queued nothing it also warns that its pattern
// was not found; "-ar x.fsh" for "two" does the same with in/b.fsh.
TEST_F(TaskLinesTest, DuplicatesAndTypes) {
  parser.Mounts.push_back(TBigMount{"/x/one.big", "one", false});
  parser.Mounts.push_back(TBigMount{"/x/two.big", "two", false});
  Run({"mountfs game",
       "-a fixed.fsh,in/*.fsh",        // one name, three files: first queued
       "-a * ,in/?.fsh",               // a.fsh..c.fsh once each
       "-a * ,in/?.fsh",               // all duplicates
       "-r fixed.fsh,in/a.fsh",        // another type: queued
       "-ar x.fsh,in/a.fsh,one", "-ar x.fsh,in/b.fsh,two"});
  std::vector<std::pair<int, std::string>> got;
  for (const TTask& t : parser.Tasks) got.emplace_back(t.TaskType, t.FileName + "<" + t.ExtName);
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{ttAdd, "fixed.fsh<a.fsh"},
                                                           {ttAdd, "a.fsh<a.fsh"},
                                                           {ttAdd, "b.fsh<b.fsh"},
                                                           {ttAdd, "c.fsh<c.fsh"},
                                                           {ttReplace, "fixed.fsh<a.fsh"},
                                                           {ttAddOrReplace, "x.fsh<a.fsh"}}));
  const std::string pattern = platform::ExpandFileName(dir / "in/?.fsh");
  EXPECT_EQ(Texts(elWarning), (std::vector<std::string>{
                                  "Operation for fixed.fsh was already defined",
                                  "Operation for fixed.fsh was already defined",
                                  "Operation for * was already defined",
                                  "Operation for * was already defined",
                                  "Operation for * was already defined",
                                  "File not found: " + pattern,
                                  "Operation for x.fsh was already defined",
                                  "File not found: " + InDir() + "b.fsh"}));
  // TaskExists matches the name case-sensitively and the type exactly.
  EXPECT_TRUE(parser.TaskExists("x.fsh", ttAddOrReplace));
  EXPECT_FALSE(parser.TaskExists("X.fsh", ttAddOrReplace));
  EXPECT_FALSE(parser.TaskExists("x.fsh", ttAdd));
  EXPECT_FALSE(parser.TaskExists("fixed.fsh", ttExtract));

  // The queue changed from outside (as the front end or a test may do).
  parser.Tasks.clear();
  EXPECT_FALSE(parser.TaskExists("x.fsh", ttAddOrReplace));
  TTask added;
  added.TaskType = ttAdd;
  added.FileName = "pushed.fsh";
  parser.Tasks.push_back(added);
  EXPECT_TRUE(parser.TaskExists("pushed.fsh", ttAdd));
  // A task pushed by hand counts as a duplicate for a script line, so the count stays at one.
  Run({"-a pushed.fsh,in/a.fsh"});
  EXPECT_EQ(parser.Tasks.size(), 1u);
}

// An option other than c stays in the file name and leaves Compress off, though the SPLIT note is
// still sent.
TEST_F(TaskLinesTest, OptionOtherThanCKeepsTheBar) {
  Run({"mountfs game", "-a name.fsh|x,in/a.fsh"});
  ASSERT_EQ(parser.Tasks.size(), 1u);
  EXPECT_EQ(parser.Tasks[0].FileName, "name.fsh|x");
  EXPECT_FALSE(parser.Tasks[0].Compress);
  EXPECT_EQ(Texts(elNote), std::vector<std::string>{"name.fsh|x SPLIT: name.fsh-x"});
}

// Each task keeps the compression mode in force where its line stood.
TEST_F(TaskLinesTest, TasksTakeTheCompressionModeOfTheirLine) {
  parser.Mounts.push_back(TBigMount{"/x/one.big", "one", false});
  Run({"mountfs game", "-a a.fsh|c,in/a.fsh", "bestcompression on", "-r b.fsh|c,in/b.fsh",
       "-ar c.fsh|c,in/c.fsh,one", "bestcompression off", "-a note.txt|c,in/note.txt"});
  ASSERT_EQ(parser.Tasks.size(), 4u);
  const bool kBest[] = {false, true, true, false};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(parser.Tasks[i].Compress) << i;
    EXPECT_EQ(parser.Tasks[i].BestCompression, kBest[i]) << i;
  }
}

// [slash], [colon] and [backslash] in a name become '/', ':' and '\' in FileName, while ExtName
// keeps the name as it is on disk; "in/data*" matches only the escaped file.
TEST_F(TaskLinesTest, EscapedFileNamesAreUnescaped) {
  WriteFileText(dir / "in/data[slash]kit[colon]1.fsh", "x");
  Run({"mountfs game", "-r * ,in/data*", "-a dir[backslash]n.fsh,in/a.fsh"});
  ASSERT_EQ(parser.Tasks.size(), 2u);
  EXPECT_EQ(parser.Tasks[0].FileName, "data/kit:1.fsh");
  EXPECT_EQ(parser.Tasks[0].ExtName, "data[slash]kit[colon]1.fsh");
  EXPECT_EQ(parser.Tasks[1].FileName, "dir\\n.fsh");
}

// Each line names a big ID, so nothing needs to be mounted. An unknown ID warns for add, extract
// and delete alike; a directory named outright is reported as not found, with a trailing
// delimiter.
TEST_F(TaskLinesTest, MissingFilesAndIDs) {
  parser.Mounts.push_back(TBigMount{"/x/one.big", "one", false});
  Run({"-a x,in/none.fsh,one", "-a x,in/a.fsh,nope", "-e x,out,nope", "-del x,nope", "-a x,in/sub.fsh,one"});
  EXPECT_TRUE(parser.Tasks.empty());
  EXPECT_EQ(Texts(elWarning),
            (std::vector<std::string>{"File not found: " + platform::ExpandFileName(dir / "in/none.fsh"),
                                      "Invalid ID: nope", "Invalid ID: nope", "Invalid ID: nope",
                                      "File not found: " + InDir() + "sub.fsh" + platform::kPathDelim}));
}

// A number from 0 to 99, or -1, is kept; "$10" is read as hex, 16. Anything else warns with the
// zdata_<text>.big name it would form and falls back to -1, and the task is still queued.
TEST_F(TaskLinesTest, BigNumbers) {
  struct Case {
    const char* word;
    int32_t bigNo;
    const char* warning;
  };
  const Case kCases[] = {
      {"-del", -1, nullptr},        {"-del|0", 0, nullptr},   {"-del|99", 99, nullptr},
      {"-del|-1", -1, nullptr},     {"-del|$10", 16, nullptr},
      {"-del|100", -1, "Invalid big number: zdata_100.big"},
      {"-del|-2", -1, "Invalid big number: zdata_-2.big"},
      {"-del|5a", -1, "Invalid big number: zdata_5a.big"},
      {"-del|", -1, "Invalid big number: zdata_.big"},
  };
  // FSPath is set directly, so the delete lines have a mounted FS without a mountfs line.
  parser.FSPath = "/game/";
  for (const Case& c : kCases) {
    messages.clear();
    parser.Tasks.clear();
    Run({std::string(c.word) + " name"});
    ASSERT_EQ(parser.Tasks.size(), 1u) << c.word;
    EXPECT_EQ(parser.Tasks[0].BigNo, c.bigNo) << c.word;
    EXPECT_EQ(Texts(elWarning), c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{})
        << c.word;
  }
}

// For extract the second field is the target and the third the ID: a wildcard name is kept as it
// is; "out/new.fsh" splits into ExtDir out and ExtName new.fsh. Delete keeps "|c" in its name, and
// neither type takes the FSH settings or Compress.
TEST_F(TaskLinesTest, ExtractAndDeleteFields) {
  fs::create_directory(dir / "out");
  parser.Mounts.push_back(TBigMount{"/x/one.big", "one", false});
  parser.FshMode = 5;
  parser.FshHash = "0xdeadbeef";
  Run({"mountfs game", "-e data/*.fsh,out,one", "-e|3 a.fsh,out/new.fsh", "-e a.fsh", "-del data/*.o|c,one",
       "-e a.fsh,out"});
  ASSERT_EQ(parser.Tasks.size(), 5u);
  const std::string out = platform::ExpandFileName(dir / "out") + platform::kPathDelim;
  struct Expect {
    uint8_t type;
    const char* fileName;
    std::string extName, extDir;
    int32_t bigNo;
    const char* bigID;
  };
  const Expect kExpected[] = {
      {ttExtract, "data/*.fsh", "", out, -1, "one"},
      {ttExtract, "a.fsh", "new.fsh", out, 3, ""},
      // No target: the current directory, never the root a bare delimiter names.
      {ttExtract, "a.fsh", "", platform::GetCurrentDir() + platform::kPathDelim, -1, ""},
      {ttDelete, "data/*.o|c", "", "", -1, "one"},
      {ttExtract, "a.fsh", "", out, -1, ""},  // no duplicate test for extract
  };
  for (size_t i = 0; i < 5; ++i) {
    const TTask& t = parser.Tasks[i];
    EXPECT_EQ(t.TaskType, kExpected[i].type) << i;
    EXPECT_EQ(t.FileName, kExpected[i].fileName) << i;
    EXPECT_EQ(t.ExtName, kExpected[i].extName) << i;
    EXPECT_EQ(t.ExtDir, kExpected[i].extDir) << i;
    EXPECT_EQ(t.BigNo, kExpected[i].bigNo) << i;
    EXPECT_EQ(t.BigID, kExpected[i].bigID) << i;
    EXPECT_FALSE(t.Compress);
    EXPECT_EQ(t.FshMode, 0);
    EXPECT_EQ(t.FshHash, "");
  }
  EXPECT_TRUE(Texts(elWarning).empty());
}

}  // namespace
}  // namespace kvr::test

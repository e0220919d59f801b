// Runs the real program in a fresh directory and checks its console output,
// its log file and its exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/kelvra_main.h"
#include "base/text.h"
#include "formats/big_archive.h"
#include "formats/refpack.h"
#include "platform/dynlib.h"
#include "platform/file.h"
#include "test_util.h"

namespace kvr {
namespace {

namespace fs = std::filesystem;

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

// A work directory (the program's current directory) inside a scratch root.
// The registry is pointed at a prefix that does not exist, so registry
// variables read empty on every machine.
class Kelvra : public ::testing::Test {
 protected:
  Kelvra() { fs::create_directory(Work()); }
  std::string Work() const { return root_ / "work"; }
  std::string WorkFile(const std::string& name) const { return Work() + "/" + name; }

  Result Run(const std::vector<std::string>& args, const std::string& env = "",
             const std::string& exe = KVR_KELVRA_EXE) {
    std::string cmd = "cd " + Quote(Work()) + " && env WINEPREFIX=" + Quote(root_ / "noprefix") + " " + env + " " +
                      Quote(exe);
    for (const std::string& a : args) cmd += " " + Quote(a);
    cmd += " >" + Quote(root_ / "stdout") + " 2>" + Quote(root_ / "stderr") + " </dev/null";
    int status = std::system(cmd.c_str());
    Result r;
    r.code = (status >> 8) & 0xff;
    r.out = test::ReadFileText(root_ / "stdout");
    r.err = test::ReadFileText(root_ / "stderr");
    return r;
  }
  std::string Log(int n = 0) const { return test::ReadFileText(WorkFile("kelvra" + std::to_string(n) + ".log")); }

  test::TempDir root_;
};

constexpr char kBanner[] = "Kelvra v.5.2.41 [11/01/08] ALPHA\n";

TEST_F(Kelvra, NoArgumentsPrintsTheUsage) {
  Result r = Run({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << r.out;
  std::string tail = std::string("Please specify a script file\n") + kUsageText + "\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  // The usage text itself, at the points easiest to get wrong.
  std::string usage = kUsageText;
  EXPECT_EQ(usage.rfind("\nUsage\n Kelvra.exe <script file>                      execute script\n", 0), 0u);
  EXPECT_TRUE(Has(usage, " Kelvra.exe -del <FS dir> <intname>            delete intname from FS \n"));
  EXPECT_TRUE(Has(usage, " Kelvra.exe -del <bigfile> <intname>           delete intname from FS \n"));
  EXPECT_TRUE(Has(usage, "\nNotes\n <FS dir> is the directory where FAT file and zdata_xx.big files are located.\n"));
  const std::string last = " Use predefined variables:\n $dir_fifa07$ - FIFA 07 installation directory\n"
                           " $mydocumentsfolder$ (User's My Documents folder)\n";
  EXPECT_EQ(usage.substr(usage.size() - last.size()), last);
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 39);

  std::string log = Log();
  EXPECT_FALSE(Has(log, "Statisics"));
  EXPECT_FALSE(Has(log, "Kelvra v."));      // the banner is for the console only
  EXPECT_TRUE(Has(log, "Initalizing parser\r\n"));  // the configuration's quiet messages
  EXPECT_FALSE(Has(r.out, "Initalizing parser"));
}

TEST_F(Kelvra, ArgumentsNoShortcutTakesEndWithStatistics) {
  Result r = Run({"a", "b"});
  EXPECT_EQ(r.code, 0);
  std::string log = Log();
  EXPECT_TRUE(Has(log, "\r\n     (2: [a] [b])\r\n\r\nStatisics \r\nWARNINGS: 0\r\nFATAL ERRORS: 0\r\nEXECUTION TIME: "))
      << log;
  EXPECT_EQ(log.substr(log.size() - 5), "]\r\n\r\n");
  EXPECT_TRUE(Has(r.out, "     (2: [a] [b])\n\nStatisics \nWARNINGS: 0\nFATAL ERRORS: 0\n")) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(Kelvra, StaleLogReplacedHeldLogSkipped) {
  test::WriteFileText(WorkFile("kelvra0.log"), "stale text");
  ASSERT_EQ(Run({"a", "b"}).code, 0);
  std::string first = Log();
  EXPECT_FALSE(Has(first, "stale text"));
  EXPECT_TRUE(Has(first, "Statisics"));

  // A second instance finds kelvra0.log held and writes kelvra1.log.
  auto held = platform::File::Open(WorkFile("kelvra0.log"), platform::Access::kReadWrite,
                                   platform::Share::kExclusive);
  EXPECT_EQ(Run({"c", "d"}).code, 0);
  held.reset();
  EXPECT_EQ(Log(), first);
  EXPECT_TRUE(Has(Log(1), "     (2: [c] [d])\r\n"));
}

TEST_F(Kelvra, LogThatCannotBeCreated) {
  fs::create_directory(WorkFile("kelvra0.log"));
  Result r = Run({"a", "b"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Failed opening log file!\n");
}

TEST_F(Kelvra, InfoListsGamesWithFatRulesAndVariables) {
  Result r = Run({"-info", "extra"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(Has(r.out, "\nSupported games:\n  FIFA 2005 (fifa2005)\n  UEFA 2005 (uefa2005)\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "\n* FIFA 09 (fifa09)\n  FIFA Manager 09 Demo (fm09demo)\n  FIFA Manager 09 (fm09)\n\n"
                         "Predefined variables:\n$mydocumentsfolder$ = \n$kelvra_ver_major$ = 5\n"));
  EXPECT_TRUE(Has(r.out, "\n$_SHOWPROGRESS$ = 0\n\n"));
  EXPECT_FALSE(Has(r.out, "(dummy)"));
  std::string log = Log();
  EXPECT_FALSE(Has(log, "Statisics"));
  EXPECT_FALSE(Has(log, "Supported games"));
  EXPECT_FALSE(Has(log, "[extra]"));  // the listing comes before the argument line

  // The mark follows the current game.
  test::WriteFileText(WorkFile("config.xml"), "<config><defaultgame>fifa07</defaultgame></config>");
  r = Run({"-info"});
  EXPECT_TRUE(Has(r.out, "\n* FIFA 07 (fifa07)\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "\n  FIFA 09 (fifa09)\n"));
}

TEST_F(Kelvra, ScriptMode) {
  struct Case {
    const char* name;
    const char* script;  // nullptr: no such file
    int code;
    bool statistics;
    const char* before;  // the log line that names the script: before and
    const char* after;   // after its absolute path
  };
  const Case kCases[] = {
      {"ok.txt", "set $x$, 1\n", 0, true, "     (Script done: ", ")"},
      {"fail.txt", "set $ERROR$, 1\n", 1, false, "Loading ", ""},
      {"missing.txt", nullptr, 0, true, "     WARNING File not found: ", ""},
      {"-Info", nullptr, 0, true, "     WARNING File not found: ", ""},  // only "-info" lists
  };
  for (const Case& c : kCases) {
    fs::remove(WorkFile("kelvra0.log"));
    if (c.script) test::WriteFileText(WorkFile(c.name), c.script);
    Result r = Run({c.name});
    EXPECT_EQ(r.code, c.code) << c.name;
    std::string log = Log();
    EXPECT_EQ(Has(log, "Statisics"), c.statistics) << c.name;
    EXPECT_TRUE(Has(log, c.before + WorkFile(c.name) + c.after + "\r\n")) << c.name << "\n" << log;
  }

  // A script name with further arguments runs nothing.
  test::WriteFileText(WorkFile("fail.txt"), "set $ERROR$, 1\n");
  Result r = Run({"fail.txt", "-showprogress"});
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(Has(Log(), "Loading "));
}

TEST_F(Kelvra, ScriptTasksRunBeforeTheErrorExit) {
  test::WriteFileText(WorkFile("a.txt"), "payload");
  test::WriteFileText(WorkFile("job.txt"), "createbig new.big, big01\n-a *, a.txt, big01\nset $ERROR$, 1\n");
  Result r = Run({"job.txt"});
  EXPECT_EQ(r.code, 1);
  std::string big = test::ReadFileText(WorkFile("new.big"));
  EXPECT_EQ(big.substr(0, 4), "BIGF");
  EXPECT_TRUE(Has(big, "a.txt")) << Log();
  EXPECT_TRUE(Has(big, "payload"));
  EXPECT_FALSE(Has(Log(), "Statisics"));
}

TEST_F(Kelvra, UnhandledErrorEndsWithExitCodeOne) {
  // A registry write that cannot be done is no failure the script handles.
  test::WriteFileText(WorkFile("reg.txt"), "write abc, registry{HKEY_CURRENT_USER:Software\\Kelvra:Name}\n");
  Result r = Run({"reg.txt"}, "WINEPREFIX=/proc/kelvra-no-such-prefix");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.out, "KvrError: ")) << r.out;
  EXPECT_FALSE(Has(Log(), "Statisics"));
}

TEST_F(Kelvra, ShortcutsThatStopEarly) {
  test::WriteFileText(WorkFile("notbig.bin"), "this is no archive at all");
  struct Case {
    std::vector<std::string> args;
    const char* line;  // the fatal line; "%s" stands for the work directory
    bool statistics;
  };
  const Case kCases[] = {
      {{"-depackfs", "nofs", "out"}, "     FATAL %s/nofs/fifa.fat not found", false},
      {{"-depackbig", "none.big", "out"}, "     FATAL %s/none.big not found.", false},
      {{"-fix", "nofs"}, "     FATAL %s/nofs/: fifa.fat not found", false},
      // Alone, it is first tried as a script, then as the shortcut with no
      // operands.
      {{"-fix"}, "     WARNING File not found: %s/-fix\r\n     FATAL : fifa.fat not found", false},
      {{"-l", "nothing"}, "     FATAL Nothing found at %s/nothing", false},
      {{"-ld", "nothing", "list.txt"}, "     FATAL Nothing found at %s/nothing", false},
      {{"-e", "nothing", "a", "b"}, "     FATAL Nothing found at %s/nothing", false},
      {{"-del", "nothing", "a"}, "     FATAL Nothing found at %s/nothing", false},
      {{"-ar:2", "nothing", "f"}, "     FATAL Nothing found at %s/nothing", false},
      {{"-makeover", "none.big"}, "     FATAL File not found: %s/none.big", true},
      {{"-depackbig", "notbig.bin", "out"}, "     FATAL ", false},
      {{"-l", "notbig.bin"}, "     FATAL ", false},
  };
  for (const Case& c : kCases) {
    fs::remove(WorkFile("kelvra0.log"));
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 0) << c.args[0];
    std::string log = Log();
    std::string line = ReplaceAll(c.line, "%s", Work());
    EXPECT_TRUE(Has(log, "\r\n" + line)) << c.args[0] << "\n" << log;
    EXPECT_EQ(Has(log, "Statisics"), c.statistics) << c.args[0];
  }
}

TEST_F(Kelvra, ArchiveShortcuts) {
  test::WriteFileText(WorkFile("a.txt"), "first file, first file, first file");
  test::WriteFileText(WorkFile("b.txt"), "second file");
  auto run = [&](const std::vector<std::string>& args) {
    fs::remove(WorkFile("kelvra0.log"));
    Result r = Run(args);
    EXPECT_EQ(r.code, 0) << args[0];
    EXPECT_TRUE(Has(Log(), "Statisics")) << args[0] << "\n" << Log();
    EXPECT_FALSE(Has(Log(), "     FATAL ")) << args[0] << "\n" << Log();
    return r;
  };
  // An existing file of that name becomes an empty archive first.
  test::WriteFileText(WorkFile("x.big"), "old content");
  run({"-createbig", "x.big"});
  EXPECT_EQ(fs::file_size(WorkFile("x.big")), 256u);
  run({"-createbig", "x.big", "a.txt"});
  run({"-a", "x.big", "b.txt", "-gametype=fifa07", "-c"});  // "-c" in fifth place
  Result r = run({"-ld", "x.big", "list.txt"});
  EXPECT_EQ(test::ReadFileText(WorkFile("list.txt")), "a.txt\r\nb.txt\r\n");
  EXPECT_FALSE(Has(r.out, "a.txt"));

  run({"-e", "x.big", "a.txt", "a.out"});
  EXPECT_EQ(test::ReadFileText(WorkFile("a.out")), "first file, first file, first file");
  run({"-depackbig", "x.big", "unpacked"});
  // Stored as it is in the archive: compressed.
  std::string packed = test::ReadFileText(WorkFile("unpacked/b.txt"));
  ASSERT_GE(packed.size(), 2u);
  EXPECT_EQ(packed.substr(0, 2), "\x10\xFB");

  run({"-del", "x.big", "a.txt"});
  run({"-makeover", "x.big"});
  r = run({"-l", "x.big"});
  EXPECT_TRUE(Has(r.out, "\nb.txt\n"));
  EXPECT_FALSE(Has(r.out, "a.txt"));
  EXPECT_TRUE(Has(Log(), "\r\nb.txt\r\n"));

  run({"-decompress", "unpacked/*.txt"});
  EXPECT_EQ(test::ReadFileText(WorkFile("unpacked/b.txt")), "second file");
  run({"-compress", "unpacked/b.*"});
  EXPECT_EQ(test::ReadFileText(WorkFile("unpacked/b.txt")), packed);
  EXPECT_TRUE(Has(Log(), "     (Compressing b.txt)\r\n"));
  run({"-compress", "unpacked/nothing*.none"});  // no match: no message
  EXPECT_FALSE(Has(Log(), "Compressing"));
}

TEST_F(Kelvra, FileSystemShortcuts) {
  fs::create_directory(WorkFile("src"));
  test::WriteFileText(WorkFile("src/one.txt"), "one one one one one");
  test::WriteFileText(WorkFile("src/two.txt"), "two");
  test::WriteFileText(WorkFile("three.txt"), "three");
  auto run = [&](const std::vector<std::string>& args) {
    fs::remove(WorkFile("kelvra0.log"));
    Result r = Run(args);
    EXPECT_EQ(r.code, 0) << args[0];
    EXPECT_FALSE(Has(Log(), "     FATAL ")) << args[0] << "\n" << Log();
    return r;
  };
  run({"-createfs", "gamefs", "src/*.txt"});
  EXPECT_TRUE(fs::exists(WorkFile("gamefs/fifa.fat")));
  EXPECT_TRUE(fs::exists(WorkFile("gamefs/zdata_01.big")));
  EXPECT_TRUE(fs::exists(WorkFile("gamefs/zdata_01.bh")));

  // The target archive number after the colon reaches the task line.
  run({"-a:7", "gamefs", "three.txt", "-c"});
  EXPECT_TRUE(fs::exists(WorkFile("gamefs/zdata_07.big")));

  Result r = run({"-l", "gamefs"});
  EXPECT_TRUE(Has(r.out, " ; one.txt ; ")) << r.out;
  EXPECT_TRUE(Has(r.out, " ; three.txt ; "));

  fs::remove(WorkFile("gamefs/zdata_01.bh"));
  run({"-fix", "gamefs", "-gametype=fifa07"});
  EXPECT_TRUE(Has(Log(), "     (Game type is set to FIFA 07)\r\n"));
  EXPECT_TRUE(fs::exists(WorkFile("gamefs/zdata_01.bh")));

  run({"-depackfs", "gamefs", "out"});
  EXPECT_EQ(test::ReadFileText(WorkFile("out/two.txt")).substr(0, 2), "\x10\xFB");  // as stored
  EXPECT_TRUE(fs::exists(WorkFile("out/three.txt")));
  EXPECT_TRUE(Has(Log(), "Statisics"));
}

// Copies of the program in a directory of their own, so that what lies
// beside them is up to the test.
class KelvraProgress : public Kelvra {
 protected:
  KelvraProgress() {
    fs::create_directory(root_ / "bin");
    fs::create_directory(root_ / "lib");
    fs::copy_file(KVR_KELVRA_EXE, Exe());
  }
  std::string Exe() const { return root_ / "bin/kelvra"; }
  std::string Beside() const { return root_ / ("bin/" + std::string(platform::kProgressLibraryName)); }
  std::string OnSearchPath() const { return root_ / ("lib/" + std::string(platform::kProgressLibraryName)); }
  // Runs the copy with the search path on lib/; returns the library calls.
  std::string RunCopy(const std::vector<std::string>& args) {
    fs::remove(root_ / "calls");
    last_ = Run(args, "LD_LIBRARY_PATH=" + Quote(root_ / "lib") + " KVR_FAKE_PBAR_LOG=" + Quote(root_ / "calls"),
                Exe());
    return fs::exists(root_ / "calls") ? test::ReadFileText(root_ / "calls") : "";
  }
  Result last_;
};

TEST_F(KelvraProgress, LibraryBesideTheProgramComesFirst) {
  fs::copy_file(KVR_FAKE_PBAR_FULL, Beside());
  fs::copy_file(KVR_FAKE_PBAR_NOCLOSE, OnSearchPath());
  EXPECT_EQ(RunCopy({"a", "-showprogress"}), "full setTitle []\nfull setVersion 5 2 41 [ALPHA]\nfull close\n");
  EXPECT_EQ(last_.code, 0);

  // Without it the system search finds the other one, which has no close.
  fs::remove(Beside());
  EXPECT_EQ(RunCopy({"a", "-showprogress"}), "noclose setTitle []\nnoclose setVersion 5 2 41 [ALPHA]\n");

  // Without the switch nothing is loaded.
  EXPECT_EQ(RunCopy({"a", "b"}), "");
}

TEST_F(KelvraProgress, LibraryWithoutSetVersionIsNotUsed) {
  fs::copy_file(KVR_FAKE_PBAR_NOVERSION, Beside());
  // Loaded, found incomplete, and closed at the end.
  EXPECT_EQ(RunCopy({"a", "-showprogress"}), "noversion close\n");
  EXPECT_EQ(last_.code, 0);
}

TEST_F(KelvraProgress, ConfigurationSwitchesTheDisplayOn) {
  fs::copy_file(KVR_FAKE_PBAR_FULL, Beside());
  test::WriteFileText(WorkFile("config.xml"), "<config><progressbar><visible>1</visible><title>KELVRA Working...</title></progressbar></config>");
  test::WriteFileText(WorkFile("s.txt"), "set $x$, 1\n");
  std::string calls = RunCopy({"s.txt"});
  EXPECT_EQ(calls.rfind("full setTitle [KELVRA Working...]\nfull setVersion 5 2 41 [ALPHA]\n"
                        "full setTitle [KELVRA Working...]\nfull setSection [Initalizing...] 5 0\n",
                        0),
            0u)
      << calls;
  EXPECT_EQ(calls.substr(calls.size() - 11), "full close\n");
  // Section starts go to the display, not into the log.
  EXPECT_EQ(last_.code, 0);
}

TEST_F(Kelvra, RealProgressLibraryLoadsQuietlyWithoutATerminal) {
  Result r = Run({"a", "-showprogress"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(Has(Log(), "Statisics"));
}

}  // namespace
}  // namespace kvr

namespace kvr {
namespace {

// Queued files wait for their turn without holding a handle each, so a job
// adds far more files than the process may have open at once.
TEST(KelvraLimits, AddsMoreFilesThanOpenHandlesAllowed) {
  test::TempDir dir;
  fs::create_directories(dir / "in");
  for (int i = 0; i < 300; ++i) test::WriteFileText(dir / ("in/f" + std::to_string(i) + ".txt"), "file");
  std::string cmd = "cd " + Quote(dir.Path()) + " && ulimit -n 64 && " + Quote(KVR_KELVRA_EXE) +
                    " -createfs fs 'in/*' >out.txt 2>&1 </dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string log = test::ReadFileText(dir / "kelvra0.log");
  EXPECT_FALSE(Has(log, "     FATAL ")) << log;
  EXPECT_FALSE(Has(log, " failed: ")) << log;
  EXPECT_EQ(test::ReadFileBytes(dir / "fs/zdata_01.bh").size(), 16u + 8u * 300u);
}

// An FSH image with one text record "TXT,<hash>".
std::vector<uint8_t> FshImage(const std::string& hash) {
  std::vector<uint8_t> b;
  auto put = [&](const std::string& s) { b.insert(b.end(), s.begin(), s.end()); };
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  };
  const std::string text = "TXT," + hash;
  put("SHPI");
  put32(0);
  put32(1);
  put("G264");
  put("abcd");
  put32(24);
  put32(0x6F);
  put32(uint32_t(text.size() + 1));
  put(text);
  b.push_back(0);
  b[4] = uint8_t(b.size());
  return b;
}

// Hundreds of small files hashed and compressed on the way in, under the
// same handle limit: the archive holds exactly their compressed bytes, and
// no temporary file stays behind in the current directory.
TEST(KelvraLimits, HashesAndCompressesManySmallFiles) {
  test::TempDir dir;
  fs::create_directories(dir / "in");
  test::WriteFileText(dir / "first.txt", "first");
  std::vector<std::pair<std::string, std::vector<uint8_t>>> expected;
  for (int i = 0; i < 150; ++i) {
    const std::string n = std::to_string(i);
    std::string text;
    for (int k = 0; k <= i; ++k) text += "text file " + n + " line " + std::to_string(k) + "\n";
    test::WriteFileText(dir / ("in/t" + n + ".txt"), text);
    expected.emplace_back("t" + n + ".txt", test::Bytes(text));
  }
  for (int i = 0; i < 150; ++i) {
    const std::string n = std::to_string(i);
    test::WriteFileBytes(dir / ("in/f" + n + ".fsh"), FshImage(Format("0x%08d", i)));
    expected.emplace_back("f" + n + ".fsh", FshImage("0x12345678"));
  }
  test::WriteFileText(dir / "job.txt", "mountfs fs\n-a *|c, in/*.txt\nfshhashing off\nfshhash 0x12345678\n-a *|c, in/*.fsh\n");
  std::string cmd = "cd " + Quote(dir.Path()) + " && " + Quote(KVR_KELVRA_EXE) +
                    " -createfs fs first.txt >out.txt 2>&1 </dev/null && ulimit -n 64 && " + Quote(KVR_KELVRA_EXE) +
                    " job.txt >out.txt 2>&1 </dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string log = test::ReadFileText(dir / "kelvra0.log");
  EXPECT_TRUE(Has(log, "Creating temporary file for f149.fsh")) << log;
  EXPECT_FALSE(Has(log, "     FATAL ")) << log;
  // (registry variables of games that are not installed read empty)
  for (size_t at = log.find("     WARNING "); at != std::string::npos; at = log.find("     WARNING ", at + 1)) {
    const std::string line = log.substr(at, log.find('\r', at) - at);
    EXPECT_TRUE(Has(line, " is empty")) << line;
  }
  for (const auto& e : fs::directory_iterator(dir.Path()))
    EXPECT_NE(e.path().filename().string()[0], '~') << e.path();

  TfifaBIG big(dir / "fs/zdata_01.big", "fifa09");
  big.Open();
  ASSERT_EQ(big.Entries.size(), 1 + expected.size());
  for (const auto& [name, plain] : expected) {
    const int at = big.IndexOf(name);
    ASSERT_GE(at, 0) << name;
    std::vector<uint8_t> stored(size_t(big.Entries[size_t(at)].Size));
    big.Stream->Seek(big.Entries[size_t(at)].Offset);
    big.Stream->ReadBuffer(stored.data(), stored.size());
    EXPECT_EQ(stored, Compress(plain.data(), plain.size())) << name;
  }
}

}  // namespace
}  // namespace kvr

// Runs the real program in a fresh directory and checks its console output,
// its log file and its exit code. The program is the Linux build or, under
// Wine, a Windows build (see program_under_test.h).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/kelvra_main.h"
#include "base/text.h"
#include "formats/big_archive.h"
#include "formats/big_test_util.h"
#include "formats/fat_index.h"
#include "formats/refpack.h"
#include "platform/dynlib.h"
#include "platform/file.h"
#include "platform/fs_lock.h"
#include "program_under_test.h"
#include "test_util.h"

extern char** environ;

namespace kvr {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::Has;
using test::Quote;

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

// What a run left: the files of a folder, and its log without the lines
// that differ from run to run (the argument line, the times), for runs that
// must agree whatever their number of threads.
struct TOutcome {
  std::map<std::string, std::vector<uint8_t>> files;
  std::vector<std::string> log;

  TOutcome(const fs::path& dir, const std::string& log_text) {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename() != "kelvra.history") files[e.path().filename().string()] = test::ReadFileBytes(e.path());
    std::istringstream lines(log_text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!Has(line, "[-threads=") && !Has(line, "EXECUTION TIME") && line.rfind("[", 0) != 0) log.push_back(line);
    }
  }
};

// A work directory (the program's current directory) inside a scratch root.
class Kelvra : public ::testing::Test {
 protected:
  Kelvra() { fs::create_directory(Work()); }
  std::string Work() const { return root_ / "work"; }
  std::string WorkFile(const std::string& name) const { return Work() + "/" + name; }

  // The command line that starts the program in the work directory; `how`
  // goes before the program ("exec ", or a timeout).
  std::string Command(const std::vector<std::string>& args, const std::string& env, const std::string& exe,
                      const std::string& how) const {
    std::string cmd = "cd " + Quote(Work()) + " && " + how + test::ProgramCommand(exe, root_.Path(), env);
    for (const std::string& a : args) cmd += " " + Quote(a);
    return cmd;
  }
  // The timeout turns a hang (or Wine waiting for a user) into a failure.
  Result Run(const std::vector<std::string>& args, const std::string& env = "",
             const std::string& exe = test::ProgramFile()) {
    std::string cmd = Command(args, env, exe, "timeout -k 10 600 ") + " >" + Quote(root_ / "stdout") + " 2>" +
                      Quote(root_ / "stderr") + " </dev/null";
    Result r;
    for (int attempt = 0; attempt < 2; ++attempt) {
      int status = std::system(cmd.c_str());
      r.code = (status >> 8) & 0xff;
      r.out = test::FromConsole(test::ReadFileText(root_ / "stdout"), root_.Path());
      r.err = test::FromConsole(test::ReadFileText(root_ / "stderr"), root_.Path());
      if (!test::WineFailedToStart(r.code, r.out + r.err)) break;
    }
    return r;
  }
  std::string Log(int n = 0) const {
    return test::FromProgramFile(test::ReadFileText(WorkFile("kelvra" + std::to_string(n) + ".log")), root_.Path());
  }

  test::TempDir root_;
};

// The user's documents folder in the registry of the running Wine prefix,
// read by Wine's own tool.
std::string ReadUserDocuments() {
  test::TempDir dir;
  const std::string cmd = "timeout -k 10 120 wine reg query " +
                          Quote("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders") +
                          " /v Personal >" + Quote(dir / "out") + " 2>/dev/null </dev/null";
  if (std::system(cmd.c_str()) != 0) return "(not readable)";
  const std::string out = test::ReadFileText(dir / "out");
  const size_t at = out.find("REG_SZ");
  if (at == std::string::npos) return "(not readable)";
  return Trim(out.substr(at + 6, out.find('\n', at) - at - 6));
}

constexpr char kBanner[] = "Kelvra v.5.2.41 [11/01/08] ALPHA\n";

// The program's name as the usage text shows it: the file name it was
// started by.
std::string ProgramName() { return fs::path(test::ProgramFile()).filename().string(); }

// Under Wine the name may come back in its Windows spelling.
std::string ShownProgramName(const std::string& out) {
  const std::string start = "\nUsage\n ";
  const size_t at = out.find(start);
  if (at == std::string::npos) return "";
  const size_t from = at + start.size();
  return out.substr(from, out.find(' ', from) - from);
}

TEST_F(Kelvra, NoArgumentsPrintsTheUsage) {
  Result r = Run({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << r.out;
  const std::string name = ShownProgramName(r.out);
  EXPECT_TRUE(SameTextNoCase(name, ProgramName())) << name;
  std::string tail = "Please specify a script file\n" + UsageText(name) + "\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);

  // The usage text itself, at the points easiest to get wrong: the name in
  // every line, the columns, every shortcut and switch, the exit codes.
  std::string usage = UsageText("kelvra");
  EXPECT_EQ(usage.rfind("\nUsage\n kelvra <script file>                      execute script\n", 0), 0u) << usage;
  EXPECT_EQ(UsageText("Kelvra.exe").rfind("\nUsage\n Kelvra.exe <script file>                      execute script\n", 0),
            0u);
  for (const char* line : {
           "\nFS operations\n kelvra -a[:N] <FS dir> <filename> [-c]    add file into zdata_N.big\n",
           " kelvra -ld <FS dir> [listfile]            list files whose FAT record differs\n",
           "\nBIGs operations\n kelvra -a <bigfile> <filename> [-c]       add file into bigfile\n",
           " kelvra -r <bigfile> <filename> [-c]       replace file in bigfile\n",
           " kelvra -del <bigfile> <intname>           delete intname from bigfile\n",
           " kelvra --help                             this text (also -h, -help, /?)\n",
           " kelvra --version                          version line (also -version)\n",
           "\n -threads=N        at most N threads, 1 to 256 (default: one per core)\n",
           "\nExit codes\n 0    everything asked was done\n",
           "\n 130  stopped by the user\n",
           "\nNotes\n <FS dir> is the directory where FAT file and zdata_xx.big files are located.\n",
       })
    EXPECT_TRUE(Has(usage, line)) << line;
  for (const char* word : {"-c ", "-best ", "-largefiles ", "-gametype=", "-fshhashing=", "-config=", "-threads=",
                           "-showprogress ", "-strict ", "-dryrun ", "-noundo ", "-historyjobs=", "-historyshare=",
                           "-depackbig", "-makeover", "-compress", "-decompress", "-info", "-history ", "-undo ",
                           "-forget "})
    EXPECT_TRUE(Has(usage, "\n " + std::string(word)) || Has(usage, " kelvra " + std::string(word))) << word;
  EXPECT_FALSE(Has(usage, "Kelvra.exe"));
  EXPECT_FALSE(Has(usage, " \n"));  // no line ends in a blank
  const std::string last = " Use predefined variables:\n $dir_fifa07$ - FIFA 07 installation directory\n"
                           " $mydocumentsfolder$ (User's My Documents folder)\n";
  EXPECT_EQ(usage.substr(usage.size() - last.size()), last);

  std::string log = Log();
  EXPECT_FALSE(Has(log, "Statisics"));
  EXPECT_FALSE(Has(log, "Kelvra v."));      // the banner is for the console only
  EXPECT_TRUE(Has(log, "Initalizing parser\r\n"));  // the configuration's quiet messages
  EXPECT_FALSE(Has(r.out, "Initalizing parser"));
}

TEST_F(Kelvra, HelpAndVersion) {
  for (const char* word : {"--help", "-help", "-h", "/?"}) {
    fs::remove(WorkFile("kelvra0.log"));
    // Whatever follows is not looked at.
    Result r = Run({word, "-xyz", "more"});
    EXPECT_EQ(r.code, 0) << word;
    EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << word << "\n" << r.out;
    const std::string tail = UsageText(ShownProgramName(r.out)) + "\n";
    ASSERT_GE(r.out.size(), tail.size()) << word;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << word;
    EXPECT_FALSE(Has(Log(), "Statisics")) << word;
  }
  for (const char* word : {"--version", "-version"}) {
    Result r = Run({word});
    EXPECT_EQ(r.code, 0) << word;
    EXPECT_EQ(r.out, kBanner) << word;  // the version line alone
  }
}

// A command line that is not understood is refused before anything is done:
// the reason and where to look, the statistics block, exit code 2, and no
// file written but the log.
TEST_F(Kelvra, CommandLinesNotUnderstoodAreRefused) {
  test::WriteFileBytes(WorkFile("x.big"), test::PackedArchive({{"a.txt", test::Bytes("archived a")}}));
  test::WriteFileText(WorkFile("a.txt"), "new a");
  test::WriteFileText(WorkFile("job.kvr"), "mountbig x.big, big01\n-r *, a.txt, big01\n");
  auto files = [&] {
    std::map<std::string, std::vector<uint8_t>> all;
    for (const auto& e : fs::recursive_directory_iterator(Work()))
      if (e.path().filename() != "kelvra0.log") all[e.path().string()] = test::ReadFileBytes(e.path());
    return all;
  };
  const auto before = files();
  struct Case {
    std::vector<std::string> args;
    const char* line;  // "%s" stands for the work directory
  };
  const Case kCases[] = {
      {{"-add", "x.big", "a.txt"}, "Unknown operation \"-add\""},
      {{"-replace", "x.big", "a.txt", "-c"}, "Unknown operation \"-replace\""},
      {{"-rr", "x.big", "a.txt"}, "Unknown operation \"-rr\""},
      {{"-a:100", "x.big", "a.txt"}, "Unknown operation \"-a:100\""},
      {{"-r:2", "x.big", "a.txt"}, "Unknown operation \"-r:2\""},
      {{"-xyz", "x.big", "a.txt"}, "Unknown operation \"-xyz\""},
      {{"-Info"}, "Unknown operation \"-Info\""},
      {{"foo", "bar"}, "Unknown operation \"foo\", and no script file %s/foo"},
      {{"missing.kvr"}, "Unknown operation \"missing.kvr\", and no script file %s/missing.kvr"},
      {{"job.kvr", "extra"}, "Too many operands for \"job.kvr\": \"extra\" (a script file takes switches only)"},
      {{"-info", "extra"}, "Too many operands for \"-info\": \"extra\" (usage: -info)"},
      {{"-fix"}, "Missing operand for \"-fix\" (usage: -fix <FS dir>)"},
      // "-c" is a switch, never the file.
      {{"-a", "x.big", "-c"}, "Missing operand for \"-a\" (usage: -a <FS dir or bigfile> <filename>... [-c])"},
      {{"-e", "x.big", "a.txt", "out.txt", "more"},
       "Too many operands for \"-e\": \"more\" (usage: -e <FS dir or bigfile> <intname> <extname>)"},
      {{"-ld", "x.big", "list.txt", "more"},
       "Too many operands for \"-ld\": \"more\" (usage: -ld <FS dir or bigfile> [listfile])"},
      {{"-makeover", "x.big", "y.big"}, "Too many operands for \"-makeover\": \"y.big\" (usage: -makeover <bigfile>)"},
      {{"-r", "x.big", "a.txt", "-bogus"}, "Unknown switch \"-bogus\""},
      {{"-r", "x.big", "a.txt", "-showprogressXYZ"}, "Unknown switch \"-showprogressXYZ\""},
      {{"-r", "x.big", "-gametype", "a.txt"}, "Unknown switch \"-gametype\": write -gametype=<value>"},
      {{"-history"}, "Missing operand for \"-history\" (usage: -history <FS dir>)"},
      {{"-undo", "x.big", "0"}, "Invalid job number \"0\" for \"-undo\" (usage: -undo <FS dir> [N])"},
      {{"-forget", "x.big", "1", "2"}, "Too many operands for \"-forget\": \"2\" (usage: -forget <FS dir> [N])"},
      {{"-r", "x.big", "a.txt", "-historyshare"}, "Unknown switch \"-historyshare\": write -historyshare=<value>"},
  };
  for (const Case& c : kCases) {
    fs::remove(WorkFile("kelvra0.log"));
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    const std::string line = "     FATAL " + ReplaceAll(c.line, "%s", Work());
    const std::string pointer = "Run \"" + ProgramName() + " --help\" for the list of operations";
    const std::string log = Log();
    EXPECT_TRUE(Has(log, "\r\n" + line + "\r\n")) << c.args[0] << "\n" << log;
    EXPECT_TRUE(Has(LowerCase(log), LowerCase("\r\n" + line + "\r\n" + pointer + "\r\n\r\nStatisics \r\n"))) << log;
    EXPECT_TRUE(Has(r.out, line + "\n")) << r.out;
    EXPECT_FALSE(Has(log, "Loading ")) << c.args[0];
    EXPECT_TRUE(files() == before) << c.args[0];
  }
}

TEST_F(Kelvra, StaleLogReplacedHeldLogSkipped) {
  test::WriteFileText(WorkFile("kelvra0.log"), "stale text");
  ASSERT_EQ(Run({"-compress", "none*.x"}).code, 0);
  std::string first = Log();
  EXPECT_FALSE(Has(first, "stale text"));
  EXPECT_TRUE(Has(first, "Statisics"));

  // A second instance finds kelvra0.log held by a running one (a script that
  // loops until it is stopped) and writes kelvra1.log. The holder is the
  // program itself, so that its share modes are the platform's own.
  test::WriteFileText(WorkFile("loop.txt"), "top\ngoto top\n");
  const std::string cmd = Command({"loop.txt"}, "", test::ProgramFile(), "exec ") + " >/dev/null 2>&1 </dev/null";
  const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
  pid_t holder = -1;
  ASSERT_EQ(posix_spawn(&holder, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // The starting instance replaces the log of the first run: for a moment
  // there may be none to read.
  auto log_so_far = [this] {
    try {
      return Log();
    } catch (const std::exception&) {
      return std::string();
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!Has(log_so_far(), "     (1: [loop.txt])") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool holding = Has(log_so_far(), "     (1: [loop.txt])");
  Result r;
  if (holding) r = Run({"-compress", "none*.y"});
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ASSERT_TRUE(holding) << "the looping instance did not start";
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(Has(Log(), "[none*.y]"));
  EXPECT_TRUE(Has(Log(1), "     (2: [-compress] [none*.y])\r\n"));
}

TEST_F(Kelvra, LogThatCannotBeCreated) {
  fs::create_directory(WorkFile("kelvra0.log"));
  Result r = Run({"a", "b"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Failed opening log file!\n");
}

TEST_F(Kelvra, InfoListsGamesWithFatRulesAndVariables) {
  Result r = Run({"-info", "-threads=2"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(Has(r.out, "\nSupported games:\n  FIFA 2005 (fifa2005)\n  UEFA 2005 (uefa2005)\n")) << r.out;
  // The registry is empty on Linux; under Wine it is the prefix's own.
  const std::string documents = test::UnderWine() ? ReadUserDocuments() : "";
  EXPECT_TRUE(Has(r.out, "\n* FIFA 09 (fifa09)\n  FIFA Manager 09 Demo (fm09demo)\n  FIFA Manager 09 (fm09)\n\n"
                         "Predefined variables:\n$mydocumentsfolder$ = " + documents + "\n$kelvra_ver_major$ = 5\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "\n$_SHOWPROGRESS$ = 0\n\n"));
  EXPECT_FALSE(Has(r.out, "(dummy)"));
  std::string log = Log();
  EXPECT_FALSE(Has(log, "Statisics"));
  EXPECT_FALSE(Has(log, "Supported games"));
  EXPECT_FALSE(Has(log, "[-threads=2]"));  // the listing comes before the argument line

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
      {"missing.txt", nullptr, 2, true, "     FATAL Unknown operation \"missing.txt\", and no script file ", ""},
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

  // Switches go with a script wherever they stand.
  test::WriteFileText(WorkFile("a.txt"), "payload, payload, payload, payload");
  test::WriteFileText(WorkFile("job.txt"), "createbig new.big, big01\n-a *|c, a.txt, big01\n");
  Result r = Run({"-threads=2", "job.txt", "-best"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(Has(Log(), "     (3: [-threads=2] [job.txt] [-best])\r\nLoading " + WorkFile("job.txt"))) << Log();
  EXPECT_TRUE(Has(test::ReadFileText(WorkFile("new.big")), "a.txt"));
  fs::remove(WorkFile("new.big"));
  r = Run({"job.txt", "-threads=2"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(Has(test::ReadFileText(WorkFile("new.big")), "a.txt")) << Log();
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
  // Windows keeps HKEY_LOCAL_MACHINE\Hardware in memory only, and refuses
  // lasting keys below it; on Linux the prefix does not exist.
  test::WriteFileText(WorkFile("reg.txt"), "write abc, registry{HKEY_LOCAL_MACHINE:Hardware\\Kelvra:Name}\n");
  Result r = Run({"reg.txt"}, test::UnderWine() ? "" : "WINEPREFIX=/proc/kelvra-no-such-prefix");
  EXPECT_EQ(r.code, 1);
  // In words, without the name of a type inside the program, and saying
  // that nothing was changed.
  EXPECT_FALSE(Has(r.out, "KvrError")) << r.out;
  EXPECT_FALSE(Has(Log(), "KvrError")) << Log();
  // What was logged before the error is in the file and came first on the
  // console.
  const std::string loading = "Loading " + WorkFile("reg.txt");
  EXPECT_TRUE(Has(Log(), "\r\n" + loading + "\r\n")) << Log();
  ASSERT_TRUE(Has(r.out, loading + "\n")) << r.out;
  const size_t at = r.out.find("     FATAL ");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_LT(r.out.find(loading), at);
  // The error is the last line before the statistics block, which counts it.
  const std::string error = r.out.substr(at, r.out.find('\n', at) - at);
  EXPECT_TRUE(Has(error, "; nothing was changed")) << error;
  EXPECT_TRUE(Has(Log(), "\r\n" + error + "\r\n\r\nStatisics \r\nWARNINGS: 0\r\nFATAL ERRORS: 1\r\n")) << Log();
}

// A listing far larger than any block the output is gathered in: every line,
// in order, with CR LF in the list file and the log, and the platform's line
// break on the console.
TEST_F(Kelvra, LongListingsKeepEveryLine) {
  std::vector<test::RawEntry> entries;
  std::string names_crlf, names_lf;
  uint32_t dir_size = 16;
  for (int k = 0; k < 40000; ++k) {
    std::string name = "data/sceneassets/group" + std::to_string(k % 97) + "/file_" + std::to_string(k) + ".rx2";
    dir_size += 9 + uint32_t(name.size());
    names_crlf += name + "\r\n";
    names_lf += name + "\n";
    entries.push_back({std::move(name), 0, 0});
  }
  for (auto& e : entries) e.offset = uint32_t(test::Align256(dir_size));
  test::WriteFileBytes(WorkFile("x.big"), test::RawArchive(entries, size_t(test::Align256(dir_size))));
  ASSERT_GT(names_crlf.size(), size_t(3) << 19);  // one and a half blocks

  Result r = Run({"-l", "x.big", "list.txt"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(test::ReadFileText(WorkFile("list.txt")) == names_crlf);
  EXPECT_FALSE(Has(r.out, "file_0.rx2"));

  r = Run({"-l", "x.big"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(Has(r.out, "\n" + names_lf + "\nStatisics \n"));
  EXPECT_TRUE(Has(Log(), "\r\n" + names_crlf + "\r\nStatisics \r\n"));

  // A list file that cannot be written ends the run as an unhandled error,
  // whichever block fails.
  for (const char* fault : {"write:1:fail:list2.txt", "write:2:fail:list2.txt"}) {
    fs::remove(WorkFile("kelvra0.log"));
    r = Run({"-l", "x.big", "list2.txt"}, std::string("KVR_FAULT=") + fault);
    EXPECT_EQ(r.code, 1) << fault;
    EXPECT_TRUE(Has(r.out, "     FATAL Injected fault")) << fault << "\n" << r.out;
    EXPECT_TRUE(Has(Log(), "\r\n     FATAL Injected fault")) << fault;
    EXPECT_TRUE(Has(Log(), "FATAL ERRORS: 1\r\n")) << fault;
  }
}

TEST_F(Kelvra, ShortcutsThatStopEarly) {
  test::WriteFileText(WorkFile("notbig.bin"), "this is no archive at all");
  // A plain file where a directory would have to be made.
  test::WriteFileText(WorkFile("blocker"), "in the way");
  // An empty archive, a file system without archives, and one whose FAT
  // name is taken by a directory.
  test::WriteFileText(WorkFile("empty.big"), std::string("BIGF\0\0\0\0\0\0\0\0\0\0\0\x10", 16));
  fs::create_directories(WorkFile("emptyfs"));
  TfifaFAT(WorkFile("emptyfs/fifa.fat"), "fifa09").CreateNew();
  fs::create_directories(WorkFile("fatdir/fifa.fat"));
  struct Case {
    std::vector<std::string> args;
    const char* line;  // the fatal line; "%s" stands for the work directory
  };
  // Each ends with exit code 1 and the statistics block, which counts the
  // fatal line.
  const Case kCases[] = {
      {{"-depackfs", "nofs", "out"}, "     FATAL %s/nofs/fifa.fat not found"},
      {{"-depackbig", "none.big", "out"}, "     FATAL %s/none.big not found."},
      {{"-fix", "nofs"}, "     FATAL %s/nofs/: fifa.fat not found"},
      {{"-l", "nothing"}, "     FATAL Nothing found at %s/nothing"},
      {{"-ld", "nothing", "list.txt"}, "     FATAL Nothing found at %s/nothing"},
      {{"-e", "nothing", "a", "b"}, "     FATAL Nothing found at %s/nothing"},
      {{"-del", "nothing", "a"}, "     FATAL Nothing found at %s/nothing"},
      {{"-ar:2", "nothing", "f"}, "     FATAL Nothing found at %s/nothing"},
      {{"-r", "nothing", "f"}, "     FATAL Nothing found at %s/nothing"},
      {{"-makeover", "none.big"}, "     FATAL File not found: %s/none.big"},
      // The archive's own message for a file that is none.
      {{"-depackbig", "notbig.bin", "out"}, "     FATAL %s/notbig.bin is not a regular .big file"},
      {{"-l", "notbig.bin"}, "     FATAL %s/notbig.bin is not a regular .big file"},
      {{"-makeover", "notbig.bin"}, "     FATAL %s/notbig.bin is not a regular .big file"},
      // Directories that cannot be made (the reason is the platform's).
      {{"-depackfs", "emptyfs", "blocker/out"},
       "     WARNING Directory %s/blocker/out/ does not exist. Trying to create\r\n"
       "     FATAL Error creating %s/blocker/out/: "},
      {{"-depackbig", "empty.big", "blocker/out"},
       "     WARNING %s/blocker/out/ not found. Trying to create...\r\n     FATAL Error creating %s/blocker/out/: "},
      {{"-createfs", "blocker/fs", "f"},
       "     WARNING %s/blocker/fs/ does not exist. Trying to create\r\n     FATAL Error creating %s/blocker/fs/: "},
      {{"-createfs", "fatdir", "f"}, "     FATAL Error creating fifa.fat: "},
      {{"-createbig", "blocker/x.big"}, "     FATAL Cannot create file \"%s/blocker/x.big\". "},
  };
  for (const Case& c : kCases) {
    fs::remove(WorkFile("kelvra0.log"));
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    std::string log = Log();
    std::string line = ReplaceAll(c.line, "%s", Work());
    EXPECT_TRUE(Has(log, "\r\n" + line)) << c.args[0] << "\n" << log;
    EXPECT_TRUE(Has(log, "\r\nStatisics \r\nWARNINGS: ")) << c.args[0];
    EXPECT_TRUE(Has(log, "\r\nFATAL ERRORS: 1\r\n")) << c.args[0];
  }

  // Alone, it lacks its operand: not understood, and nothing else is tried.
  fs::remove(WorkFile("kelvra0.log"));
  Result r = Run({"-fix"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(Has(Log(), "     FATAL Missing operand for \"-fix\"")) << Log();
}

TEST_F(Kelvra, ArchiveShortcuts) {
  test::WriteFileText(WorkFile("a.txt"), "first file, first file, first file");
  test::WriteFileText(WorkFile("b.txt"), "second file");
  auto run = [&](const std::vector<std::string>& args, int code = 0) {
    fs::remove(WorkFile("kelvra0.log"));
    Result r = Run(args);
    EXPECT_EQ(r.code, code) << args[0];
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

  // Replace, add-or-replace (both ways), and an add with a target number and
  // "-c", which a single archive takes as a compressed add.
  test::WriteFileText(WorkFile("b.txt"), "second file, replaced");
  test::WriteFileText(WorkFile("c.txt"), "third file, third file, third file");
  test::WriteFileText(WorkFile("d.txt"), "fourth");
  run({"-r", "x.big", "b.txt"});
  run({"-a:7", "x.big", "c.txt", "-c"});
  run({"-ar", "x.big", "d.txt"});
  test::WriteFileText(WorkFile("d.txt"), "fourth, replaced");
  run({"-ar:3", "x.big", "d.txt"});
  r = run({"-l", "x.big"});
  EXPECT_TRUE(Has(r.out, "\nb.txt\nc.txt\nd.txt\n\nStatisics")) << r.out;
  run({"-depackbig", "x.big", "again"});
  EXPECT_EQ(test::ReadFileText(WorkFile("again/b.txt")), "second file, replaced");
  EXPECT_EQ(test::ReadFileText(WorkFile("again/c.txt")).substr(0, 2), "\x10\xFB");
  EXPECT_EQ(test::ReadFileText(WorkFile("again/d.txt")), "fourth, replaced");
}

// The shell expands a mask into many file names, with the switches after
// them: every file is one task, and a switch counts wherever it stands.
TEST_F(Kelvra, SeveralFileOperands) {
  fs::create_directory(WorkFile("mod"));
  const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
  for (const std::string& n : names) test::WriteFileText(WorkFile("mod/" + n), n + ", old, old, old, old");
  auto run = [&](const std::vector<std::string>& args) {
    fs::remove(WorkFile("kelvra0.log"));
    Result r = Run(args);
    EXPECT_EQ(r.code, 0) << args[0];
    EXPECT_TRUE(Has(Log(), "\r\nWARNINGS: 0\r\nFATAL ERRORS: 0\r\n")) << args[0] << "\n" << Log();
    return r;
  };
  run({"-createbig", "x.big", "mod/a.txt", "mod/b.txt"});
  fs::create_directory(WorkFile("gamefs"));
  run({"-createfs", "gamefs", "mod/a.txt", "mod/b.txt", "-fshhashing=off"});
  for (const std::string& n : names) test::WriteFileText(WorkFile("mod/" + n), n + ", new, new, new, new");
  run({"-ar", "x.big", "mod/a.txt", "mod/b.txt", "mod/c.txt", "-c"});
  run({"-r", "gamefs", "-c", "mod/a.txt", "mod/b.txt"});

  // The listing goes to the console: the switch is no list file.
  Result r = run({"-l", "x.big", "-gametype=fifa09"});
  EXPECT_TRUE(Has(r.out, "\na.txt\nb.txt\nc.txt\n")) << r.out;
  EXPECT_FALSE(fs::exists(WorkFile("-gametype=fifa09")));
  r = run({"-l", "gamefs"});
  EXPECT_TRUE(Has(r.out, " ; a.txt ; ")) << r.out;
  EXPECT_TRUE(Has(r.out, " ; b.txt ; "));

  for (const char* source : {"x.big", "gamefs"}) {
    SCOPED_TRACE(source);
    fs::remove_all(WorkFile("out"));
    fs::create_directory(WorkFile("out"));
    run({std::string(source) == "x.big" ? "-depackbig" : "-depackfs", source, "out"});
    for (const std::string& n : std::vector<std::string>{"a.txt", "b.txt"}) {
      const std::string packed = test::ReadFileText(WorkFile("out/" + n));
      EXPECT_EQ(packed.substr(0, 2), "\x10\xFB") << n;
    }
    // One mask and a name it also takes: each file is done once.
    run({"-decompress", "out/a.txt", "out/*.txt"});
    for (const std::string& n : std::vector<std::string>{"a.txt", "b.txt"})
      EXPECT_EQ(test::ReadFileText(WorkFile("out/" + n)), n + ", new, new, new, new");
  }
  run({"-compress", "out/a.txt", "out/b.txt", "-best"});
  EXPECT_EQ(test::ReadFileText(WorkFile("out/a.txt")).substr(0, 2), "\x10\xFB");
  EXPECT_EQ(test::ReadFileText(WorkFile("out/b.txt")).substr(0, 2), "\x10\xFB");
}

// A file that cannot be done is reported, in the log too, and left as it
// was; the other files matching the mask are still done and the statistics
// count one warning per bad file.
TEST_F(Kelvra, CompressionOverAMaskGoesPastBadFiles) {
  fs::create_directory(WorkFile("files"));
  const std::string text(5000, 'g');
  const std::vector<uint8_t> packed = Compress(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  const std::string packed_text(packed.begin(), packed.end());
  const std::string cut("\x10\xFB\x00\x10\x00", 5);  // declares 4096 bytes, holds none
  const std::string copy_before_start("\x10\xFB\x00\x00\x09\x00\x00\xFC", 8);
  test::WriteFileText(WorkFile("files/good1.dat"), packed_text);
  test::WriteFileText(WorkFile("files/cut.dat"), cut);
  test::WriteFileText(WorkFile("files/good2.dat"), packed_text);
  test::WriteFileText(WorkFile("files/copy.dat"), copy_before_start);

  // Files not done: exit code 3.
  Result r = Run({"-decompress", "files/*.dat"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(test::ReadFileText(WorkFile("files/good1.dat")), text);
  EXPECT_EQ(test::ReadFileText(WorkFile("files/good2.dat")), text);
  EXPECT_EQ(test::ReadFileText(WorkFile("files/cut.dat")), cut);
  EXPECT_EQ(test::ReadFileText(WorkFile("files/copy.dat")), copy_before_start);
  const std::string cut_line = "     WARNING Decompressing " + WorkFile("files/cut.dat") +
                               " failed: Corrupt compressed data: the stream ends 4096 bytes before its declared size";
  const std::string copy_line = "     WARNING Decompressing " + WorkFile("files/copy.dat") +
                                " failed: Corrupt compressed data: copy from before the start of the output";
  std::string log = Log();
  EXPECT_TRUE(Has(log, "\r\n" + cut_line + "\r\n")) << log;
  EXPECT_TRUE(Has(log, "\r\n" + copy_line + "\r\n")) << log;
  EXPECT_TRUE(Has(log, "\r\nWARNINGS: 2\r\nFATAL ERRORS: 0\r\n")) << log;
  EXPECT_TRUE(Has(r.out, "\n" + cut_line + "\n")) << r.out;

  // A file too large to compress, among files that compress.
  test::WriteFileText(WorkFile("files/plain.bin"), text);
  test::WriteFileText(WorkFile("files/huge.bin"), "");
  fs::resize_file(WorkFile("files/huge.bin"), kMaxComprInput + 1);
  fs::remove(WorkFile("kelvra0.log"));
  r = Run({"-compress", "files/*.bin"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(test::ReadFileText(WorkFile("files/plain.bin")), packed_text);
  EXPECT_EQ(fs::file_size(WorkFile("files/huge.bin")), kMaxComprInput + 1);
  log = Log();
  EXPECT_TRUE(Has(log, "\r\n     WARNING Compressing " + WorkFile("files/huge.bin") + " failed: Cannot compress \"" +
                           WorkFile("files/huge.bin") + "\": 16777216 bytes, compressed data holds at most 16777215\r\n"))
      << log;
  EXPECT_TRUE(Has(log, "\r\nWARNINGS: 1\r\nFATAL ERRORS: 0\r\n")) << log;
}

// "-decompress" expands every RefPack form (either order of two size
// fields) and names what another compressor made; "-compress" writes the
// 4-byte size header only with "-largefiles".
TEST_F(Kelvra, DecompressReadsRefPackVariants) {
  fs::create_directory(WorkFile("files"));
  const std::string text(7000, 'h');
  const std::vector<uint8_t> packed = Compress(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::vector<uint8_t> other = packed;
  other[0] = 0x30;
  test::WriteFileBytes(WorkFile("files/a11.dat"), test::RefPackVariant(packed, 0x11));
  test::WriteFileBytes(WorkFile("files/b90.dat"), test::RefPackVariant(packed, 0x90));
  test::WriteFileBytes(WorkFile("files/c91.dat"), test::RefPackVariant(packed, 0x91, true));
  test::WriteFileBytes(WorkFile("files/d30.dat"), other);

  Result r = Run({"-decompress", "files/*.dat"});
  EXPECT_EQ(r.code, 3);
  for (const char* name : {"files/a11.dat", "files/b90.dat", "files/c91.dat"})
    EXPECT_EQ(test::ReadFileText(WorkFile(name)), text) << name;
  EXPECT_EQ(test::ReadFileBytes(WorkFile("files/d30.dat")), other);
  const std::string line =
      "     WARNING Decompressing " + WorkFile("files/d30.dat") + " skipped: not RefPack-compressed";
  std::string log = Log();
  EXPECT_TRUE(Has(log, "\r\n" + line + "\r\n")) << log;
  EXPECT_TRUE(Has(log, "\r\nWARNINGS: 1\r\nFATAL ERRORS: 0\r\n")) << log;
  EXPECT_TRUE(Has(r.out, "\n" + line + "\n")) << r.out;

  test::WriteFileText(WorkFile("files/huge.bin"), "");
  fs::resize_file(WorkFile("files/huge.bin"), kMaxComprInput + 1);
  fs::remove(WorkFile("kelvra0.log"));
  r = Run({"-compress", "files/huge.bin", "-largefiles"});
  EXPECT_EQ(r.code, 0);
  const std::vector<uint8_t> enc = test::ReadFileBytes(WorkFile("files/huge.bin"));
  ASSERT_GT(enc.size(), 6u);
  EXPECT_EQ(std::vector<uint8_t>(enc.begin(), enc.begin() + 6),
            (std::vector<uint8_t>{0x90, 0xFB, 0x01, 0x00, 0x00, 0x00}));
  EXPECT_TRUE(Has(Log(), "\r\nWARNINGS: 0\r\n")) << Log();
  r = Run({"-decompress", "files/huge.bin"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(test::ReadFileBytes(WorkFile("files/huge.bin")) == std::vector<uint8_t>(kMaxComprInput + 1, 0));
}

// "-compress" and "-decompress" over a mask do the files on the worker
// threads; the files and the log come out the same on any number of them,
// bad files among them. A mask that also takes in a name ending in ".~tmp"
// (a file's temporary name beside it) is done as with one thread.
TEST_F(Kelvra, CompressionOverAMaskIsTheSameOnAnyThreads) {
  const std::string text(9000, 'k');
  const std::vector<uint8_t> packed = Compress(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::vector<uint8_t> other = packed;
  other[0] = 0x30;
  const std::vector<uint8_t> cut = {0x10, 0xFB, 0x00, 0x10, 0x00};
  fs::create_directory(WorkFile("clean"));
  for (int i = 0; i < 30; ++i) {
    const std::string name = WorkFile("clean/f" + std::to_string(10 + i) + ".dat");
    if (i % 10 == 3)
      test::WriteFileBytes(name, cut);
    else if (i % 10 == 7)
      test::WriteFileBytes(name, other);
    else if (i % 2)
      test::WriteFileBytes(name, packed);
    else
      test::WriteFileText(name, std::string(size_t(500 + 97 * i), char('a' + i % 26)) + std::to_string(i));
  }
  test::WriteFileText(WorkFile("clean/f12.dat.~tmp"), text);
  auto run = [&](const std::string& op, const std::string& mask, const std::string& threads) {
    fs::remove_all(WorkFile("files"));
    fs::copy(WorkFile("clean"), WorkFile("files"));
    fs::remove(WorkFile("kelvra0.log"));
    // Only -decompress meets files it cannot do.
    EXPECT_EQ(Run({op, "files/" + mask, threads}).code, op == std::string("-decompress") ? 3 : 0);
    return TOutcome(WorkFile("files"), Log());
  };
  for (const char* op : {"-compress", "-decompress"}) {
    for (const char* mask : {"*.dat", "*"}) {
      SCOPED_TRACE(std::string(op) + " " + mask);
      const TOutcome one = run(op, mask, "-threads=1");
      if (std::string(op) == "-decompress") {
        auto warning = [](const std::string& line) { return Has(line, "WARNING Decompressing"); };
        EXPECT_EQ(std::count_if(one.log.begin(), one.log.end(), warning), 6);
      }
      for (const char* threads : {"-threads=2", "-threads=3"}) {
        SCOPED_TRACE(threads);
        const TOutcome got = run(op, mask, threads);
        EXPECT_EQ(got.files, one.files);
        EXPECT_EQ(got.log, one.log);
      }
    }
  }
}

// An archive that holds a name twice: "-depackbig" writes the first entry's
// data, as "-e" extracts it, and warns of each later one.
TEST_F(Kelvra, DepackBigKeepsTheFirstOfDuplicateNames) {
  test::WriteFileBytes(WorkFile("dup.big"), test::PackedArchive({{"data/a.txt", test::Bytes("first a")},
                                                                  {"b.txt", test::Bytes("b")},
                                                                  {"data/a.txt", test::Bytes("second a")}}));
  Result r = Run({"-depackbig", "dup.big", "out"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(test::ReadFileText(WorkFile("out/data[slash]a.txt")), "first a");
  EXPECT_EQ(test::ReadFileText(WorkFile("out/b.txt")), "b");
  const std::string line = "     WARNING Duplicate name 'data/a.txt' in " + WorkFile("dup.big") +
                           ": entry 2 skipped, entry 0 is the one extracted";
  EXPECT_TRUE(Has(Log(), "\r\n" + line + "\r\n")) << Log();

  fs::remove(WorkFile("kelvra0.log"));
  r = Run({"-e", "dup.big", "data/a.txt", "single.txt"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(test::ReadFileText(WorkFile("single.txt")), "first a");
}

TEST_F(Kelvra, FileSystemShortcuts) {
  fs::create_directory(WorkFile("src"));
  test::WriteFileText(WorkFile("src/one.txt"), "one one one one one");
  test::WriteFileText(WorkFile("src/two.txt"), "two");
  test::WriteFileText(WorkFile("three.txt"), "three");
  auto run = [&](const std::vector<std::string>& args, int code = 0) {
    fs::remove(WorkFile("kelvra0.log"));
    Result r = Run(args);
    EXPECT_EQ(r.code, code) << args[0];
    EXPECT_FALSE(Has(Log(), "     FATAL ")) << args[0] << "\n" << Log();
    return r;
  };
  run({"-createfs", "gamefs", "src/*.txt"});
  EXPECT_TRUE(fs::exists(WorkFile("gamefs/fifa.fat")));
  EXPECT_TRUE(fs::exists(WorkFile("gamefs/zdata_01.big")));
  EXPECT_TRUE(fs::exists(WorkFile("gamefs/zdata_01.bh")));

  // The target archive number after the colon reaches the task line, and so
  // does "-c".
  run({"-a:7", "gamefs", "three.txt", "-c"});
  EXPECT_TRUE(fs::exists(WorkFile("gamefs/zdata_07.big")));

  Result r = run({"-l", "gamefs"});
  EXPECT_TRUE(Has(r.out, " ; one.txt ; ")) << r.out;
  EXPECT_TRUE(Has(r.out, " ; three.txt ; "));

  // One file out, one replaced, both through the FAT.
  test::WriteFileText(WorkFile("src/one.txt"), "one, replaced");
  run({"-r", "gamefs", "src/one.txt"});
  run({"-e", "gamefs", "one.txt", "one.out"});
  EXPECT_EQ(test::ReadFileText(WorkFile("one.out")), "one, replaced");
  run({"-ar", "gamefs", "src/one.txt"});
  run({"-del", "gamefs", "two.txt"});
  r = run({"-l", "gamefs"});
  EXPECT_FALSE(Has(r.out, " ; two.txt ; ")) << r.out;
  EXPECT_TRUE(Has(r.out, " ; one.txt ; ")) << r.out;

  // -fix with a game rebuilds the FAT for it: FIFA 08 Demo hashes names in
  // its own way.
  const std::string fat = test::ReadFileText(WorkFile("gamefs/fifa.fat"));
  fs::remove(WorkFile("gamefs/zdata_01.bh"));
  run({"-fix", "gamefs", "-gametype=fifa08demo"});
  EXPECT_TRUE(Has(Log(), "     (Game type is set to FIFA 08 Demo)\r\n"));
  EXPECT_TRUE(Has(Log(), "     (We use FIFA 08 Demo FAT)\r\n"));
  EXPECT_TRUE(fs::exists(WorkFile("gamefs/zdata_01.bh")));
  EXPECT_NE(test::ReadFileText(WorkFile("gamefs/fifa.fat")), fat);
  run({"-fix", "gamefs"});
  EXPECT_EQ(test::ReadFileText(WorkFile("gamefs/fifa.fat")), fat);
  run({"-fix", "gamefs", "-gametype=fifa07"});
  EXPECT_TRUE(Has(Log(), "     (Game type is set to FIFA 07)\r\n"));

  run({"-depackfs", "gamefs", "out"});
  // As stored: compressed by "-c", the replacement not.
  EXPECT_EQ(test::ReadFileText(WorkFile("out/three.txt")).substr(0, 2), "\x10\xFB");
  EXPECT_EQ(test::ReadFileText(WorkFile("out/one.txt")), "one, replaced");
  EXPECT_FALSE(fs::exists(WorkFile("out/two.txt")));
  EXPECT_TRUE(Has(Log(), "Statisics"));

  // With a game, -createfs makes the new FAT for the default game (20-byte
  // records, where FIFA 08 Demo has 12) and does the rest for the given one.
  run({"-createfs", "demofs", "src/*.txt", "-gametype=fifa08demo"});
  EXPECT_TRUE(Has(Log(), "     (Game type is set to FIFA 08 Demo)\r\n"));
  EXPECT_TRUE(Has(Log(), "     (We use FIFA 08 Demo FAT)\r\n"));
  const std::string demo_fat = test::ReadFileText(WorkFile("demofs/fifa.fat"));
  const size_t names = size_t(uint8_t(demo_fat[8]));  // fewer than 256
  ASSERT_GT(demo_fat.size(), 12 + 16 * names + 12);
  EXPECT_EQ(demo_fat.substr(12 + 16 * names, 12), "\xFF\xFF\xFF\xFF\x14\0\0\0\x02\0\0\0"s);
}

// Links planted in a file system, as an attacker would plant them, never make
// a run create, write or delete anything outside it, a reading run least of
// all: the run that finds one removes it as itself and says so.
TEST_F(Kelvra, LinksPlantedInAFileSystemReachNothingOutsideIt) {
  // Wine shows a host's link as what it points at, never as a reparse point.
  if (test::UnderWine()) GTEST_SKIP() << "links of the host system";
  fs::create_directory(WorkFile("src"));
  test::WriteFileText(WorkFile("src/one.txt"), "one one one one one");
  test::WriteFileText(WorkFile("src/two.txt"), "two");
  std::string big(300000, 'b');
  for (size_t k = 0; k < big.size(); ++k) big[k] = char('a' + k * 7 % 23);
  test::WriteFileText(WorkFile("big.bin"), big);
  struct Case {
    const char* name;
    bool to_folder;  // the link points at a folder outside, else at a file not there yet
    std::vector<std::vector<std::string>> runs;
  };
  const Case kCases[] = {
      {"fifa.fat.~tmp", false, {{"-l", "gamefs"}, {"-fix", "gamefs"}}},
      {"zdata_01.big.~tmp", false, {{"-del", "gamefs", "two.txt"}}},
      {"zdata_01.bh.~tmp2", false, {{"-del", "gamefs", "two.txt"}}},
      {"kelvra.lock", false, {{"-l", "gamefs"}}},
      {"kelvra.lock", false, {{"-del", "gamefs", "two.txt"}}},
      {"kelvra.job", false, {{"-l", "gamefs"}}},
      {"zdata_01.big-journal", false, {{"-e", "gamefs", "one.txt", "one.out"}}},
      {"kelvra.tmp", true, {{"-a", "gamefs", "big.bin"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name + " "s + c.runs[0][0]);
    fs::remove_all(WorkFile("gamefs"));
    fs::remove_all(WorkFile("out"));
    fs::create_directory(WorkFile("out"));
    ASSERT_EQ(Run({"-createfs", "gamefs", "src/*.txt"}).code, 0);
    fs::create_symlink(WorkFile(c.to_folder ? "out" : "out/new"), WorkFile("gamefs/" + std::string(c.name)));
    for (const auto& args : c.runs) {
      fs::remove(WorkFile("kelvra0.log"));
      Result r = Run(args);
      EXPECT_EQ(r.code, 0) << args[0] << "\n" << r.out;
      if (&args == &c.runs.front()) {
        EXPECT_TRUE(Has(Log(), "     WARNING Removed the link ") &&
                    Has(Log(), c.name + ", found where Kelvra keeps its own files; what it points at was left as "
                                        "it is\r\n"s))
            << Log();
      }
    }
    EXPECT_TRUE(fs::is_empty(WorkFile("out")));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(WorkFile("gamefs/" + std::string(c.name)))));
    for (const auto& e : fs::directory_iterator(WorkFile("gamefs")))
      EXPECT_FALSE(fs::is_symlink(e.symlink_status())) << e.path();
  }
}

// Listing and extracting only read: an archive with a zero offset and an
// archive-size field other than its size (both of which an update writes
// right), and one the user may only read, keep every byte, their times and
// their permissions.
TEST_F(Kelvra, ReadingShortcutsLeaveTheArchivesAlone) {
  fs::create_directory(WorkFile("src"));
  test::WriteFileText(WorkFile("src/one.txt"), "one");
  test::WriteFileText(WorkFile("src/two.txt"), "two two two two two two");
  ASSERT_EQ(Run({"-createfs", "gamefs", "src/*.txt"}).code, 0);
  const std::string fs_big = WorkFile("gamefs/zdata_01.big");
  std::vector<uint8_t> fs_bytes = test::ReadFileBytes(fs_big);
  test::PutBE(fs_bytes, 16, 0);  // one.txt's offset
  WriteLE32(&fs_bytes[4], 99999);
  test::WriteFileBytes(fs_big, fs_bytes);

  // a.txt's zero offset stands for b.txt's.
  std::vector<uint8_t> bytes = test::RawArchive({{"a.txt", 0, 20}, {"b.txt", 300, 7}}, 512);
  WriteLE32(&bytes[4], 99999);
  test::WriteFileBytes(WorkFile("x.big"), bytes);
  test::WriteFileBytes(WorkFile("ro.big"), bytes);
  const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(WorkFile("ro.big"), read_only);

  struct Watched {
    std::string path;
    std::vector<uint8_t> bytes;
    fs::file_time_type time;
    fs::perms perms;
  };
  std::vector<Watched> watched;
  for (const char* name : {"x.big", "ro.big", "gamefs/zdata_01.big", "gamefs/fifa.fat", "gamefs/zdata_01.bh"}) {
    const std::string path = WorkFile(name);
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
    watched.push_back({path, test::ReadFileBytes(path), fs::last_write_time(path), fs::status(path).permissions()});
  }
  const std::vector<std::vector<std::string>> kRuns = {
      {"-l", "x.big"},           {"-ld", "x.big", "list.txt"}, {"-e", "x.big", "b.txt", "b.out"},
      {"-depackbig", "x.big", "out"}, {"-l", "ro.big"},         {"-e", "ro.big", "a.txt", "a.out"},
      {"-depackbig", "ro.big", "out"}, {"-l", "gamefs"},         {"-ld", "gamefs"},
      {"-e", "gamefs", "one.txt", "one.out"}, {"-depackfs", "gamefs", "fsout"},
  };
  for (const auto& args : kRuns) {
    const std::string what = args[0] + " " + args[1];
    fs::remove(WorkFile("kelvra0.log"));
    Result r = Run(args);
    EXPECT_EQ(r.code, 0) << what;
    EXPECT_FALSE(Has(Log(), "     FATAL ") || Has(Log(), "     WARNING Error")) << what << "\n" << Log();
    for (const Watched& w : watched) {
      EXPECT_TRUE(test::ReadFileBytes(w.path) == w.bytes) << what << ": " << w.path;
      EXPECT_EQ(fs::last_write_time(w.path), w.time) << what << ": " << w.path;
      EXPECT_EQ(fs::status(w.path).permissions(), w.perms) << what << ": " << w.path;
    }
  }
  EXPECT_EQ(test::ReadFileText(WorkFile("list.txt")), "a.txt\r\nb.txt\r\n");
  EXPECT_EQ(test::ReadFileBytes(WorkFile("a.out")), std::vector<uint8_t>(bytes.begin() + 300, bytes.begin() + 320));
  EXPECT_EQ(test::ReadFileBytes(WorkFile("b.out")), std::vector<uint8_t>(bytes.begin() + 300, bytes.begin() + 307));
  EXPECT_TRUE(fs::exists(WorkFile("fsout/two.txt")));
}

// A dry run reports its plan and leaves every file as it was, to the
// modification time: no archive, FAT, .bh, temporary, journal or record is
// written, and no file or folder of a script's commands made.
TEST_F(Kelvra, DryRunReportsThePlanAndWritesNothing) {
  fs::create_directory(WorkFile("src"));
  fs::create_directory(WorkFile("mod"));
  test::WriteFileText(WorkFile("src/one.txt"), std::string(300, 'o'));
  test::WriteFileText(WorkFile("src/two.txt"), "two two two two two two");
  test::WriteFileText(WorkFile("mod/one.txt"), "short");
  test::WriteFileText(WorkFile("mod/two.txt"), std::string(5000, 't'));
  test::WriteFileText(WorkFile("mod/new.txt"), std::string(4000, 'n'));
  fs::create_directory(WorkFile("mod/big"));
  test::WriteFileText(WorkFile("mod/big/one.txt"), std::string(5000, 'b'));
  ASSERT_EQ(Run({"-createfs", "gamefs", "src/*.txt"}).code, 0);
  ASSERT_EQ(Run({"-createbig", "single.big", "src/*.txt"}).code, 0);
  test::WriteFileText(WorkFile("job.kvr"),
                      "mountfs gamefs\n"
                      "mkdir made\n"
                      "copy mod\\one.txt, made\\\n"
                      "-r one.txt, mod\\one.txt\n"
                      "-a new.txt|c, mod\\new.txt\n"
                      "-a missing.txt, mod\\missing.txt\n");
  // Every file the runs could touch, an hour old, with its bytes.
  std::map<std::string, std::pair<std::vector<uint8_t>, fs::file_time_type>> before;
  auto snapshot = [&] {
    std::map<std::string, std::pair<std::vector<uint8_t>, fs::file_time_type>> files;
    for (const auto& e : fs::recursive_directory_iterator(Work())) {
      const std::string name = fs::relative(e.path(), Work()).string();
      if (e.is_regular_file() && name.rfind("kelvra", 0) != 0)
        files[name] = {test::ReadFileBytes(e.path()), fs::last_write_time(e.path())};
    }
    return files;
  };
  for (const auto& e : fs::recursive_directory_iterator(Work()))
    if (e.is_regular_file()) fs::last_write_time(e.path(), fs::last_write_time(e.path()) - std::chrono::hours(1));
  before = snapshot();

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> plan;  // lines the log must hold
  };
  const Case kCases[] = {
      {{"-r", "gamefs", "mod/one.txt", "-dryrun"},
       {"Would replace one.txt in zdata_01.big: in place, 5 bytes stored, not compressed",
        "bytes after, changed in place"}},
      {{"-r", "gamefs", "mod/big/one.txt", "-dryrun"},
       {"Would replace one.txt in zdata_01.big: archive rebuilt, 5000 bytes stored", "after, rebuilt"}},
      {{"-r", "gamefs", "mod/two.txt", "-c", "-dryrun"},
       {"Would replace two.txt in zdata_01.big: in place, ", ", compressed"}},
      {{"-a", "gamefs", "mod/new.txt", "-dryrun"},
       {"Would add new.txt to zdata_01.big: appended, 4000 bytes stored, not compressed", "after, appended to"}},
      {{"-a:2", "gamefs", "mod/new.txt", "-dryrun"},
       {"File would be created: zdata_02.big", "Would add new.txt to zdata_02.big: new archive, 4000 bytes stored",
        "zdata_02.big: a new archive of "}},
      {{"-del", "gamefs", "two.txt", "-dryrun"}, {"Would delete two.txt from zdata_01.big (archive rebuilt)"}},
      {{"-e", "gamefs", "two.txt", "two.out", "-dryrun"}, {"Would extract two.txt from zdata_01.big as "}},
      {{"-fix", "gamefs", "-dryrun"}, {"fifa.fat would stay as it is"}},
      {{"-makeover", "single.big", "-dryrun"}, {"Would rebuild "}},
      {{"-a", "single.big", "mod/new.txt", "-dryrun"}, {"Would add new.txt to ", "appended"}},
      // An archive of a file system is planned with its FAT and .bh files.
      {{"-a", "gamefs/zdata_01.big", "mod/new.txt", "-dryrun"},
       {"Would add new.txt to ", "zdata_01.big: appended", "Would write fifa.fat and the .bh files"}},
      {{"-createbig", "other.big", "mod/*.txt", "-dryrun"}, {"Would create ", "Would add two.txt to ", "a new archive of "}},
      {{"-createfs", "otherfs", "mod/*.txt", "-dryrun"}, {"Would create a file system at "}},
      {{"-depackfs", "gamefs", "out", "-dryrun"}, {"Would extract every file of "}},
      {{"-compress", "mod/one.txt", "-dryrun"}, {"Would compress "}},
      {{"job.kvr", "-dryrun"},
       {"Would create ", "Would copy ", "Would replace one.txt in zdata_01.big: in place",
        "Would add new.txt to zdata_01.big: appended, ", ", compressed"}},
  };
  for (const Case& c : kCases) {
    const std::string what = c.args[0] + " " + c.args[1];
    fs::remove(WorkFile("kelvra0.log"));
    Result r = Run(c.args);
    const std::string log = Log();
    EXPECT_NE(r.code, 1) << what << "\n" << log;
    EXPECT_TRUE(Has(log, "Dry run: nothing was changed")) << what << "\n" << log;
    for (const std::string& line : c.plan) EXPECT_TRUE(Has(log, line)) << what << ": " << line << "\n" << log;
    EXPECT_TRUE(snapshot() == before) << what;
    for (const char* made : {"made", "out", "otherfs", "other.big", "two.out", "gamefs/kelvra.tmp",
                             "gamefs/zdata_02.big", "gamefs/kelvra.job", "gamefs/kelvra.lock"})
      EXPECT_FALSE(fs::exists(WorkFile(made))) << what << ": " << made;
  }
}

// Archives in which another tool left its marker ("L253" and 4 bytes) after
// the directory, counted in the header size, BIGF and BIG4, alone and in a
// file system: read as any other, and a rewrite keeps every entry (and the
// marker, while the directory still fits before it).
TEST_F(Kelvra, ArchivesWithAMarkerAfterTheDirectory) {
  auto run = [&](const std::vector<std::string>& args) {
    fs::remove(WorkFile("kelvra0.log"));
    Result r = Run(args);
    EXPECT_EQ(r.code, 0) << args[0];
    EXPECT_FALSE(Has(Log(), "     FATAL ") || Has(Log(), "     WARNING Error") || Has(Log(), "not a regular"))
        << args[0] << "\n" << Log();
    return r;
  };
  // The lines of a file system's listing, its heading first.
  auto listed = [](const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (Has(line, " ; ")) lines.push_back(line);
    return lines;
  };
  // The files of a folder and what they hold.
  auto files_of = [](const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename() != "kelvra.history") files[e.path().filename().string()] = test::ReadFileText(e.path());
    return files;
  };
  auto with_marker = [](std::vector<uint8_t> bytes, const char* magic) {
    bytes = test::WithL253Marker(std::move(bytes));
    std::memcpy(bytes.data(), magic, 4);
    return bytes;
  };
  // Where the marker lies in an archive, when it is there.
  auto marker_at = [](const std::vector<uint8_t>& bytes) -> int64_t {
    const uint32_t header_size = ReadBE32(&bytes[12]);
    if (header_size < 8 || !std::equal(test::kL253Marker.begin(), test::kL253Marker.end(), bytes.begin() + header_size - 8))
      return -1;
    return header_size - 8;
  };
  fs::create_directory(WorkFile("src"));
  for (const char* magic : {"BIGF", "BIG4"}) {
    SCOPED_TRACE(magic);
    for (const char* old : {"x.big", "out", "again", "fsout", "plainout", "gamefs"}) fs::remove_all(WorkFile(old));
    const std::vector<uint8_t> bytes = with_marker(
        test::PackedArchive({{"data/a.txt", test::Bytes("first")}, {"b.txt", test::Bytes("second")}}), magic);
    test::WriteFileBytes(WorkFile("x.big"), bytes);
    Result r = run({"-l", "x.big"});
    EXPECT_TRUE(Has(r.out, "\ndata/a.txt\nb.txt\n\nStatisics")) << r.out;
    run({"-depackbig", "x.big", "out"});
    EXPECT_EQ(files_of(WorkFile("out")),
              (std::map<std::string, std::string>{{"b.txt", "second"}, {"data[slash]a.txt", "first"}}));
    run({"-e", "x.big", "b.txt", "b.out"});
    EXPECT_EQ(test::ReadFileText(WorkFile("b.out")), "second");
    EXPECT_TRUE(test::ReadFileBytes(WorkFile("x.big")) == bytes);

    // Replaced in place, the marker stays; an addition grows the directory
    // over it, with a note, and keeps every entry.
    test::WriteFileText(WorkFile("b.txt"), "second, replaced");
    run({"-r", "x.big", "b.txt"});
    EXPECT_EQ(marker_at(test::ReadFileBytes(WorkFile("x.big"))), marker_at(bytes));
    test::WriteFileText(WorkFile("c.txt"), "third");
    run({"-a", "x.big", "c.txt"});
    EXPECT_TRUE(Has(Log(), "The 8 bytes after the directory of " + WorkFile("x.big") +
                               " are left out: the directory has grown over them"))
        << Log();
    EXPECT_EQ(marker_at(test::ReadFileBytes(WorkFile("x.big"))), -1);
    run({"-depackbig", "x.big", "again"});
    EXPECT_EQ(files_of(WorkFile("again")), (std::map<std::string, std::string>{
                                               {"b.txt", "second, replaced"}, {"c.txt", "third"}, {"data[slash]a.txt", "first"}}));

    // A file system whose archive has the marker lists and unpacks exactly
    // as without it.
    test::WriteFileText(WorkFile("src/one.txt"), "one one one one");
    test::WriteFileText(WorkFile("src/two.txt"), "two");
    run({"-createfs", "gamefs", "src/*.txt"});
    const std::string big = WorkFile("gamefs/zdata_01.big");
    const std::vector<std::string> plain_list = listed(run({"-l", "gamefs"}).out);
    run({"-depackfs", "gamefs", "plainout"});
    const std::vector<uint8_t> fs_bytes = with_marker(test::ReadFileBytes(big), magic);
    test::WriteFileBytes(big, fs_bytes);
    EXPECT_EQ(listed(run({"-l", "gamefs"}).out), plain_list);
    EXPECT_EQ(plain_list.size(), 3u);
    run({"-depackfs", "gamefs", "fsout"});
    EXPECT_EQ(files_of(WorkFile("fsout")), files_of(WorkFile("plainout")));
    EXPECT_TRUE(test::ReadFileBytes(big) == fs_bytes);
    test::WriteFileText(WorkFile("src/one.txt"), "one, replaced");
    run({"-r", "gamefs", "src/one.txt"});
    run({"-e", "gamefs", "one.txt", "one.out"});
    EXPECT_EQ(test::ReadFileText(WorkFile("one.out")), "one, replaced");
    EXPECT_EQ(marker_at(test::ReadFileBytes(big)), marker_at(fs_bytes));
    EXPECT_EQ(listed(run({"-l", "gamefs"}).out).size(), 3u);
  }
}

// A FAT newer than its archives whose record lies: the listing reads the
// data, and the repair puts the record right.
// A run that changes a file system has it to itself; runs that only read
// share it. A run that cannot have it refuses at once and writes nothing.
TEST_F(Kelvra, RunsOnOneFileSystemAreKeptApart) {
  if (test::UnderWine()) GTEST_SKIP() << "a lock this Linux test holds is no share lock of Wine's server";
  fs::create_directory(WorkFile("src"));
  test::WriteFileText(WorkFile("src/one.txt"), "one");
  test::WriteFileText(WorkFile("three.txt"), "three");
  ASSERT_EQ(Run({"-createfs", "gamefs", "src/*.txt"}).code, 0);
  auto snapshot = [&] {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& e : fs::directory_iterator(WorkFile("gamefs")))
      if (e.path().filename() != "kelvra.history")
        files[e.path().filename().string()] = test::ReadFileBytes(e.path());
    return files;
  };
  const auto before = snapshot();
  EXPECT_FALSE(before.count("kelvra.lock"));
  const std::string in_use = "is in use by another run of Kelvra";
  for (platform::LockMode held : {platform::LockMode::kExclusive, platform::LockMode::kShared}) {
    std::unique_ptr<platform::DirLock> lock;
    std::string why;
    ASSERT_EQ(platform::TryLockFile(WorkFile("gamefs/kelvra.lock"), held, &lock, &why), platform::LockResult::kHeld);
    // An archive of the file system is the file system's, by itself too.
    const std::vector<std::vector<std::string>> kChanges = {
        {"-a", "gamefs", "three.txt"}, {"-a", "gamefs/zdata_01.big", "three.txt"}, {"-makeover", "gamefs/zdata_01.big"}};
    for (const auto& args : kChanges) {
      Result r = Run(args);
      EXPECT_NE(r.code, 0) << args[0] << " " << args[1];
      EXPECT_TRUE(Has(r.out, in_use)) << r.out;
    }
    const std::vector<std::vector<std::string>> kReads = {
        {"-l", "gamefs"}, {"-l", "gamefs/zdata_01.big"}, {"-e", "gamefs/zdata_01.big", "one.txt", "one.out"},
        {"-depackbig", "gamefs/zdata_01.big", "out"}};
    for (const auto& args : kReads) {
      Result r = Run(args);
      if (held == platform::LockMode::kExclusive) {
        EXPECT_NE(r.code, 0) << args[0] << " " << args[1];
        EXPECT_TRUE(Has(r.out, in_use)) << r.out;
      } else {
        EXPECT_EQ(r.code, 0) << args[0] << " " << args[1] << "\n" << r.out;
        EXPECT_FALSE(Has(r.out, "     FATAL ")) << r.out;
        if (args[0] == "-l") {
          EXPECT_TRUE(Has(r.out, "one.txt")) << r.out;
        }
      }
    }
    lock.reset();
    auto now = snapshot();
    EXPECT_EQ(now, before);
  }
  EXPECT_EQ(Run({"-a", "gamefs", "three.txt"}).code, 0);
  EXPECT_FALSE(fs::exists(WorkFile("gamefs/kelvra.lock")));
}

// A run that changes the file system waits for runs that only read it (a
// listing left open in another window), says so once, and goes on when the
// last of them has ended.
TEST_F(Kelvra, AModifyingRunWaitsForReadersToEnd) {
  if (test::UnderWine()) GTEST_SKIP() << "a lock this Linux test holds is no share lock of Wine's server";
  fs::create_directory(WorkFile("src"));
  test::WriteFileText(WorkFile("src/one.txt"), "one");
  test::WriteFileText(WorkFile("three.txt"), "three");
  ASSERT_EQ(Run({"-createfs", "gamefs", "src/*.txt"}).code, 0);
  std::unique_ptr<platform::DirLock> first, second;
  std::string why;
  for (auto* lock : {&first, &second})
    ASSERT_EQ(platform::TryLockFile(WorkFile("gamefs/kelvra.lock"), platform::LockMode::kShared, lock, &why),
              platform::LockResult::kHeld);
  std::thread ends([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    first.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    second.reset();
  });
  Result add = Run({"-a", "gamefs", "three.txt"});
  ends.join();
  EXPECT_EQ(add.code, 0) << add.out;
  const std::string waits = "The file system at " + WorkFile("gamefs/") +
                            " is being read by another run of Kelvra; waiting up to 10 seconds for it to end\n";
  size_t said = 0;
  for (size_t at = add.out.find(waits); at != std::string::npos; at = add.out.find(waits, at + 1)) ++said;
  EXPECT_EQ(said, 1u) << add.out;
  EXPECT_TRUE(Has(Run({"-l", "gamefs"}).out, "three.txt"));
}

// Whatever would stop the commit of a job and can be seen before it stops
// the job before it writes (or at the latest before its commit point): a
// FAT or .bh file that cannot be replaced, one held open by another program
// that shares no writing, too little room on the disk. Exit code 1, a
// message that names the file and the reason, the file system exactly as it
// was, and the next run finds nothing to finish.
TEST_F(Kelvra, AJobThatCouldNotCommitIsRefusedBeforehand) {
  fs::create_directory(WorkFile("src"));
  for (const char* name : {"one.txt", "two.txt"}) test::WriteFileText(WorkFile("src/") + name, name);
  ASSERT_EQ(Run({"-createfs", "gamefs", "src/*.txt"}).code, 0);
  test::WriteFileText(WorkFile("one.txt"), std::string(5000, 'n'));
  auto snapshot = [&] {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& e : fs::directory_iterator(WorkFile("gamefs")))
      if (e.path().filename() != "kelvra.history")
        files[e.path().filename().string()] = fs::is_regular_file(e.path()) ? test::ReadFileBytes(e.path())
                                                                          : std::vector<uint8_t>();
    return files;
  };
  const auto before = snapshot();
  const auto chattr = [&](const std::string& how, const std::string& name) {
    return std::system(("chattr " + how + " " + Quote(WorkFile("gamefs/" + name)) + " >/dev/null 2>&1").c_str()) == 0;
  };
  struct Case {
    const char* what;
    const char* immutable;  // the file made immutable, or null
    const char* held;       // the file held open sharing only reading, or null
    const char* env;
    std::string message;
  };
  const Case cases[] = {
      {"immutable FAT", "fifa.fat", nullptr, "",
       WorkFile("gamefs/fifa.fat") + " cannot be replaced: Operation not permitted; nothing was changed"},
      {"immutable .bh", "zdata_01.bh", nullptr, "",
       WorkFile("gamefs/zdata_01.bh") + " cannot be replaced: Operation not permitted; nothing was changed"},
      {"FAT held open", nullptr, "fifa.fat", "",
       WorkFile("gamefs/fifa.fat") + " is in use by another program; nothing was changed"},
      {"full disk", nullptr, nullptr, "KVR_FREE_SPACE=1000",
       "Not enough disk space on " + WorkFile("gamefs") + ": 1 MB needed, 0 MB free; nothing was changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.immutable && (test::UnderWine() || !chattr("+i", c.immutable))) continue;
    // A lock of this Linux test is no share mode of Wine's server.
    if (c.held && test::UnderWine()) continue;
    std::unique_ptr<platform::File> holder;
    if (c.held)
      holder = platform::File::Open(WorkFile("gamefs/") + c.held, platform::Access::kRead, platform::Share::kDenyWrite);
    Result r = Run({"-r", "gamefs", "one.txt"}, c.env);
    holder.reset();
    if (c.immutable) chattr("-i", c.immutable);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Has(r.out, c.message)) << r.out;
    EXPECT_FALSE(Has(r.out, "committed")) << r.out;
    EXPECT_EQ(snapshot(), before);
    Result list = Run({"-l", "gamefs"});
    EXPECT_EQ(list.code, 0) << list.out;
    EXPECT_FALSE(Has(list.out, "interrupted")) << list.out;
  }
  EXPECT_EQ(Run({"-r", "gamefs", "one.txt"}).code, 0);
  EXPECT_NE(snapshot(), before);
}

// -threads=N sets how many threads compress, never what the run does: the
// same file system and the same log lines. A value that is no number of
// threads is reported and one thread per core taken.
TEST_F(Kelvra, ThreadsSwitchLeavesTheRunAsItIs) {
  fs::create_directories(WorkFile("src"));
  fs::create_directories(WorkFile("add"));
  test::WriteFileText(WorkFile("src/one.txt"), "one");
  for (int i = 0; i < 40; ++i)
    test::WriteFileText(WorkFile("add/f" + std::to_string(i) + ".txt"),
                        std::string(size_t(100 + 37 * i), char('a' + i % 26)) + std::to_string(i));
  ASSERT_EQ(Run({"-createfs", "clean", "src/*.txt"}).code, 0);
  auto run = [&](const std::string& threads) {
    fs::remove_all(WorkFile("gamefs"));
    fs::copy(WorkFile("clean"), WorkFile("gamefs"));
    EXPECT_EQ(Run({"-a", "gamefs", "add/*.txt", "-c", threads}).code, 0);
    return TOutcome(WorkFile("gamefs"), Log());
  };
  const TOutcome one = run("-threads=1");
  EXPECT_EQ(std::count(one.log.begin(), one.log.end(), "  f39.txt"), 1) << Log();
  for (const char* threads : {"-threads=2", "-threads=3"}) {
    SCOPED_TRACE(threads);
    const TOutcome got = run(threads);
    EXPECT_EQ(got.files, one.files);
    EXPECT_EQ(got.log, one.log);
  }
  for (const char* threads : {"-threads=0", "-threads=many"}) {
    SCOPED_TRACE(threads);
    const TOutcome got = run(threads);
    EXPECT_EQ(got.files, one.files);
    EXPECT_TRUE(Has(Log(), "     WARNING Invalid number of threads '" + std::string(threads + 9) +
                                "'. Using one per core"))
        << Log();
  }
}

// "-best" and the script command bestcompression choose the slower encoder
// for the files compressed on the way in and for "-compress". What it writes
// unpacks to the original bytes, is smaller than what the default writes
// (which shows the mode reached the encoder), and does not depend on the
// number of threads; files compressed without it keep the default's bytes.
TEST_F(Kelvra, BestCompressionRoundTrips) {
  fs::create_directories(WorkFile("add"));
  // Text from a few overlapping words: many matches to choose between.
  const char* kWords[] = {"goal", "keeper", "goalkeeper", "kick", "kickoff", "off", "side", "offside", "\r\n", " "};
  std::map<std::string, std::string> originals;
  uint32_t seed = 12345;
  for (int f = 0; f < 4; ++f) {
    std::string text;
    while (text.size() < size_t(3000 + 9000 * f)) {
      seed = seed * 1103515245u + 12345u;
      text += kWords[(seed >> 16) % std::size(kWords)];
    }
    const std::string name = "f" + std::to_string(f) + ".dat";
    originals[name] = text;
    test::WriteFileText(WorkFile("add/" + name), text);
  }
  test::WriteFileText(WorkFile("one.txt"), "one");
  ASSERT_EQ(Run({"-createfs", "clean", "one.txt"}).code, 0);

  auto run = [&](const std::vector<std::string>& args) {
    fs::remove(WorkFile("kelvra0.log"));
    EXPECT_EQ(Run(args).code, 0) << args[0];
    EXPECT_TRUE(Has(Log(), "\r\nWARNINGS: 0\r\nFATAL ERRORS: 0\r\n")) << Log();
  };
  auto fresh_fs = [&](const std::string& name) {
    fs::remove_all(WorkFile(name));
    fs::copy(WorkFile("clean"), WorkFile(name));
  };
  auto files_in = [&](const std::string& dir) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& e : fs::directory_iterator(WorkFile(dir)))
      if (e.path().filename() != "kelvra.history")
        files[e.path().filename().string()] = test::ReadFileBytes(e.path());
    return files;
  };
  auto is_packed = [](const std::vector<uint8_t>& bytes) {
    return bytes.size() > 2 && bytes[0] == 0x10 && bytes[1] == 0xFB;
  };
  // The imported entries as stored, after checking that they unpack to the
  // original files.
  auto stored = [&](const std::vector<std::string>& unpack) {
    fs::remove_all(WorkFile("out"));
    fs::create_directory(WorkFile("out"));
    run(unpack);
    std::map<std::string, std::vector<uint8_t>> entries = files_in("out");
    run({"-decompress", "out/*.dat"});
    for (const auto& [name, text] : originals) {
      EXPECT_TRUE(is_packed(entries[name])) << name;
      EXPECT_EQ(test::ReadFileText(WorkFile("out/" + name)), text) << name;
    }
    return entries;
  };
  auto smaller = [](const std::map<std::string, std::vector<uint8_t>>& got,
                    const std::map<std::string, std::vector<uint8_t>>& reference, const std::string& name) {
    EXPECT_LT(got.at(name).size(), reference.at(name).size()) << name;
  };

  fresh_fs("gamefs");
  run({"-a", "gamefs", "add/*.dat", "-c"});
  const auto standard = stored({"-depackfs", "gamefs", "out"});

  std::map<std::string, std::vector<uint8_t>> one_thread;
  for (const char* threads : {"-threads=1", "-threads=2"}) {
    SCOPED_TRACE(threads);
    fresh_fs("gamefs");
    run({"-a", "gamefs", "add/*.dat", "-c", "-best", threads});
    EXPECT_TRUE(Has(Log(), "\r\n     (Best compression turned on)\r\n")) << Log();
    if (one_thread.empty())
      one_thread = files_in("gamefs");
    else
      EXPECT_EQ(files_in("gamefs"), one_thread);
  }
  const auto best = stored({"-depackfs", "gamefs", "out"});
  for (const auto& entry : originals) smaller(best, standard, entry.first);

  // A script switches the mode for the task lines that follow.
  fresh_fs("gamefs");
  test::WriteFileText(WorkFile("job.kvr"),
                      "mountfs gamefs\r\n-a f0.dat|c, add/f0.dat\r\nbestcompression on\r\n"
                      "-a f1.dat|c, add/f1.dat\r\n-a f2.dat|c, add/f2.dat\r\nbestcompression off\r\n"
                      "-a f3.dat|c, add/f3.dat\r\n");
  run({"job.kvr"});
  EXPECT_TRUE(Has(Log(), "\r\n     (Best compression turned on)\r\n")) << Log();
  EXPECT_TRUE(Has(Log(), "\r\n     (Best compression turned off)\r\n")) << Log();
  const auto scripted = stored({"-depackfs", "gamefs", "out"});
  EXPECT_EQ(scripted.at("f0.dat"), standard.at("f0.dat"));
  EXPECT_EQ(scripted.at("f3.dat"), standard.at("f3.dat"));
  smaller(scripted, standard, "f1.dat");
  smaller(scripted, standard, "f2.dat");

  // A single archive.
  run({"-createbig", "single.big"});
  run({"-a", "single.big", "add/*.dat", "-c", "-best"});
  const auto single = stored({"-depackbig", "single.big", "out"});
  for (const auto& entry : originals) smaller(single, standard, entry.first);

  // One file in place.
  fs::create_directories(WorkFile("packed"));
  fs::copy_file(WorkFile("add/f3.dat"), WorkFile("packed/f3.dat"));
  run({"-compress", "packed/f3.dat", "-best"});
  const std::vector<uint8_t> packed = test::ReadFileBytes(WorkFile("packed/f3.dat"));
  EXPECT_TRUE(is_packed(packed));
  EXPECT_LT(packed.size(), standard.at("f3.dat").size());
  run({"-decompress", "packed/f3.dat"});
  EXPECT_EQ(test::ReadFileText(WorkFile("packed/f3.dat")), originals.at("f3.dat"));
}

TEST_F(Kelvra, ListAndFixReadTheDataWhateverTheFatSays) {
  fs::create_directory(WorkFile("src"));
  test::WriteFileText(WorkFile("src/one.txt"), std::string(4000, 'o'));
  ASSERT_EQ(Run({"-createfs", "gamefs", "src/*.txt"}).code, 0);
  const std::string fat_path = WorkFile("gamefs/fifa.fat");
  auto recorded_size = [&] {
    TfifaFAT fat(fat_path, "fifa09");
    fat.Load();
    return fat.Entries.at(0).Size;
  };
  ASSERT_EQ(recorded_size(), 4000u);
  {
    TfifaFAT fat(fat_path, "fifa09");
    fat.Load();
    fat.Entries.at(0).Size = 1234;
    fat.Save();
  }
  fs::last_write_time(fat_path, fs::last_write_time(WorkFile("gamefs/zdata_01.big")) + std::chrono::seconds(10));

  ASSERT_EQ(Run({"-ld", "gamefs"}).code, 0);
  EXPECT_TRUE(Has(Log(), "01 ; one.txt ; 4000 ; 1234 ; cpr ; cpr ; ")) << Log();
  ASSERT_EQ(Run({"-fix", "gamefs"}).code, 0);
  EXPECT_EQ(recorded_size(), 4000u);

  // Damaged records that point at archives the folder does not have: the
  // repair drops them, saying how many of which archive, and keeps the
  // records of an archive that is there but cannot be read.
  {
    TfifaFAT fat(fat_path, "fifa09");
    fat.Load();
    TFatEntry stray = fat.Entries.at(0);
    stray.Hash ^= 1;
    fat.AddEntry(0, stray);
    fat.AddEntry(0, stray);
    fat.AddEntry(7, stray);
    fat.AddEntry(3, stray);
    fat.Save();
  }
  test::WriteFileText(WorkFile("gamefs/zdata_03.big"), "no archive");
  ASSERT_EQ(Run({"-fix", "gamefs"}).code, 0) << Log();
  EXPECT_TRUE(Has(Log(), "     WARNING 2 records of zdata_00.big dropped from fifa.fat: the archive does not exist\r\n"))
      << Log();
  EXPECT_TRUE(Has(Log(), "     WARNING 1 records of zdata_07.big dropped from fifa.fat: the archive does not exist\r\n"));
  EXPECT_FALSE(Has(Log(), "zdata_03.big dropped"));
  TfifaFAT fixed(fat_path, "fifa09");
  fixed.Load();
  ASSERT_EQ(fixed.RecordCount(), 2u);
  std::set<int> archives;
  for (size_t k = 0; k < fixed.RecordCount(); ++k) archives.insert(fixed.Entries[k].BigNo);
  EXPECT_EQ(archives, (std::set<int>{1, 3}));
}

// The exit code tells what became of the run: 0 all done, 1 a fatal error
// (nothing changed), 2 not understood (nothing done), 3 done but some tasks
// not. Each case starts from the same file system; `same` says it must be
// byte for byte as before.
// The history's operations want a file system, and in a dry run only say
// what they would do; the history's limits are checked like the number of
// threads. None of it reaches the history itself.
TEST_F(Kelvra, HistoryOperationsOnTheCommandLine) {
  fs::create_directory(WorkFile("nofs"));
  for (const char* op : {"-history", "-undo", "-forget"}) {
    Result r = Run({op, "nofs"});
    EXPECT_EQ(r.code, 1) << op;
    EXPECT_TRUE(Has(Log(), "     FATAL " + Work() + "/nofs/: fifa.fat not found\r\n")) << op << "\n" << Log();
  }
  struct Case {
    std::vector<std::string> args;
    const char* would;
  };
  const Case kCases[] = {
      {{"-undo", "nofs", "-dryrun"}, "Would undo the latest job of %s/nofs/"},
      {{"-undo", "nofs", "12", "-dryrun"}, "Would undo the jobs of %s/nofs/ back to job 12"},
      {{"-dryrun", "-forget", "nofs"}, "Would drop the undo data of every job of %s/nofs/"},
      {{"-forget", "nofs", "3", "-dryrun"}, "Would drop the undo data of the jobs of %s/nofs/ up to job 3"},
  };
  for (const Case& c : kCases) {
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 0) << c.args[0];
    EXPECT_TRUE(Has(Log(), "\r\n" + ReplaceAll(c.would, "%s", Work()) + "\r\nDry run: nothing was changed\r\n"))
        << Log();
  }
  EXPECT_TRUE(fs::is_empty(WorkFile("nofs")));

  fs::create_directory(WorkFile("src"));
  test::WriteFileText(WorkFile("src/one.txt"), "one");
  ASSERT_EQ(Run({"-createfs", "gamefs", "src/*.txt"}).code, 0);
  Result r = Run({"-fix", "gamefs", "-historyjobs=1001", "-noundo", "-historyshare=most"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Has(Log(), "     WARNING Invalid number of history jobs '1001'. Using 20\r\n"
                         "     WARNING Invalid history share 'most'. Using 25 percent\r\n"))
      << Log();
}

// Bytes that do not compress: an archive keeps them at their size.
std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x >> 24);
  }
  return v;
}

// Every file under `dir` by its path there, the history's too.
std::map<std::string, std::vector<uint8_t>> FilesUnder(const std::string& dir, bool with_history) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).generic_string();
    if (e.is_directory() || (!with_history && name.starts_with("kelvra.history/"))) continue;
    files[name] = test::ReadFileBytes(e.path());
  }
  return files;
}

// A job over three archives of a file system (one changed in place, one
// written anew, one made) and a delete after it are undone together: the FAT,
// every archive and every .bh file are byte for byte what they were, and the
// archive the job made is gone with its .bh file. An undo is refused, with
// nothing changed, when another program changed a file since, and when a job
// without undo data stands in the way.
TEST_F(Kelvra, UndoGivesTheFileSystemBackByteForByte) {
  // The file system is small: its history may take as much room.
  test::WriteFileText(WorkFile("config.xml"),
                      "<config><variables><variable><name>$_HISTORYSHARE$</name><value>100</value></variable>"
                      "</variables></config>");
  const std::pair<const char*, std::vector<uint8_t>> kFiles[] = {
      {"src1/a.dat", Noise(20000, 1)}, {"src1/b.dat", Noise(3000, 2)},
      {"src2/h.dat", Noise(1000, 3)},  {"src2/i.dat", Noise(2000, 4)},
      {"src3/k.dat", Noise(4000, 5)},  {"new/a.dat", Noise(5000, 11)},  // fits a's space
      {"new/h.dat", Noise(9000, 12)},  // outgrows h's space
      {"new/e.dat", Noise(700, 13)},
  };
  for (const auto& [name, bytes] : kFiles) {
    fs::create_directories(WorkFile(fs::path(name).parent_path().string()));
    test::WriteFileBytes(WorkFile(name), bytes);
  }
  // A file system made from nothing keeps no history: job 1 is the first -a.
  ASSERT_EQ(Run({"-createfs", "gamefs", "src1/*.dat"}).code, 0) << Log();
  ASSERT_EQ(Run({"-a:2", "gamefs", "src2/*.dat"}).code, 0) << Log();
  ASSERT_EQ(Run({"-a:3", "gamefs", "src3/*.dat"}).code, 0) << Log();
  const std::string dir = WorkFile("gamefs");
  const auto before = FilesUnder(dir, false);
  ASSERT_EQ(before.size(), 7u);
  test::WriteFileText(WorkFile("mod.kvr"),
                      "mountfs gamefs\n-r a.dat,new/a.dat\n-r h.dat,new/h.dat\n-del i.dat\n-a|4 e.dat,new/e.dat\n");

  auto install = [&] {
    ASSERT_EQ(Run({"mod.kvr"}).code, 0) << Log();
    EXPECT_TRUE(Has(Log(), "  In-BIG replacing: a.dat")) << Log();
    const auto after = FilesUnder(dir, false);
    EXPECT_TRUE(after.count("zdata_04.big") && after.count("zdata_04.bh"));
    for (const char* name : {"fifa.fat", "zdata_01.big", "zdata_01.bh", "zdata_02.big", "zdata_02.bh"})
      EXPECT_NE(after.at(name), before.at(name)) << name;
  };
  install();
  // A second job, which writes zdata_03.big anew.
  ASSERT_EQ(Run({"-del", "gamefs", "k.dat"}).code, 0) << Log();
  ASSERT_EQ(Run({"-history", "gamefs"}).code, 0);
  const std::string log = Log();
  EXPECT_TRUE(Has(log, "History of " + dir + "/: 4 jobs\r\n")) << log;
  EXPECT_TRUE(Has(log, ", mod.kvr: added 1, replaced 2, deleted 1, archives changed 3, undo data ")) << log;
  EXPECT_TRUE(Has(log, ", -del gamefs k.dat: added 0, replaced 0, deleted 1, archives changed 1, undo data ")) << log;
  EXPECT_TRUE(Has(log, "\r\nJob 3, ") && Has(log, "\r\nJob 4, ")) << log;

  EXPECT_EQ(Run({"-undo", "gamefs", "3"}).code, 0) << Log();
  EXPECT_TRUE(Has(Log(), "\r\nUndid job 4 on " + dir + "/\r\nUndid job 3 on " + dir + "/\r\n")) << Log();
  EXPECT_TRUE(FilesUnder(dir, false) == before);
  ASSERT_EQ(Run({"-history", "gamefs"}).code, 0);
  EXPECT_TRUE(Has(Log(), "History of " + dir + "/: 2 jobs\r\n")) << Log();

  // Another program writes into the FAT: the undo would lose that.
  install();
  const std::string fat = dir + "/fifa.fat";
  std::vector<uint8_t> changed = test::ReadFileBytes(fat);
  ASSERT_GT(changed.size(), 100u);
  changed[100] ^= 0x5A;
  test::WriteFileBytes(fat, changed);
  auto refused = [&](const std::vector<std::string>& args, const std::string& fatal) {
    const auto held = FilesUnder(dir, true);
    EXPECT_EQ(Run(args).code, 1) << Log();
    EXPECT_TRUE(Has(Log(), "     FATAL " + fatal)) << Log();
    EXPECT_TRUE(Has(Log(), "; nothing was changed\r\n")) << Log();
    EXPECT_TRUE(FilesUnder(dir, true) == held) << args[0];
  };
  refused({"-undo", "gamefs"}, "fifa.fat was changed after job 3 ");

  // A job without undo data in the way.
  ASSERT_EQ(Run({"-fix", "gamefs"}).code, 0) << Log();
  ASSERT_EQ(Run({"-del", "gamefs", "b.dat", "-noundo"}).code, 0) << Log();
  // (The -fix found nothing to change in a FAT whose archive names it keeps:
  // no job.)
  refused({"-undo", "gamefs", "3"}, "Job 4 was run without undo (-noundo)");
  refused({"-undo", "gamefs"}, "Job 4 was run without undo (-noundo)");
}

TEST_F(Kelvra, ExitCodesTellWhatBecameOfTheRun) {
  fs::create_directory(WorkFile("src"));
  test::WriteFileText(WorkFile("src/one.txt"), "first file");
  test::WriteFileText(WorkFile("src/two.txt"), "second file");
  test::WriteFileText(WorkFile("new.txt"), "a new file");
  test::WriteFileText(WorkFile("damaged.big"), "this is no archive at all");
  test::WriteFileText(WorkFile("empty.big"), std::string("BIGF\0\0\0\0\0\0\0\0\0\0\0\x10", 16));
  fs::create_directories(WorkFile("My Game"));
  ASSERT_EQ(Run({"-createfs", "clean", "src/*.txt"}).code, 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;  // "%s": the script
    const char* script;
    int code;
    const char* line;  // a line the log must hold
    bool same;         // the file system is left as it was
  };
  const Case kCases[] = {
      {"done", {"-r", "fs", "src/one.txt"}, nullptr, 0, "WARNINGS: 0", false},
      {"fix-nowhere", {"-fix", "nowhere"}, nullptr, 1, "     FATAL ", true},
      {"list-damaged", {"-l", "damaged.big"}, nullptr, 1, " is not a regular .big file", true},
      {"list-empty", {"-l", "empty.big"}, nullptr, 1, "     FATAL Nothing found at ", true},
      {"all-refused", {"-a", "fs", "src/*.txt"}, nullptr, 3, "     WARNING Error adding one.txt: file exists in ", true},
      {"mod-file-missing", {"%s"}, "mountfs fs\n-a new.txt, new.txt\n-a gone.txt, gone.txt\n", 3,
       "     WARNING File not found: ", false},
      {"strict-missing", {"%s"}, "mountfs fs\n-a new.txt, new.txt\n-a gone.txt, gone.txt\nstrict\n", 1,
       "     FATAL The job is refused as a whole (strict): 1 task cannot be done; nothing was changed", true},
      {"strict-switch", {"-a", "fs", "src/*.txt", "-strict"}, nullptr, 1,
       "Refusing the job: 2 tasks cannot be done\r\n  Error adding one.txt: file exists in zdata_01.big\r\n"
       "  Error adding two.txt: file exists in zdata_01.big\r\n     FATAL ",
       true},
      {"strict-all-fine", {"-r", "fs", "src/two.txt", "-strict"}, nullptr, 0, "WARNINGS: 0", false},
      {"unknown-command", {"%s"}, "mountfss fs\n-a new.txt, new.txt\n", 2,
       "     FATAL Unknown command \"mountfss\" in line 1 of ", true},
      {"label-of-two-words", {"%s"}, "goto my label\n-del one.txt\nmy label\nmountfs fs\n-a new.txt, new.txt\n",
       0, "WARNINGS: 0", false},
      {"label-through-variable", {"%s"},
       "set $n$, 2\ngoto step $n$\nstep one\nstep 2\nmountfs fs\n-a new.txt, new.txt\n", 0, "WARNINGS: 0", false},
      {"unknown-game", {"%s"}, "gametype fifa10\nmountfs fs\n-a new.txt, new.txt\n", 2,
       "     FATAL Unknown game type \"fifa10\"; the known game types are fifa2005, ", true},
      {"unknown-game-switch", {"-a", "fs", "new.txt", "-gametype=fifa10"}, nullptr, 2,
       "     FATAL Unknown game type \"fifa10\"", true},
      {"game-in-capitals", {"-a", "fs", "new.txt", "-gametype=FIFA08"}, nullptr, 0, "     (We use FIFA 08 FAT)",
       false},
      {"no-file-system", {"%s"}, "mountfs My Game\n-a new.txt, new.txt\n", 1,
       "     FATAL No file system found at ", true},
      {"quoted-path", {"%s"}, "mountfs \"fs\"\n-a new.txt, \"new.txt\"\n", 0, "WARNINGS: 0", false},
      {"script-missing", {"nosuch.kvr"}, nullptr, 2, "     FATAL Unknown operation \"nosuch.kvr\", and no script file ",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(WorkFile("fs"));
    fs::copy(WorkFile("clean"), WorkFile("fs"), fs::copy_options::recursive);
    fs::remove(WorkFile("kelvra0.log"));
    std::vector<std::string> args = c.args;
    if (c.script) test::WriteFileText(WorkFile("job.kvr"), c.script);
    for (std::string& a : args)
      if (a == "%s") a = "job.kvr";
    Result r = Run(args);
    EXPECT_EQ(r.code, c.code) << Log();
    EXPECT_TRUE(Has(Log(), c.line)) << Log();
    EXPECT_TRUE(Has(Log(), "\r\nStatisics \r\n")) << Log();
    EXPECT_EQ(FilesUnder(WorkFile("fs"), false) == FilesUnder(WorkFile("clean"), false), c.same);
  }
}

// A strict job refused after its single archive was made: the new archive
// goes too.
TEST_F(Kelvra, StrictJobLeavesNoNewArchive) {
  test::WriteFileText(WorkFile("a.txt"), "payload");
  test::WriteFileText(WorkFile("job.kvr"), "strict\ncreatebig new.big, b1\n-a a.txt, a.txt, b1\n-a b.txt, b.txt, b1\n");
  Result r = Run({"job.kvr"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(Log(), "  File not found: " + WorkFile("b.txt") + "\r\n")) << Log();
  EXPECT_FALSE(fs::exists(WorkFile("new.big")));
}

// An archive that the FAT beside it names belongs to that file system:
// every single-archive operation that changes it rewrites the FAT and the
// .bh files with it, in one job, exactly as a -fix would write them then.
TEST_F(Kelvra, ArchivesOfAFileSystemKeepTheFatCurrent) {
  fs::create_directory(WorkFile("src"));
  test::WriteFileText(WorkFile("src/one.txt"), "one one one one one one one one");
  test::WriteFileText(WorkFile("src/two.txt"), std::string(700, 't'));
  test::WriteFileText(WorkFile("src/three.txt"), "three");
  // Data that does not compress, to be replaced in place by less: a gap.
  std::string noise(3000, ' ');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 7919 + i / 13) % 251);
  test::WriteFileText(WorkFile("src/big.txt"), noise);
  test::WriteFileText(WorkFile("big.txt"), "short");
  test::WriteFileText(WorkFile("one.txt"), std::string(900, '1'));  // longer: the data moves
  test::WriteFileText(WorkFile("new.txt"), "a new file, a new file, a new file, a new file");
  test::WriteFileText(WorkFile("new2.txt"), "another new file");
  test::WriteFileText(WorkFile("extra.txt"), "extra");
  test::WriteFileText(WorkFile("both.txt"), "both ways");
  test::WriteFileText(WorkFile("second.txt"), "in the second archive");
  ASSERT_EQ(Run({"-createfs", "gamefs", "src/*.txt"}).code, 0);
  ASSERT_EQ(Run({"-a:2", "gamefs", "second.txt"}).code, 0);
  ASSERT_TRUE(fs::exists(WorkFile("gamefs/zdata_02.big")));
  test::WriteFileText(WorkFile("mountbig.kvr"), "mountbig gamefs\\zdata_01.big, b\n-a *, extra.txt, b\n");
  // The same archive by both ways in one run: one archive, one update.
  test::WriteFileText(WorkFile("both.kvr"),
                      "mountfs gamefs\nmountbig gamefs\\zdata_01.big, b\n-a|1 *, both.txt\n-del extra.txt, b\n");

  auto fs_files = [&](const std::string& dir) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& e : fs::directory_iterator(WorkFile(dir)))
      if (e.path().filename() != "kelvra.history")
        files[e.path().filename().string()] = test::ReadFileBytes(e.path());
    return files;
  };
  // In the order given: -makeover after the -r that leaves a gap.
  const std::vector<std::vector<std::string>> kRuns = {
      {"-r", "gamefs/zdata_01.big", "big.txt"},   {"-makeover", "gamefs/zdata_01.big"},
      {"-del", "gamefs/zdata_01.big", "two.txt"}, {"-r", "gamefs/zdata_01.big", "one.txt"},
      {"-a", "gamefs/zdata_02.big", "new.txt", "-c"},
      {"-ar", "gamefs/zdata_02.big", "new*.txt", "-gametype=fifa08demo"}, {"mountbig.kvr"},
      {"both.kvr"},
  };
  for (const auto& args : kRuns) {
    const std::string what = args[0] + (args.size() > 1 ? " " + args[1] : "");
    auto before = fs_files("gamefs");
    fs::remove(WorkFile("kelvra0.log"));
    ASSERT_EQ(Run(args).code, 0) << what;
    const std::string log = Log();
    const std::string run_log = log.substr(std::min(log.size(), log.find("[" + args[0] + "]")));
    EXPECT_FALSE(Has(run_log, "     FATAL ") || Has(run_log, "     WARNING ")) << what << "\n" << run_log;
    EXPECT_TRUE(Has(Log(), "Committing the changes to ")) << what << "\n" << Log();
    auto after = fs_files("gamefs");
    EXPECT_TRUE(after["fifa.fat"] != before["fifa.fat"] || after["zdata_01.bh"] != before["zdata_01.bh"] ||
                after["zdata_02.bh"] != before["zdata_02.bh"])
        << what << ": nothing to bring up to date";

    fs::remove_all(WorkFile("fixed"));
    fs::copy(WorkFile("gamefs"), WorkFile("fixed"));
    // For the game the run worked for: its FAT rules and name hashes.
    std::vector<std::string> fix = {"-fix", "fixed"};
    for (const std::string& arg : args)
      if (arg.rfind("-gametype=", 0) == 0) fix.push_back(arg);
    ASSERT_EQ(Run(fix).code, 0);
    // Nothing left over either: no lock, record, journal or temporary.
    EXPECT_EQ(after, fs_files("fixed")) << what;
  }
  const std::string list = Run({"-l", "gamefs"}).out;
  EXPECT_TRUE(Has(list, " ; both.txt ; ") && Has(list, " ; new2.txt ; ")) << list;
  EXPECT_FALSE(Has(list, " ; two.txt ; ") || Has(list, " ; extra.txt ; ")) << list;

  // A run changes one file system: an archive of another one is only read.
  fs::copy(WorkFile("gamefs"), WorkFile("other"));
  const auto other = fs_files("other");
  test::WriteFileText(WorkFile("two.kvr"), "mountfs gamefs\nmountbig other\\zdata_01.big, o\n"
                                           "-a x.txt, second.txt, o\n-e three.txt, three.out, o\n-a|1 y.txt, second.txt\n");
  ASSERT_EQ(Run({"two.kvr"}).code, 0);
  EXPECT_TRUE(Has(Log(), "     WARNING Task for 'x.txt' not carried out: " + WorkFile("other/zdata_01.big") +
                             " belongs to the file system at " + WorkFile("other/") +
                             ", which this run does not change (a run changes one file system)\r\n"))
      << Log();
  EXPECT_TRUE(fs::exists(WorkFile("three.out")));
  EXPECT_EQ(fs_files("other"), other);
  const std::string listed = Run({"-l", "gamefs"}).out;
  EXPECT_TRUE(Has(listed, "01 ; y.txt ; ")) << listed;

  // An archive the FAT does not name is worked on by itself, as ever: the
  // file system is neither read nor written.
  const auto before = fs_files("gamefs");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-createbig", "gamefs/own.big", "new.txt"}, {"-a", "gamefs/own.big", "extra.txt"},
           {"-del", "gamefs/own.big", "new.txt"}, {"-makeover", "gamefs/own.big"}}) {
    fs::remove(WorkFile("kelvra0.log"));
    ASSERT_EQ(Run(args).code, 0) << args[0];
    EXPECT_FALSE(Has(Log(), "Mounting FS") || Has(Log(), "fifa.fat")) << args[0] << "\n" << Log();
  }
  auto now = fs_files("gamefs");
  EXPECT_EQ(now.erase("own.big"), 1u);
  EXPECT_EQ(now, before);
}

// Copies of the program in a directory of their own, so that what lies
// beside them is up to the test.
class KelvraProgress : public Kelvra {
 protected:
  KelvraProgress() {
    fs::create_directory(root_ / "bin");
    fs::create_directory(root_ / "lib");
    fs::copy_file(test::ProgramFile(), Exe());
  }
  std::string Exe() const { return root_ / ("bin/" + fs::path(test::ProgramFile()).filename().string()); }
  std::string Beside() const { return root_ / ("bin/" + test::ProgressLibraryName()); }
  std::string OnSearchPath() const { return root_ / ("lib/" + test::ProgressLibraryName()); }
  static std::string Fake(const char* variant, const std::string& linux_file) {
    return test::FakeProgressLibrary(variant, linux_file);
  }
  // Runs the copy with the search path on lib/; returns the library calls.
  std::string RunCopy(const std::vector<std::string>& args) {
    fs::remove(root_ / "calls");
    last_ = Run(args, test::LibrarySearchPath(root_ / "lib") + " KVR_FAKE_PBAR_LOG=" + Quote(root_ / "calls"), Exe());
    return fs::exists(root_ / "calls") ? test::ReadFileText(root_ / "calls") : "";
  }
  Result last_;
};

TEST_F(KelvraProgress, LibraryBesideTheProgramComesFirst) {
  fs::copy_file(Fake("full", KVR_FAKE_PBAR_FULL), Beside());
  fs::copy_file(Fake("noclose", KVR_FAKE_PBAR_NOCLOSE), OnSearchPath());
  EXPECT_EQ(RunCopy({"-info", "-showprogress"}), "full setTitle []\nfull setVersion 5 2 41 [ALPHA]\nfull close\n");
  EXPECT_EQ(last_.code, 0);

  // Without it the system search finds the other one, which has no close.
  fs::remove(Beside());
  EXPECT_EQ(RunCopy({"-info", "-showprogress"}), "noclose setTitle []\nnoclose setVersion 5 2 41 [ALPHA]\n");

  // Without the switch nothing is loaded.
  EXPECT_EQ(RunCopy({"-info"}), "");
}

TEST_F(KelvraProgress, LibraryWithoutSetVersionIsNotUsed) {
  fs::copy_file(Fake("noversion", KVR_FAKE_PBAR_NOVERSION), Beside());
  // Loaded, found incomplete, and closed at the end.
  EXPECT_EQ(RunCopy({"-info", "-showprogress"}), "noversion close\n");
  EXPECT_EQ(last_.code, 0);
}

TEST_F(KelvraProgress, ConfigurationSwitchesTheDisplayOn) {
  fs::copy_file(Fake("full", KVR_FAKE_PBAR_FULL), Beside());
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
  Result r = Run({"-compress", "none*.x", "-showprogress"});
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
  if (test::UnderWine()) GTEST_SKIP() << "the handle limit of a Linux process does not bind a Windows program";
  test::TempDir dir;
  fs::create_directories(dir / "in");
  for (int i = 0; i < 300; ++i) test::WriteFileText(dir / ("in/f" + std::to_string(i) + ".txt"), "file");
  std::string cmd = "cd " + Quote(dir.Path()) + " && ulimit -n 64 && " + Quote(test::ProgramFile()) +
                    " -createfs fs 'in/*' >out.txt 2>&1 </dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string log = test::ReadFileText(dir / "kelvra0.log");
  EXPECT_FALSE(Has(log, "     FATAL ")) << log;
  EXPECT_FALSE(Has(log, " failed: ")) << log;
  EXPECT_EQ(test::ReadFileBytes(dir / "fs/zdata_01.bh").size(), 16u + 8u * 300u);
}

// Hundreds of small files hashed and compressed on the way in, under the
// same handle limit: the archive holds exactly their compressed bytes, and
// no temporary file stays behind in the current directory.
TEST(KelvraLimits, HashesAndCompressesManySmallFiles) {
  if (test::UnderWine()) GTEST_SKIP() << "the handle limit of a Linux process does not bind a Windows program";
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
    test::WriteFileBytes(dir / ("in/f" + n + ".fsh"), test::FshWithText(Format("0x%08d", i)));
    expected.emplace_back("f" + n + ".fsh", test::FshWithText("0x12345678"));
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

namespace kvr {
namespace {

// One drawing of the progress bar: "\r", the section text padded to 36
// characters, " [", 30 characters of '#' and '.', "] " and the percentage in
// four places.
struct Frame {
  std::string section;
  int percent = -1;
};

constexpr size_t kTextWidth = 36;
constexpr int kBarWidth = 30;

std::vector<std::string> SplitAt(const std::string& s, char c) {
  std::vector<std::string> parts(1);
  for (char x : s) {
    if (x == c)
      parts.emplace_back();
    else
      parts.back() += x;
  }
  return parts;
}

bool ParseFrame(const std::string& s, Frame& f) {
  const size_t size = kTextWidth + 2 + kBarWidth + 2 + 4;
  if (s.size() != size || s.compare(kTextWidth, 2, " [") != 0 || s.compare(kTextWidth + 2 + kBarWidth, 2, "] ") != 0 ||
      s.back() != '%')
    return false;
  const std::string bar = s.substr(kTextWidth + 2, kBarWidth);
  const std::string number = Trim(s.substr(size - 4, 3));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
  f.percent = std::stoi(number);
  const int filled = f.percent * kBarWidth / 100;
  if (bar != std::string(filled, '#') + std::string(kBarWidth - filled, '.')) return false;
  f.section = s.substr(0, kTextWidth);
  f.section.erase(f.section.find_last_not_of(' ') + 1);
  return true;
}

// The real progress library draws on a terminal only: the program runs on a
// pseudo-terminal of the test's own, with its standard output in a file, so
// that everything read from the terminal is what the library drew.
TEST(KelvraProgressBar, DrawsThroughAWholeCreateFs) {
  if (test::UnderWine()) GTEST_SKIP() << "the terminal of a Windows program is Wine's console, not a Linux terminal";
  test::TempDir dir;
  fs::create_directories(dir / "work/in");
  constexpr int kFiles = 1000;
  for (int i = 0; i < kFiles; ++i)
    test::WriteFileText(dir / ("work/in/f" + std::to_string(i) + ".txt"), "file " + std::to_string(i) + " of many");
  const std::string exe = test::ProgramFile();
  const std::string work = dir / "work";
  const std::string out_file = dir / "stdout";
  const std::string prefix = dir / "noprefix";
  fs::create_directory(work + "/fs");

  termios raw{};
  cfmakeraw(&raw);  // the bytes as drawn: no line-end translation
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 100;
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, &raw, &size);
  ASSERT_GE(child, 0) << "forkpty: " << std::strerror(errno);
  if (child == 0) {
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || chdir(work.c_str()) != 0) _exit(126);
    setenv("WINEPREFIX", prefix.c_str(), 1);
    execl(exe.c_str(), exe.c_str(), "-createfs", "fs", "in/*", "-showprogress", static_cast<char*>(nullptr));
    _exit(127);
  }

  // Everything until the program closes the terminal; a hang fails.
  std::string drawn;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  bool timed_out = false;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    const int ready = poll(&p, 1, 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (std::chrono::steady_clock::now() > deadline) {
      timed_out = true;
      kill(child, SIGKILL);
      break;
    }
    if (ready == 0) continue;
    char buf[4096];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the last holder of the terminal is gone
    drawn.append(buf, size_t(n));
  }
  int status = 0;
  waitpid(child, &status, 0);
  close(master);
  ASSERT_FALSE(timed_out) << "hung; drawn so far:\n" << drawn;
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The run itself: the file system holds every file.
  const std::string log = test::ReadFileText(work + "/kelvra0.log");
  EXPECT_TRUE(Has(log, "\r\nStatisics \r\nWARNINGS: 0\r\nFATAL ERRORS: 0\r\n")) << log;
  EXPECT_TRUE(fs::exists(work + "/fs/fifa.fat"));
  // Each .bh file: a 16-byte header and 8 bytes for each entry.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(work + "/fs"))
    if (e.path().filename() != "kelvra.history")
      if (e.path().extension() == ".bh") entries += (fs::file_size(e.path()) - 16) / 8;
  EXPECT_EQ(entries, size_t(kFiles));
  EXPECT_FALSE(Has(test::ReadFileText(out_file), "Initalizing...")) << "the bar went to standard output";

  // One line, redrawn in place, ended once.
  ASSERT_FALSE(drawn.empty());
  ASSERT_EQ(drawn.front(), '\r') << drawn;
  ASSERT_EQ(drawn.back(), '\n') << drawn;
  EXPECT_EQ(std::count(drawn.begin(), drawn.end(), '\n'), 1);
  std::vector<Frame> frames;
  for (const std::string& s : SplitAt(drawn.substr(1, drawn.size() - 2), '\r')) {
    Frame f;
    ASSERT_TRUE(ParseFrame(s, f)) << "not a bar: [" << s << "]";
    frames.push_back(f);
  }

  // The sections in the order the phases run, each starting where the
  // shares of the ones before it end; the bar never goes back.
  struct Section {
    const char* text;
    int start;
  };
  const Section kSections[] = {
      {"Initalizing...", 0},       {"Reading FIFA files...", 5}, {"Prepairing tasks...", 10},
      {"Loading files...", 15},    {"Writing FSH hashes...", 30}, {"Compressing files...", 50},
      {"Importing files...", 70},  {"Rebuilding fifa.fat && .bh files...", 95},
  };
  std::vector<std::string> order;
  std::map<std::string, std::set<int>> seen;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (order.empty() || order.back() != frames[i].section) {
      order.push_back(frames[i].section);
      for (const Section& s : kSections) {
        if (frames[i].section == s.text) {
          EXPECT_EQ(frames[i].percent, s.start) << s.text;
        }
      }
    }
    if (i > 0) {
      EXPECT_GE(frames[i].percent, frames[i - 1].percent) << "frame " << i;
    }
    seen[frames[i].section].insert(frames[i].percent);
  }
  std::vector<std::string> expected;
  for (const Section& s : kSections) expected.push_back(s.text);
  EXPECT_EQ(order, expected);
  // The phases that go through the thousand files move the bar on their
  // way, through every percent of their share.
  const struct {
    const char* text;
    int from, to;
  } kSteps[] = {{"Loading files...", 15, 29}, {"Compressing files...", 50, 69}, {"Importing files...", 70, 94}};
  for (const auto& step : kSteps) {
    for (int pct = step.from; pct <= step.to; ++pct) EXPECT_TRUE(seen[step.text].count(pct)) << step.text << " " << pct;
  }
  EXPECT_EQ(frames.back().percent, 100);
  EXPECT_EQ(frames.back().section, "Rebuilding fifa.fat && .bh files...");
}

}  // namespace
}  // namespace kvr

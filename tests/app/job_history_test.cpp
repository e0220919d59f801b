// The front end of the job history: what a run's job is recorded as (its
// label, whether it keeps undo data, the history's limits) and the lines
// -history, -undo and -forget show. The history itself is the engine's.
#include "app/job_history.h"

#include <gtest/gtest.h>

#include "app/command_line.h"
#include "app/run_outcome.h"
#include "engine/kvr_engine.h"
#include "events/event_levels.h"
#include "script/scnparser.h"
#include "test_util.h"

namespace kvr {
namespace {

// A run as the program entry makes it: the arguments taken apart, an
// interpreter with `variables` set, and the warnings it reports.
class HistoryRun : public ::testing::Test {
 protected:
  using TVariables = std::vector<std::pair<std::string, std::string>>;
  void Make(const std::vector<std::string>& args, const TVariables& variables = {}) {
    run_ = std::make_unique<TKelvraRun>();
    run_->Args = args;
    const TCommandLine line = ParseCommandLine(args);
    run_->Words = line.Words;
    run_->Switches = line.Switches;
    run_->Eventer = std::make_unique<TEventer>();
    run_->Eventer->OnMessage = [this](const void*, uint8_t level, const std::string& text) {
      if (level == elWarning) warnings_.push_back(text);
    };
    run_->Parser = std::make_unique<scnparser>();
    run_->Parser->Eventer = run_->Eventer.get();
    for (const auto& [name, value] : variables) run_->Parser->SetVariable(name, value, false);
    warnings_.clear();
  }

  test::TempDir dir_{true};
  std::unique_ptr<TKelvraRun> run_;
  std::vector<std::string> warnings_;
};

// A shortcut's job is its command line as typed; a script's, the script's
// file name without its folder.
TEST_F(HistoryRun, LabelIsTheCommandLineOrTheScriptName) {
  test::WriteFileText("job.kvr", "");
  struct Case {
    std::vector<std::string> args;
    const char* label;
  };
  const Case kCases[] = {
      {{"-a:2", "fs", "mod\\newball.dat", "-c"}, "-a:2 fs mod\\newball.dat -c"},
      // Switches stand where they were typed; an argument with a blank is
      // quoted as it had to be typed.
      {{"-noundo", "-r", "my fs", "mod/a.ini", "-GAMETYPE=fifa08"}, "-noundo -r \"my fs\" mod/a.ini -GAMETYPE=fifa08"},
      {{"-fix", "fs"}, "-fix fs"},
      {{"scripts/install-mod.kvr", "-threads=2"}, "install-mod.kvr"},
      {{"scripts\\install-mod.kvr"}, "install-mod.kvr"},
      {{"-noundo", "$here$/job.kvr"}, "job.kvr"},
      {{"job.kvr"}, "job.kvr"},
  };
  for (const Case& c : kCases) {
    Make(c.args, {{"$here$", dir_.Path()}});
    EXPECT_EQ(JobLabel(*run_), c.label) << c.args[0];
  }
}

TEST_F(HistoryRun, NoUndoBySwitchOrScriptCommand) {
  Make({"-r", "fs", "a.ini", "-NOUNDO"});
  EXPECT_TRUE(NoUndoAsked(*run_));
  Make({"-r", "fs", "a.ini", "-noundoX"});
  EXPECT_FALSE(NoUndoAsked(*run_));
  Make({"job.kvr"});
  EXPECT_FALSE(NoUndoAsked(*run_));
  std::vector<std::string> lines = {"noundo"};
  run_->Parser->RunScript(lines);
  EXPECT_TRUE(NoUndoAsked(*run_));
}

// The switch first, then the variable (script or configuration), then the
// default; a value out of range is reported and gives the default, as a
// wrong number of threads does.
TEST_F(HistoryRun, LimitsFromSwitchVariableOrDefault) {
  struct Case {
    std::vector<std::string> args;
    TVariables variables;
    uint32_t jobs;
    uint32_t share;
    std::vector<std::string> warnings;
  };
  const Case kCases[] = {
      {{"-fix", "fs"}, {}, 20, 25, {}},
      {{"-fix", "fs", "-historyjobs=0", "-historyshare=0"}, {}, 0, 0, {}},
      {{"-fix", "fs", "-HistoryJobs=1000", "-historyshare=100"}, {}, 1000, 100, {}},
      {{"-fix", "fs"}, {{"$_HISTORYJOBS$", "5"}, {"$_HISTORYSHARE$", "50"}}, 5, 50, {}},
      {{"-fix", "fs", "-historyjobs=7"}, {{"$_HISTORYJOBS$", "5"}, {"$_HISTORYSHARE$", "50"}}, 7, 50, {}},
      {{"-fix", "fs"}, {{"$_HISTORYJOBS$", ""}}, 20, 25, {}},
      {{"-fix", "fs", "-historyjobs=1001", "-historyshare=-1"},
       {},
       20,
       25,
       {"Invalid number of history jobs '1001'. Using 20", "Invalid history share '-1'. Using 25 percent"}},
      {{"-fix", "fs", "-historyshare=101"}, {{"$_HISTORYJOBS$", "many"}},
       20,
       25,
       {"Invalid number of history jobs 'many'. Using 20", "Invalid history share '101'. Using 25 percent"}},
  };
  for (const Case& c : kCases) {
    Make(c.args, c.variables);
    EXPECT_EQ(HistoryJobsSetting(*run_), c.jobs) << c.args.size();
    EXPECT_EQ(HistoryShareSetting(*run_), c.share) << c.args.size();
    EXPECT_EQ(warnings_, c.warnings) << c.args.size();
  }
}

TEST_F(HistoryRun, TheEngineGetsWhatTheJobKeeps) {
  Make({"-r", "fs", "mod/a.ini", "-noundo", "-historyjobs=3", "-historyshare=10"});
  TKVR engine(dir_.Path() + "/fs/");
  engine.HistoryEntry.Counts.Replaced = 4;  // the engine's own count
  PrepareHistory(*run_, engine);
  EXPECT_EQ(engine.HistoryEntry.Label, "-r fs mod/a.ini -noundo -historyjobs=3 -historyshare=10");
  EXPECT_TRUE(engine.HistoryEntry.NoUndo);
  EXPECT_EQ(engine.HistoryEntry.Counts.Replaced, 4u);
  EXPECT_EQ(engine.HistoryMaxJobs, 3u);
  EXPECT_EQ(engine.HistorySharePercent, 10u);
}

TEST(JobNumber, WholeNumbersFromOne) {
  struct Case {
    const char* word;
    bool ok;
    uint32_t number;
  };
  const Case kCases[] = {
      {"1", true, 1},     {"007", true, 7},     {"999999999", true, 999999999},
      {"0", false, 0},    {"", false, 0},       {"1000000000", false, 0},
      {"+3", false, 0},   {"-3", false, 0},     {"0x10", false, 0},
      {"$10", false, 0},  {"3a", false, 0},     {" 3", false, 0},
  };
  for (const Case& c : kCases) {
    uint32_t number = 0;
    EXPECT_EQ(ParseJobNumber(c.word, number), c.ok) << c.word;
    EXPECT_EQ(number, c.number) << c.word;
  }
}

TEST(HistoryText, Sizes) {
  struct Case {
    int64_t bytes;
    const char* text;
  };
  const Case kCases[] = {
      {0, "0 bytes"},          {1, "1 byte"},          {10239, "10239 bytes"},
      {10240, "10 KB"},        {10241, "11 KB"},       {10 * 1048576 - 1, "10240 KB"},
      {10 * 1048576, "10 MB"}, {int64_t(5) << 30, "5120 MB"}, {int64_t(10) << 30, "10 GB"},
      {int64_t(1) << 50, "1048576 GB"},
  };
  for (const Case& c : kCases) EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;
}

TEST(HistoryText, Listing) {
  EXPECT_EQ(HistoryHeading(0, "C:\\fs\\"), "History of C:\\fs\\: no jobs");
  EXPECT_EQ(HistoryHeading(1, "C:\\fs\\"), "History of C:\\fs\\: 1 job");
  EXPECT_EQ(HistoryHeading(12, "C:\\fs\\"), "History of C:\\fs\\: 12 jobs");
  THistoryJob job;
  job.Number = 12;
  job.Time = {2026, 3, 4, 5, 6, 7};
  job.Label = "-a:2 fs \"my mod\\100%.dat\" -c";
  job.Counts = {1, 2, 3, 4};
  job.UndoBytes = 20480;
  EXPECT_EQ(HistoryLine(job),
            "Job 12, 2026-03-04 05:06:07, -a:2 fs \"my mod\\100%.dat\" -c: added 1, replaced 2, deleted 3, "
            "archives changed 4, undo data 20 KB");
  job.NoUndo = true;
  job.UndoBytes = 300;  // the manifest alone
  job.Label = "install.kvr";
  EXPECT_EQ(HistoryLine(job),
            "Job 12, 2026-03-04 05:06:07, install.kvr: added 1, replaced 2, deleted 3, archives changed 4, "
            "no undo data (run with noundo)");
}

TEST(HistoryText, UndoAndForget) {
  TUndoReport report;
  report.Jobs = {3, 2};
  report.Restored = 1;
  report.Deleted = 2;
  report.RolledBack = 1;
  EXPECT_EQ(UndoLines(report, "C:\\fs\\"),
            (std::vector<std::string>{"Undid job 3 on C:\\fs\\", "Undid job 2 on C:\\fs\\",
                                      "Undo done: 1 file restored, 2 files deleted, 1 archive rolled back"}));
  EXPECT_EQ(ForgetLine(0, "C:\\fs\\"), "Dropped the undo data of 0 jobs on C:\\fs\\");
  EXPECT_EQ(ForgetLine(1, "C:\\fs\\"), "Dropped the undo data of 1 job on C:\\fs\\");
}

// An undo refused says once that nothing was changed, whether or not its
// message says so itself.
TEST(HistoryText, RefusalsSayOnceThatNothingChanged) {
  ResetRunOutcome();
  EXPECT_EQ(EndingErrorText("Job 3 was run with -noundo"), "Job 3 was run with -noundo; nothing was changed");
  EXPECT_EQ(EndingErrorText("zdata_01.big was changed since job 3; nothing was changed"),
            "zdata_01.big was changed since job 3; nothing was changed");
}

}  // namespace
}  // namespace kvr

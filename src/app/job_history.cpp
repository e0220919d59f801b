/*
 * Turns a run's arguments and settings into what the engine records for a job, and builds the
 * lines that the history commands print. PrepareHistory gathers the label, the no-undo choice and
 * the two limits. Each limit is read through LimitSetting from a switch, then a variable, then a
 * default. The other functions only format job records and undo reports as text, sharing Counted
 * for singular or plural wording.
 */
#include "app/job_history.h"

#include <iterator>

#include "app/shortcuts.h"
#include "app/switches.h"
#include "base/text.h"
#include "engine/kvr_engine.h"
#include "platform/fs.h"
#include "script/scnparser.h"

namespace kvr {

namespace {

// The switch (and script command) that keeps a job out of the undo.
constexpr char kNoUndoSwitch[] = "noundo";
// These are the largest values the two limits accept; a larger setting is warned about and
// replaced by the default.
constexpr int32_t kMaxHistoryJobs = 1000;
constexpr int32_t kMaxHistoryShare = 100;

// One limit of the history: the switch "-name=value", else the variable,
// else the fallback. A value that is no number from 0 to max is reported
// (`invalid` before it, `using_fallback` after it) and gives the fallback.
uint32_t LimitSetting(TKelvraRun& run, const char* name, const char* variable, int32_t max, uint32_t fallback,
                      const char* invalid, const char* using_fallback) {
  std::string value = GetSwitchValue(run.Args, name);
  if (value.empty()) {
    value = run.Parser->ExpandVariables(variable);
    // When ExpandVariables gives the name back unchanged, the variable is not set, so the fallback
    // applies without a warning.
    if (value == variable || value.empty()) return fallback;
  }
  int32_t number = 0;
  // Negative values and values above max fall through to the warning: -historyjobs=1001 warns and
  // gives 20.
  if (TryStrToInt(value, number) && number >= 0 && number <= max) return uint32_t(number);
  run.Eventer->Notify(nullptr, elWarning, invalid + value + using_fallback);
  return fallback;
}

std::string Counted(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string JobLabel(const TKelvraRun& run) {
  const std::string& first = run.Arg(1);
  // A first argument that is no shortcut is a script path, so its variables are expanded and only
  // the file name is kept.
  if (!FindShortcut(first)) {
    const std::string script = run.Parser ? NormalizePath(run.Parser->ExpandVariables(first), false) : first;
    return platform::ExtractFileName(script);
  }
  std::string label;
  for (const std::string& arg : run.Args) {
    if (!label.empty()) label += ' ';
    // An argument holding a blank is wrapped in double quotes; the others are joined as they are.
    label += arg.find(' ') == std::string::npos ? arg : "\"" + arg + "\"";
  }
  return label;
}

bool NoUndoAsked(const TKelvraRun& run) {
  return (run.Parser && run.Parser->NoUndo) || HasSwitch(run.Args, kNoUndoSwitch);
}

uint32_t HistoryJobsSetting(TKelvraRun& run) {
  static_assert(kDefaultHistoryJobs == 20, "the warning names the default");
  return LimitSetting(run, "historyjobs", "$_HISTORYJOBS$", kMaxHistoryJobs, kDefaultHistoryJobs,
                      "Invalid number of history jobs '", "'. Using 20");
}

uint32_t HistoryShareSetting(TKelvraRun& run) {
  static_assert(kDefaultHistoryShare == 25, "the warning names the default");
  return LimitSetting(run, "historyshare", "$_HISTORYSHARE$", kMaxHistoryShare, kDefaultHistoryShare,
                      "Invalid history share '", "'. Using 25 percent");
}

void PrepareHistory(TKelvraRun& run, TKVR& engine) {
  engine.HistoryEntry.Label = JobLabel(run);
  engine.HistoryEntry.NoUndo = NoUndoAsked(run);
  engine.HistoryMaxJobs = HistoryJobsSetting(run);
  engine.HistorySharePercent = HistoryShareSetting(run);
}

bool ParseJobNumber(const std::string& word, uint32_t& number) {
  // At most nine digits keeps n below 1000000000, well within uint32_t, so the loop cannot
  // overflow; zero is refused after it.
  if (word.empty() || word.size() > 9) return false;
  uint32_t n = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + uint32_t(c - '0');
  }
  if (n == 0) return false;
  number = n;
  return true;
}

std::string SizeText(int64_t bytes) {
  constexpr int64_t kKB = 1024;
  // Below 10240 the exact count is shown, as in "10239 bytes".
  if (bytes < 10 * kKB) return Counted(bytes, "byte", "bytes");
  const char* const kUnits[] = {"KB", "MB", "GB"};
  // The unit grows by 1024 while the value would reach five digits in it, and GB is the last unit.
  int64_t unit = kKB;
  size_t i = 0;
  // Four digits at most before the next unit takes over.
  while (i + 1 < std::size(kUnits) && bytes >= 10 * kKB * unit) {
    unit *= kKB;
    ++i;
  }
  // The division rounds up: 10240 gives "10 KB" and 10241 gives "11 KB", while 10485760 moves to
  // MB and gives "10 MB".
  return std::to_string((bytes + unit - 1) / unit) + " " + kUnits[i];
}

std::string HistoryHeading(size_t jobs, const std::string& dir) {
  // Zero jobs reads "no jobs" rather than "0 jobs".
  return "History of " + dir + ": " + (jobs == 0 ? std::string("no jobs") : Counted(int64_t(jobs), "job", "jobs"));
}

std::string HistoryLine(const THistoryJob& job) {
  const platform::LocalTime& t = job.Time;
  const TJobCounts& c = job.Counts;
  return Format("Job %u, %04d-%02d-%02d %02d:%02d:%02d, %s: added %u, replaced %u, deleted %u, archives changed %u, ",
                job.Number, t.year, t.month, t.day, t.hour, t.minute, t.second, job.Label.c_str(), c.Added,
                c.Replaced, c.Deleted, c.Archives) +
         (job.NoUndo ? std::string("no undo data (run with noundo)") : "undo data " + SizeText(job.UndoBytes));
}

std::vector<std::string> UndoLines(const TUndoReport& report, const std::string& dir) {
  std::vector<std::string> lines;
  // There is one line per undone job in the report's order, then one totals line, which is added
  // even when no job was undone.
  for (uint32_t number : report.Jobs) lines.push_back("Undid job " + std::to_string(number) + " on " + dir);
  lines.push_back("Undo done: " + Counted(report.Restored, "file", "files") + " restored, " +
                  Counted(report.Deleted, "file", "files") + " deleted, " +
                  Counted(report.RolledBack, "archive", "archives") + " rolled back");
  return lines;
}

std::string ForgetLine(int jobs, const std::string& dir) {
  return "Dropped the undo data of " + Counted(jobs, "job", "jobs") + " on " + dir;
}

}  // namespace kvr

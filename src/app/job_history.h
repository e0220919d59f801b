// The file system's job history on the command line: what a run's job is
// recorded as (its label, whether it keeps undo data, the history's
// limits), and the lines that -history, -undo and -forget show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/kelvra_main.h"
#include "formats/fs_history.h"

namespace kvr {

class TKVR;

// The history's limits when nothing else sets them.
constexpr uint32_t kDefaultHistoryJobs = 20;
constexpr uint32_t kDefaultHistoryShare = 25;

// What ran the job, as the history shows it: the script's file name
// (without its folder), or for a shortcut the arguments as typed after the
// program's name, joined by blanks (one that holds a blank in double
// quotes).
std::string JobLabel(const TKelvraRun& run);
// The run keeps no undo data: the switch -noundo, or the script command
// noundo.
bool NoUndoAsked(const TKelvraRun& run);
// The newest jobs the history keeps: the -historyjobs=N switch, else the
// _HISTORYJOBS setting, else 20. A value that is no number from 0 to 1000
// is reported and gives 20.
uint32_t HistoryJobsSetting(TKelvraRun& run);
// The share of the file system's size (percent) the undo data may take:
// -historyshare=P, else _HISTORYSHARE, else 25; 0 to 100, as above.
uint32_t HistoryShareSetting(TKelvraRun& run);
// Gives the engine what the run's job keeps in the history: the label,
// whether undo data is kept, the limits.
void PrepareHistory(TKelvraRun& run, TKVR& engine);

// A job number on the command line: a whole number from 1 up, in decimal.
bool ParseJobNumber(const std::string& word, uint32_t& number);

// A size for the user: bytes, KB, MB or GB, rounded up.
std::string SizeText(int64_t bytes);
// The line -history opens with, and the one line of each job.
std::string HistoryHeading(size_t jobs, const std::string& dir);
std::string HistoryLine(const THistoryJob& job);
// What -undo reports: a line per job undone, then the files.
std::vector<std::string> UndoLines(const TUndoReport& report, const std::string& dir);
// What -forget reports.
std::string ForgetLine(int jobs, const std::string& dir);

}  // namespace kvr

#include "app/kelvra_log.h"

#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "events/event_levels.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/fs.h"

namespace kvr {

std::unique_ptr<platform::File> LogStream;
bool ConsoleEcho = true;
bool FileOutput = true;
std::array<int32_t, 11> LevelCounts{};
double StartTime = 0;

namespace {

constexpr char kLineEnd[] = "\r\n";
// Log text is held in memory and written in blocks: once this much has
// gathered, ...
constexpr size_t kLogBlockSize = size_t(64) << 10;
// ... when a text comes and the oldest one held is this many seconds old, at
// warnings, fatal errors and section starts, and at FlushLog and CloseLog.
constexpr double kLogMaxDelay = 1.0;

// Texts for the file not written yet, the end of each within them, and when
// the first of them came.
std::string g_held;
std::vector<size_t> g_held_ends;
double g_held_since = 0;

// Appends to the file; a failed write (a full disk) is cut back to where it
// began, so the file holds only whole texts and later writes stay in line.
bool AppendToFile(const char* data, size_t n) {
  const int64_t start = LogStream->Position();
  try {
    LogStream->Write(data, n);
    return true;
  } catch (const KvrError&) {
    try {
      LogStream->SetSize(start);
      LogStream->Seek(start);
    } catch (const KvrError&) {
    }
    return false;
  }
}

void FlushFile() {
  if (g_held.empty()) return;
  if (LogStream && !AppendToFile(g_held.data(), g_held.size())) {
    // Then text by text, as they came, each one kept only when it fits
    // whole: what one write per text would have left.
    size_t from = 0;
    for (size_t end : g_held_ends) {
      AppendToFile(g_held.data() + from, end - from);
      from = end;
    }
  }
  g_held.clear();
  g_held_ends.clear();
}

// Holds text followed by `end` as one text for the file.
void FileWrite(std::string_view text, std::string_view end = {}) {
  if (!FileOutput || !LogStream || (text.empty() && end.empty())) return;
  if (g_held.empty()) g_held_since = platform::MonotonicSeconds();
  g_held += text;
  g_held += end;
  g_held_ends.push_back(g_held.size());
  if (g_held.size() >= kLogBlockSize) FlushFile();
}

// A watcher of the file or of redirected output sees text at most about
// kLogMaxDelay late while texts keep coming.
void FlushIfOld() {
  if (!g_held.empty() && platform::MonotonicSeconds() - g_held_since >= kLogMaxDelay) FlushLog();
}

struct TLevelForm {
  bool writes;
  const char* prefix;
  const char* suffix;
};

// Indexed by event level; levels past the table write nothing.
constexpr TLevelForm kLevelForms[] = {
    {true, "", ""},                  // elInfo
    {true, "  ", ""},                // elDetail
    {true, "     (", ")"},           // elNote
    {false, "", ""},                 // elTrace
    {true, "     WARNING ", ""},     // elWarning
    {true, "     FATAL ", ""},       // elFatal
    {false, "", ""},                 // elBreak
    {false, "", ""},                 // elResume
    {false, "", ""},                 // elQuiet
    {false, "", ""},                 // elSection
};

std::string ElapsedText() {
  std::string s = Format("%.2f", platform::MonotonicSeconds() - StartTime);
  char sep = platform::DecimalSeparator();
  for (char& c : s)
    if (c == '.') c = sep;
  return s;
}

std::string StampText() {
  platform::LocalTime t = platform::Now();
  char ds = platform::DateSeparator();
  char ts = platform::TimeSeparator();
  return Format("%02d%c%02d%c%04d %02d%c%02d", t.day, ds, t.month, ds, t.year, t.hour, ts, t.minute);
}

}  // namespace

void OpenLog() {
  CloseLog();
  for (int n = 0;; ++n) {
    std::string name = Format("%s%d%s", "kelvra", n, ".log");
    // A file held by another running instance cannot be deleted: skip it.
    if (platform::FileExists(name) && !platform::DeleteFile(name)) continue;
    try {
      LogStream = platform::File::Open(name, platform::Access::kReadWrite, platform::Share::kExclusive,
                                       platform::Disposition::kCreateAlways);
    } catch (const KvrError&) {
      // Another instance may have created the name between the test and the
      // create; then it holds the file and the next name is ours to try.
      if (platform::FileExists(name) && !platform::DeleteFile(name)) continue;
      throw;
    }
    break;
  }
  StartTime = platform::MonotonicSeconds();
}

void LogWrite(const std::string& text) {
  if (ConsoleEcho) platform::ConsoleWrite(text);
  FileWrite(text);
  FlushIfOld();
}

void LogLine(const std::string& text) {
  // The console takes the platform's own line break; the file always CR LF.
  if (ConsoleEcho) platform::ConsoleWriteLine(text);
  FileWrite(text, kLineEnd);
  FlushIfOld();
}

void FlushLog() {
  // The console first, as the echo comes before the file.
  platform::ConsoleFlush();
  FlushFile();
}

void FinishLog() {
  if (!LogStream) return;
  LogLine("");
  LogLine("Statisics ");
  LogLine("WARNINGS: " + std::to_string(LevelCounts[elWarning]));
  LogLine("FATAL ERRORS: " + std::to_string(LevelCounts[elFatal]));
  LogLine("EXECUTION TIME: " + ElapsedText() + " sec");
  LogLine(Format("[%s]", StampText().c_str()));
  LogLine("");
  CloseLog();
}

void CloseLog() {
  FlushLog();
  LogStream.reset();
}

void LogUnhandledError(const std::string& text) {
  FileWrite(kLevelForms[elFatal].prefix + text, kLineEnd);
}

void LogMessage(const void* /*sender*/, uint8_t level, const std::string& text) {
  if (level == elQuiet) ConsoleEcho = false;
  if (level < std::size(kLevelForms) && kLevelForms[level].writes) {
    const TLevelForm& form = kLevelForms[level];
    if (!*form.prefix && !*form.suffix) {
      LogLine(text);
    } else {
      std::string line;
      line.reserve(text.size() + 16);
      line.append(form.prefix).append(text).append(form.suffix);
      LogLine(line);
    }
  }
  // Problems are seen at once; a section starts a phase of work.
  if (level == elWarning || level == elFatal || level == elSection) FlushLog();
  if (level == elResume) ConsoleEcho = true;
  if (ConsoleEcho && level < LevelCounts.size()) ++LevelCounts[level];
}

void ResetLog() {
  CloseLog();
  ConsoleEcho = true;
  FileOutput = true;
  LevelCounts.fill(0);
  StartTime = 0;
}

}  // namespace kvr

#include "app/kelvra_log.h"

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

// Appends to the file; a failed write (a full disk) is cut back to where it
// began, so the file holds only whole texts and later writes stay in line.
void FileWrite(const std::string& text) {
  if (!FileOutput || !LogStream || text.empty()) return;
  int64_t start = LogStream->Position();
  try {
    LogStream->Write(text.data(), text.size());
  } catch (const KvrError&) {
    try {
      LogStream->SetSize(start);
      LogStream->Seek(start);
    } catch (const KvrError&) {
    }
  }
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
}

void LogLine(const std::string& text) {
  // The console takes the platform's own line break; the file always CR LF.
  if (ConsoleEcho) platform::ConsoleWriteLine(text);
  FileWrite(text + kLineEnd);
}

void FinishLog() {
  if (!LogStream) return;
  LogLine("");
  LogLine("Statisics ");
  LogLine("WARNINGS: " + std::to_string(LevelCounts[elWarning]));
  LogLine("FATAL ERRORS: " + std::to_string(LevelCounts[elFatal]));
  LogLine("EXECUTION TIME: " + ElapsedText() + " sec");
  LogLine("[" + StampText() + "]");
  LogLine("");
  CloseLog();
}

void CloseLog() { LogStream.reset(); }

void LogMessage(const void* /*sender*/, uint8_t level, const std::string& text) {
  if (level == elQuiet) ConsoleEcho = false;
  if (level < std::size(kLevelForms) && kLevelForms[level].writes)
    LogLine(kLevelForms[level].prefix + text + kLevelForms[level].suffix);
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

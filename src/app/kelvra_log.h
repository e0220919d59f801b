// The log of a run: a file kelvra<N>.log in the current directory, echoed on
// the console, with per-level message counts and a closing statistics block.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file.h"

namespace kvr {

// The open log file, or null.
extern std::unique_ptr<platform::File> LogStream;
// Text written to the log also goes to the console; gates the counters too.
extern bool ConsoleEcho;
// Text written to the log goes into the file.
extern bool FileOutput;
// Messages seen per level (0 to 10) while ConsoleEcho was on.
extern std::array<int32_t, 11> LevelCounts;
// When the log was opened (monotonic seconds).
extern double StartTime;

// Picks the first kelvra<N>.log that is free or can be deleted, creates it
// unshared and notes the start time. Throws KvrError when it cannot.
void OpenLog();
// Writes text unchanged: console first, then the file. Both are held back
// and written in blocks (see FlushLog). A text whose file write fails is
// dropped whole; the run goes on.
void LogWrite(const std::string& text);
// The text and a line end (CR LF in the file).
void LogLine(const std::string& text);
// Writes out what the console echo and the file hold back: done by the log
// itself when a block fills, when held text has waited a second, at
// warnings, fatal errors and section starts, and on closing; by the program
// at the end of each phase and on every way out.
void FlushLog();
// Writes the statistics block and closes the file; nothing without a log.
void FinishLog();
// Writes out what is held back and closes the file without a statistics
// block.
void CloseLog();
// Writes the error that ends a run into the file as a fatal line. The
// console is left out: the program entry shows the error there in its own
// form.
void LogUnhandledError(const std::string& text);
// The event sink's handler: turns one message into a log line by its level.
void LogMessage(const void* sender, uint8_t level, const std::string& text);
// Puts the unit back in its initial state (closed, echo on, counts zero);
// for the tests, which run many logs in one process.
void ResetLog();

}  // namespace kvr

#include "app/kelvra_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/error.h"
#include "events/event_levels.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "test_util.h"

namespace kvr {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The line break the console write adds on this platform.
std::string ConsoleLineBreak() {
  CaptureStdout();
  platform::ConsoleWriteLine("");
  platform::ConsoleFlush();
  return GetCapturedStdout();
}

// A regular expression that matches exactly the character c.
std::string Literal(char c) { return std::string("[") + (c == ']' || c == '\\' || c == '^' ? "\\" : "") + c + "]"; }

class Log : public ::testing::Test {
 protected:
  void SetUp() override { ResetLog(); }
  void TearDown() override { ResetLog(); }
  test::TempDir dir_{true};
};

TEST_F(Log, StaleLogIsReplacedAndAHeldOneSkipped) {
  ConsoleEcho = false;  // the file alone matters here
  test::WriteFileText("kelvra0.log", "stale");
  OpenLog();
  LogLine("first");
  CloseLog();
  EXPECT_EQ(test::ReadFileText("kelvra0.log"), "first\r\n");

  // Another instance holding kelvra0.log: this one writes kelvra1.log.
  auto held = platform::File::Open("kelvra0.log", platform::Access::kReadWrite, platform::Share::kExclusive);
  OpenLog();
  LogLine("second");
  CloseLog();
  held.reset();
  EXPECT_EQ(test::ReadFileText("kelvra0.log"), "first\r\n");
  EXPECT_EQ(test::ReadFileText("kelvra1.log"), "second\r\n");
}

TEST_F(Log, EachLevelHasItsLineAndIsCounted) {
  const std::string eol = ConsoleLineBreak();
  struct Case {
    uint8_t level;
    const char* line;  // nullptr: nothing written
    int32_t count;
  };
  const Case kCases[] = {
      {elInfo, "text", 1},
      {elDetail, "  text", 1},
      {elNote, "     (text)", 1},
      {elTrace, nullptr, 1},
      {elWarning, "     WARNING text", 1},
      {elFatal, "     FATAL text", 1},
      {elBreak, nullptr, 1},
      {elResume, nullptr, 1},
      {elQuiet, nullptr, 0},  // echo off before counting
      {elSection, nullptr, 1},
  };
  for (const Case& c : kCases) {
    ResetLog();
    OpenLog();
    CaptureStdout();
    LogMessage(nullptr, c.level, "text");
    FlushLog();
    std::string console = GetCapturedStdout();
    CloseLog();
    std::string line = c.line ? c.line : "";
    EXPECT_EQ(test::ReadFileText("kelvra0.log"), c.line ? line + "\r\n" : "") << int(c.level);
    EXPECT_EQ(console, c.line ? line + eol : "") << int(c.level);
    EXPECT_EQ(LevelCounts[c.level], c.count) << int(c.level);
  }
}

TEST_F(Log, QuietMessagesReachOnlyTheFileAndAreNotCounted) {
  const std::string eol = ConsoleLineBreak();
  OpenLog();
  CaptureStdout();
  LogMessage(nullptr, elQuiet, "");
  LogMessage(nullptr, elWarning, "hidden");
  LogMessage(nullptr, elResume, "");
  LogMessage(nullptr, elWarning, "shown");
  FlushLog();
  std::string console = GetCapturedStdout();
  CloseLog();
  EXPECT_EQ(test::ReadFileText("kelvra0.log"), "     WARNING hidden\r\n     WARNING shown\r\n");
  EXPECT_EQ(console, "     WARNING shown" + eol);
  EXPECT_EQ(LevelCounts[elWarning], 1);
  EXPECT_EQ(LevelCounts[elResume], 1);
  EXPECT_EQ(LevelCounts[elQuiet], 0);
}

TEST_F(Log, StatisticsBlockInFileAndOnConsole) {
  OpenLog();
  CaptureStdout();
  LogMessage(nullptr, elWarning, "w");
  LogMessage(nullptr, elFatal, "f1");
  LogMessage(nullptr, elFatal, "f2");
  FinishLog();
  EXPECT_EQ(LogStream, nullptr);
  LogLine("after the end");  // the file is closed: console only
  FlushLog();
  std::string console = GetCapturedStdout();

  std::string ds = Literal(platform::DateSeparator());
  std::string ts = Literal(platform::TimeSeparator());
  std::string dec = Literal(platform::DecimalSeparator());
  std::regex block("     WARNING w\r\n     FATAL f1\r\n     FATAL f2\r\n"
                   "\r\nStatisics \r\nWARNINGS: 1\r\nFATAL ERRORS: 2\r\n"
                   "EXECUTION TIME: [0-9]+" + dec + "[0-9]{2} sec\r\n"
                   "\\[[0-9]{2}" + ds + "[0-9]{2}" + ds + "[0-9]{4} [0-9]{2}" + ts + "[0-9]{2}\\]\r\n\r\n");
  std::string file = test::ReadFileText("kelvra0.log");
  EXPECT_TRUE(std::regex_match(file, block)) << file;
  EXPECT_NE(console.find("Statisics "), std::string::npos);
  EXPECT_NE(console.find("FATAL ERRORS: 2"), std::string::npos);

  // Without an open log there is nothing to finish.
  CaptureStdout();
  FinishLog();
  EXPECT_EQ(GetCapturedStdout(), "");
}

// A file that fills up after `capacity` bytes, like a full disk.
class FullDiskFile : public platform::File {
 public:
  FullDiskFile(std::string& data, size_t capacity) : capacity_(capacity), data_(data) {}
  size_t Read(void*, size_t) override { return 0; }
  void Write(const void* buf, size_t n) override {
    size_t room = capacity_ > pos_ ? capacity_ - pos_ : 0;
    size_t done = n < room ? n : room;
    data_.replace(pos_, done, static_cast<const char*>(buf), done);
    pos_ += done;
    if (done < n) throw KvrError("Write error: disk full");
  }
  void Seek(int64_t pos) override { pos_ = size_t(pos); }
  int64_t Position() const override { return int64_t(pos_); }
  int64_t Size() const override { return int64_t(data_.size()); }
  void SetSize(int64_t size) override { data_.resize(size_t(size)); }
  void Flush() override {}
  size_t capacity_;

 private:
  std::string& data_;
  size_t pos_ = 0;
};

TEST_F(Log, FailingWritesAreDroppedAndTheRunGoesOn) {
  std::string data;
  auto file = std::make_unique<FullDiskFile>(data, 12);
  FullDiskFile* disk = file.get();
  LogStream = std::move(file);
  CaptureStdout();
  LogMessage(nullptr, elInfo, "whole");           // 7 bytes, fits
  LogMessage(nullptr, elWarning, "cut short");    // does not fit
  disk->capacity_ = 100;                          // space again
  LogMessage(nullptr, elInfo, "later");
  FlushLog();
  std::string console = GetCapturedStdout();
  // The failed line leaves no partial text behind.
  EXPECT_EQ(data, "whole\r\nlater\r\n");
  EXPECT_NE(console.find("     WARNING cut short"), std::string::npos);
  EXPECT_EQ(LevelCounts[elWarning], 1);

  // Lines held back and written as one block keep that guarantee: the file
  // fills up in the middle of the block, and it holds the lines that fit
  // whole, in order, as writing them one by one would have left it.
  data.clear();
  disk->Seek(0);
  disk->capacity_ = 40;
  CaptureStdout();
  for (const char* text : {"one", "two", "three", "four", "five", "six", "seven"}) LogLine(text);
  FlushLog();
  EXPECT_EQ(data, "one\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix\r\n");  // 34 bytes; "seven" would end at 41
  disk->capacity_ = 100;
  LogLine("eight");
  FlushLog();
  GetCapturedStdout();
  EXPECT_EQ(data, "one\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix\r\neight\r\n");
}

// Text is held back and written in blocks, yet the file and the console get
// every line in order, and a warning or fatal error is written out at once.
TEST_F(Log, HeldLinesReachFileAndConsoleInOrder) {
  const std::string eol = ConsoleLineBreak();
  // A file in memory, to be read while it is open (the real one is open
  // unshared).
  std::string data;
  LogStream = std::make_unique<FullDiskFile>(data, size_t(64) << 20);
  CaptureStdout();
  std::string file_want, console_want;
  // Well past one block of the file and of the console.
  for (int k = 0; k < 20000; ++k) {
    const std::string text = "line " + std::to_string(k) + " of a long listing";
    LogMessage(nullptr, k % 2 ? elInfo : elDetail, text);
    const std::string line = (k % 2 ? "" : "  ") + text;
    file_want += line + "\r\n";
    console_want += line + eol;
  }
  LogMessage(nullptr, elWarning, "attention");
  file_want += "     WARNING attention\r\n";
  console_want += "     WARNING attention" + eol;
  // Written out by the warning itself, before the file is closed.
  EXPECT_TRUE(data == file_want);
  EXPECT_TRUE(GetCapturedStdout() == console_want);
  CloseLog();
  EXPECT_TRUE(data == file_want);
}

}  // namespace
}  // namespace kvr

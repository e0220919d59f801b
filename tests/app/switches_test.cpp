/*
 * Table-driven tests of the switch helpers and the command-line parser. Each case is an argument
 * vector together with the outcome it should give. The cases fix several rules: switch names match
 * without regard to case, a switch that takes a value needs "=", and the first match wins. They
 * also show how ParseCommandLine splits arguments into an operation, its words and its switches,
 * and which error text each kind of refusal starts with.
 */
#include "app/switches.h"

#include "app/command_line.h"

#include <gtest/gtest.h>

namespace kvr {
namespace {

TEST(Switches, ValueOfTheFirstMatchIgnoringCase) {
  struct Case {
    std::vector<std::string> args;
    const char* name;
    const char* value;
  };
  const Case kCases[] = {
      {{"-fix", "dir", "-gametype=fifa07"}, "gametype", "fifa07"},
      {{"-CONFIG=extra.xml"}, "config", "extra.xml"},
      {{"-config=a.xml", "-config=b.xml"}, "config", "a.xml"},  // only the first counts
      {{"-config="}, "config", ""},
      {{"-config", "a.xml"}, "config", ""},                     // needs the "="
      {{"x-config=a.xml"}, "config", ""},                       // must begin the argument
      {{}, "config", ""},
  };
  // Names repeat across cases, so the failure message adds the argument count to tell them apart.
  for (const Case& c : kCases) EXPECT_EQ(GetSwitchValue(c.args, c.name), c.value) << c.args.size();
}

TEST(Switches, PresenceIgnoringCase) {
  struct Case {
    std::vector<std::string> args;
    bool present;
  };
  const Case kCases[] = {
      {{"script.txt", "-showprogress"}, true},
      {{"-SHOWPROGRESS"}, true},
      {{"-showprogressXYZ"}, false},  // the name whole, nothing after it
      {{"-showprog"}, false},
      {{"showprogress"}, false},
      {{}, false},
  };
  // Only the exact name counts: a longer word, a shorter word or a missing dash all fail.
  for (const Case& c : kCases) EXPECT_EQ(HasSwitch(c.args, "showprogress"), c.present);
}

TEST(Switches, KnownAsWritten) {
  // Valued switches with an empty or non-numeric value ("-GAMETYPE=", "-historyjobs=x") still
  // count as known, so only the name and the "=" form are checked here.
  for (const char* arg : {"-c", "-C", "-best", "-largefiles", "-showprogress", "-strict", "-dryrun", "-noundo",
                          "-gametype=fifa07", "-GAMETYPE=", "-fshhashing=off", "-config=a.xml", "-threads=2",
                          "-historyjobs=5", "-HISTORYSHARE=10", "-historyjobs=x"})
    EXPECT_TRUE(IsKnownSwitch(arg)) << arg;
  // A valued switch without "=" ("-gametype") is refused, as is a plain switch given "=" ("-c=1",
  // "-noundo=1"). Operation words such as "-a", "-info", "-history" and "-undo" are not switches
  // either.
  for (const char* arg : {"-", "c", "-cc", "-c=1", "-gametype", "-threads", "-bestest", "-compress", "-a", "--help",
                          "-info", "-strict=1", "-historyjobs", "-history", "-undo", "-forget", "-noundo=1"})
    EXPECT_FALSE(IsKnownSwitch(arg)) << arg;
}

// The words are the operation and its operands in order, whatever switches
// stand between them; each operation takes the operands it names.
TEST(CommandLine, SwitchesTakenApartOperandsCounted) {
  struct Case {
    std::vector<std::string> args;
    TOperation op;
    std::vector<std::string> words;
    size_t switches;
    // The check is by prefix, so a case can give only the start of a longer message.
    const char* error;  // the start of the refusal, or ""
  };
  // Some things these cases show: a switch between operands, such as "-c", is taken out of the
  // words. "-a:07" and "-ar:3" are operations, but "-a:" and "-ar:x" are unknown. A job number
  // must be a plain positive number, so "0", "last" and "+4" are refused, and "-3" is read as a
  // switch.
  const Case kCases[] = {
      {{}, TOperation::kNone, {}, 0, ""},
      {{"-threads=2"}, TOperation::kNone, {}, 1, ""},
      {{"-r", "fs", "m/a", "-c", "m/b", "-THREADS=2"}, TOperation::kShortcut, {"-r", "fs", "m/a", "m/b"}, 2, ""},
      {{"-gametype=fifa07", "-l", "fs"}, TOperation::kShortcut, {"-l", "fs"}, 1, ""},
      {{"-a:07", "fs", "f"}, TOperation::kShortcut, {"-a:07", "fs", "f"}, 0, ""},
      {{"-ar:3", "fs", "f"}, TOperation::kShortcut, {"-ar:3", "fs", "f"}, 0, ""},
      {{"job.kvr", "-threads=2"}, TOperation::kScript, {"job.kvr"}, 1, ""},
      {{"job.kvr", "x"}, TOperation::kScript, {"job.kvr", "x"}, 0, "Too many operands for \"job.kvr\""},
      {{"-info", "-config=x.xml"}, TOperation::kInfo, {"-info"}, 1, ""},
      {{"/?", "-xyz"}, TOperation::kHelp, {"/?", "-xyz"}, 0, ""},
      {{"-version"}, TOperation::kVersion, {"-version"}, 0, ""},
      {{"-a:", "fs", "f"}, TOperation::kNone, {"-a:", "fs", "f"}, 0, "Unknown operation \"-a:\""},
      {{"-ar:x", "fs", "f"}, TOperation::kNone, {"-ar:x", "fs", "f"}, 0, "Unknown operation \"-ar:x\""},
      {{"-c", "-a", "fs"}, TOperation::kShortcut, {"-a", "fs"}, 1, "Missing operand for \"-a\""},
      {{"-l", "fs", "list", "more"}, TOperation::kShortcut, {"-l", "fs", "list", "more"}, 0, "Too many operands"},
      {{"-l", "fs", "-"}, TOperation::kShortcut, {"-l", "fs", "-"}, 0, "Unknown switch \"-\""},
      {{"-compress", "a", "b", "c", "d"}, TOperation::kShortcut, {"-compress", "a", "b", "c", "d"}, 0, ""},
      // The job history: a file system, and for -undo and -forget a job
      // number from 1 up.
      {{"-history", "fs"}, TOperation::kShortcut, {"-history", "fs"}, 0, ""},
      {{"-history"}, TOperation::kShortcut, {"-history"}, 0,
       "Missing operand for \"-history\" (usage: -history <FS dir>)"},
      {{"-history", "fs", "3"}, TOperation::kShortcut, {"-history", "fs", "3"}, 0,
       "Too many operands for \"-history\": \"3\" (usage: -history <FS dir>)"},
      {{"-undo", "fs", "-noundo"}, TOperation::kShortcut, {"-undo", "fs"}, 1, ""},
      {{"-undo", "fs", "12"}, TOperation::kShortcut, {"-undo", "fs", "12"}, 0, ""},
      {{"-undo"}, TOperation::kShortcut, {"-undo"}, 0, "Missing operand for \"-undo\" (usage: -undo <FS dir> [N])"},
      {{"-undo", "fs", "2", "3"}, TOperation::kShortcut, {"-undo", "fs", "2", "3"}, 0,
       "Too many operands for \"-undo\": \"3\" (usage: -undo <FS dir> [N])"},
      {{"-undo", "fs", "0"}, TOperation::kShortcut, {"-undo", "fs", "0"}, 0,
       "Invalid job number \"0\" for \"-undo\" (usage: -undo <FS dir> [N])"},
      {{"-undo", "fs", "last"}, TOperation::kShortcut, {"-undo", "fs", "last"}, 0, "Invalid job number \"last\""},
      {{"-undo", "fs", "-3"}, TOperation::kShortcut, {"-undo", "fs", "-3"}, 0, "Unknown switch \"-3\""},
      {{"-forget", "fs"}, TOperation::kShortcut, {"-forget", "fs"}, 0, ""},
      {{"-forget", "fs", "4"}, TOperation::kShortcut, {"-forget", "fs", "4"}, 0, ""},
      {{"-forget", "fs", "+4"}, TOperation::kShortcut, {"-forget", "fs", "+4"}, 0,
       "Invalid job number \"+4\" for \"-forget\" (usage: -forget <FS dir> [N])"},
      {{"-r", "fs", "a", "-noundo", "-historyjobs=5", "-historyshare=0"}, TOperation::kShortcut, {"-r", "fs", "a"}, 3,
       ""},
      {{"-r", "fs", "a", "-historyshare"}, TOperation::kShortcut, {"-r", "fs", "a", "-historyshare"}, 0,
       "Unknown switch \"-historyshare\": write -historyshare=<value>"},
      {{"job.kvr", "-noundo"}, TOperation::kScript, {"job.kvr"}, 1, ""},
  };
  for (const Case& c : kCases) {
    const TCommandLine line = ParseCommandLine(c.args);
    // Each case is labelled by its first argument, or "(none)" when the vector is empty.
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(line.Operation, c.op) << what;
    EXPECT_EQ(line.Words, c.words) << what;
    EXPECT_EQ(line.Switches.size(), c.switches) << what;
    // rfind(prefix, 0) == 0 means the error starts with the expected text. An empty prefix matches
    // any error, so the next line also checks that the error is empty exactly when no refusal is
    // expected.
    EXPECT_EQ(line.Error.rfind(c.error, 0), 0u) << what << ": " << line.Error;
    EXPECT_EQ(line.Error.empty(), *c.error == 0) << what;
  }
}

}  // namespace
}  // namespace kvr

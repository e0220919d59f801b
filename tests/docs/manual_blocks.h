// The marked blocks of the user manual and what the docs tests do with
// them: reading them out of the Markdown, making a log comparable, and the
// string literals of the program's sources.
//
// A marked block is a fenced block whose info string starts with one of the
// kinds below, followed by key=value attributes:
//
//   ```kvr-script test=NAME [file=F] [run=no] [exit=N]   a script, saved as F
//                                                       (NAME.kvr) and run
//   ```kvr-input test=NAME file=F      any other file the example needs
//   ```kvr-cmd test=NAME [exit=N]     command lines "kelvra ...", run in turn
//   ```kvr-log test=NAME              the log of the last run
//   ```kvr-files test=NAME dir=D      the names in directory D, one a line
//   ```kvr-file test=NAME path=P      the text of file P
//
// Blocks with the same NAME form one example and run in document order in
// one fresh working folder, which holds files/ and mod/ of samples/ and is
// shown as C:\mods. In the expected blocks a line "..." stands for any
// number of lines; the run's time and date, and the times of the jobs that
// -history lists, are compared as placeholders. Set-up attributes may stand
// on any of its blocks:
// setup=fs (a practice file system "fs" made from "files"), game=CODE:DIR
// (the registry says game CODE is installed in DIR), copy=A;B (files of the
// source tree copied into the folder; samples/x lands as x).
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace kvr::docs {

struct Block {
  std::string kind;  // "kvr-script", ...
  std::map<std::string, std::string> attrs;
  std::string text;  // the lines of the block, each ending with "\n"
  std::string where;  // file:line of the opening fence
};

struct Example {
  std::string name;
  std::vector<Block> blocks;
  std::string Attr(const std::string& key) const;  // the first block's value that has it
};

// For test names in reports.
void PrintTo(const Example& ex, std::ostream* os);

// The marked blocks of one Markdown text, in order.
std::vector<Block> ReadBlocks(const std::string& markdown, const std::string& file);
// Blocks grouped by their test name, in order of first appearance.
std::vector<Example> GroupExamples(const std::vector<Block>& blocks);

// Program output made comparable with the manual: CR LF becomes LF, every
// path below `work` (or its Windows form `host_work`) is shown below
// C:\mods with backslashes, and the run's time and date lines and the
// times of -history's jobs become fixed placeholders.
std::string Normalize(const std::string& text, const std::string& work, const std::string& host_work);
// Whether `actual` matches the manual's `expected` lines; a line "..." in
// `expected` stands for any number of lines. Both sides are normalized
// already.
bool LinesMatch(const std::string& expected, const std::string& actual);

// Every string literal in a C++ source, adjacent literals joined, with the
// usual escapes decoded; comments are skipped.
std::vector<std::string> StringLiterals(const std::string& source);

// Splits a command line at blanks; double quotes group, and are removed.
std::vector<std::string> SplitCommand(const std::string& line);

}  // namespace kvr::docs

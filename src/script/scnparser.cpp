// The interpreter object: loading and running scripts, the syntax of a
// line, the command table and control flow (goto, include, if, break).
#include "script/scnparser.h"

#include <algorithm>

#include "base/error.h"
#include "base/stop_request.h"
#include "base/text.h"
#include "platform/file_stream.h"
#include "platform/fs.h"

namespace kvr {

namespace {

// RunScriptFile treats this name specially: when it is missing there is no warning and no
// rejection, and no "Script done" note is given for it.
const char* const kTempScriptName = "~tmpscript";

// Keywords that also work when the whole line is the keyword alone.
bool IsBareKeyword(const std::string& line) {
  // Without this list, a line with no blank gets an empty command word in ExecuteLine and passes
  // as a label. These five words are dispatched even when they stand alone on the line.
  return line == "disablebh" || line == "break" || line == "else" || line == "strict" || line == "noundo";
}

// The command word of a line and the text after it, as ExecuteLine splits
// them; the word is empty for comments, short lines and lines without a
// blank (labels).
std::pair<std::string, std::string> CommandWordOf(const std::string& line) {
  const std::string trimmed = Trim(line);
  // Lines under three characters after trimming are passed over like `;` comments, matching the
  // filter in ExecuteLine so that the check and the run agree.
  if (trimmed.size() < 3 || trimmed[0] == ';') return {};
  const size_t blank = trimmed.find(' ');
  if (blank == std::string::npos) return {};
  std::string cmd = trimmed.substr(0, blank);
  // A big-number suffix is cut off the command word, so "-r|3 a,b" yields the word "-r" with
  // argument "a,b".
  const size_t bar = cmd.find('|');
  if (bar != std::string::npos) cmd = Trim(cmd.substr(0, bar));
  return {cmd, Trim(trimmed.substr(blank + 1))};
}

// The fixed pieces of a goto argument around its variables ($name$), which
// may stand for any text.
std::vector<std::string> LabelPieces(const std::string& label) {
  // Example: "lbl_$x$_end" gives the pieces {"lbl_", "_end"}, and "$a$$b$" gives {"", "", ""}. A
  // `$` with no closing partner stays literal text.
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < label.size(); ++i) {
    const size_t close = label[i] == '$' ? label.find('$', i + 1) : std::string::npos;
    if (close == std::string::npos) {
      pieces.back() += label[i];
    } else {
      pieces.emplace_back();
      i = close;
    }
  }
  return pieces;
}

// True when a label whose variables may hold any text can be the text.
bool MayBeLabel(const std::vector<std::string>& pieces, const std::string& text) {
  // With no variables the label must match the text exactly. Otherwise the first piece must be a
  // prefix and the last a suffix, neither overlapping, and the middle pieces must appear in order
  // between them. Example: {"lbl_", "_end"} matches "lbl_7_end", and also "lbl__end", since a
  // variable may be empty.
  if (pieces.size() == 1) return pieces[0] == text;
  const std::string& first = pieces.front();
  const std::string& last = pieces.back();
  if (text.size() < first.size() + last.size() || text.compare(0, first.size(), first) != 0 ||
      text.compare(text.size() - last.size(), last.size(), last) != 0)
    return false;
  size_t at = first.size();
  const size_t end = text.size() - last.size();
  for (size_t k = 1; k + 1 < pieces.size(); ++k) {
    const size_t found = text.find(pieces[k], at);
    if (found == std::string::npos || found + pieces[k].size() > end) return false;
    at = found + pieces[k].size();
  }
  return true;
}

}  // namespace

// ExecuteLine and CheckCommandWords both scan this table. A new command needs an entry here, or
// every line using it is rejected as unknown before the script runs.
const scnparser::TCommand scnparser::kCommands[] = {
    {"-r", &scnparser::CmdReplace},
    {"-a", &scnparser::CmdAdd},
    {"-ar", &scnparser::CmdAddOrReplace},
    {"-e", &scnparser::CmdExtract},
    {"-del", &scnparser::CmdDelete},
    {"set", &scnparser::CmdSet},
    {"mountfs", &scnparser::CmdMountFS},
    {"mountbig", &scnparser::CmdMountBig},
    {"createbig", &scnparser::CmdCreateBig},
    {"disablebh", &scnparser::CmdDisableBh},
    {"copy", &scnparser::CmdCopy},
    {"include", &scnparser::CmdInclude},
    {"trace", &scnparser::CmdTrace},
    {"break", &scnparser::CmdBreak},
    {"if", &scnparser::CmdIf},
    {"else", &scnparser::CmdElse},
    {"goto", &scnparser::CmdGoto},
    {"mkdir", &scnparser::CmdMkDir},
    {"rmdir", &scnparser::CmdRmDir},
    {"fshhashing", &scnparser::CmdFshHashing},
    {"fshhash", &scnparser::CmdFshHash},
    {"gametype", &scnparser::CmdGameType},
    {"progressbar", &scnparser::CmdProgressBar},
    {"bestcompression", &scnparser::CmdBestCompression},
    {"write", &scnparser::CmdWrite},
    {"strict", &scnparser::CmdStrict},
    {"noundo", &scnparser::CmdNoUndo},
};

scnparser::scnparser() = default;
scnparser::~scnparser() = default;

void scnparser::Notify(uint8_t level, const std::string& text) {
  NotifyIf(Eventer, this, level, text);
}

void scnparser::Refuse(const std::string& text) { RefuseIf(Eventer, this, text); }

std::vector<std::string> ReadScriptLines(const std::string& path) {
  auto stream = OpenForReading(path);
  const int64_t size = stream->Size();
  // The size is checked before the buffer is allocated, so an oversized file is refused without
  // reserving its length.
  if (size > kMaxScriptFileSize) throw KvrError(path + ": file too large for a script");
  std::string text(static_cast<size_t>(size), '\0');
  stream->Seek(0);
  stream->ReadBuffer(text.data(), text.size());
  return SplitLines(text);
}

void scnparser::RunScriptFile(const std::string& fileName) {
  if (!platform::FileExists(fileName)) {
    if (fileName != kTempScriptName) {
      Notify(elWarning, "File not found: " + fileName);
      Rejected = true;
    }
    return;
  }
  Notify(elInfo, "Loading " + fileName);
  // Script holds the lines, and RunScript takes them by reference, so included files are spliced
  // into this member itself.
  Script = ReadScriptLines(fileName);
  // The whole file is checked first, so an unknown word rejects the script before any of its
  // commands runs.
  if (!CheckCommandWords(Script, 0, Script.size(), fileName)) return;
  RunScript(Script);
  if (Tasks.empty() && fileName != kTempScriptName) Notify(elNote, "Script done: " + fileName);
}

// `start` is the `if` line. The result is the index of its matching `endif`, or lines.size();
// RunScript's ++i then steps past it. Any line containing "if " or "endif" counts, comments
// included. Trace: "if a==b", "if c==d", "endif", "endif" gives depths 0, 1, 0 and a break on the
// last line, so start+3 is returned.
size_t scnparser::SkipBlock(const std::vector<std::string>& lines, size_t start) const {
  // Plain substring tests on the raw lines: the `if` line itself brings the
  // depth to 0, nested blocks raise and lower it.
  int depth = -1;
  size_t k = start;
  for (; k < lines.size(); ++k) {
    const bool hasEndif = Contains(lines[k], "endif");
    if (hasEndif && depth <= 0) break;
    if (Contains(lines[k], "if ")) ++depth;
    if (hasEndif) --depth;
  }
  return k;
}

// Goto targets are gathered from every line, not only from `from` to `to`. A label written with a
// blank, such as "my label", has the unknown word "my" and passes only because "goto my label"
// exists somewhere.
bool scnparser::CheckCommandWords(const std::vector<std::string>& lines, size_t from, size_t to,
                                  const std::string& file) {
  // The lines a goto names, literally or through variables: they are labels
  // whatever they hold.
  std::unordered_set<std::string> labels;
  std::vector<std::vector<std::string>> patterns;
  for (const std::string& line : lines) {
    const auto [cmd, arg] = CommandWordOf(line);
    if (cmd != "goto") continue;
    std::vector<std::string> pieces = LabelPieces(arg);
    if (pieces.size() == 1)
      labels.insert(arg);
    else
      patterns.push_back(std::move(pieces));
  }
  auto known = [](const std::string& word) {
    if (word == "endif") return true;
    for (const TCommand& c : kCommands)
      if (word == c.Word) return true;
    return false;
  };
  for (size_t i = from; i < to && i < lines.size(); ++i) {
    const std::string cmd = CommandWordOf(lines[i]).first;
    if (cmd.empty() || known(cmd)) continue;
    const std::string text = Trim(lines[i]);
    if (labels.count(text) ||
        std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return MayBeLabel(p, text); }))
      continue;
    // The line number counts from `from`, so for an included file it is the line within that file.
    Notify(elFatal, "Unknown command \"" + cmd + "\" in line " + std::to_string(i - from + 1) + " of " +
                        platform::ExtractFileName(file));
    Rejected = true;
    return false;
  }
  return true;
}

void scnparser::InsertInclude(std::vector<std::string>& lines, std::vector<uint32_t>& depth, size_t at,
                              const std::string& path, size_t& includes) {
  // The checks run in order: nesting, count, reading, length. Each failure refuses and returns,
  // leaving `lines` and `depth` unchanged.
  if (depth[at] + 1 > kMaxIncludeDepth) {
    Refuse("Including failed: " + path + ": too many nested includes");
    return;
  }
  if (includes >= kMaxIncludesPerRun) {
    Refuse("Including failed: " + path + ": too many includes");
    return;
  }
  std::vector<std::string> added;
  try {
    added = ReadScriptLines(path);
  } catch (const KvrError& e) {
    Refuse("Including failed: " + path + ": " + e.what());
    return;
  }
  // This is the room left under the line limit, clamped at zero so the unsigned subtraction cannot
  // wrap. Example: with 999,990 lines the room is 10, so a 20-line file is refused.
  if (added.size() > kMaxScriptLines - std::min(kMaxScriptLines, lines.size())) {
    Refuse("Including failed: " + path + ": script too long");
    return;
  }
  ++includes;
  const uint32_t level = depth[at] + 1;
  // The new lines go right after the include line, so they run next. `depth` grows at the same
  // place to stay parallel with `lines`.
  lines.insert(lines.begin() + std::ptrdiff_t(at + 1), added.begin(), added.end());
  depth.insert(depth.begin() + std::ptrdiff_t(at + 1), added.size(), level);
  // The result is not needed here, because a bad word sets Rejected, and RunScript stops on that
  // after this line.
  CheckCommandWords(lines, at + 1, at + 1 + added.size(), path);
}

void scnparser::RunScript(std::vector<std::string>& lines) {
  Notify(elSection, "parse");
  // Include nesting of each line, kept beside the list as it grows.
  std::vector<uint32_t> depth(lines.size(), 0);
  size_t includes = 0;
  size_t i = 0;
  // The loop works by index because `lines` grows when includes are inserted.
  while (i < lines.size()) {
    // A command that copies a directory tree may take a while.
    StopPoint();
    if (Eventer)
      Eventer->Progress(int32_t(std::min<size_t>(i, INT32_MAX)), int32_t(std::min<size_t>(lines.size(), INT32_MAX)));
    std::optional<Directive> d = ExecuteLine(lines[i]);
    if (d && d->Word == "goto") {
      size_t j = 0;
      while (j < lines.size() && Trim(lines[j]) != d->Arg) ++j;
      if (j < lines.size())
        i = j;
      else
        Refuse("Label missing: " + d->Arg);
    } else if (d && d->Word == "include") {
      InsertInclude(lines, depth, i, d->Arg, includes);
    } else if (d && d->Word == "if" && d->Arg == "false") {
      i = SkipBlock(lines, i);
    } else if (d && d->Word == "break") {
      // This is one past the last index, so with ++i the loop ends.
      i = lines.size();
    }
    if (Rejected) break;
    ++i;
  }
}

int32_t scnparser::ReadBigNumber(const std::string& text) {
  int32_t n = 0;
  // Only -1 to 99 are accepted. Example: "7" gives 7, while "100" warns and gives -1.
  if (TryStrToInt(text, n) && n >= -1 && n <= 99) return n;
  Notify(elWarning, "Invalid big number: zdata_" + text + ".big");
  return -1;
}

std::optional<Directive> scnparser::ExecuteLine(const std::string& line) {
  const std::string trimmed = Trim(line);
  if (trimmed.size() < 3 || trimmed[0] == ';') return std::nullopt;

  std::string cmd, arg;
  const size_t blank = trimmed.find(' ');
  // A line without a blank has an empty command word and the whole line as its argument; it is a
  // label unless IsBareKeyword claims it.
  if (blank == std::string::npos) {
    arg = trimmed;
  } else {
    cmd = trimmed.substr(0, blank);
    arg = Trim(trimmed.substr(blank + 1));
  }
  // The assignment sees the argument as written; its value is expanded there.
  if (cmd == "set") DoSet(arg);
  // Only the argument is expanded, never the command word or its big number.
  arg = ExpandVariables(arg);

  int32_t bigNo = -1;
  const size_t bar = cmd.find('|');
  if (bar != std::string::npos) {
    bigNo = ReadBigNumber(Trim(cmd.substr(bar + 1)));
    cmd = Trim(cmd.substr(0, bar));
  }
  if (cmd.empty() && IsBareKeyword(trimmed)) {
    cmd = trimmed;
    arg = trimmed;
  }
  for (const TCommand& c : kCommands)
    if (cmd == c.Word) return (this->*c.Fn)(arg, bigNo);
  return std::nullopt;  // labels and unknown words pass silently
}

// The entry exists so that "set" counts as known and the dispatch ends here.
std::optional<Directive> scnparser::CmdSet(const std::string&, int32_t) {
  return std::nullopt;  // carried out before expansion, in ExecuteLine
}

std::optional<Directive> scnparser::CmdGoto(const std::string& arg, int32_t) {
  return Directive{"goto", arg};
}

std::optional<Directive> scnparser::CmdInclude(const std::string& arg, int32_t) {
  // Existence is checked now, but the file is read later in InsertInclude, which can still refuse
  // it.
  const std::string path = NormalizePath(UnquotePath(arg), false);
  if (!path.empty() && platform::FileExists(path)) {
    Notify(elNote, "Including " + path);
    return Directive{"include", path};
  }
  Refuse("Including failed: " + path + " not found");
  return std::nullopt;
}

std::optional<Directive> scnparser::EvaluateCondition(const std::string& arg) {
  // Control characters that never occur in scripts stand for the operators.
  // The argument is trimmed again: a side that expanded to nothing must not
  // survive as a field of blanks.
  const std::string marked = ReplaceAll(ReplaceAll(Trim(arg), "==", "\x02"), "!=", "\x03");
  bool equality = true;
  // At most three fields are cut, so "a==b==c" yields three and falls through to the `!=` test.
  // With neither operator giving exactly two sides there is no directive, and RunScript then runs
  // the block.
  std::vector<std::string> sides = SplitFieldList(marked, "\x02", "", 3);
  if (sides.size() != 2) {
    equality = false;
    sides = SplitFieldList(marked, "\x03", "", 3);
    if (sides.size() != 2) return std::nullopt;
  }
  const std::string left = EvaluateValue(sides[0]);
  const std::string right = EvaluateValue(sides[1]);
  // Example: with "1" != "2", (false) == false holds, so the result is "true".
  const bool holds = (left == right) == equality;
  Notify(elNote, "\"" + left + (equality ? " == " : " != ") + right + "\" is " + (holds ? "true" : "false"));
  return Directive{"if", holds ? "true" : "false"};
}

std::optional<Directive> scnparser::CmdIf(const std::string& arg, int32_t) {
  return EvaluateCondition(arg);
}

std::optional<Directive> scnparser::CmdElse(const std::string&, int32_t) {
  return Directive{"else", ""};
}

std::optional<Directive> scnparser::CmdBreak(const std::string& arg, int32_t) {
  // The argument is reported at break level, and RunScript ends the loop on the returned
  // directive.
  Notify(elBreak, arg);
  return Directive{"break", ""};
}

std::optional<Directive> scnparser::CmdTrace(const std::string& arg, int32_t) {
  Notify(elTrace, arg);
  return std::nullopt;
}

}  // namespace kvr

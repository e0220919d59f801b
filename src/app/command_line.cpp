#include "app/command_line.h"

#include "app/job_history.h"
#include "app/shortcuts.h"
#include "app/switches.h"
#include "base/text.h"

namespace kvr {

namespace {

bool IsHelpWord(const std::string& word) {
  return word == "--help" || word == "-help" || word == "-h" || word == "/?";
}

bool IsVersionWord(const std::string& word) { return word == "--version" || word == "-version"; }

// An operation with no operands: -info, and a script file.
constexpr TShortcutForm kNoOperands = {0, 0, ""};

// The operands against the operation's form; empty when they fit. `usage`
// closes the message, from the quote that ends the word before it.
std::string OperandsRefusal(const std::vector<std::string>& words, const TShortcutForm& form,
                            const std::string& usage) {
  // A word such as "-add" among the operands is no file name but a switch
  // mistyped; a file whose name begins with "-" is written "./-name".
  for (size_t i = 1; i < words.size(); ++i)
    if (!words[i].empty() && words[i][0] == '-') return SwitchRefusal(words[i]);
  const std::string& op = words[0];
  const size_t count = words.size() - 1;
  if (count < form.Min) return "Missing operand for \"" + op + usage;
  if (count > form.Max) return "Too many operands for \"" + op + "\": \"" + words[form.Max + 1] + usage;
  return "";
}

}  // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  TCommandLine line;
  for (const std::string& arg : args) (IsKnownSwitch(arg) ? line.Switches : line.Words).push_back(arg);
  if (line.Words.empty()) return line;
  const std::string& first = line.Words[0];
  // Asking for help or the version is never refused, whatever follows.
  if (IsHelpWord(first)) {
    line.Operation = TOperation::kHelp;
    return line;
  }
  if (IsVersionWord(first)) {
    line.Operation = TOperation::kVersion;
    return line;
  }
  const TShortcutForm* form = &kNoOperands;
  if (first == "-info") {
    line.Operation = TOperation::kInfo;
  } else if (const TShortcutForm* shortcut = FindShortcut(first)) {
    line.Operation = TOperation::kShortcut;
    form = shortcut;
  } else if (StartsWith(first, "-")) {
    line.Error = "Unknown operation \"" + first + "\"";
    return line;
  } else {
    line.Operation = TOperation::kScript;
  }
  const std::string usage = line.Operation == TOperation::kScript
                                ? std::string("\" (a script file takes switches only)")
                                : "\" (usage: " + first + (*form->Syntax ? " " : "") + form->Syntax + ")";
  line.Error = OperandsRefusal(line.Words, *form, usage);
  uint32_t number = 0;
  if (line.Error.empty() && line.Words.size() == 3 && TakesJobNumber(first) && !ParseJobNumber(line.Words[2], number))
    line.Error = "Invalid job number \"" + line.Words[2] + "\" for \"" + first + usage;
  return line;
}

void CheckScriptFile(TCommandLine& line, const std::string& path, bool exists) {
  if (line.Operation != TOperation::kScript || exists) return;
  line.Error = "Unknown operation \"" + line.Words[0] + "\", and no script file " + path;
}

}  // namespace kvr

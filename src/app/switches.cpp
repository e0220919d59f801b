/*
 * Finds and checks command-line switches against one table where each name is marked plain or
 * value-taking, matching without regard to case. The lookups scan every argument, so a switch may
 * stand anywhere; IsKnownSwitch and SwitchRefusal use the table to accept or explain an argument
 * that begins with "-".
 */
#include "app/switches.h"

#include "base/text.h"

namespace kvr {

namespace {

struct TSwitch {
  const char* name;
  bool value;  // written "-name=value"
};

// Every switch there is. Those without a reader here are read where their
// work is done.
constexpr TSwitch kSwitches[] = {
    {"gametype", true},   {"fshhashing", true}, {"config", true},  {"threads", true},
    {"showprogress", false}, {"c", false},     {"best", false},    {"largefiles", false},
    {"strict", false},    {"dryrun", false},    {"noundo", false},    {"historyjobs", true},
    {"historyshare", true},
};

}  // namespace

// The first match wins, so with "-config=a" and "-config=b" the result is "a"; a bare "-config="
// also gives empty, the same as no switch.
std::string GetSwitchValue(const std::vector<std::string>& args, std::string_view name) {
  std::string prefix = "-" + std::string(name) + "=";
  for (const std::string& arg : args)
    if (StartsWithNoCase(arg, prefix)) return arg.substr(prefix.size());
  return "";
}

bool HasSwitch(const std::vector<std::string>& args, std::string_view name) {
  std::string word = "-" + std::string(name);
  for (const std::string& arg : args)
    if (SameTextNoCase(arg, word)) return true;
  return false;
}

bool IsKnownSwitch(std::string_view arg) {
  // An empty argument or a lone "-" is never a switch.
  if (arg.size() < 2 || arg[0] != '-') return false;
  for (const TSwitch& s : kSwitches) {
    const std::string word = "-" + std::string(s.name);
    // A value switch written bare, such as "-threads", fails here, while "-threads=" with nothing
    // after it passes.
    if (s.value ? StartsWithNoCase(arg, word + "=") : SameTextNoCase(arg, word)) return true;
  }
  return false;
}

// Only the bare name of a value switch gets the "=<value>" hint.
std::string SwitchRefusal(const std::string& arg) {
  for (const TSwitch& s : kSwitches)
    if (s.value && SameTextNoCase(arg, "-" + std::string(s.name)))
      return "Unknown switch \"" + arg + "\": write " + arg + "=<value>";
  return "Unknown switch \"" + arg + "\"";
}

}  // namespace kvr

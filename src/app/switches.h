// Command-line switches. They may stand anywhere among the arguments, are
// found without regard to case, and are taken apart from the operation and
// its operands before anything else is done.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvr {

// The rest of the first argument that begins with "-" name "=", or empty.
std::string GetSwitchValue(const std::vector<std::string>& args, std::string_view name);
// True if some argument is "-" name.
bool HasSwitch(const std::vector<std::string>& args, std::string_view name);

// Whether the argument is one of the program's switches, as it must be
// written: "-name" for a plain switch, "-name=value" for one with a value.
bool IsKnownSwitch(std::string_view arg);
// Why an argument that begins with "-" and stands where an operand would
// is refused: an unknown switch, or one that wants its value.
std::string SwitchRefusal(const std::string& arg);

}  // namespace kvr

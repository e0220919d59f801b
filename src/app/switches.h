// Command-line switch lookup. Modifier switches may stand anywhere among the
// arguments and are found without regard to case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvr {

// The rest of the first argument that begins with "-" name "=", or empty.
std::string GetSwitchValue(const std::vector<std::string>& args, std::string_view name);
// True if some argument begins with "-" name (anything may follow).
bool HasSwitch(const std::vector<std::string>& args, std::string_view name);

}  // namespace kvr

#include "app/switches.h"

#include "base/text.h"

namespace kvr {

std::string GetSwitchValue(const std::vector<std::string>& args, std::string_view name) {
  std::string prefix = "-" + std::string(name) + "=";
  for (const std::string& arg : args)
    if (StartsWithNoCase(arg, prefix)) return arg.substr(prefix.size());
  return "";
}

bool HasSwitch(const std::vector<std::string>& args, std::string_view name) {
  std::string prefix = "-" + std::string(name);
  for (const std::string& arg : args)
    if (StartsWithNoCase(arg, prefix)) return true;
  return false;
}

}  // namespace kvr

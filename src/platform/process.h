// The running program.
#pragma once

#include <string>

namespace kvr::platform {

std::string ExecutablePath();  // absolute path of the program file
std::string ExecutableDir();   // its directory, without a trailing delimiter

}  // namespace kvr::platform

// Whether the display has a terminal to draw on.
#pragma once

namespace kvrpbar {

bool StderrIsTerminal();

}  // namespace kvrpbar

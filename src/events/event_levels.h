// Event levels, one byte per message.
#pragma once

#include <cstdint>

namespace kvr {

enum TEventLevel : uint8_t {
  elInfo = 0,
  elDetail = 1,
  elNote = 2,
  elTrace = 3,
  elWarning = 4,
  elFatal = 5,
  elBreak = 6,
  elResume = 7,
  elQuiet = 8,
  elSection = 9,
};

}  // namespace kvr

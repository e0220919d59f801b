// Clock, local date and time, and the locale's separators.
#pragma once

#include <cstdint>

namespace kvr::platform {

struct LocalTime {
  int year, month, day, hour, minute, second;
};

double MonotonicSeconds();
LocalTime Now();
uint32_t ClockSeed();          // a value that changes from run to run
void SleepMilliseconds(int ms);

// The user's locale settings; on POSIX read from LANG and LC_* without
// changing the program's own (C) formatting, '/' ':' '.' when unusable.
char DateSeparator();          // the locale's, e.g. '/' or '.'
char TimeSeparator();          // e.g. ':'
char DecimalSeparator();       // e.g. '.' or ','

}  // namespace kvr::platform

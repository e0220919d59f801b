/*
 * Windows versions of the clock functions. Monotonic time comes from the performance counter, and
 * local time from the system clock. The seed XORs the counter, the system time and the process id.
 * The separators are the first character of the user's locale settings.
 */
#include "platform/clock.h"

#include "platform/win32_util.h"

namespace kvr::platform {

namespace {

// GetLocaleInfoA counts the terminating null, so a result above 1 means at least one character.
// Only the first byte is kept.
char LocaleChar(LCTYPE what, char fallback) {
  char buf[8] = {};
  if (GetLocaleInfoA(LOCALE_USER_DEFAULT, what, buf, sizeof buf) > 1 && buf[0] != 0) return buf[0];
  return fallback;
}

}  // namespace

double MonotonicSeconds() {
  // Queried once, on the first call, and reused afterwards.
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return double(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return double(now.QuadPart) / frequency;
}

void SleepMilliseconds(int ms) { Sleep(DWORD(ms)); }

LocalTime Now() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

// Both halves of the counter and the low word of the system time are folded in by XOR.
uint32_t ClockSeed() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  uint64_t c = uint64_t(counter.QuadPart);
  return uint32_t(c) ^ uint32_t(c >> 32) ^ ft.dwLowDateTime ^ (GetCurrentProcessId() * 2654435761u);
}

char DateSeparator() { return LocaleChar(LOCALE_SDATE, '/'); }
char TimeSeparator() { return LocaleChar(LOCALE_STIME, ':'); }
char DecimalSeparator() { return LocaleChar(LOCALE_SDECIMAL, '.'); }

}  // namespace kvr::platform

#include "platform/clock.h"

#include <langinfo.h>
#include <locale.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvr::platform {

namespace {

// The separators of the user's locale (LANG, LC_*), read through a locale
// object of its own so that the program's own formatting stays in "C".
struct Separators {
  char date = '/';
  char time = ':';
  char decimal = '.';
};

bool IsSeparatorChar(char c) {
  return c > ' ' && c < 127 && !(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z');
}

// The first literal punctuation between the fields of a strftime format.
// "%D" and "%F" stand for "%m/%d/%y" and "%Y-%m-%d"; "%T" and "%R" for ':'.
char FormatSeparator(const char* fmt, char fallback) {
  if (fmt == nullptr) return fallback;
  for (const char* p = fmt; *p; ++p) {
    if (*p == '%') {
      ++p;
      while (*p == 'E' || *p == 'O' || *p == '-' || *p == '_' || *p == '0' || *p == '^' || *p == '#') ++p;
      if (*p == 'D') return '/';
      if (*p == 'F') return '-';
      if (*p == 'T' || *p == 'R') return ':';
      if (*p == 0) break;
      continue;
    }
    if (IsSeparatorChar(*p)) return *p;
  }
  return fallback;
}

Separators ReadSeparators() {
  Separators s;
  locale_t loc = ::newlocale(LC_ALL_MASK, "", locale_t(0));
  if (loc == locale_t(0)) return s;
  s.date = FormatSeparator(::nl_langinfo_l(D_FMT, loc), s.date);
  s.time = FormatSeparator(::nl_langinfo_l(T_FMT, loc), s.time);
  // Only a one-byte separator can stand in the place of '.'.
  const char* radix = ::nl_langinfo_l(RADIXCHAR, loc);
  if (radix && std::strlen(radix) == 1 && IsSeparatorChar(radix[0])) s.decimal = radix[0];
  ::freelocale(loc);
  return s;
}

const Separators& LocaleSeparators() {
  static const Separators s = ReadSeparators();
  return s;
}

}  // namespace

double MonotonicSeconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void SleepMilliseconds(int ms) {
  struct timespec ts = {ms / 1000, long(ms % 1000) * 1000000L};
  // A signal cuts the sleep short: the rest is slept on.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

LocalTime Now() {
  time_t t = ::time(nullptr);
  struct tm tm = {};
  ::localtime_r(&t, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

uint32_t ClockSeed() {
  struct timespec real, mono;
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  uint64_t r = uint64_t(real.tv_sec) * 1000000000u + uint64_t(real.tv_nsec);
  uint64_t m = uint64_t(mono.tv_sec) * 1000000000u + uint64_t(mono.tv_nsec);
  return uint32_t(r) ^ uint32_t(r >> 32) ^ uint32_t(m) ^ (uint32_t(::getpid()) * 2654435761u);
}

char DateSeparator() { return LocaleSeparators().date; }
char TimeSeparator() { return LocaleSeparators().time; }
char DecimalSeparator() { return LocaleSeparators().decimal; }

}  // namespace kvr::platform

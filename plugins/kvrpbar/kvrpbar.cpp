// The progress display: one bar on stderr with the current section's text
// and the overall percentage, redrawn in place. Each section covers its share
// ("part") of the bar after the shares of the sections before it; progress
// calls move within the current share. Nothing is drawn unless stderr is a
// terminal, so redirected output stays clean.
#include <cstdint>
#include <cstdio>
#include <string>

#include "kvrpbar_tty.h"

// "close" is also the name of a POSIX call, so no system header that declares
// it may be seen here; the terminal test lives in a file of its own.
#ifdef _WIN32
#define KVRPBAR_EXPORT extern "C" __declspec(dllexport)
#else
#define KVRPBAR_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

constexpr int kBarWidth = 30;
constexpr int kTextWidth = 36;

struct Display {
  std::string section;
  int32_t base = 0;       // percent done before the current section
  int32_t share = 0;      // percent the current section covers
  int32_t percent = -1;   // last drawn, -1 before the first draw
  bool drawn = false;
};

Display g_display;

int32_t Clamp(int64_t v) { return static_cast<int32_t>(v < 0 ? 0 : v > 100 ? 100 : v); }

void Draw(int32_t percent) {
  if (!kvrpbar::StderrIsTerminal()) return;
  g_display.percent = percent;
  int filled = percent * kBarWidth / 100;
  std::string text = g_display.section.substr(0, kTextWidth);
  text.resize(kTextWidth, ' ');
  std::string line = "\r" + text + " [" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] ";
  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(percent));
  line += pct;
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  g_display.drawn = true;
}

}  // namespace

KVRPBAR_EXPORT void setTitle(const char* /*title*/) {
  // The bar shows sections only; the title adds nothing on a console line.
}

KVRPBAR_EXPORT void setVersion(int32_t /*major*/, int32_t /*minor*/, int32_t /*build*/,
                               const char* /*status*/) {}

KVRPBAR_EXPORT void setSection(const char* text, int32_t part, int32_t /*reserved*/) {
  // The section before this one is finished: its share counts as done.
  g_display.base = Clamp(int64_t(g_display.base) + g_display.share);
  g_display.share = Clamp(part);
  if (g_display.base + g_display.share > 100) g_display.share = 100 - g_display.base;
  g_display.section = text ? text : "";
  Draw(g_display.base);
}

KVRPBAR_EXPORT void setProgress(int32_t position, int32_t total) {
  if (total <= 0) return;
  int64_t pos = position < 0 ? 0 : position > total ? total : position;
  int32_t percent = Clamp(g_display.base + pos * g_display.share / total);
  if (percent != g_display.percent) Draw(percent);
}

KVRPBAR_EXPORT void close() {
  if (g_display.drawn) {
    Draw(100);
    std::fputs("\n", stderr);
    std::fflush(stderr);
  }
  g_display = Display();
}

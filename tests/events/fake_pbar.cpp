// A stand-in progress library for the loader tests: it records every call,
// one line each, into the file named by KVR_FAKE_PBAR_LOG, or into
// fake_pbar.log in the current directory when that is not set. Built in
// variants that leave out one entry point; each line starts with the
// variant's name so a test sees which copy was loaded.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

void Record(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

void Record(const char* fmt, ...) {
  const char* path = std::getenv("KVR_FAKE_PBAR_LOG");
  if (!path || !*path) path = "fake_pbar.log";
  std::FILE* f = std::fopen(path, "ab");
  if (!f) return;
  std::fprintf(f, "%s ", FAKE_PBAR_ID);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(f, fmt, ap);
  va_end(ap);
  std::fputc('\n', f);
  std::fclose(f);
}

}  // namespace

FAKE_EXPORT void setTitle(const char* title) { Record("setTitle [%s]", title); }

FAKE_EXPORT void setSection(const char* text, int32_t part, int32_t reserved) {
  Record("setSection [%s] %d %d", text, int(part), int(reserved));
}

FAKE_EXPORT void setProgress(int32_t position, int32_t total) {
  Record("setProgress %d %d", int(position), int(total));
}

#ifndef FAKE_PBAR_NO_VERSION
FAKE_EXPORT void setVersion(int32_t major, int32_t minor, int32_t build, const char* status) {
  Record("setVersion %d %d %d [%s]", int(major), int(minor), int(build), status);
}
#endif

#ifndef FAKE_PBAR_NO_CLOSE
FAKE_EXPORT void close() { Record("close"); }
#endif

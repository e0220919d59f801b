#include "script_fixture.h"

#include <cstdlib>
#include <list>

namespace kvr::test {

namespace {

// putenv keeps the pointer, so the strings stay (in a list, which never
// moves them) for the rest of the process.
void PutEnv(const std::string& assignment) {
  static auto* keep = new std::list<std::string>();
  keep->push_back(assignment);
  putenv(keep->back().data());
}

}  // namespace

FakeWinePrefix::FakeWinePrefix(const std::string& dir) {
  if (const char* old = std::getenv("WINEPREFIX")) {
    old_ = old;
    had_old_ = true;
  }
  PutEnv("WINEPREFIX=" + dir);
}

FakeWinePrefix::~FakeWinePrefix() { PutEnv("WINEPREFIX=" + (had_old_ ? old_ : std::string())); }

}  // namespace kvr::test

// Script text on hostile data: every line through ExecuteLine, then the
// whole list through RunScript. Lines that act on the disk or the registry
// (copy, mkdir, rmdir, write) or read other files (include) are left out,
// and so are jumps, which may loop by design.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "events/eventer.h"
#include "script/scnparser.h"

namespace {

bool Excluded(const std::string& line) {
  const std::string t = kvr::Trim(line);
  std::string word = t.substr(0, t.find(' '));
  word = kvr::Trim(word.substr(0, word.find('|')));
  for (const char* w : {"copy", "mkdir", "rmdir", "write", "include", "goto"})
    if (word == w) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvr;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (std::string& line : SplitLines(text))
    if (!Excluded(line)) lines.push_back(std::move(line));

  TEventer eventer;
  scnparser parser;
  parser.Eventer = &eventer;
  try {
    for (const std::string& line : lines) {
      std::optional<Directive> d = parser.ExecuteLine(line);
      if (d && d->Word != "if" && d->Word != "else" && d->Word != "break") std::abort();
    }
    const size_t count = lines.size();
    parser.RunScript(lines);
    if (lines.size() != count) std::abort();  // nothing can grow the list here
  } catch (const KvrError&) {
    // a runaway expansion is refused with an error
  }
  for (const TTask& t : parser.Tasks) {
    if (t.FshHash.size() > 15 || t.BigNo < -1 || t.BigNo > 99) std::abort();
    if (t.TaskType >= ttExtract && (t.Compress || t.FshMode != 0 || !t.FshHash.empty())) std::abort();
  }
  for (const std::string& s : scnparser::SplitFields(text, ','))
    if (s != Trim(s)) std::abort();
  return 0;
}

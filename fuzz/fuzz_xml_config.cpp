// Configuration documents on hostile data: merging must end with a result or
// the "not well formed" warning, keep the tables free of duplicates, and a
// second merge of the same document must add nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/stream.h"
#include "base/text.h"
#include "events/eventer.h"
#include "script/scnparser.h"

namespace {

void CheckTables(const kvr::scnparser& p) {
  std::set<std::string> names;
  for (const kvr::TVariable& v : p.Variables)
    if (v.Name.empty() || !names.insert(v.Name).second) std::abort();
  std::set<std::string> codes;
  for (const kvr::TGame& g : p.Games) {
    if (!codes.insert(g.Codename).second) std::abort();
    std::set<std::string> masks;
    for (const kvr::TFatException& e : g.FatExceptions) {
      if (!masks.insert(kvr::LowerCase(e.Match)).second) std::abort();
      if (e.Compression != 0 && e.Compression != 1 && e.Compression != 3) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvr;
  TEventer eventer;
  scnparser parser;
  parser.Eventer = &eventer;
  const std::vector<uint8_t> input(data, data + size);
  {
    TMemoryStream s(input);
    parser.LoadConfigStream(s);
  }
  CheckTables(parser);
  const size_t games = parser.Games.size(), variables = parser.Variables.size();
  {
    TMemoryStream s(input);
    parser.LoadConfigStream(s);
  }
  CheckTables(parser);
  if (parser.Games.size() != games || parser.Variables.size() != variables) std::abort();
  return 0;
}

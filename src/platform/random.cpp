#include "platform/random.h"

#include "platform/clock.h"

namespace kvr::platform {

namespace {

uint32_t g_seed = 0;

}  // namespace

void SeedRandom(uint32_t seed) { g_seed = seed; }

void Randomize() { SeedRandom(ClockSeed()); }

// Each draw advances the seed first, then scales it into the range, so the
// top bits (the best ones of an LCG) decide the result.
uint32_t RandomInt(uint32_t range) {
  g_seed = g_seed * 134775813u + 1u;
  return uint32_t((uint64_t(g_seed) * range) >> 32);
}

}  // namespace kvr::platform

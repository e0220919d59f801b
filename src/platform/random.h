// The seeded pseudo-random generator (a 32-bit linear congruential one, so a
// seed gives the same sequence on every platform).
#pragma once

#include <cstdint>

namespace kvr::platform {

void SeedRandom(uint32_t seed);
void Randomize();              // seeds from the clock
// A draw in [0, range); range 0 gives 0.
uint32_t RandomInt(uint32_t range);

}  // namespace kvr::platform

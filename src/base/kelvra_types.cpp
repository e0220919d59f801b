#include "base/kelvra_types.h"

namespace kvr {

std::string FatFileName = "fifa.fat";

}  // namespace kvr

// The one place the JSON library's common types are generated (see nlohmann.h).
#include "base/nlohmann.h"

QV_NLOHMANN_INSTANTIATIONS()

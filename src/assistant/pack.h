// The troubleshooting pack: one plain Chinese text about a server (its settings, the program's own
// diagnosis, the interesting part of the console since the last start, the newest crash files of
// that start, the mods the diagnosis blames) that an AI model is given when a person asks it to
// analyse the server. It is built only from read operations called through the registry with the
// AI's own caller, so it shows nothing the model could not read itself. Not yet masked: callers
// pass it through the redactor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"
#include "ops/registry.h"

namespace qv::assistant {

inline constexpr size_t kPackMax = 60000;

Result<std::string> Pack(const Context& ctx, ops::Registry& reg, std::string_view inst,
                         const ops::Caller& caller);

// Helpers of the pack, shared with the tests and the other AI features.
// A text of at most n bytes stays; a longer one is cut on a whole character and marked.
std::string CutBytes(std::string_view text, size_t n);
// The newest lines within the byte budget, with a note of how many older ones were dropped.
std::string FitLines(const std::vector<std::string>& lines, size_t budget);
// One line about a jar (its metadata as the mods list gives it).
std::string ModLine(const nlohmann::json& mod);

}  // namespace qv::assistant

// Sentences for the refusals of ParseJsonNamed (base/json.h), for callers that show them to the
// user as they are: the file is named, and neither the JSON library's text nor the document's
// own content (a number of five thousand digits) is repeated.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qv {

// "<what> 不是合法的 JSON（第 N 行附近写错了）" for a syntax error; "<what> 里「field」的数字太大
// 了…" for a number too large to hold (data {"field": ...}); the refusal itself for every fault
// that already has its sentence (too big, too deep). Status 400 for the two new ones, code
// kJsonInvalidCode.
Error JsonFaultSentence(const Error& refusal, std::string_view text, std::string_view what);

}  // namespace qv

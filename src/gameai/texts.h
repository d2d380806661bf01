// The in-game texts that need no model: help, the day's quota, hints for options written wrongly,
// and remaining waits. The room hands in what it knows (settings, counts, companions, the AI
// provider's state); these only write the words.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "gameai/ask.h"
#include "gameai/settings.h"

namespace qv::gameai {

// companion: the companion addressed (empty for the AI); companion_help: the companions' part of
// the help (empty without live companions); ai_ready: the AI provider is set up.
std::string HelpText(const Settings& s, bool authorized, const std::string& companion,
                     const std::string& companion_help, bool ai_ready);

struct QuotaFacts {
  bool companion = false;                 // the request addressed a companion
  int mine = 0;                           // the player's count of this kind today
  int other = 0;                          // and of the other kind
  int total = 0;                          // the server's count today
  std::int64_t tokens = 0;                // the server's tokens today
  std::chrono::duration<double> left{0};  // cooldown still to wait
  bool companions_live = false;
  std::int64_t feature_quota = 0;   // the provider's daily quota of the feature; 0: none
  std::int64_t feature_tokens = 0;  // and its tokens today
};
std::string QuotaText(const Settings& s, const QuotaFacts& f);

std::string HintText(const std::string& prefix, const Ask& ask, bool authorized);
std::string WaitText(std::chrono::duration<double> d);
// A name spaced to stand between Chinese words ("DeepSeek" → " DeepSeek ").
std::string Spaced(const std::string& name);

}  // namespace qv::gameai

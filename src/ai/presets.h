// The nine built-in provider templates and the small functions over them: which endpoint an
// address is, whether two addresses name one endpoint or host, the warning for a key that
// belongs to another endpoint of the provider, and the suggested models.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ai/types.h"

namespace qv::ai {

struct AltURL {
  std::string label, url, protocol;
  bool no_models = false;
};

struct KeyHint {
  std::vector<std::string> prefixes, urls;
  std::string note;
};

struct Preset {
  std::string id, name, protocol, base_url;
  std::vector<AltURL> alt_urls;
  std::string model;
  std::vector<std::string> models;
  bool no_key = false, local = false, domestic = false;
  std::string auth, echo;
  std::vector<KeyHint> key_hints;
  std::string note, verified;
  std::string litellm;
  bool tool_result_name = false, echo_pad_all = false;

  std::optional<AltURL> MatchURL(const std::string& address) const;
};

const std::vector<Preset>& Presets();
std::optional<Preset> PresetByID(std::string_view id);
bool SameEndpoint(const std::string& a, const std::string& b);
bool SameHost(const std::string& a, const std::string& b);
std::string KeyWarning(const std::string& base, const std::string& key, const Preset& p);
std::vector<Model> SuggestedModels(const Preset& p);
bool OfficialClaude(const std::string& address);
OJson ToJson(const Preset& p);

}  // namespace qv::ai

/*
 * Reads the decoded NBT tree of a level.dat into a LevelMeta and writes that record out as JSON.
 * ParseLevel looks tags up under Data one after another; a tag that is absent or of the wrong type
 * leaves its field at the default, and small helpers bound how much of a list or compound is kept.
 * ApplySharedData has to run after ParseLevel, because it decides what to fill from
 * rules_from_level, seed and dimensions. ToJson leaves out empty and default values, apart from a
 * few fields it writes in every case.
 */
#include "worldimport/level.h"
#include "base/utf8.h"

#include <algorithm>

namespace qv::worldimport {

namespace {

using nbt::Compound;
using nbt::Value;

// One character of UTF-8; a byte that starts no valid sequence is U+FFFD of length 1.
char32_t NextChar(std::string_view s, size_t& i) {
  // The caller must pass i below s.size(), since the first byte is read without a check.
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) {
    i++;
    return c;
  }
  // The high bits of the first byte give the length; 0 stands for a stray continuation byte or an
  // invalid first byte.
  int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    i++;
    return 0xFFFD;
  }
  // Strips the length bits: the mask is 0x1F for two bytes, 0x0F for three and 0x07 for four.
  char32_t cp = c & (0x7F >> len);
  for (int k = 1; k < len; k++) {
    if ((b(i + k) & 0xC0) != 0x80) {
      // Steps over the first byte only, so the byte that broke the sequence is read again as a
      // possible start and a valid character there is not lost.
      i++;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The smallest code point that needs each length, indexed by length. Overlong forms fail here:
  // C0 80 decodes to 0, which is below 0x80, and ends up as two U+FFFD, one per byte.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    i++;
    return 0xFFFD;
  }
  i += len;
  return cp;
}


bool IsSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string Trim(const std::vector<char32_t>& cs) {
  size_t a = 0, b = cs.size();
  while (a < b && IsSpace(cs[a])) a++;
  while (b > a && IsSpace(cs[b - 1])) b--;
  std::string out;
  for (size_t i = a; i < b; i++) utf8::Append(out, cs[i]);
  return out;
}

}  // namespace

std::string CleanText(std::string_view text, size_t max_chars) {
  std::vector<char32_t> out;
  bool after_section = false;
  for (size_t i = 0; i < text.size();) {
    char32_t c = NextChar(text, i);
    // Whatever character follows § is dropped, not just a known code letter. A § at the very end
    // has nothing left to drop.
    if (after_section) {
      after_section = false;
      continue;
    }
    // Has to come before the control filter below, which would delete tab and line feed and join
    // the words around them.
    if (c == '\t' || c == '\n') c = ' ';
    if (c == 0xA7) {
      after_section = true;
      continue;
    }
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    if (c == 0x202D || c == 0x202E || (c >= 0x2066 && c <= 0x2069)) continue;
    // Tested only when one more character is about to be kept, so text of exactly max_chars gets
    // no "…" and a cut text holds max_chars + 1 characters.
    if (out.size() >= max_chars) {
      out.push_back(0x2026);
      break;
    }
    out.push_back(c);
  }
  // Trimming follows the cut, so leading spaces have already counted towards max_chars.
  return Trim(out);
}

std::vector<std::string> CapStrings(const std::vector<std::string>& items, size_t max_items) {
  std::vector<std::string> out;
  for (size_t i = 0; i < items.size() && i < max_items; i++)
    out.push_back(CleanText(items[i], 128));
  return out;
}

// Takes 32-bit integers, strings and compounds; entries of other types are skipped and do not
// count towards the 32.
std::vector<std::string> HistoryStrings(const std::vector<Value>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) {
    if (out.size() >= 32) break;
    if (auto* i = std::get_if<int32_t>(&it.v)) {
      out.push_back(std::to_string(*i));
    } else if (auto* s = std::get_if<std::string>(&it.v)) {
      out.push_back(CleanText(*s, 64));
    } else if (auto* c = std::get_if<Compound>(&it.v)) {
      // The first of these keys that holds a string wins; a compound with none of them adds
      // nothing.
      for (std::string_view k : {"Name", "name", "version", "id"}) {
        if (auto* s = c->GetString({k})) {
          out.push_back(CleanText(*s, 64));
          break;
        }
      }
    }
  }
  return out;
}

std::map<std::string, std::string> GameRules(const Compound& c) {
  std::map<std::string, std::string> out;
  for (const auto& [name, v] : c.entries) {
    if (out.size() >= 200) break;
    std::optional<std::string> text;
    if (auto* s = std::get_if<std::string>(&v.v)) {
      text = CleanText(*s, 64);
    } else if (auto i = c.Int({name})) {
      // Integers of any width become decimal text, so a byte rule of 1 reads "1", not "true".
      text = std::to_string(*i);
    }
    if (!text) continue;
    // Two names that clean to the same text share one key, and the later one overwrites the
    // earlier.
    out[CleanText(name, 64)] = *text;
  }
  return out;
}

std::vector<std::string> DimKeys(const Compound& c) {
  std::vector<std::string> out;
  for (const auto& [name, v] : c.entries) {
    if (out.size() >= 64) break;
    out.push_back(CleanText(name, 128));
  }
  // The limit of 64 is applied in the order of entries, before this sort.
  std::sort(out.begin(), out.end());
  return out;
}

// A readable UUID tag wins. If it is absent or malformed the two 64-bit halves are tried, and one
// half alone gives "".
std::string EntityUUID(const Compound& e) {
  if (auto* v = e.Get({"UUID"})) {
    if (auto u = nbt::UUID(*v)) return *u;
  }
  auto most = e.Int({"UUIDMost"}), least = e.Int({"UUIDLeast"});
  if (most && least) return nbt::UUIDMostLeast(*most, *least);
  return "";
}

Result<LevelMeta> ParseLevel(const Compound& root) {
  const Compound* d = root.GetCompound({"Data"});
  if (!d) return std::unexpected(Error(422, "level.dat 里没有 Data 这一节"));
  LevelMeta m;
  if (const Compound* ver = d->GetCompound({"Version"})) {
    m.has_version = true;
    if (auto* s = ver->GetString({"Name"})) m.version_name = CleanText(*s, 64);
  }
  // The path lookup copes with a missing Version, so this needs no place inside the block above.
  if (auto i = d->Int({"Version", "Id"})) m.version_id = static_cast<int32_t>(*i);
  if (auto i = d->Int({"DataVersion"})) m.data_version = static_cast<int32_t>(*i);
  m.snapshot = d->Bool({"Version", "Snapshot"});
  if (auto* s = d->GetString({"Version", "Series"})) m.series = CleanText(*s, 32);
  if (auto i = d->Int({"version"})) m.legacy_nbt = static_cast<int32_t>(*i);
  if (auto* s = d->GetString({"LevelName"})) m.level_name = CleanText(*s, 80);
  if (auto brands = d->Strings({"ServerBrands"})) {
    for (const auto& b : *brands) {
      if (m.server_brands.size() >= 16) break;
      std::string c = CleanText(b, 40);
      if (!c.empty()) m.server_brands.push_back(std::move(c));
    }
  }
  m.was_modded = d->Bool({"WasModded"});
  if (auto i = d->Int({"GameType"})) {
    m.game_type = *i;
    // Game type 0 is a real value as well as the default, so presence needs its own flag.
    m.has_game_type = true;
  }
  m.hardcore = d->Bool({"hardcore"});
  if (auto i = d->Int({"Difficulty"})) {
    m.difficulty = *i;
    m.has_difficulty = true;
  }
  // Must follow the reads of Difficulty and hardcore, which it overrides. Difficulty 2 with the
  // name "HARD" ends as 3; an unknown name leaves the 2 in place.
  if (const Compound* ds = d->GetCompound({"difficulty_settings"})) {
    if (auto* s = ds->GetString({"difficulty"})) {
      std::string low = *s;
      std::transform(low.begin(), low.end(), low.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      static constexpr std::string_view kNames[] = {"peaceful", "easy", "normal", "hard"};
      for (int k = 0; k < 4; k++) {
        if (low == kNames[k]) {
          m.difficulty = k;
          m.has_difficulty = true;
        }
      }
    } else if (auto i = ds->Int({"difficulty"})) {
      m.difficulty = *i;
      m.has_difficulty = true;
    }
    // Int tells an absent tag from a zero, which Bool does not: an explicit 0 clears hardcore, a
    // missing tag keeps the value read above.
    if (auto i = ds->Int({"hardcore"})) m.hardcore = *i != 0;
  }
  m.allow_commands = d->Bool({"allowCommands"});
  // The WorldGenSettings seed wins over RandomSeed. It is kept as signed decimal text, so "" can
  // mean that no seed was found.
  if (auto i = d->Int({"WorldGenSettings", "seed"})) {
    m.seed = std::to_string(*i);
  } else if (auto r = d->Int({"RandomSeed"})) {
    m.seed = std::to_string(*r);
  }
  if (const Compound* p = d->GetCompound({"Player"})) {
    m.has_player_tag = true;
    m.player_uuid = EntityUUID(*p);
  }
  // A tag under Data settles the matter even when it is no valid UUID: the result is then "", and
  // the copy at the root is not consulted.
  if (const Value* v = d->Get({"singleplayer_uuid"})) {
    m.singleplayer_uuid = nbt::UUID(*v).value_or("");
  } else if (const Value* rv = root.Get({"singleplayer_uuid"})) {
    m.singleplayer_uuid = nbt::UUID(*rv).value_or("");
  }
  if (const nbt::List* h = d->GetList({"version_history"})) {
    m.version_history = HistoryStrings(h->items);
  } else if (const nbt::List* rh = root.GetList({"version_history"})) {
    m.version_history = HistoryStrings(rh->items);
  }
  if (auto e = d->Strings({"DataPacks", "Enabled"})) m.enabled_packs = CapStrings(*e, 200);
  if (auto e = d->Strings({"DataPacks", "Disabled"})) m.disabled_packs = CapStrings(*e, 200);
  if (const Compound* g = d->GetCompound({"GameRules"})) {
    m.game_rules = GameRules(*g);
    m.rules_from_level = true;
  } else if (const Compound* g2 = d->GetCompound({"game_rules"})) {
    m.game_rules = GameRules(*g2);
    m.rules_from_level = true;
  }
  if (const Compound* dims = d->GetCompound({"WorldGenSettings", "dimensions"})) {
    m.dimensions = DimKeys(*dims);
  }
  // Presence alone counts, whatever the tag holds. The root is asked first, so each spelling adds
  // at most one marker.
  for (std::string_view k : {"fml", "FML", "forge", "Forge", "neoforge", "fabric", "quilt"}) {
    if (root.Has(k)) {
      m.mod_markers.emplace_back(k);
    } else if (d->Has(k)) {
      m.mod_markers.push_back("Data." + std::string(k));
    }
  }
  return m;
}

void LevelMeta::ApplySharedData(const Compound* game_rules_root, const Compound* world_gen_root) {
  // A level.dat that had a rule compound of its own, even an empty one, keeps it.
  if (game_rules_root && !rules_from_level) {
    // Replaces the whole map instead of merging into it.
    if (const Compound* c = game_rules_root->GetCompound({"data"})) game_rules = GameRules(*c);
  }
  if (world_gen_root) {
    if (const Compound* c = world_gen_root->GetCompound({"data"})) {
      // Seed and dimensions are filled independently, each only where level.dat gave none.
      if (auto s = c->Int({"seed"}); s && seed.empty()) seed = std::to_string(*s);
      if (const Compound* dims = c->GetCompound({"dimensions"}); dims && dimensions.empty()) {
        dimensions = DimKeys(*dims);
      }
    }
  }
}

nlohmann::ordered_json ToJson(const LevelMeta& m) {
  nlohmann::ordered_json j;
  j["hasVersion"] = m.has_version;
  if (!m.version_name.empty()) j["versionName"] = m.version_name;
  if (m.version_id) j["versionId"] = m.version_id;
  if (m.data_version) j["dataVersion"] = m.data_version;
  if (m.snapshot) j["snapshot"] = true;
  if (!m.series.empty()) j["series"] = m.series;
  if (m.legacy_nbt) j["legacyNbt"] = m.legacy_nbt;
  if (!m.level_name.empty()) j["levelName"] = m.level_name;
  if (!m.server_brands.empty()) j["serverBrands"] = m.server_brands;
  if (m.was_modded) j["wasModded"] = true;
  // Game type and difficulty are written even when 0, so a reader must check the matching has-flag
  // to tell a stored 0 from a missing one.
  j["gameType"] = m.game_type;
  j["hasGameType"] = m.has_game_type;
  if (m.hardcore) j["hardcore"] = true;
  j["difficulty"] = m.difficulty;
  j["hasDifficulty"] = m.has_difficulty;
  if (m.allow_commands) j["allowCommands"] = true;
  if (!m.seed.empty()) j["seed"] = m.seed;
  if (m.has_player_tag) j["hasPlayerTag"] = true;
  if (!m.player_uuid.empty()) j["playerUuid"] = m.player_uuid;
  if (!m.singleplayer_uuid.empty()) j["singleplayerUuid"] = m.singleplayer_uuid;
  if (!m.version_history.empty()) j["versionHistory"] = m.version_history;
  if (!m.enabled_packs.empty()) j["enabledPacks"] = m.enabled_packs;
  if (!m.disabled_packs.empty()) j["disabledPacks"] = m.disabled_packs;
  if (!m.game_rules.empty()) j["gameRules"] = m.game_rules;
  if (!m.dimensions.empty()) j["dimensions"] = m.dimensions;
  if (!m.mod_markers.empty()) j["modMarkers"] = m.mod_markers;
  return j;
}

}  // namespace qv::worldimport

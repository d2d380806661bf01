// Offline skin packs: on an offline-mode server every player without an account skin is drawn
// with one of the game's default skins, chosen by the player's offline UUID. The pack replaces
// exactly the default-skin textures the listed friends fall on (or, in sequential mode, the
// slots the rows take in order) with their uploaded images, normalised to 64×64.
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "platform/fs.h"
#include "toolbox/toolbox.h"

namespace qv::toolbox {

namespace {

constexpr std::string_view kBadVersion = "Minecraft 版本格式认不出来，请填类似 1.20.1 或 1.21.4 的版本号";

struct FormatRow {
  int major, minor, patch, format;
};
// Rows must run from newest to oldest, because PackFormatForMC takes the first row that is not
// newer than the version asked for. 1.21.10 passes over the 1.21.11 row and stops at 1.21.9,
// giving 69.
constexpr FormatRow kFormats[] = {
    {26, 3, 0, 97}, {26, 2, 0, 88}, {26, 1, 0, 84}, {1, 21, 11, 75}, {1, 21, 9, 69},
    {1, 21, 7, 64}, {1, 21, 6, 63}, {1, 21, 5, 55}, {1, 21, 4, 46},  {1, 21, 2, 42},
    {1, 21, 0, 34}, {1, 20, 5, 32}, {1, 20, 3, 22}, {1, 20, 2, 18},  {1, 20, 0, 15},
    {1, 19, 4, 13}, {1, 19, 3, 12}, {1, 19, 0, 9},  {1, 18, 0, 8},   {1, 17, 0, 7},
    {1, 16, 2, 6},  {1, 15, 0, 5},  {1, 13, 0, 4},  {1, 11, 0, 3},   {1, 9, 0, 2},
    {1, 6, 1, 1}};

struct Character {
  const char* id;
  const char* name;
};
// The order is part of the result: SlotsForMC numbers these nine once for slim and then once for
// wide, and the player's hash picks by number. Efe at position 2 is slot 2 as slim and slot 9 + 2
// = 11 as wide, so moving an entry sends players to other textures.
constexpr Character kCharacters[] = {{"alex", "Alex"},     {"ari", "Ari"},   {"efe", "Efe"},
                                     {"kai", "Kai"},       {"makena", "Makena"}, {"noor", "Noor"},
                                     {"steve", "Steve"},   {"sunny", "Sunny"}, {"zuri", "Zuri"}};

// Strict order by major, then minor, then patch. Equal versions give false, which lets a table row
// match its own version exactly.
bool Less(const MCVersion& a, int ma, int mi, int pa) {
  if (a.major != ma) return a.major < ma;
  if (a.minor != mi) return a.minor < mi;
  return a.patch < pa;
}

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

std::string Escaped(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '<') o += "\\u003c";
    else if (c == '>') o += "\\u003e";
    else if (c == '&') o += "\\u0026";
    else o += c;
  }
  return o;
}

// Returns the value with its surrounding quotes, so a template must not add its own. Non-ASCII
// text stays readable instead of being escaped, and invalid UTF-8 becomes U+FFFD where the default
// handler would throw.
std::string JsonString(const std::string& s) {
  return Escaped(nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The expanded text must stay under 64 bytes, since strftime leaves the buffer contents
// unspecified when the result does not fit. The format used for the readme takes 19 characters.
std::string LocalTime(const char* fmt_) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt_, &tm);
  return buf;
}

// ---- pixels ----

struct Canvas {
  // Row-major RGBA, four bytes per pixel, starting as transparent black, so areas nobody paints
  // stay invisible. At does no bounds check: x and y must lie in 0..63. Pixel (20, 52) begins at
  // byte (52 * 64 + 20) * 4 = 13392.
  std::vector<unsigned char> px = std::vector<unsigned char>(64 * 64 * 4, 0);
  unsigned char* At(int x, int y) { return &px[static_cast<std::size_t>((y * 64 + x) * 4)]; }
};

// Copies the w by h rectangle at (a, b) to (tx, ty) with its columns reversed: with a = 4 and w =
// 4, the first target column takes source column 7. It works within one canvas, so the rectangles
// must not overlap, or later reads would see pixels already overwritten.
void CopyFlipX(Canvas& c, int a, int b, int w, int h, int tx, int ty) {
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) std::memcpy(c.At(tx + j, ty + i), c.At(a + w - 1 - j, b + i), 4);
}

// Both corners address a 16 by 16 limb block: top and bottom faces in the first four rows, four
// sides of 4 by 12 below them. Mirroring a limb also swaps its outer and inner sides, so the faces
// at sx and sx + 8 trade places, while front and back keep theirs and are only flipped.
void CopyLimbMirrored(Canvas& c, int sx, int sy, int tx, int ty) {
  CopyFlipX(c, sx + 4, sy, 4, 4, tx + 4, ty);
  CopyFlipX(c, sx + 8, sy, 4, 4, tx + 8, ty);
  CopyFlipX(c, sx, sy + 4, 4, 12, tx + 8, ty + 4);
  CopyFlipX(c, sx + 4, sy + 4, 4, 12, tx + 4, ty + 4);
  CopyFlipX(c, sx + 8, sy + 4, 4, 12, tx, ty + 4);
  CopyFlipX(c, sx + 12, sy + 4, 4, 12, tx + 12, ty + 4);
}

// Both corners are inclusive. Only the alpha byte changes, so a transparent pixel comes out in
// whatever colour was stored under it.
void SetNoAlpha(Canvas& c, int x0, int y0, int x1, int y1) {
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) c.At(x, y)[3] = 255;
}

// One pixel with alpha below 128 shows that the layer uses transparency, and nothing changes.
// Otherwise the whole upper right quarter becomes transparent, rows 16 to 31 included, so the
// caller has to make those rows opaque again afterwards.
void ClearOpaqueHat(Canvas& c) {
  for (int y = 0; y <= 31; ++y)
    for (int x = 32; x <= 63; ++x)
      if (c.At(x, y)[3] < 128) return;
  for (int y = 0; y <= 31; ++y)
    for (int x = 32; x <= 63; ++x) c.At(x, y)[3] = 0;
}

}  // namespace

// Accepts two or three numeric parts; a missing patch counts as 0, so "1.21" is 1.21.0. Blank text
// means 1.21.4, while malformed text gives nullopt, which PackFormatForMC and SlotsForMC turn into
// a bad-request error.
std::optional<MCVersion> ParseMCVersion(std::string_view text) {
  std::string s = Trim(text);
  if (s.empty()) return MCVersion{1, 21, 4};
  // Suffixes go before the split, so "1.21.4-pre1" counts as 1.21.4 itself. Text that starts with
  // '-' or '+' leaves an empty string, which fails the part count below.
  if (auto cut = s.find_first_of("-+ \t\n\r\f\v"); cut != std::string::npos) s = s.substr(0, cut);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  int v[3] = {0, 0, 0};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // At most nine digits keep stoi within the int range, so it cannot throw. The empty test
    // catches "1..2" and a trailing dot.
    if (parts[i].empty() || parts[i].size() > 9 ||
        !std::all_of(parts[i].begin(), parts[i].end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    v[i] = std::stoi(parts[i]);
  }
  return MCVersion{v[0], v[1], v[2]};
}

// A version newer than the table takes the top row's format, so 27.0 gives 97. One older than
// 1.6.1 falls through to 1.
Result<int> PackFormatForMC(std::string_view mc) {
  auto v = ParseMCVersion(mc);
  if (!v) return Fail(ErrBadRequest(std::string(kBadVersion)));
  for (const auto& r : kFormats)
    if (!Less(*v, r.major, r.minor, r.patch)) return r.format;
  return 1;
}

// In both lists a slot's index equals its position, and ResolvePlayerSlot, PreviewSkinPack and the
// build all use it as a subscript, so the two must stay in step.
Result<Slots> SlotsForMC(std::string_view mc) {
  auto v = ParseMCVersion(mc);
  if (!v) return Fail(ErrBadRequest(std::string(kBadVersion)));
  if (v->major <= 0 || (v->major == 1 && v->minor < 8))
    return Fail(ErrBadRequest("1.8 以前的版本不支持：那时只有 Steve 一个默认皮肤，皮肤格式也不一样"));
  Slots out;
  // The two-slot list applies up to 1.19.2. A major above 1, as in 26.1, skips this branch and
  // counts as modern.
  if (v->major == 1 && (v->minor < 19 || (v->minor == 19 && v->patch < 3))) {
    out.slots.push_back({0, "steve", "Steve", "wide", "经典（4px）", "assets/minecraft/textures/entity/steve.png"});
    out.slots.push_back({1, "alex", "Alex", "slim", "纤细（3px）", "assets/minecraft/textures/entity/alex.png"});
    return out;
  }
  out.modern = true;
  int i = 0;
  for (const char* model : {"slim", "wide"}) {
    for (const auto& c : kCharacters) {
      std::string m = model;
      out.slots.push_back({i++, m + "/" + c.id, c.name, m, m == "slim" ? "纤细（3px）" : "经典（4px）",
                           "assets/minecraft/textures/entity/player/" + m + "/" + c.id + ".png"});
    }
  }
  return out;
}

// The recipe of Java's UUID.nameUUIDFromBytes: an MD5 digest with its version and variant bits
// overwritten. The name is hashed as given, so "Steve" and "steve" get unrelated UUIDs, and
// trimming is left to the caller.
std::array<unsigned char, 16> OfflineUUIDBytes(std::string_view name) {
  std::string in = "OfflinePlayer:" + std::string(name);
  std::array<unsigned char, 16> b{};
  unsigned n = 0;
  unsigned char out[EVP_MAX_MD_SIZE];
  EVP_Digest(in.data(), in.size(), out, &n, EVP_md5(), nullptr);
  std::memcpy(b.data(), out, 16);
  // The high nibble of byte 6 becomes version 3 and the top two bits of byte 8 become 10. That is
  // why the UUID of "Steve" has 3c21 and b8a8 as its third and fourth groups.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x30);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string FormatUUID(const std::array<unsigned char, 16>& b) {
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", b[static_cast<std::size_t>(i)]);
  }
  return s;
}

// Repeats the game's arithmetic: Java's UUID.hashCode, then a floor modulo over the slot count.
// For "Steve" the UUID folds to 0x4C293EDB = 1277771483, and modulo 18 that leaves 11, the wide
// Efe slot.
Result<PlayerSlot> ResolvePlayerSlot(std::string_view name, std::string_view mc) {
  auto slots = SlotsForMC(mc);
  if (!slots) return Fail(slots.error());
  auto b = OfflineUUIDBytes(name);
  std::uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) hi = (hi << 8) | b[static_cast<std::size_t>(i)];
  for (int i = 8; i < 16; ++i) lo = (lo << 8) | b[static_cast<std::size_t>(i)];
  // Java XORs the two 64-bit halves and then the two 32-bit words of the result. The hash must end
  // up signed as in Java, because the sign changes the remainder below.
  std::uint64_t x = hi ^ lo;
  auto hash = static_cast<std::int32_t>(static_cast<std::uint32_t>((x >> 32) ^ (x & 0xFFFFFFFFu)));
  int n = static_cast<int>(slots->slots.size());
  int idx = hash % n;
  // A C++ remainder takes the sign of the dividend: a hash of -7 over 18 slots gives -7, which
  // becomes 11 here. Uncorrected, it would be an invalid subscript.
  if (idx < 0) idx += n;
  return PlayerSlot{FormatUUID(b), hash, slots->modern, slots->slots[static_cast<std::size_t>(idx)]};
}

Result<PackMeta> BuildPackMcmeta(std::string_view mc, std::string_view description) {
  auto f = PackFormatForMC(mc);
  if (!f) return Fail(f.error());
  // Trimming only decides whether the description is blank; a description with text goes into the
  // pack with its spaces intact.
  std::string d = Trim(description).empty() ? "Quarvane 离线默认皮肤包" : std::string(description);
  PackMeta m;
  m.format = *f;
  // Above 64 the pack also states min_format and max_format, both equal to its one format. Up to
  // 64 they are not set on the result, and the JSON answer leaves them out when they are 0.
  if (*f <= 64) {
    m.json = fmt::format("{{\n  \"pack\": {{\n    \"pack_format\": {},\n    \"description\": {}\n  }}\n}}",
                         *f, JsonString(d));
  } else {
    m.min_format = m.max_format = *f;
    m.json = fmt::format(
        "{{\n  \"pack\": {{\n    \"pack_format\": {0},\n    \"min_format\": {0},\n    \"max_format\": {0},\n"
        "    \"description\": {1}\n  }}\n}}",
        *f, JsonString(d));
  }
  return m;
}

// Only "sequential", in any letter case and with or without surrounding spaces, selects that mode.
// An empty or misspelt value falls back to "player" instead of failing.
std::string NormalizeSkinMode(std::string_view mode) {
  std::string m = Trim(mode);
  for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return m == "sequential" ? "sequential" : "player";
}

ojson ToJson(const SkinSlot& s) {
  ojson j = ojson::object();
  j["index"] = s.index;
  j["id"] = s.id;
  j["character"] = s.character;
  j["model"] = s.model;
  j["modelLabel"] = s.model_label;
  j["path"] = s.path;
  return j;
}

// Flags and optional fields are written only when set, so a reader must take a missing key as
// false or empty. A hash of exactly 0 is left out too. The slot is always present, even for a
// skipped sequential row that has none.
ojson ToJson(const SkinEntryView& v) {
  ojson j = ojson::object();
  j["index"] = v.index;
  if (!v.player.empty()) j["player"] = v.player;
  if (!v.uuid.empty()) j["uuid"] = v.uuid;
  if (v.has_hash && v.hash_code != 0) j["hashCode"] = v.hash_code;
  j["slot"] = ToJson(v.slot);
  if (v.conflict) j["conflict"] = true;
  if (v.skipped) j["skipped"] = true;
  if (v.kept) j["kept"] = true;
  if (v.upgraded) j["upgradedFrom64x32"] = true;
  if (!v.note.empty()) j["note"] = v.note;
  return j;
}

ojson ToJson(const SkinPreviewResp& p) {
  ojson j = ojson::object();
  j["mc"] = p.mc;
  j["mode"] = p.mode;
  j["modernSlots"] = p.modern;
  j["slotCount"] = p.slot_count;
  j["packFormat"] = p.pack_format;
  if (p.min_format) j["minFormat"] = p.min_format;
  if (p.max_format) j["maxFormat"] = p.max_format;
  // Creating the arrays up front makes a response without rows carry empty lists instead of
  // lacking the keys.
  j["slots"] = ojson::array();
  for (const auto& s : p.slots) j["slots"].push_back(ToJson(s));
  j["items"] = ojson::array();
  for (const auto& v : p.items) j["items"].push_back(ToJson(v));
  j["conflicts"] = ojson::array();
  for (const auto& c : p.conflicts) {
    ojson cj = ojson::object();
    cj["slotIndex"] = c.slot_index;
    cj["slotId"] = c.slot_id;
    cj["model"] = c.model;
    cj["path"] = c.path;
    cj["players"] = c.players;
    cj["entries"] = c.entries;
    j["conflicts"].push_back(std::move(cj));
  }
  if (!p.notes.empty()) j["notes"] = p.notes;
  return j;
}

ojson ToJson(const SkinBuildResp& b) {
  ojson j = ojson::object();
  j["downloadId"] = b.download_id;
  j["fileName"] = b.file_name;
  j["size"] = b.size;
  j["sha1"] = b.sha1;
  j["packFormat"] = b.pack_format;
  j["slotCount"] = b.slot_count;
  j["textureCount"] = b.texture_count;
  j["items"] = ojson::array();
  for (const auto& v : b.items) j["items"].push_back(ToJson(v));
  if (!b.saved_path.empty()) j["savedPath"] = b.saved_path;
  j["notice"] = std::string(kSkinNotice);
  return j;
}

// Works out slots without touching image files. BuildSkinPack calls it as well, so preview and
// build agree on the assignment. Both modes add one item per row in row order, which lets a row
// number serve as a subscript into items. Version errors are reported before a row count over the
// limit.
Result<SkinPreviewResp> PreviewSkinPack(std::string_view mc_in, std::string_view mode_in,
                                        const std::vector<SkinEntrySpec>& rows) {
  std::string mc = Trim(mc_in);
  if (mc.empty()) mc = "1.21.4";
  std::string mode = NormalizeSkinMode(mode_in);
  auto slots = SlotsForMC(mc);
  if (!slots) return Fail(slots.error());
  auto meta = BuildPackMcmeta(mc, "");
  if (!meta) return Fail(meta.error());
  if (rows.size() > static_cast<std::size_t>(kMaxSkinRows))
    return Fail(ErrBadRequest(fmt::format("一次最多放 {} 张皮肤", kMaxSkinRows)));
  SkinPreviewResp p;
  p.mc = mc;
  p.mode = mode;
  p.modern = slots->modern;
  p.slot_count = static_cast<int>(slots->slots.size());
  p.pack_format = meta->format;
  p.min_format = meta->min_format;
  p.max_format = meta->max_format;
  p.slots = slots->slots;
  p.notes.push_back(
      slots->modern
          ? "在 1.19.3 及以上版本中，离线模式玩家的细手臂（slim）和经典手臂（wide）模型也由玩家名对应的 UUID "
            "唯一决定，资源包只能替换贴图内容、不能把细手臂槽位强行改成宽手臂。"
          : "Minecraft 1.19.2 及更早版本只有 Steve 和 Alex 两个默认皮肤槽位；若人数超过 2 "
            "个必然撞槽，建议只配最常用的两位朋友，或切换按顺序替换模式。");
  const int n = p.slot_count;
  // Holds, for each slot, the rows that would write it. Skipped rows never enter, so they neither
  // cause a conflict nor block a slot.
  std::vector<std::vector<int>> by_slot(static_cast<std::size_t>(n));
  const std::string skip_note = "已跳过，不写入材质包";
  if (mode == "player") {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      int row = static_cast<int>(i) + 1;
      std::string name = Trim(r.player);
      if (name.empty()) return Fail(ErrBadRequest(fmt::format("第 {} 行还没填玩家名", row)));
      // Length is counted in code points, not bytes: "中文名字" counts as 4 although it takes 12
      // bytes. A skipped row goes through the same checks, since it is still shown with its UUID
      // and slot.
      std::size_t cps = 0;
      bool bad = false;
      for (std::size_t k = 0; k < name.size();) {
        std::size_t len = 1;
        std::uint32_t cp = utf8::DecodeOrReplace(name, k, &len);
        if (cp < 0x20 || cp == 0x7F) bad = true;
        k += len;
        ++cps;
      }
      if (cps > 32 || bad)
        return Fail(ErrBadRequest(fmt::format("第 {} 行的玩家名「{}」格式不对", row, name)));
      auto ps = ResolvePlayerSlot(name, mc);
      if (!ps) return Fail(ps.error());
      SkinEntryView v;
      v.index = static_cast<int>(i);
      v.player = name;
      v.uuid = ps->uuid;
      v.hash_code = ps->hash;
      v.has_hash = true;
      v.slot = ps->slot;
      v.skipped = r.skip;
      v.kept = r.keep;
      if (r.skip) v.note = skip_note;
      if (!r.skip) by_slot[static_cast<std::size_t>(ps->slot.index)].push_back(v.index);
      p.items.push_back(std::move(v));
    }
  } else {
    std::vector<int> chosen(rows.size(), -1);
    // Hand-chosen slots are claimed for all rows first, so automatic placement also avoids a slot
    // that only a later row asks for. Two rows may choose the same slot, which is reported as a
    // conflict below. A number outside 0..n-1 counts as no choice.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].slot >= 0 && rows[i].slot < n) {
        chosen[i] = rows[i].slot;
        if (!rows[i].skip) by_slot[static_cast<std::size_t>(rows[i].slot)].push_back(static_cast<int>(i));
      }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (chosen[i] >= 0 || rows[i].skip) continue;
      std::string want = Trim(rows[i].model);
      // The wanted model is a preference: if no slot of that model is free, the second loop takes
      // any free one. Only empty slots are picked, so automatic rows never collide. On 1.19.2 a
      // third row finds both slots taken and is refused.
      int pick = -1;
      for (int s = 0; s < n && pick < 0; ++s)
        if (by_slot[static_cast<std::size_t>(s)].empty() && (want.empty() || p.slots[static_cast<std::size_t>(s)].model == want))
          pick = s;
      for (int s = 0; s < n && pick < 0; ++s)
        if (by_slot[static_cast<std::size_t>(s)].empty()) pick = s;
      if (pick < 0)
        return Fail(ErrBadRequest(fmt::format("Minecraft {} 最多只有 {} 个默认皮肤槽位，放不下第 {} 张皮肤",
                                              mc, n, i + 1)));
      chosen[i] = pick;
      by_slot[static_cast<std::size_t>(pick)].push_back(static_cast<int>(i));
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SkinEntryView v;
      v.index = static_cast<int>(i);
      v.skipped = rows[i].skip;
      v.kept = rows[i].keep;
      if (chosen[i] >= 0) v.slot = p.slots[static_cast<std::size_t>(chosen[i])];
      if (rows[i].skip) v.note = skip_note;
      p.items.push_back(std::move(v));
    }
  }
  for (int s = 0; s < n; ++s) {
    auto list = by_slot[static_cast<std::size_t>(s)];
    if (list.size() < 2) continue;
    std::sort(list.begin(), list.end());
    const auto& slot = p.slots[static_cast<std::size_t>(s)];
    // The players list is filled in player mode only; FinishBuildSkinPack tells from an empty list
    // which error message fits.
    SkinConflict c{slot.index, slot.id, slot.model, slot.path, {}, list};
    for (int i : list) {
      p.items[static_cast<std::size_t>(i)].conflict = true;
      if (mode == "player") c.players.push_back(p.items[static_cast<std::size_t>(i)].player);
    }
    p.conflicts.push_back(std::move(c));
  }
  return p;
}

// Decodes an upload and encodes it again as a 64×64 RGBA PNG, so only its pixels reach the pack.
// The upgraded flag records that the source was 64×32.
Result<NormalizedSkin> ValidateAndNormalizeSkinPNG(const fs::path& path) {
  // An upload in the cache, through the data folder's door.
  auto folder = atomicfile::KeptAt(path.parent_path());
  // A folder that cannot be opened is turned into a failed read, so both cases share the error
  // handling below.
  auto read = folder ? folder->Read(path.filename().string(), static_cast<std::size_t>(kMaxSkinBytes))
                     : Result<std::string>(Fail(folder.error()));
  if (!read) {
    if (platform::ErrnoOf(read.error()) == EFBIG)
      return Fail(ErrBadRequest(fmt::format("超过 {} MB 的皮肤文件不收（正常皮肤只有几 KB）", 2)));
    if (read.error().Is(atomicfile::kCodeNotOwn)) return Fail(read.error());
    return Fail(ErrBadRequest("读取失败"));
  }
  std::string data = std::move(*read);
  const std::string not_png = "不是有效的 PNG 图片（不能只把别的图片改后缀成 .png）";
  // The length test has to come first, because png_sig_cmp is told to compare eight bytes.
  if (data.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(data.data()), 0, 8) != 0)
    return Fail(ErrBadRequest(not_png));
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) {
    png_image_free(&img);
    return Fail(ErrBadRequest(not_png));
  }
  int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
  // Only the header has been parsed here, so a wrong size is refused before the pixel buffer is
  // allocated; what passes needs at most 64 * 64 * 4 = 16384 bytes. Early returns free the state
  // that the begin call set up.
  if (w != 64 || (h != 64 && h != 32)) {
    png_image_free(&img);
    return Fail(ErrBadRequest(fmt::format("尺寸是 {}x{}，皮肤只认 64×64 或老格式 64×32", w, h)));
  }
  // Asking for RGBA makes libpng convert palette, greyscale and 16-bit images, so the steps below
  // deal with four 8-bit channels only.
  img.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&img);
    return Fail(ErrBadRequest("PNG 图片损坏，解不开像素内容"));
  }
  Canvas c;
  // A 64×32 image fills just the first 8192 bytes; the lower half stays transparent until the
  // limbs are copied into it.
  std::memcpy(c.px.data(), pixels.data(), static_cast<std::size_t>(64 * h * 4));
  bool upgraded = h == 32;
  if (upgraded) {
    // The old layout stores one leg and one arm. Their mirrored copies go where the new layout
    // keeps the left leg, at (16, 48), and the left arm, at (32, 48).
    CopyLimbMirrored(c, 0, 16, 16, 48);
    CopyLimbMirrored(c, 40, 16, 32, 48);
  }
  SetNoAlpha(c, 0, 0, 31, 15);
  // Must run before the next call: it can clear rows 16 to 31 on the right half, which hold body
  // and arm, and the next call makes that band opaque again.
  if (upgraded) ClearOpaqueHat(c);
  SetNoAlpha(c, 0, 16, 63, 31);
  SetNoAlpha(c, 16, 48, 47, 63);
  png_image out;
  std::memset(&out, 0, sizeof out);
  out.version = PNG_IMAGE_VERSION;
  out.width = 64;
  out.height = 64;
  out.format = PNG_FORMAT_RGBA;
  // The call with a null buffer only reports the size needed. The second call writes the image and
  // stores the real length in size, hence the resize.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&out, nullptr, &size, 0, c.px.data(), 0, nullptr))
    return Fail(ErrBadRequest("重新编码 PNG 失败"));
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&out, png.data(), &size, 0, c.px.data(), 0, nullptr))
    return Fail(ErrBadRequest("重新编码 PNG 失败"));
  png.resize(size);
  return NormalizedSkin{std::move(png), upgraded};
}

// The lock is held until FinishBuildSkinPack returns, so builds run one at a time.
Result<SkinBuildResp> Service::BuildSkinPack(const SkinBuildReq& req) {
  std::lock_guard lock(build_mu_);
  if (req.entries.empty()) return Fail(ErrBadRequest("至少添加一张皮肤 PNG 图片再生成"));
  std::string mc = Trim(req.mc);
  if (mc.empty()) mc = "1.21.4";
  auto preview = PreviewSkinPack(mc, req.mode, req.entries);
  if (!preview) return Fail(preview.error());
  return FinishBuildSkinPack(req, std::move(*preview));
}

// Needs p to be the preview of these same req.entries, because row numbers index both. Conflicts
// are settled first, then images are checked, and the archive is begun only once the destination
// has been accepted.
Result<SkinBuildResp> Service::FinishBuildSkinPack(const SkinBuildReq& req, SkinPreviewResp p) {
  std::vector<bool> lost(p.items.size(), false), won(p.items.size(), false);
  for (const auto& c : p.conflicts) {
    int keeper = -1, keeps = 0;
    for (int i : c.entries) {
      if (req.entries[static_cast<std::size_t>(i)].keep) keeper = i, ++keeps;
    }
    // Exactly one kept row settles a conflict; none or several stop the build. A skipped row is
    // not in c.entries, so its keep flag does not count.
    if (keeps != 1) {
      if (!c.players.empty()) {
        std::string names;
        for (std::size_t k = 0; k < c.players.size(); ++k) names += (k ? "、" : "") + c.players[k];
        return Fail(ErrBadRequest(fmt::format(
            "玩家 {} 撞进了同一个默认皮肤槽位（{}），请先二选一决定保留谁的皮肤，再点生成", names, c.slot_id)));
      }
      return Fail(ErrBadRequest(
          fmt::format("有多张皮肤被指定到了同一个槽位（{}），请调整槽位选择后再生成", c.slot_id)));
    }
    for (int i : c.entries) (i == keeper ? won : lost)[static_cast<std::size_t>(i)] = true;
  }
  std::map<int, std::string> textures;  // slot index -> PNG
  std::vector<int> written;
  for (auto& v : p.items) {
    if (v.skipped) continue;
    auto i = static_cast<std::size_t>(v.index);
    // Comes before the file lookup, so a row that lost its slot needs no uploaded image.
    if (lost[i]) {
      v.skipped = true;
      v.note = "同槽位已选了另一位玩家的皮肤";
      continue;
    }
    int row = v.index + 1;
    // Files are keyed by the zero-based row index, while messages count rows from 1.
    auto f = req.files.find(v.index);
    if (f == req.files.end()) {
      if (!v.player.empty())
        return Fail(ErrBadRequest(fmt::format("玩家「{}」还没有上传皮肤 PNG 图片", v.player)));
      return Fail(ErrBadRequest(fmt::format("第 {} 行还没有上传皮肤 PNG 图片", row)));
    }
    auto png = ValidateAndNormalizeSkinPNG(f->second);
    if (!png) {
      std::string prefix = !v.player.empty() ? fmt::format("玩家「{}」的皮肤图片有问题：", v.player)
                                             : fmt::format("第 {} 行的皮肤图片有问题：", row);
      return Fail(ErrBadRequest(prefix + png.error().message));
    }
    v.upgraded = png->upgraded;
    if (won[i]) v.kept = true;
    // Each slot is written once at most, since conflicts are settled by now. The map's order later
    // puts the textures into the archive by slot number.
    textures[v.slot.index] = std::move(png->png);
    written.push_back(v.index);
  }
  if (textures.empty()) return Fail(ErrBadRequest("所有皮肤都被跳过了，没有内容可以打包"));
  std::string pack_name = Trim(req.pack_name);
  if (pack_name.empty()) pack_name = "Quarvane 离线皮肤包";
  std::string desc = Trim(req.description);
  if (desc.empty())
    desc = fmt::format("{}（适配 Minecraft {}，共 {} 个默认皮肤）", pack_name, p.mc, textures.size());
  auto meta = BuildPackMcmeta(p.mc, desc);
  if (!meta) return Fail(meta.error());

  std::string readme;
  auto line = [&](const std::string& s) { readme += s + "\r\n"; };
  line(pack_name);
  line(fmt::format("适用版本：Minecraft Java Edition {}（pack_format {}）", p.mc, meta->format));
  line("生成时间：" + LocalTime("%Y-%m-%d %H:%M:%S"));
  line("");
  line("使用方法（每位玩家都需要做）：");
  line("1. 把这个 .zip 压缩包发给一起玩的朋友。");
  line("2. 在启动器或游戏客户端里打开「选项 -> 资源包 -> 打开资源包文件夹」（即 .minecraft/resourcepacks/）。");
  line("3. 把本压缩包放进去并启用（不用解压）。");
  line("");
  line("说明：");
  line("- 仅对没有正版皮肤的离线玩家生效；正版账号会优先显示各自上传的正版皮肤。");
  line("- 服务端如果同时设置了 resource-pack 也能自动推送（可在 Quarvane 里复制本包的 SHA-1 校验值）。");
  line("");
  line("槽位分配清单：");
  // Only rows whose image went into the pack are listed; skipped rows and those that lost a
  // conflict are left out.
  for (int i : written) {
    const auto& v = p.items[static_cast<std::size_t>(i)];
    if (!v.player.empty())
      line(fmt::format("- 玩家 {}（离线 UUID：{}）-> 槽位 {} -> {}", v.player, v.uuid, v.slot.id, v.slot.path));
    else
      line(fmt::format("- 第 {} 张 -> 槽位 {} -> {}", i + 1, v.slot.id, v.slot.path));
  }

  std::string file_name = fmt::format("{}-MC{}-{}.zip", SafeFileStem(pack_name, "离线皮肤包"),
                                      SafeFileStem(p.mc, "pack"), StampNow());
  auto host = HostDestination(req.dest_dir, file_name);
  if (!host) return Fail(host.error());
  auto zip = PackFile::Create(DownloadsDir(), Context{});
  if (!zip) return Fail(zip.error());
  if (auto st = zip->Add("pack.mcmeta", meta->json); !st) return Fail(st.error());
  for (auto& [slot, png] : textures)
    if (auto st = zip->Add(p.slots[static_cast<std::size_t>(slot)].path, png); !st)
      return Fail(st.error());
  if (auto st = zip->Add("说明.txt", readme); !st) return Fail(st.error());
  if (auto st = zip->Finish(); !st) return Fail(Wrap("压缩皮肤材质包失败：", st.error(), 400));
  // Read after Finish, so that the checksum covers the complete archive.
  std::string sha1 = zip->Sha1();
  SkinBuildResp r;
  auto kept = KeepPack(*zip, file_name, *host);
  if (!kept) return Fail(kept.error());
  r.saved_path = kept->saved_path;
  r.download_id = kept->entry.id;
  r.file_name = file_name;
  r.size = kept->entry.size;
  r.sha1 = sha1;
  r.pack_format = meta->format;
  r.slot_count = p.slot_count;
  r.texture_count = static_cast<int>(textures.size());
  r.items = std::move(p.items);
  return r;
}

}  // namespace qv::toolbox

/*
 * Checks loading, saving and patching of the AI settings against real files in temporary folders.
 * The first test writes file texts and looks at what LoadSettings keeps, skips or sets aside, with
 * one save in between. The second sends JSON through Patch::FromJson and Apply and compares the
 * resulting JSON or the exact error text, so a reworded message breaks it.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "gameai/settings.h"
#include "support/testing.h"

namespace qv::gameai {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Overwrites gameai.json on each call, so the cases in one folder do not depend on what the
// previous one left there.
Settings LoadText(const TempDir& d, const std::string& text, Loaded* how = nullptr) {
  WriteFile(d.path() / "gameai.json", text);
  return LoadSettings(d.path(), how);
}

TEST(GameAiSettings, LoadingVersionsAndBadFiles) {
  TempDir d;
  Settings s = LoadSettings(d.path());
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.prefix, "@AI");
  // Tied to the number of command templates: adding or removing one means changing this count.
  EXPECT_EQ(s.templates.size(), 10u);
  EXPECT_TRUE(s.templates["tp"]);
  EXPECT_FALSE(s.templates["give"]);

  // The same cooldown of 30 is ignored in a version 2 file until "custom" names it.
  EXPECT_EQ(LoadText(d, R"({"v":2,"cooldown":30})").limits.cooldown, 8);
  EXPECT_EQ(LoadText(d, R"({"v":2,"cooldown":30,"custom":["cooldown"]})").limits.cooldown, 30);
  // With no "v", these are the older defaults, so they give way to the present ones and no custom
  // bit is set.
  s = LoadText(d, R"({"cooldown":15,"perPlayer":30,"perServer":300,"budget":500000})");
  EXPECT_EQ(s.limits.cooldown, 8);
  EXPECT_EQ(s.limits.per_player, 60);
  EXPECT_EQ(s.custom, 0u);
  // 20 is neither default, so it counts as chosen; the save that follows must write it as version
  // 2 with "cooldown" in "custom".
  s = LoadText(d, R"({"cooldown":20})");
  EXPECT_EQ(s.limits.cooldown, 20);
  ASSERT_TRUE(SaveSettings(d.path(), s));
  auto saved = qv::ParseJsonOrDiscarded(ReadFile(d.path() / "gameai.json"));
  EXPECT_EQ(saved["v"], 2);
  EXPECT_EQ(saved["custom"], nlohmann::json({"cooldown"}));
  EXPECT_FALSE(std::filesystem::exists(d.path() / "gameai.json.tmp"));
  // One value above the maximum of 3600 and one below zero; both leave the default of 8 and keep
  // the file.
  EXPECT_EQ(LoadText(d, R"({"cooldown":4000})").limits.cooldown, 8);
  EXPECT_EQ(LoadText(d, R"({"cooldown":-1})").limits.cooldown, 8);
  // Each field breaks a rule of content, not of type: a space in the prefix, a ninth alias, a name
  // starting with @. Only the offending parts are dropped.
  s = LoadText(d, R"({"prefix":"a b","aliases":["a1","a2","a3","a4","a5","a6","a7","a8","a9"],"allowed":["Steve","@x"]})");
  EXPECT_EQ(s.prefix, "@AI");
  EXPECT_EQ(s.aliases.size(), 8u);
  EXPECT_EQ(s.allowed, std::vector<std::string>{"Steve"});

  // A file that does not decode is kept aside and the defaults apply.
  for (const char* bad : {"{nope", R"({"enabled":true,"cooldown":"8"})"}) {
    // The two texts take different routes: the first fails to parse in ReadDocument, the second is
    // valid JSON whose string cooldown is caught by LoadSettings itself.
    Loaded how;
    s = LoadText(d, bad, &how);
    EXPECT_FALSE(s.enabled) << bad;
    EXPECT_FALSE(how.aside.empty()) << bad;
    EXPECT_FALSE(how.unreadable) << bad;
    EXPECT_EQ(ReadFile(how.aside), bad);
    EXPECT_FALSE(std::filesystem::exists(d.path() / "gameai.json"));
  }
  // One that cannot be read is reported and left alone.
  TempDir e;
  // A folder under the file's name makes the read fail with something other than not-found.
  std::filesystem::create_directory(e.path() / "gameai.json");
  Loaded how;
  LoadSettings(e.path(), &how);
  EXPECT_TRUE(how.unreadable);
  EXPECT_TRUE(how.aside.empty());
  EXPECT_TRUE(std::filesystem::is_directory(e.path() / "gameai.json"));
}

TEST(GameAiSettings, Patches) {
  Settings base = Settings::Defaults();
  // Captures base by reference, so the names assigned to it further down apply to the calls after
  // that. Errors come back with a leading "!" to set them apart from JSON.
  auto apply = [&](const char* json) -> std::string {
    auto p = Patch::FromJson(qv::ParseJsonOrDiscarded(json));
    if (!p) return "!" + p.error().message;
    auto s = p->Apply(base);
    if (!s) return "!" + s.error().message;
    return s->ToJson().dump();
  };
  // Dereferences the patch unchecked, so it is only for JSON that FromJson accepts; type errors
  // have to go through apply.
  auto field = [&](const char* json, const char* key) {
    auto s = Patch::FromJson(qv::ParseJsonOrDiscarded(json))->Apply(base);
    return s ? s->ToJson()[key] : nlohmann::ordered_json("!" + s.error().message);
  };
  EXPECT_EQ(field(R"({"prefix":"  AI "})", "prefix"), "AI");
  EXPECT_EQ(apply(R"({"prefix":"  "})"), "!前缀要 1–16 个字：\"\"");
  EXPECT_EQ(apply(R"({"prefix":"a b"})"),
            "!前缀「a b」里有不能用的字符（空格、/、、、冒号、逗号、< > \" \\ §）");
  EXPECT_EQ(field(R"({"prefix":"＠AI"})", "prefix"), "＠AI");
  EXPECT_EQ(field(R"({"aliases":["ai","AI",""]})", "aliases"), nlohmann::ordered_json({"ai"}));
  EXPECT_EQ(field(R"({"allowed":["steve","Steve"]})", "allowed"), nlohmann::ordered_json({"steve"}));
  EXPECT_EQ(apply(R"({"addAllowed":["@x"]})"),
            "!「@x」不能授权：以 @ 开头的名字不认（写进命令会变成目标选择器）");
  base.allowed = {"Alex", "Steve"};
  // Shows that removal ignores case and outer spaces.
  EXPECT_EQ(field(R"({"removeAllowed":[" STEVE "]})", "allowed"), nlohmann::ordered_json({"Alex"}));
  EXPECT_EQ(field(R"({"addAllowed":["bob"]})", "allowed"), nlohmann::ordered_json({"Alex", "bob", "Steve"}));
  EXPECT_EQ(apply(R"({"templates":{"kill":true}})"), "!没有这个命令模板：kill");
  EXPECT_EQ(field(R"({"cooldown":3600})", "cooldown"), 3600);
  EXPECT_EQ(apply(R"({"cooldown":3601})"), "!冷却要在 0 到 3600 之间（0 表示不限）");
  EXPECT_EQ(field(R"({"budget":0})", "budget"), 0);
  EXPECT_EQ(apply((std::string(R"({"pattern":")") + std::string(501, 'a') + "\"}").c_str()),
            "!自定义正则最多 500 个字");
  EXPECT_EQ(apply(R"({"cooldown":"x"})"), "!参数 cooldown 的类型不对");
  // 8 is the default already, yet giving it explicitly must set the cooldown bit.
  auto marked = Patch::FromJson(qv::ParseJsonOrDiscarded(R"({"cooldown":8})"))->Apply(base);
  EXPECT_EQ(marked->custom, 1u);
}

}  // namespace
}  // namespace qv::gameai

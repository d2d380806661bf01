/*
 * Runs ResolveCF against a fake API on loopback that answers both endpoints from arrays the tests
 * fill. A test that sends requests keeps the results of Route() and Trust() in locals, so that the
 * client reaches the fake and accepts its certificate. Refs(), File() and Project() build the
 * input and the replies, and the expectations cover the resolved files, the reasons for leftovers,
 * the requests sent and the absence of the key from error messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/nlohmann.h"
#include "fixtures/fakes/fake_http.h"
#include "fixtures/fakes/test_ca.h"
#include "modpack/modpack.h"

namespace qv::modpack {
namespace {

using fakes::FakeHttp;
using fakes::Reply;
using fakes::Request;
using fakes::ScopedEnv;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kKey = "cf-secret-key-123";

// The CurseForge API on loopback: checks the key and the User-Agent, answers 403 to a wrong key.
class CurseForgeFake {
 public:
  CurseForgeFake() : fake_(ca_.Issue({"api.curseforge.com"})) {
    // The handlers capture `this` and read the members when a request arrives, so a test may
    // change the replies after the server has started.
    fake_.Handle("POST", "/v1/mods/files", [this](const Request& r) { return Answer(r, files_); });
    fake_.Handle("POST", "/v1/mods", [this](const Request& r) {
      // Tested before the key, so a test can make the projects request fail while the files
      // request keeps working.
      if (projects_status_ != 200) return Reply::Json(R"({"error":"boom"})", projects_status_);
      return Answer(r, projects_);
    });
    fake_.Start();
  }
  ScopedEnv Route() const {
    return ScopedEnv("QUARVANE_CONNECT_TO", fake_.ConnectTo({"api.curseforge.com"}));
  }
  ScopedEnv Trust() const { return ScopedEnv("QUARVANE_CA_FILE", ca_.CaPem().string()); }

  // The elements of the "data" array in each reply, sent as they stand.
  json files_ = json::array();
  json projects_ = json::array();
  int projects_status_ = 200;
  FakeHttp& http() { return fake_; }

 private:
  Reply Answer(const Request& r, const json& data) {
    if (r.Header("x-api-key") != kKey) return Reply::Json(R"({"error":"forbidden"})", 403);
    // A request with wrong headers gets a 400, which shows up in the tests as an unexpected
    // resolution error.
    if (r.Header("User-Agent") != "Quarvane/1.0 (Minecraft server setup tool; Windows)" ||
        r.Header("Content-Type") != "application/json") {
      return Reply::Json("{}", 400);
    }
    return Reply::Json(json{{"data", data}}.dump());
  }
  // Must stay declared before `fake_`: members are initialised in declaration order, and the
  // constructor issues the server's certificate from this one.
  fakes::TestCa ca_;
  FakeHttp fake_;
};

// Project 1 appears twice, and file 11 appears under projects 1 and 6, so both kinds of repeat are
// exercised.
std::vector<CFRef> Refs() {
  return {{.project_id = 1, .file_id = 11, .required = true},
          {.project_id = 2, .file_id = 22},
          {.project_id = 1, .file_id = 12, .required = true},
          {.project_id = 3, .file_id = 33},
          {.project_id = 4, .file_id = 44},
          {.project_id = 5, .file_id = 55},
          {.project_id = 6, .file_id = 11}};
}

// The entry with algo 2 comes first, so taking the first hash instead of choosing by "algo" would
// fail the tests. The length follows from the id: file 11 has 1011 bytes.
json File(int64_t id, std::string name, std::string url, std::string sha1 = "") {
  json hashes = json::array({{{"value", "md5-value"}, {"algo", 2}}});
  if (!sha1.empty()) hashes.push_back({{"value", sha1}, {"algo", 1}});
  return {{"id", id},
          {"fileName", name},
          {"downloadUrl", url},
          {"fileLength", 1000 + id},
          {"hashes", hashes}};
}

// The default class matches no case in CFDir, so such a project lands in "mods" unless its page
// says otherwise.
json Project(int64_t id, std::string name, std::string site, int64_t class_id = 6) {
  return {{"id", id}, {"name", name}, {"classId", class_id}, {"links", {{"websiteUrl", site}}}};
}

// Errors can wrap others, so the whole chain of causes is searched and not just the outermost
// message.
void ExpectKeyHidden(const CFResolution& r) {
  if (r.err) {
    for (const Error* e = &*r.err; e; e = e->cause.get())
      EXPECT_THAT(e->message, Not(HasSubstr(kKey)));
  }
}

TEST(CurseForge, ResolvesAgainstTheApi) {
  CurseForgeFake cf;
  auto route = cf.Route();
  auto trust = cf.Trust();
  // File 11 comes twice with different hashes; the later "sha-jei" must win. File 12 has no
  // address, 33 has a colon in its name and 44 a DEL character, so these three are to be left
  // over.
  cf.files_ = json::array({
      File(11, "jei-1.20.1.jar", "https://edge.forgecdn.net/files/11/jei.jar", "sha-old"),
      File(11, "jei-1.20.1.jar", "https://edge.forgecdn.net/files/11/jei.jar", "sha-jei"),
      File(22, "Complementary.zip", "https://edge.forgecdn.net/files/22/c.zip", "sha-c"),
      File(12, "no-tools.jar", ""),
      File(33, "bad:name.jar", "https://edge.forgecdn.net/x"),
      File(44, "del\x7f.jar", "https://edge.forgecdn.net/y"),
      File(55, "Faithful.zip", "https://edge.forgecdn.net/files/55/f.zip", "sha-f"),
  });
  // Each project takes another way to its folder. The page of 2 has no "minecraft" section, so
  // class 6552 decides; the page of 5 overrides its default class; the page of 6 is dropped for
  // lacking https and its class leads to "mods". Project 4 is absent on purpose.
  cf.projects_ = json::array({
      Project(1, "Just\tEnough\n  Items",
              "https://www.curseforge.com/minecraft/mc-mods/jei/#about"),
      Project(2, "Complementary", "https://curseforge.com/whatever/complementary", 6552),
      Project(3, std::string(100, 'N'), "https://user@www.curseforge.com/minecraft/mc-mods/bad"),
      Project(5, "Faithful", "https://www.curseforge.com/minecraft/texture-packs/faithful/"),
      Project(6, "Elsewhere", "http://www.curseforge.com/minecraft/mc-mods/x"),
  });

  CFResolution r = ResolveCF(Context(), Refs(), kKey);
  EXPECT_FALSE(r.err.has_value()) << r.err->message;
  // The results follow ref order, and the repeated file 11 is listed twice, once for each ref that
  // names it. These four and the three leftovers account for all seven refs.
  EXPECT_THAT(r.files, ElementsAre(modpack::File{"mods/jei-1.20.1.jar",
                                                 "sha-jei",
                                                 {"https://edge.forgecdn.net/files/11/jei.jar"},
                                                 1011},
                                   modpack::File{"shaderpacks/Complementary.zip",
                                                 "sha-c",
                                                 {"https://edge.forgecdn.net/files/22/c.zip"},
                                                 1022},
                                   modpack::File{"resourcepacks/Faithful.zip",
                                                 "sha-f",
                                                 {"https://edge.forgecdn.net/files/55/f.zip"},
                                                 1055},
                                   modpack::File{"mods/jei-1.20.1.jar",
                                                 "sha-jei",
                                                 {"https://edge.forgecdn.net/files/11/jei.jar"},
                                                 1011}));
  ASSERT_EQ(r.left.size(), 3u);
  // The white space in the project's name is collapsed, and the page loses "/#about" before the
  // file part is added.
  EXPECT_EQ(r.left[0], (CFRef{.project_id = 1,
                              .file_id = 12,
                              .required = true,
                              .file_name = "no-tools.jar",
                              .name = "Just Enough Items",
                              .url = "https://www.curseforge.com/minecraft/mc-mods/jei/files/12",
                              .dir = "mods",
                              .why = "nodist"}));
  EXPECT_EQ(r.left[1].why, "name");
  // A refused name is not passed on in the ref.
  EXPECT_EQ(r.left[1].file_name, "");
  // The 100 letters are cut to 80, and the ellipsis comes on top of that limit.
  EXPECT_EQ(r.left[1].name, std::string(80, 'N') + "…");
  EXPECT_EQ(r.left[1].url, "");  // a page with user information is no page
  EXPECT_EQ(r.left[2].why, "name");
  // The project is missing from the reply, yet the ref is left because of its file name.
  EXPECT_EQ(r.left[2].project_id, 4);

  // Two requests: every file id in ref order (repeats kept), then the distinct projects.
  auto reqs = cf.http().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(qv::ParseJsonOrDiscarded(reqs[0].body),
            (json{{"fileIds", {11, 22, 12, 33, 44, 55, 11}}}));
  // Project 1 is asked for once although two refs name it.
  EXPECT_EQ(qv::ParseJsonOrDiscarded(reqs[1].body), (json{{"modIds", {1, 2, 3, 4, 5, 6}}}));

  // A file the API does not know is gone.
  cf.http().ClearRequests();
  // The fake still serves the earlier arrays: project 1 is known, so the page link is built even
  // though file 999 is not.
  r = ResolveCF(Context(), {{.project_id = 1, .file_id = 999}}, kKey);
  ASSERT_EQ(r.left.size(), 1u);
  EXPECT_EQ(r.left[0].why, "gone");
  EXPECT_EQ(r.left[0].url, "https://www.curseforge.com/minecraft/mc-mods/jei/files/999");

  // A failed projects request: resolution goes on with every file in mods, and says so.
  cf.http().ClearRequests();
  // Only the projects handler looks at this status; the files request still succeeds.
  cf.projects_status_ = 500;
  r = ResolveCF(Context(), Refs(), kKey);
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->message,
            "没查到这些文件各属于哪一类（CurseForge API HTTP 500（请检查 API "
            "Key）），全部按模组放进了 mods");
  // The same four files resolve as before, but the shader and resource packs now go to "mods" too,
  // as neither page nor class is known.
  ASSERT_EQ(r.files.size(), 4u);
  for (const auto& f : r.files) EXPECT_TRUE(f.path.starts_with("mods/")) << f.path;
  for (const auto& l : r.left) {
    EXPECT_EQ(l.dir, "mods");
    EXPECT_EQ(l.url, "");
  }
  // The failed projects request is not repeated.
  EXPECT_EQ(cf.http().Requests().size(), 2u);
  ExpectKeyHidden(r);
}

TEST(CurseForge, WithoutAKeyOrWithAWrongOneEveryFileIsLeft) {
  CurseForgeFake cf;
  auto route = cf.Route();
  auto trust = cf.Trust();

  // With nothing to resolve no request is sent; the count of zero further down covers this call as
  // well as the one without a key.
  EXPECT_TRUE(ResolveCF(Context(), {}, kKey).left.empty());
  CFResolution r = ResolveCF(Context(), Refs(), "");
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->message,
            "未配置 CurseForge API Key（可在全局设置填写，或改用 Modrinth 格式整合包）");
  ASSERT_EQ(r.left.size(), Refs().size());
  for (const auto& l : r.left) {
    EXPECT_EQ(l.why, "nokey");
    EXPECT_EQ(l.dir, "mods");
  }
  EXPECT_TRUE(r.files.empty());
  EXPECT_EQ(cf.http().Requests().size(), 0u);

  // The fake answers 403 to this key, so the files request is the one that fails.
  r = ResolveCF(Context(), Refs(), "wrong-key");
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->message, "CurseForge API HTTP 403（请检查 API Key）");
  ASSERT_EQ(r.left.size(), Refs().size());
  for (const auto& l : r.left) {
    EXPECT_EQ(l.why, "api");
    EXPECT_EQ(l.dir, "mods");
  }
  // One request: the projects are not asked for once the files request failed.
  EXPECT_EQ(cf.http().Requests().size(), 1u);
  ExpectKeyHidden(r);
}

TEST(CurseForge, SettingsComeFromTheEnvironment) {
  {
    // Set but empty must give the same defaults as not set at all.
    ScopedEnv api("QUARVANE_CURSEFORGE_API_URL", "");
    ScopedEnv site("QUARVANE_CURSEFORGE_SITE", "");
    EXPECT_EQ(CurseForgeAPIBase(), "https://api.curseforge.com");
    EXPECT_EQ(CurseForgeSiteHost(), "www.curseforge.com");
  }
  // The trailing slash has to be gone from the result, since request paths bring their own.
  ScopedEnv api("QUARVANE_CURSEFORGE_API_URL", "https://cf.mirror.test/");
  ScopedEnv site("QUARVANE_CURSEFORGE_SITE", "www.cf.test");
  EXPECT_EQ(CurseForgeAPIBase(), "https://cf.mirror.test");
  EXPECT_EQ(CurseForgeSiteHost(), "www.cf.test");
}

}  // namespace
}  // namespace qv::modpack

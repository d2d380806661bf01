/*
 * Exercises sealing and the store on real files in a fresh temporary folder for each test.
 * Pointing XDG_CONFIG_HOME at another subfolder switches the sealing key, which stands in for
 * another user; switching back makes the earlier values readable again. Covered are round trips,
 * damaged and foreign values, a key file with loose permissions, concurrent writes and a damaged
 * document.
 */
#include "secret/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "platform/seal.h"

namespace qv::secret {
namespace {

namespace fs = std::filesystem;

const std::string kUnreadableText = "保存的密钥读不出来。可能换了电脑或系统用户。请重新填写。";

class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so it needs a writable string, which then holds the
    // real path.
    std::string tmpl = (fs::temp_directory_path() / "qv-secret-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    UseUser("alice");
    log::SetQuiet(true);
  }
  void TearDown() override {
    log::SetQuiet(false);
    fs::remove_all(dir_);
  }
  // Each user has a configuration folder of their own, and so a sealing key of their own.
  void UseUser(const std::string& who) {
    ::setenv("XDG_CONFIG_HOME", (dir_ / ("config-" + who)).c_str(), 1);
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Masks off the file type bits and leaves the permissions: 0100600 becomes 0600.
    return st.st_mode & 0777;
  }
  fs::path dir_;
};

TEST_F(SecretTest, SealRoundTripsAndPassesPlainTextThrough) {
  auto sealed = Seal("cf-key-123");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(IsSealed(*sealed));
  EXPECT_EQ(sealed->find("cf-key-123"), std::string::npos);
  EXPECT_EQ(*Unseal(*sealed), "cf-key-123");
  EXPECT_NE(*Seal("cf-key-123"), *sealed);  // a fresh nonce each time

  EXPECT_EQ(*Seal(""), "");
  EXPECT_EQ(*Unseal(""), "");
  EXPECT_EQ(*Unseal("legacy-plain"), "legacy-plain");
  EXPECT_TRUE(Readable("legacy-plain"));

  auto key = platform::SealKeyFile();
  EXPECT_EQ(key, dir_ / "config-alice" / "quarvane" / "seal.key");
  EXPECT_EQ(Mode(key), 0600u);
}

TEST_F(SecretTest, DamagedAndForeignValuesAreUnreadable) {
  // '@' is not a Base64 character, so decoding fails before any key is used. That path adds no
  // bracketed reason, hence the exact comparison here and the prefix and suffix checks for the
  // foreign value below.
  auto damaged = Unseal("dpapi:@@not base64@@");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message, kUnreadableText);
  EXPECT_TRUE(damaged.error().Is(kUnreadable));

  std::string alices = *Seal("alice-token");
  UseUser("bob");
  auto foreign = Unseal(alices);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(kUnreadable));
  EXPECT_TRUE(foreign.error().message.starts_with(kUnreadableText + "（"));
  EXPECT_TRUE(foreign.error().message.ends_with("）"));
  EXPECT_FALSE(Readable(alices));
  // The second call is answered from the remembered result.
  EXPECT_FALSE(Readable(alices));
  UseUser("alice");
  EXPECT_EQ(*Unseal(alices), "alice-token");
  // The other user's refusal is remembered under that user's key file path, so it does not answer
  // for this one.
  EXPECT_TRUE(Readable(alices));
}

TEST_F(SecretTest, KeyFileOthersCanReadIsRefused) {
  auto sealed = Seal("v");
  ASSERT_TRUE(sealed);
  fs::permissions(platform::SealKeyFile(), fs::perms(0644));
  auto again = Seal("v");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message.starts_with("加密失败: "));
  // Unseal remembers nothing, so the same text opens again once the mode is restored.
  EXPECT_FALSE(Unseal(*sealed));
  fs::permissions(platform::SealKeyFile(), fs::perms(0600));
  EXPECT_EQ(*Unseal(*sealed), "v");
}

TEST_F(SecretTest, StoreKeepsSortedSealedEntriesPrivately) {
  auto store = NewStore(dir_ / "secrets.json");
  ASSERT_TRUE(store.Set("cf.key", ""));
  EXPECT_FALSE(fs::exists(store.path()));  // deleting an absent name writes nothing

  std::vector<std::jthread> threads;
  for (std::string name : {"mcp.token", "ai.key", "tunnel.sakura.token", "cf.key"}) {
    // Each thread captures its own copy of the name, as the loop variable may be gone before the
    // thread runs. The four calls race on one document, and a lost update would show as fewer than
    // four entries.
    threads.emplace_back([&store, name] { ASSERT_TRUE(store.Set(name, "v-" + name)); });
  }
  // Destroying the jthreads joins them, so all writes are finished before the load.
  threads.clear();
  auto table = store.Load();
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 4u);
  for (auto& [name, sealed] : *table) {
    EXPECT_TRUE(sealed.starts_with("dpapi:"));
    EXPECT_EQ(*store.Get(name), "v-" + name);
    EXPECT_EQ(store.State(name), (KeyState{true, false}));
  }
  std::string text = Read(store.path());
  // The names come out sorted whatever order the threads wrote them in.
  EXPECT_LT(text.find("\"ai.key\""), text.find("\"cf.key\""));
  EXPECT_LT(text.find("\"cf.key\""), text.find("\"mcp.token\""));
  EXPECT_TRUE(text.starts_with("{\n  \""));
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find("v-cf.key"), std::string::npos);
  EXPECT_EQ(Mode(store.path()), 0600u);

  EXPECT_EQ(store.State("absent"), (KeyState{false, false}));
  EXPECT_EQ(*store.Get("absent"), "");
  ASSERT_TRUE(store.Set("cf.key", ""));
  EXPECT_EQ(store.Load()->count("cf.key"), 0u);

  ASSERT_TRUE(store.Set("tunnel.openfrp.authorization", "auth"));  // not looked at yet
  UseUser("bob");
  EXPECT_EQ(store.State("tunnel.openfrp.authorization"), (KeyState{false, true}));
  auto got = store.Get("ai.key");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with(kUnreadableText));
}

TEST_F(SecretTest, DamagedDocumentIsMovedAsideNotOverwritten) {
  auto store = NewStore(dir_ / "secrets.json");
  // Cut off after a colon, so parsing fails although the first entry is complete.
  const std::string damaged = "{\"ai.key\": \"dpapi:abc\", \"cf.key\": ";
  std::ofstream(store.path()) << damaged;

  auto got = store.Get("ai.key");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with(store.path().string() + " 格式不对: "));
  EXPECT_EQ(store.State("ai.key"), (KeyState{false, true}));

  ASSERT_TRUE(store.Set("mcp.token", "t"));
  // The new document starts empty: ai.key is not carried over from the damaged one, whose bytes
  // stay in the moved file.
  EXPECT_EQ(store.Load()->size(), 1u);
  int aside = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    if (e.path().filename().string().starts_with("secrets.json.broken-")) {
      ++aside;
      EXPECT_EQ(Read(e.path()), damaged);
    }
  }
  EXPECT_EQ(aside, 1);
}

}  // namespace
}  // namespace qv::secret

/*
 * Checks the operation catalog by its results: the names and order of the registered operations,
 * the runs that reach the operation log, and the text a redactor gives back. The catalog tests
 * build a Catalog and either walk its registry or run operations through Do. The redactor tests
 * call testing::DataDir() first, then put secrets or environment variables in place and compare
 * the masked text with an exact string. Order matters there, because one test changes secrets
 * after the redactor is built and the other changes the environment before it.
 */
#include "ops/catalog/catalog.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "base/json.h"
#include "ops/catalog/test_env.h"
#include "app/datadir.h"
#include "assistant/redactor.h"
#include "secret/secret.h"
#include "tunnel/tunnel.h"
#include "inst/manager.h"
#include "worldimport/service.h"

namespace qv::catalog {
namespace {

using testing::Catalog;

TEST(Catalog, RegistersInOrder) {
  Catalog c;
  std::vector<std::string> names;
  for (const auto* op : c.reg->List()) names.push_back(op->name);
  // Compared whole and in order, so adding, removing, renaming or moving an operation fails here
  // until this list is changed with it. This first catalog is built without a world-import
  // service, hence no world.* name between instance.mods.deps and toolbox.skinpack.preview.
  const std::vector<std::string> want = {
      "app.info", "app.config.set", "app.shutdown", "app.update.check", "app.update.apply",
      "host.pickdir", "host.openpath", "app.configaside.close", "app.seenaside.close",
      "app.serversfolder.forget", "task.cancel", "instance.create",
      "instance.import",
      "instance.import.pending", "instance.import.pending.get", "instance.import.pending.resolve",
      "instance.adopt.scan", "instance.adopt", "task.list", "task.get",
      "instance.start", "instance.stop", "instance.kill", "instance.restart", "instance.command",
      "instance.delete", "instance.opendir", "instance.settings.set", "instance.props.get",
      "instance.props.set", "instance.policies.get", "instance.policies.set",
      "instance.transfer.scan", "instance.transfer.export", "instance.transfer.import",
      "instance.backups.list", "instance.backup.create", "instance.backup.restore",
      "instance.backup.delete", "instance.players.get", "instance.whitelist.add",
      "instance.whitelist.remove", "instance.players.op", "instance.players.deop",
      "instance.players.kick", "instance.players.ban", "instance.players.pardon",
      "instance.resources.search", "instance.resources.install", "mc.cores",
      "mc.versions", "mc.builds", "java.list", "java.scan", "java.add", "java.remove",
      "java.aside.close", "ops.log",
      "ai.settings.get", "ai.provider.set", "ai.models.list", "ai.test", "ai.quota.set",
      "ai.assistant.set", "ai.prices.set", "ai.prices.refresh", "instance.console.tail",
      "instance.logs.read", "instance.crashes", "instance.diag", "instance.mods.list",
      "instance.mods.toggle", "instance.mods.delete", "instance.config.read",
      "instance.config.write", "port.check", "port.suggest", "music.status", "music.sources",
      "music.start", "music.stop", "music.settings.set", "music.system.confirm",
      "music.bridge.install", "music.svc.install", "music.voicehost.set", "modcart.search", "modcart.list",
      "modcart.add", "modcart.remove", "modcart.clear", "modcart.local.add", "modcart.local.remove",
      "modcart.deps", "modcart.install", "instance.mods.deps", "toolbox.skinpack.preview",
      "toolbox.skinpack.build", "toolbox.mrpack.draft.get", "toolbox.mrpack.draft.save",
      "toolbox.mrpack.preview", "toolbox.mrpack.build", "toolbox.download",
  };
  EXPECT_EQ(names, want);

  // With a world-import service its operations follow the mod cart's, the toolbox's come last.
  testing::TempDir servers;
  // The manager gets the temporary folder as its one root and an explicitly empty list of instance
  // folders, so the catalog below is built over no servers.
  inst::ManagerOptions mo;
  mo.roots = std::vector<std::string>{servers.path().string()};
  mo.instance_dirs = std::vector<std::string>{};
  // Declared before env and w because env.mgr is a bare pointer to it: locals are destroyed in
  // reverse order, so the catalog goes first.
  inst::Manager mgr(mo);
  Env env;
  env.mgr = &mgr;
  env.world = std::make_shared<worldimport::Service>(mgr);
  Catalog w(std::move(env));
  std::vector<std::string> all;
  for (const auto* op : w.reg->List()) all.push_back(op->name);
  const std::vector<std::string> world = {
      "instance.mods.deps",  "world.import.scanpath", "world.import.scan",
      "world.import.readme", "world.import.plan",     "world.import.run",
      "world.import.cancel", "world.import.discard",  "world.status",
      "world.restore",       "world.point.delete",    "world.recover.retry",
      "toolbox.skinpack.preview", "toolbox.skinpack.build", "toolbox.mrpack.draft.get",
      "toolbox.mrpack.draft.save", "toolbox.mrpack.preview", "toolbox.mrpack.build",
      "toolbox.download"};
  // Just the tail is compared, from instance.mods.deps to the end, which pins both neighbours of
  // the world operations without repeating the long list above.
  auto at = std::find(all.begin(), all.end(), "instance.mods.deps");
  ASSERT_NE(at, all.end());
  EXPECT_EQ(std::vector<std::string>(at, all.end()), world);
}

TEST(Catalog, ChangingRunsAreLogged) {
  Catalog c;
  // One changing run and one reading run: the single record expected below shows that app.info
  // left none.
  ASSERT_TRUE(c.Do("app.config.set", R"({"onboarded":true})"));
  ASSERT_TRUE(c.Do("app.info", ""));
  auto log = c.Do("ops.log", "");
  ASSERT_TRUE(log);
  auto records = qv::ParseJsonOrDiscarded<ops::Json>(log->DataText());
  // Asserted rather than expected, since records[0] is read next.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["op"], "app.config.set");
  EXPECT_EQ(records[0]["src"], "ui");
}

}  // namespace
}  // namespace qv::catalog

namespace qv::catalog {
namespace {

// Hands out whatever creds holds at the moment of the call, so a test can change the credentials
// after the redactor was built.
struct FakeTunnels : tunnel::CredentialSource {
  std::vector<std::string> creds;
  std::vector<std::string> Credentials() override { return creds; }
};

TEST(NewRedactor, MasksLiveSecretsAndThisMachine) {
  testing::DataDir();
  FakeTunnels tunnels;
  auto r = NewRedactor("0123456789abcdef0123456789abcdef", &tunnels);
  // NewRedactor is given no store, so values written through this one can be masked only if the
  // redactor finds them in the data folder by itself.
  secret::Store store(app::DataDir() / "secrets.json");
  ASSERT_TRUE(store.Set("ai.key", "plain-ai-key-value"));
  ASSERT_TRUE(store.Set("tunnel.sakura.token", "sakura-token-77"));
  // Filled after NewRedactor ran, which proves the credentials are not fixed at construction.
  tunnels.creds = {"frp-cred-4242"};
  std::string in = "t=0123456789abcdef0123456789abcdef k=plain-ai-key-value s=sakura-token-77 "
                   "f=frp-cred-4242 d=" + app::DataDir().string() + "/servers";
  // Secrets become *** while the data folder becomes a label, and the "/servers" behind it stays
  // readable.
  EXPECT_EQ(r->Text(in), "t=*** k=*** s=*** f=*** d=<程序目录>/servers");
  // Changed after construction: masked from then on.
  ASSERT_TRUE(store.Set("ai.key", "after-start-secret-xyz"));
  EXPECT_EQ(r->Text("after-start-secret-xyz!"), "***!");
  EXPECT_EQ(r->Base, app::DataDir().string());
  EXPECT_FALSE(r->Computer.empty());
  // The values were written to a file that outlasts the store object, so both are emptied at the
  // end.
  ASSERT_TRUE(store.Set("ai.key", ""));
  ASSERT_TRUE(store.Set("tunnel.sakura.token", ""));
}

TEST(NewRedactor, MasksTheLoginNamesHomesAndHostName) {
  testing::DataDir();
  char host[256] = {};
  // One byte less than the buffer is offered, so the last zero stays: a truncated host name need
  // not be terminated by gethostname.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  // $USER and $HOME differ from the password database, as under su or sudo.
  struct Env {
    const char* name;
    // Empty optional means the variable was not set, which differs from set to an empty string;
    // the destructor needs that to choose between setenv and unsetenv.
    std::optional<std::string> old;
    Env(const char* n, const char* v) : name(n) {
      // Copied before setenv, which may make the pointer from getenv invalid.
      if (const char* o = std::getenv(n)) old = o;
      setenv(n, v, 1);
    }
    ~Env() { old ? setenv(name, old->c_str(), 1) : unsetenv(name); }
  } user("USER", "qv-login-elsewhere"), home("HOME", "/tmp/qv-home-elsewhere");
  // Built while the changed variables are in force, and with an empty token and no tunnels, so
  // names and folders are masked without either.
  auto r = NewRedactor("", nullptr);
  std::string name = pw->pw_name;
  std::string in = "qv-login-elsewhere /tmp/qv-home-elsewhere/x " + std::string(pw->pw_dir) +
                   "/y " + name + "@" + host + " ok";
  // A machine called "localhost" has no name of its own to hide.
  std::string shown_host = std::string(host) == "localhost" ? "localhost" : "<计算机名>";
  // Both sources must be hidden, the environment and the password database. A home such as
  // /home/ann holds the login name, so the folder has to win: /home/ann/y becomes <用户目录>/y and not
  // /home/<用户名>/y.
  EXPECT_EQ(r->Text(in), "<用户名> <用户目录>/x <用户目录>/y <用户名>@" + shown_host + " ok");
}

}  // namespace
}  // namespace qv::catalog

// Shared pieces of the instance-operation tests: a real instance manager over a folder of its
// own, fake-server folders registered as servers, and a catalog over that manager.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "events/event_bus.h"
#include "fixtures/fakeserver/fakeserver.h"
#include "inst/create.h"
#include "inst/manager.h"
#include "ops/catalog/test_env.h"
#include "support/servers.h"

namespace qv::catalog::testing {

using qv::testsupport::Eventually;
using qv::testsupport::ReadFile;

inline ops::Caller Assistant() { return {"assistant", "助手", "s1", true}; }

// Manager, creator and catalog are built on first use, so a test decides what each one sees by the
// order of its calls: folders made before Mgr() are found by the manager, and UseCreator() must
// come before Cat().
class InstOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DataDir();
    root_ = std::make_unique<TempDir>();
    std::filesystem::create_directories(Servers());
  }
  // Users go before what they use: the catalog points at the creator and the manager, the creator
  // works on the manager, and the folder goes last.
  void TearDown() override {
    cat_.reset();
    creator_holder_.reset();
    mgr_.reset();
    root_.reset();
  }

  std::filesystem::path Root() const { return root_->path(); }
  std::filesystem::path Servers() const { return Root() / "servers"; }

  // A fake-server folder with its instance.json, entered into the manager when it exists.
  std::filesystem::path MakeServer(const std::string& name, fakeserver::DirOptions o = {}) {
    inst::Settings s;
    auto dir = testsupport::MakeFakeServer(Servers(), name, {.xmx_mb = 256, .dir = std::move(o)},
                                           &s);
    // Without a manager nothing is registered; the folder simply waits on disk until Mgr() is
    // first called.
    if (mgr_) {
      auto i = std::make_shared<inst::Instance>(s, dir);
      auto st = mgr_->Register(i);
      EXPECT_TRUE(st) << st.error().message;
    }
    return dir;
  }

  inst::Manager& Mgr() {
    if (!mgr_) {
      inst::ManagerOptions o;
      // Roots and data folder lie inside the test's temporary folder, and the list of single
      // instance folders is set to empty.
      o.roots = std::vector<std::string>{Servers().string()};
      o.instance_dirs = std::vector<std::string>{};
      o.data_dir = Root() / "data";
      o.bus = &bus_;
      o.stop_tick = std::chrono::milliseconds(50);
      // The Unix command true does nothing and succeeds, so nothing opens on the desktop.
      o.opener = "true";
      mgr_ = std::make_unique<inst::Manager>(o);
    }
    return *mgr_;
  }

  // A creator over the manager whose servers run on the fake server's Java; the catalog built
  // after this call creates through it.
  inst::Creator& UseCreator() {
    inst::CreateOptions o;
    o.cache_dir = Root() / "cache";
    o.allowed_roots = {Servers().string()};
    // Ignores the Java version asked for and answers with the fake server's Java, so no real Java
    // is needed.
    o.resolve_java = [](const Context&, int, const std::function<void(std::string_view)>&,
                        const dl::Progress&) -> Result<std::filesystem::path> {
      return fakeserver::JavaPath();
    };
    creator_holder_ = std::make_unique<inst::Creator>(Mgr(), std::move(o));
    creator_ = creator_holder_.get();
    return *creator_;
  }

  // The end of a task; creations and imports download and unpack, so they get long.
  tasks::Snapshot WaitEnd(const std::string& id) {
    // The id must belong to a known task, as the result is used unchecked. A timeout marks the
    // test as failed but still returns the latest snapshot.
    EXPECT_TRUE(Eventually([&] { return Mgr().Tasks.Get(id)->Snapshot().ended; },
                           std::chrono::seconds(120)));
    return Mgr().Tasks.Get(id)->Snapshot();
  }

  // The environment is fixed at the first call, and a creator made later is not picked up. No
  // importer is set, so tests of importing put their own catalog into cat_.
  Catalog& Cat() {
    if (!cat_) {
      Env env;
      env.mgr = &Mgr();
      env.tasks = &Mgr().Tasks;
      env.creator = creator_;
      cat_ = std::make_unique<Catalog>(std::move(env));
    }
    return *cat_;
  }

  // For names known to exist; an unknown one is not handled.
  std::shared_ptr<inst::Instance> Inst(const std::string& name) { return *Mgr().Get(name); }

  Result<ops::Reply> Do(std::string_view op, std::string_view args,
                        const ops::Caller& c = Local()) {
    return Cat().Do(op, args, c);
  }

  // The name goes into the JSON unescaped, so it must be plain text. A failed ASSERT leaves only
  // this helper, and the calling test runs on.
  void StartRunning(const std::string& name) {
    auto r = Do("instance.start", fmt::format(R"({{"inst":"{}"}})", name));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(Eventually([&] { return Inst(name)->Status() == "running"; }))
        << ::testing::PrintToString(Inst(name)->Console().Lines());
  }

  bool ConsoleHas(const std::string& name, std::string_view needle) {
    for (auto& l : Inst(name)->Console().Lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // Looks at mgr_ directly so that no manager is built just to stop nothing. All servers are
  // killed first and waited for afterwards, so their shutdowns overlap.
  void StopAll() {
    if (!mgr_) return;
    for (auto& i : mgr_->List()) {
      if (i->Status() != "stopped") (void)mgr_->Kill(i->Name());
    }
    for (auto& i : mgr_->List()) {
      EXPECT_TRUE(Eventually([&] { return i->Status() == "stopped"; }));
    }
  }

  inst::Creator* creator_ = nullptr;
  std::unique_ptr<inst::Creator> creator_holder_;
  // Declared before the manager, which keeps a plain pointer to it, so the bus is destroyed later.
  events::Bus bus_;
  std::unique_ptr<TempDir> root_;
  std::unique_ptr<inst::Manager> mgr_;
  std::unique_ptr<Catalog> cat_;
};

}  // namespace qv::catalog::testing

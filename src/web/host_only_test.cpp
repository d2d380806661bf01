/*
 * Runs a table of operations and arguments through the host-only check, once as a LAN caller and
 * once as a local one. Each row says whether the LAN caller may pass; the local caller must pass
 * on every row. The rows pair harmless and refused forms of the same setting, so a rule that
 * becomes too strict shows up as well as one that becomes too loose.
 */
#include <gtest/gtest.h>

#include "web/host_only.h"

namespace qv::web {
namespace {

TEST(HostOnly, RemoteCallersCannotReachHostPrograms) {
  // The last field is the local flag, the only part of the caller that the check reads.
  Caller lan{"lan", "192.168.1.5", "", false};
  Caller host{"ui", "本机", "", true};
  auto tmp = std::filesystem::temp_directory_path() / "qv-roots-test";
  // Nothing here is created on disk: the check has to judge folders that do not exist yet, as it
  // does for a new server.
  std::vector<std::filesystem::path> roots = {tmp / "servers"};
  // The JVM rows cover one text, a list, mixed case and an option placed after a harmless one. In
  // the folder rows, servers/A lies under the root, while servers/../x looks as if it did but
  // resolves to its sibling x. The empty updateRepo passes because an empty value counts as not
  // set.
  struct Case {
    std::string op, args;
    bool lan_ok;
  } cases[] = {
      {"app.config.set", R"({"listenLan":true})", true},
      {"app.config.set", R"({"updateRepo":"someone/else"})", false},
      {"app.config.set", R"({"updateRepo":""})", true},
      {"app.update.apply", "{}", false},
      {"instance.settings.set", R"({"inst":"A","extraJvm":"-XX:+UseG1GC"})", true},
      {"instance.settings.set", R"({"inst":"A","extraJvm":"-XX:OnOutOfMemoryError=calc"})", false},
      {"instance.settings.set", R"({"inst":"A","extraJvm":"-Xmx1G -XX:onerror=sh"})", false},
      {"instance.settings.set", R"({"inst":"A","extraJvm":["-JAVAAGENT:x.jar"]})", false},
      {"instance.settings.set", R"({"inst":"A","extraJvm":"-agentpath:/x.so"})", false},
      {"instance.settings.set", R"({"inst":"A","extraJvm":"-agentlib:jdwp"})", false},
      {"instance.settings.set", R"({"inst":"A","extraJvm":"-Xmx4G  -XX:+UseG1GC -Dfile.encoding=UTF-8"})", true},
      {"instance.settings.set", R"({"inst":"A","extraJvm":["-XX:MaxGCPauseMillis=200","-Xss1m"]})", true},
      {"instance.settings.set", R"({"inst":"A","extraJvm":"-Xmx4G -Xlog:os=info:file=/any/file"})", false},
      {"instance.settings.set", R"({"inst":"A","extraJvm":["-Xbootclasspath/a:x.jar"]})", false},
      {"instance.settings.set", R"({"inst":"A","extraJvm":["--patch-module","java.base=x"]})", false},
      {"instance.settings.set", R"({"inst":"A","extraJvm":"-Djava.system.class.loader=E -cp x"})", false},
      {"instance.settings.set", R"({"inst":"A","extraJvm":["-XX:CompileCommandFile=/x"]})", false},
      {"instance.java.set", R"({"inst":"A","javaPath":"/bin/sh"})", false},
      {"instance.create", R"({"name":"A"})", true},
      {"instance.create", "{\"name\":\"A\",\"root\":\"" + (tmp / "servers" / "A").string() + "\"}", true},
      {"instance.create", "{\"name\":\"A\",\"root\":\"" + (tmp / "servers" / ".." / "x").string() + "\"}", false},
      {"instance.create", R"({"name":"A","root":"/etc"})", false},
      {"instance.create", R"({"name":"A","root":"relative"})", false},
  };
  for (auto& c : cases) {
    auto st = CheckHostOnlyArgs(c.op, lan, c.args, roots);
    EXPECT_EQ(st.has_value(), c.lan_ok) << c.op << " " << c.args;
    if (!st) {
      // A refusal must be the 403 of the rules; a parse or depth error with another status would
      // mean the row is broken.
      EXPECT_EQ(st.error().status, 403);
    }
    // The same arguments must pass for the local caller, which shows that the refusal depends on
    // the caller and not on the arguments being invalid.
    EXPECT_TRUE(CheckHostOnlyArgs(c.op, host, c.args, roots)) << c.op << " " << c.args;
  }
}

}  // namespace
}  // namespace qv::web

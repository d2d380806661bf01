/*
 * Checks that CleanEnv drops the Java settings by whole variable name in any letter case, both
 * from a list passed in and from the process's own environment.
 */
#include "procutil/env.h"

#include <gtest/gtest.h>

namespace qv::procutil {
namespace {

TEST(CleanEnvTest, DropsJavaSettingsWhateverTheirCase) {
  std::vector<std::string> env = {
      "java_home=/x",
      "JAVA_HOME=/y",
      "PATH=/bin",
      "Classpath=.",
      "_JAVA_OPTIONS=-Xmx1G",
      "JAVA_TOOL_OPTIONS=-javaagent:evil.jar",
      "JAVA_OPTS=",
      "JDK_JAVA_OPTIONS=x",
      "JAVA_HOMEX=keep",
      "=C:=C:\\",
      "NOEQUALS",
      "LANG=zh_CN.UTF-8",
  };
  // The kept entries stay in input order; JAVA_HOMEX survives although it begins with JAVA_HOME.
  EXPECT_EQ(CleanEnv(env), (std::vector<std::string>{"PATH=/bin", "JAVA_HOMEX=keep", "=C:=C:\\",
                                                     "NOEQUALS", "LANG=zh_CN.UTF-8"}));
}

TEST(CleanEnvTest, ReadsTheProgramsEnvironment) {
  setenv("JAVA_TOOL_OPTIONS", "-Dx=1", 1);
  setenv("QV_CLEAN_ENV_PROBE", "1", 1);
  auto env = CleanEnv();
  EXPECT_NE(std::find(env.begin(), env.end(), "QV_CLEAN_ENV_PROBE=1"), env.end());
  // rfind with position 0 tests for a prefix without searching further into the string.
  for (const auto& e : env) EXPECT_NE(e.rfind("JAVA_TOOL_OPTIONS=", 0), 0u) << e;
  unsetenv("JAVA_TOOL_OPTIONS");
  unsetenv("QV_CLEAN_ENV_PROBE");
}

}  // namespace
}  // namespace qv::procutil

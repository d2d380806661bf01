#include "assistant/redactor.h"

#include <gtest/gtest.h>

#include <atomic>

namespace qv::assistant {
namespace {

Redactor Sample(std::atomic<int>* calls = nullptr) {
  Redactor r;
  r.Home = "/home/alice";
  r.Base = "/home/alice/Quarvane";
  r.User = "alice";
  r.Computer = "DESKTOP-Q7";
  r.IPs = {"203.0.113.9", "192.168.1.20"};
  r.Secrets = [calls] {
    if (calls) ++*calls;
    return std::vector<std::string>{"tok12345678", "short", "sk-live-aikey-0123", "frpUserToken99"};
  };
  return r;
}

// What a Linux machine tells about its user and itself: the login name of the password database
// and of $USER, both home folders, the short host name and the full one.
TEST(Redactor, LinuxUserAndMachineNames) {
  Redactor r;
  r.Base = "/srv/qv/data";
  r.Home = "/root/";
  r.MoreHomes = {"/var/lib/ann", "/"};
  r.User = "root";
  r.MoreUsers = {"ann", "minecraft", "a"};
  r.Computer = "vm";
  r.MoreComputers = {"vm.lan.example"};
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"root@vm:~# ls /root/mods", "<用户名>@<计算机名>:~# ls <用户目录>/mods"},
      {"started by ann on vm.lan.example", "started by <用户名> on <计算机名>"},
      {"/var/lib/ann/.cache and /srv/qv/data/servers", "<用户目录>/.cache and <程序目录>/servers"},
      // only whole words, as written: other words keep their letters
      {"uproot annex Ann VM vm_1 vmx", "uproot annex Ann VM vm_1 vmx"},
      {"ann-pc ann.local", "<用户名>-pc <用户名>.local"},
      // names that are words of the game's texts stay; a one-letter name and the root folder too
      {"net.minecraft.server a/b Server VM", "net.minecraft.server a/b Server VM"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Text(c.in), c.want) << c.in;
}

TEST(Redactor, TextTable) {
  Redactor r = Sample();
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // folders, every spelling and letter case; the longer folder first
      {"/home/alice/Quarvane/servers/A/logs", "<程序目录>/servers/A/logs"},
      {"/HOME/ALICE/quarvane/x", "<程序目录>/x"},
      {"/home/alice/Downloads/a.jar", "<用户目录>/Downloads/a.jar"},
      {R"({"p":"C:\\Users\\Bob\\mods"})", R"({"p":"C:\\Users\\<用户名>\\mods"})"},
      {"D:/Users/carol/Desktop", "D:/Users/<用户名>/Desktop"},
      {"cd /home/dave/x", "cd /home/<用户名>/x"},
      {"USER=dave;LOGNAME: eve", "USER=<用户名>;LOGNAME: <用户名>"},
      {"HOSTNAME=box1", "HOSTNAME=<计算机名>"},
      {"on desktop-q7 now", "on <计算机名> now"},
      // addresses
      {"from 192.168.1.20:25565 and 100.64.0.1", "from <局域网IP>:25565 and <局域网IP>"},
      {"8.8.8.8 127.0.0.1 100.128.0.1 0.0.0.0 256.1.1.1",
       "8.8.8.8 127.0.0.1 100.128.0.1 0.0.0.0 256.1.1.1"},
      {"public 203.0.113.9", "public <局域网IP>"},
      {"fe80::1%12 2001:4860::8888 at 12:30:45", "<局域网IP> 2001:4860::8888 at 12:30:45"},
      // stored secrets: longer than five bytes, also inside words; short ones stay
      {"key=xtok12345678y short", "key=x***y short"},
      {"frp -t frpUserToken99", "frp -t ***"},
      // shapes
      {"use sk-abcdefghijklmnop0123", "use ***"},
      {"ghp_abcdefghijklmnopqrstuvwx1", "***"},
      {"AKIAABCDEFGHIJKLMNOP", "***"},
      {"eyJhbGciOiJI.eyJzdWIiOiIx.SflKxwRJSMeKKF2", "***"},
      {"sha1 0123456789abcdef0123456789abcdef01234567",
       "sha1 0123456789abcdef0123456789abcdef01234567"},
      {"aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC1dE3fG5hJ7kL", "***"},
      // secret-named settings
      {"rcon.password=hunter2\nport=1", "rcon.password=***\nport=1"},
      {"\"apiKey\": \"abc def\",", "\"apiKey\": \"***\","},
      {"token=\ntoken=123\npassword=true", "token=\ntoken=123\npassword=true"},
      {"secret: ***", "secret: ***"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Text(c.in), c.want) << c.in;
}

TEST(Redactor, SecretsFetchedPerCallAndValues) {
  std::atomic<int> calls = 0;
  Redactor r = Sample(&calls);
  EXPECT_EQ(r.Text(""), "");
  EXPECT_EQ(calls, 0);
  r.Text("x");
  EXPECT_EQ(calls, 1);

  auto v = ops::ParseJson(
      R"({"apiKey":12,"list":["/home/alice/Quarvane/a",{"key":"token","value":"v1"}],)"
      R"("n":123456789012345678901234567890,"ok":true,"note":"<&>"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(ops::Encode(r.Value(*v)),
            R"({"apiKey":"***","list":["<程序目录>/a",{"key":"token","value":"***"}],)"
            R"("n":123456789012345678901234567890,"note":"<&>","ok":true})");
  nlohmann::ordered_json j = {
      {"z", 1}, {"path", "/home/alice/Quarvane"}, {"big", 18446744073709551615ull}};
  EXPECT_EQ(r.JSON(j), R"({"big":18446744073709551615,"path":"<程序目录>","z":1})");
  EXPECT_EQ(r.JSONText(R"({"n":98765432109876543210.50})"), R"({"n":98765432109876543210.50})");

  Redactor empty;  // patterns still apply without any fields
  EXPECT_EQ(empty.Text("ip 10.0.0.2 key sk-abcdefghijklmnop0123"), "ip <局域网IP> key ***");
  EXPECT_EQ(RedactText(nullptr, "10.0.0.2"), "10.0.0.2");
}

}  // namespace
}  // namespace qv::assistant

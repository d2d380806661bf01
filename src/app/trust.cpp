#include "app/trust.h"

#include <sys/stat.h>

#include <vector>

#include "platform/fs.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kElsewhere = "请换一个属于自己的文件夹放 Quarvane";

unsigned Bits(const platform::Owner& o) { return o.mode & 07777; }

Error Refusal(std::string text) { return Error(403, std::move(text)).WithCode(kNotOwn); }

}  // namespace

bool TrustedUser(uid_t uid) { return uid == platform::CurrentUser() || uid == 0; }

bool Trusted(const platform::Owner& o) { return !o.recorded || TrustedUser(o.uid); }

Error NotOwnEntry(Entry what, const fs::path& path, uid_t owner) {
  const std::string who = platform::UserText(owner);
  const uid_t me = platform::CurrentUser();
  switch (what) {
    case Entry::kSettings:
      return Refusal(fmt::format(
          "数据文件夹里的 {} 属于另一个用户 {}，Quarvane 不照别人写的设置运行，这次启动不再继续。"
          "确认里面的设置可信的话，把它改归自己（sudo chown {} '{}'）；不然删掉它，设置回到默认",
          path.string(), who, platform::UserName(me), path.string()));
    case Entry::kLock:
      return Refusal(fmt::format(
          "数据文件夹里的 {} 属于另一个用户 {}，可能有别人的程序在用这个文件夹，这次启动不再继续。"
          "{}；确认没有别人在用这个文件夹的话，删掉它再启动（sudo rm '{}'）",
          path.string(), who, kElsewhere, path.string()));
    case Entry::kSocket:
      return Refusal(
          fmt::format("数据文件夹里应答用的 {} 属于另一个用户 {}，在那里应答的不是你的 Quarvane，"
                      "这次启动不交给它，也不再继续。{}，或者请管理员查一下是谁占着这个文件夹",
                      path.string(), who, kElsewhere));
  }
  return Refusal(path.string());
}

Error NotOwnPeer(const fs::path& dir, uid_t peer) {
  return Refusal(
      fmt::format("在数据文件夹 {} 上应答的是另一个用户 {}的程序，不是你的 Quarvane，"
                  "这次启动不交给它，也不再继续。{}，或者请管理员查一下是谁占着这个文件夹",
                  dir.string(), platform::UserText(peer), kElsewhere));
}

Result<std::string> CheckDataFolder(const fs::path& dir) {
  const auto folder_refused = [&](const fs::path& real, uid_t owner) {
    return Fail(Refusal(fmt::format(
        "数据文件夹 {}{} 属于另一个用户 {}，Quarvane 不用别人的文件夹，里面的东西一样都没有读。"
        "{}；确认里面的东西都可信的话，也可以把它改归自己（sudo chown -R {} '{}'）",
        dir.string(), real == dir ? "" : "（实际是 " + real.string() + "）",
        platform::UserText(owner), kElsewhere, platform::UserName(platform::CurrentUser()),
        real.string())));
  };
  const auto above_refused = [&](const fs::path& above, uid_t owner) {
    return Fail(Refusal(
        fmt::format("数据文件夹 {} 所在的 {} 属于另一个用户 {}，那个用户随时能把数据文件夹换掉，"
                    "Quarvane 不在这里启动。{}",
                    dir.string(), above.string(), platform::UserText(owner), kElsewhere)));
  };
  // The path as given, entry by entry without following links: a link on the way that another
  // user made could be pointed elsewhere by them at any time.
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    auto o = platform::OwnerOf(at, /*follow=*/false);
    if (!o || !*o) break;  // what cannot be looked at cannot be used either: its own error follows
    if (Trusted(**o)) continue;
    return at == dir ? folder_refused(dir, (*o)->uid) : above_refused(at, (*o)->uid);
  }
  // Then where the links lead, folder by folder down to the deepest one that exists.
  fs::path deepest = dir;
  std::error_code ec;
  while (!fs::exists(deepest, ec) && deepest != deepest.parent_path()) {
    deepest = deepest.parent_path();
  }
  auto real = platform::RealPath(deepest);
  if (!real) return std::string();
  std::vector<fs::path> chain;
  at.clear();
  for (const auto& part : *real) chain.push_back(at /= part);
  std::string warning;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto o = platform::OwnerOf(chain[i], /*follow=*/false);
    if (!o || !*o) break;
    const platform::Owner& own = **o;
    const bool is_data = deepest == dir && i + 1 == chain.size();
    if (!Trusted(own))
      return is_data ? folder_refused(chain[i], own.uid) : above_refused(chain[i], own.uid);
    if (!warning.empty() || !own.OthersMayWrite()) continue;
    if (is_data && !own.recorded) {
      warning = fmt::format(
          "数据文件夹 {} 在一个不记录文件所有者的盘上（比如 exFAT、NTFS 格式的移动硬盘），"
          "这台电脑上的其他用户也能改动里面的设置和服务器文件。"
          "放心不下的话，把 Quarvane 放到本机硬盘上属于自己的文件夹里",
          dir.string());
    } else if (is_data) {
      warning = fmt::format(
          "数据文件夹 {} 别的用户也能往里写（权限 {:04o}），他们能改掉 Quarvane "
          "的设置和服务器文件。"
          "请收回别人的写权限：chmod go-w '{}'",
          dir.string(), Bits(own), chain[i].string());
    } else if (own.recorded && !own.Sticky()) {
      // In a sticky folder (such as /tmp) nobody else may move or remove what is ours.
      warning = fmt::format(
          "数据文件夹 {} 所在的 {} 别的用户也能往里写（权限 {:04o}），他们能把整个数据文件夹换掉。"
          "请收回别人的写权限（chmod go-w '{}'），或者把 Quarvane 放到别处",
          dir.string(), chain[i].string(), Bits(own), chain[i].string());
    }
  }
  return warning;
}

}  // namespace qv::app

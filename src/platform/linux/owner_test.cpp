// Access control lists as the kernel keeps them: which grant write to others, read from the
// bytes and from real files; and which groups are one user's own, by the system's user database.
#include "platform/owner.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/testing.h"

namespace qv::platform {
namespace {

constexpr uid_t kNobody = 65534;
constexpr unsigned kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
                   kOther = 0x20;

struct Entry {
  unsigned tag, perm;
  std::uint32_t id;
};

// The bytes of a list: little-endian, a version word, then tag, permissions and id per entry.
std::string Acl(const std::vector<Entry>& entries, std::uint32_t version = 2) {
  std::string out;
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(version, 4);
  for (const auto& e : entries) put(e.tag, 2), put(e.perm, 2), put(e.id, 4);
  return out;
}

TEST(AclTest, WriteGrantedBeyondTheOwnerIsSeen) {
  const uid_t me = CurrentUser();
  const std::vector<Entry> base = {{kUserObj, 6, 0}, {kGroupObj, 4, 0}, {kOther, 4, 0}};
  auto with = [&](std::vector<Entry> more) {
    std::vector<Entry> all = base;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    const char* name;
    std::string xattr;
    bool open;
  };
  const std::vector<Case> cases = {
      {"the owner alone", Acl(base), false},
      {"another user may write", Acl(with({{kUser, 6, kNobody}, {kMask, 6, 0}})), true},
      {"another user may only read", Acl(with({{kUser, 4, kNobody}, {kMask, 6, 0}})), false},
      {"the mask takes write away", Acl(with({{kUser, 6, kNobody}, {kMask, 4, 0}})), false},
      {"the mask comes first", Acl({{kMask, 6, 0}, {kUserObj, 6, 0}, {kUser, 2, kNobody}}), true},
      {"the owner named", Acl(with({{kUser, 6, 4242}, {kMask, 6, 0}})), false},
      {"this user named", Acl(with({{kUser, 6, me}, {kMask, 6, 0}})), false},
      {"another group may write", Acl(with({{kGroup, 2, kNobody}, {kMask, 2, 0}})), true},
      {"all others may write", Acl({{kUserObj, 6, 0}, {kGroupObj, 4, 0}, {kOther, 2, 0}}), true},
      {"an entry of an unknown kind", Acl(with({{0x40, 2, 0}})), true},
      {"another version", Acl(base, 3), true},
      {"cut short", Acl(base).substr(0, 10), true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AclOpensToOthers(c.xattr, 4242, 4242), c.open) << c.name;
  }
}

TEST(AclTest, TheListOfARealFileIsReadByPathAndByDescriptor) {
  if (std::system("command -v setfacl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setfacl";
  testsupport::TempDir dir;
  const auto file = dir.path() / "instance.json";
  std::ofstream(file) << "{}";
  const auto folder = dir.path() / "kept";
  std::filesystem::create_directory(folder);
  auto seen = [](const std::filesystem::path& p) {
    auto by_path = OwnerOf(p, /*follow=*/false);
    EXPECT_TRUE(by_path && *by_path) << p;
    int fd = ::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    auto by_fd = OwnerOf(fd);
    ::close(fd);
    EXPECT_TRUE(by_fd.has_value()) << p;
    EXPECT_EQ((*by_path)->acl_open, by_fd->acl_open) << p;
    // As a walk looks: by name in the folder as opened, a folder on the descriptor it is read
    // through, with what was learnt of the file system kept between them.
    WalkCache cache;
    int dir = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto at = OwnerAt(dir, p.filename().c_str(), &cache);
    int read_fd = ::openat(dir, p.filename().c_str(), O_RDONLY | O_CLOEXEC);
    auto by_read = OwnerOf(read_fd, &cache);
    ::close(read_fd);
    ::close(dir);
    EXPECT_TRUE(at && *at) << p;
    EXPECT_TRUE(by_read.has_value()) << p;
    EXPECT_EQ((*by_path)->acl_open, (*at)->acl_open) << p;
    EXPECT_EQ((*by_path)->acl_open, by_read->acl_open) << p;
    return by_fd->acl_open && (*by_path)->OthersMayWrite() && !(*by_path)->ModeOpen();
  };
  EXPECT_FALSE(seen(file));
  EXPECT_FALSE(seen(folder));
  const std::string grant =
      "setfacl -m u:" + std::to_string(kNobody) + ":rw '" + file.string() + "'";
  if (std::system(grant.c_str()) != 0) GTEST_SKIP() << "this file system keeps no lists";
  EXPECT_TRUE(seen(file));
  // The mask (the group's bits) takes the write away again: then the list grants nothing.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_FALSE(seen(file));
  // A folder whose default list hands write to what is made in it.
  const std::string hand_on =
      "setfacl -d -m u:" + std::to_string(kNobody) + ":rwx '" + folder.string() + "'";
  ASSERT_EQ(std::system(hand_on.c_str()), 0);
  EXPECT_TRUE(seen(folder));
}

// Runs a command of the system's user tools; whether it succeeded.
bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A group made for one user (Debian gives each user one of the same name) keeps others out of
// what its write bit opens only while no other user is in it: neither listed as a member (gpasswd
// -a: the supplementary groups of /etc/group) nor having it as primary group. The decision
// follows the user database as it changes.
TEST(OwnGroupTest, AGroupWithAnotherUserInItIsNotTheOwnersOwn) {
  ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, to make users of their own";
  const std::string tag = std::to_string(::getpid() % 100000);
  const std::string owner = "qvgo" + tag, mate = "qvgm" + tag;
  struct Way {
    const char* how;
    std::string join;  // the command that puts the mate in the owner's group
  };
  const Way ways[] = {
      {"listed as a member", "useradd -M -N -s /usr/sbin/nologin " + mate + " && gpasswd -a " +
                                 mate + " " + owner},
      {"with it as primary group",
       "useradd -M -N -g " + owner + " -s /usr/sbin/nologin " + mate},
  };
  testsupport::TempDir dir;
  const std::string file = (dir.path() / "instance.json").string();
  std::ofstream(file) << "{}";
  for (const Way& way : ways) {
    SCOPED_TRACE(way.how);
    // The users go, the mate first so that the owner's group goes with the owner.
    struct Gone {
      const std::string &owner, &mate;
      ~Gone() {
        Sh("userdel " + mate);
        Sh("userdel " + owner);
        Sh("groupdel " + owner);
      }
    } gone{owner, mate};
    ASSERT_TRUE(Sh("useradd -M -U -s /usr/sbin/nologin " + owner));
    const passwd* pw = ::getpwnam(owner.c_str());
    ASSERT_NE(pw, nullptr);
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // Open to the group, as a umask of 002 leaves what the owner writes.
    ASSERT_EQ(::chown(file.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    auto open = [&] {
      auto o = OwnerOf(file, false);
      EXPECT_TRUE(o && *o) << (o ? "gone" : o.error().message);
      return o && *o && (*o)->OthersMayWrite();
    };
    EXPECT_TRUE(OwnGroup(gid, uid)) << "the owner alone in its group";
    EXPECT_FALSE(open());
    ASSERT_TRUE(Sh(way.join)) << way.join;
    EXPECT_FALSE(OwnGroup(gid, uid));
    EXPECT_TRUE(open()) << "a file the mate may change";
  }
}

}  // namespace
}  // namespace qv::platform

/*
 * Runs the two world-folder probes against a real file system. The first test follows one folder
 * through a rename and a copy and compares its identity strings; the second asks for the session
 * lock before, during and after the life of a server process. Each test has a temporary directory
 * of its own, so they share no state.
 */
#include "worldimport/folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixtures/fakeserver/fakeserver.h"
#include "support/files.h"

namespace qv::worldimport {
namespace {

namespace fs = std::filesystem;

TEST(Folder, IdentitySurvivesRenameNotCopy) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "world" / "region");
  testsupport::WriteFile(dir / "world" / "level.dat", "x");
  auto sf = atomicfile::ServerFolder::Open(dir.path());
  ASSERT_TRUE(sf);
  auto before = DirectoryIdentity(*sf, "world");
  ASSERT_TRUE(before.has_value()) << before.error().message;
  fs::rename(dir / "world", dir / "moved");
  EXPECT_EQ(DirectoryIdentity(*sf, "moved").value(), *before);
  // The copy takes the name the rename freed, so the path is the same as before while the folder
  // is a new one.
  fs::copy(dir / "moved", dir / "world", fs::copy_options::recursive);
  EXPECT_NE(DirectoryIdentity(*sf, "world").value(), *before);

  // The link points at a good folder and is refused all the same, because the entry itself is
  // examined.
  fs::create_directory_symlink(dir / "moved", dir / "link");
  EXPECT_EQ(DirectoryIdentity(*sf, "link").error().message, "世界目录不是普通文件夹");
  EXPECT_EQ(DirectoryIdentity(*sf, "moved/level.dat").error().message,
            "世界目录不是普通文件夹");
  EXPECT_TRUE(DirectoryIdentity(*sf, "gone").error().Is(code::kNotFound));
}

// Nothing holds a lock on the file: an own lock on a fresh description must succeed.
bool Unlocked(const fs::path& lock) {
  int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // Start and length are zero, which covers the whole file. F_OFD_SETLK does not wait, so a lock
  // held elsewhere fails it at once.
  bool ok = ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
  ::close(fd);
  return ok;
}

TEST(Folder, SessionLockOfRunningServer) {
  testsupport::TempDir dir;
  EXPECT_FALSE(SessionLockHeld(dir / "world").value());  // no world at all
  fs::create_directories(dir / "world");
  EXPECT_FALSE(SessionLockHeld(dir / "world").value());  // no session.lock

  fakeserver::PrepareDir(dir.path());
  auto server = fakeserver::Process::Start(dir.path());
  ASSERT_TRUE(server->WaitFor("Done (", std::chrono::seconds(120)).has_value());
  EXPECT_TRUE(SessionLockHeld(dir / "world").value());
  EXPECT_TRUE(fs::exists(dir / "world" / "level.dat"));
  EXPECT_TRUE(SessionLockHeld(dir / "world").value());  // probing twice changes nothing

  ASSERT_TRUE(server->Send("stop"));
  ASSERT_TRUE(server->Wait(std::chrono::seconds(120)).has_value());
  EXPECT_FALSE(SessionLockHeld(dir / "world").value());
  // A second opinion that does not rest on the probe: the lock can really be taken.
  EXPECT_TRUE(Unlocked(dir / "world" / "session.lock"));
}

}  // namespace
}  // namespace qv::worldimport

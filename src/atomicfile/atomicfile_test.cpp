/*
 * Exercises whole-file writes, path locks, failure sentences and link-refusing opens on real
 * files, in a temporary folder that each test gets for itself. The write tests read the
 * destination back and ask Leftovers for stray names, so both a half-done replace and a forgotten
 * temporary file show. Some failures are staged with real obstacles, such as a folder at the name;
 * others come from a failing writer, a refusing check, or an error number handed straight to the
 * wording functions. The locking tests use threads and short timeouts, and one counts lines to
 * show that no update was lost.
 */
#include "atomicfile/atomicfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "atomicfile/fault.h"
#include "atomicfile/nofollow.h"
#include "atomicfile/pathlock.h"
#include "platform/fs.h"

namespace qv::atomicfile {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so dir_ is not shared and tests may reuse
// the same file names.
class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string; dir_ takes
    // the finished name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "qv-atomic-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Removal has to list and unlink inside the folder, so the owner's rights come back first;
    // errors land in ec and cannot throw out of the clean-up.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  // A file that is not there reads as an empty string, which the counter test relies on in its
  // first round.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Names in the folder other than the given ones (left-over temporary files).
  std::vector<std::string> Leftovers(std::initializer_list<std::string> keep = {}) const {
    // Looks at the top level only and reports folders as well as files, in whatever order the file
    // system gives.
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) {
      auto n = e.path().filename().string();
      if (std::find(keep.begin(), keep.end(), n) == keep.end()) out.push_back(n);
    }
    return out;
  }
  fs::path dir_;
};

// A writer that passes `limit` bytes and then fails, as a full disk would.
class FailingWriter : public Writer {
 public:
  FailingWriter(Writer& inner, size_t limit) : inner_(inner), limit_(limit) {}
  IoResult Write(std::span<const char> data) override {
    // The share still allowed: with limit 10 and 8 passed, an offer of 5 bytes forwards 2 and then
    // fails.
    size_t n = std::min(data.size(), limit_ - passed_);
    IoResult r = inner_.Write(data.first(n));
    passed_ += r.n;
    // An error of the inner writer is kept as it is, and an offer that fits exactly raises none;
    // r.n still tells how much went through.
    if (r.ok() && n < data.size()) r.err = Error(507, "磁盘满了");
    return r;
  }

 private:
  Writer& inner_;
  size_t limit_;
  size_t passed_ = 0;
};

TEST_F(AtomicFileTest, WriteReplacesWithModeAndLeavesNoTemporaryFile) {
  auto dest = dir_ / "a.json";
  ASSERT_TRUE(Write(dest, "first", 0644));
  ASSERT_TRUE(Write(dest, "second", 0600));
  EXPECT_EQ(Read(dest), "second");
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Leftovers({"a.json"}).empty());
}

TEST_F(AtomicFileTest, FailedWritesKeepOldContentAndRemoveTemporaryFile) {
  auto dest = dir_ / "keep.txt";
  ASSERT_TRUE(Write(dest, "old", 0644));

  // The check runs while the temporary file still exists, and its message must come back to the
  // caller without any prefix.
  auto refused = WriteChecked(dest, "new", 0644, [](const fs::path& tmp) -> Status {
    EXPECT_TRUE(fs::exists(tmp));
    EXPECT_TRUE(tmp.filename().string().starts_with(".quarvane-write-"));
    return Fail(BadRequest("校验不通过"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "校验不通过");

  // 3 MiB against a limit of 1 MiB, so the copy fails with part of the data already written.
  std::string big(3 << 20, 'x');
  BytesReader reader(big);
  auto failed = CopyWith(dest, reader, 0644, [](Writer& file) -> std::unique_ptr<Writer> {
    return std::make_unique<FailingWriter>(file, 1 << 20);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "磁盘满了");

  EXPECT_EQ(Read(dest), "old");
  EXPECT_TRUE(Leftovers({"keep.txt"}).empty());
}

TEST_F(AtomicFileTest, MissingFolderFailsWithoutCreatingIt) {
  auto st = Write(dir_ / "nope" / "x.txt", "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(code::kNotFound));
  EXPECT_FALSE(fs::exists(dir_ / "nope"));
}

TEST_F(AtomicFileTest, ReadOnlyDestinationOnlyPlainFormsReplace) {
  auto dest = dir_ / "ro.txt";
  // Plain Write can replace a file with mode 0444, so this resets the destination whatever state
  // the last case left.
  auto make_read_only = [&] { ASSERT_TRUE(Write(dest, "old", 0444)); };
  auto ok = [](const fs::path&) { return Ok(); };
  auto pass = [](Writer&) -> std::unique_ptr<Writer> { return nullptr; };
  struct Case {
    const char* name;
    std::function<Status()> write;
  };
  std::vector<Case> refused = {
      {"WriteProtected", [&] { return WriteProtected(dest, "new", 0644); }},
      {"WriteChecked", [&] { return WriteChecked(dest, "new", 0644, ok); }},
      {"WriteCheckedWith", [&] { return WriteCheckedWith(dest, "new", 0644, ok, pass); }},
  };
  for (auto& c : refused) {
    SCOPED_TRACE(c.name);
    make_read_only();
    auto st = c.write();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with("替换文件失败："));
    EXPECT_EQ(Read(dest), "old");
    EXPECT_TRUE(Leftovers({"ro.txt"}).empty());
  }
  // Needed before each replacing call: the write in between leaves mode 0644, and a writable file
  // would prove nothing.
  make_read_only();
  ASSERT_TRUE(Write(dest, "new", 0644));
  EXPECT_EQ(Read(dest), "new");
  make_read_only();
  BytesReader r("copied");
  // An empty wrapper means the data goes to the file's own writer.
  ASSERT_TRUE(CopyWith(dest, r, 0644, nullptr));
  EXPECT_EQ(Read(dest), "copied");
}

TEST_F(AtomicFileTest, FolderDestinationIsNeverReplaced) {
  fs::create_directory(dir_ / "sub");
  auto st = Write(dir_ / "sub", "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("替换文件失败："));
  EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
  EXPECT_TRUE(Leftovers({"sub"}).empty());
}

TEST_F(AtomicFileTest, ReplaceMovesPreparedFile) {
  auto part = dir_ / ".quarvane-download-1.part";
  // The unnamed stream is destroyed at the end of this statement, so the bytes are in the file
  // before Replace moves it.
  std::ofstream(part) << "downloaded";
  ASSERT_TRUE(Replace(part, dir_ / "core.jar"));
  EXPECT_EQ(Read(dir_ / "core.jar"), "downloaded");
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(AtomicFileTest, ConcurrentReadModifyWritesUnderPathLockAllSurvive) {
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  // Each thread names the same file differently; the lock key must still be one.
  std::vector<fs::path> names = {dir_ / "real" / "counter.txt", dir_ / "link" / "counter.txt",
                                 dir_ / "real" / ".." / "link" / "counter.txt",
                                 dir_ / "real" / "." / "counter.txt"};
  // Four names times 40 rounds make 160 lines, one for each update.
  constexpr int kRounds = 40;
  std::vector<std::jthread> threads;
  for (size_t t = 0; t < names.size(); ++t) {
    // t is copied because the loop changes it; the rest is shared by reference and outlives the
    // threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Held from the read to the write. Otherwise two threads could read the same text, and the
        // later write would drop the other's line.
        auto unlock = LockPath(names[t]);
        std::string text = Read(names[t]);
        text += fmt::format("{}:{}\n", t, i);
        ASSERT_TRUE(Write(names[t], text, 0644));
        unlock();
      }
    });
  }
  // Destroying a jthread joins it, so the file is final before it is read.
  threads.clear();
  std::string all = Read(dir_ / "real" / "counter.txt");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), static_cast<long>(names.size() * kRounds));
  for (size_t t = 0; t < names.size(); ++t) {
    EXPECT_NE(all.find(fmt::format("{}:{}\n", t, kRounds - 1)), std::string::npos);
  }
}

TEST_F(AtomicFileTest, LockKeysFollowTheFileNotTheSpelling) {
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  // The first writer locks a name before there is a file, so creating the file must not change the
  // key.
  auto before = LockKey(dir_ / "link" / "new.txt");  // does not exist yet
  std::ofstream(dir_ / "real" / "new.txt") << "x";
  EXPECT_EQ(LockKey(dir_ / "real" / "new.txt"), before);
  // No folder sub exists here, so the key must also cope with a missing step that is undone by the
  // following dots.
  EXPECT_EQ(LockKey(dir_ / "real" / "sub" / ".." / "new.txt"), before);
  EXPECT_EQ(LockKey(dir_ / "real/"), LockKey(dir_ / "link" / ".." / "real"));
  // A link at the entry itself is a file of its own.
  fs::create_symlink(dir_ / "real" / "new.txt", dir_ / "alias.txt");
  EXPECT_NE(LockKey(dir_ / "alias.txt"), before);
}

TEST_F(AtomicFileTest, LockWaitEndsWithContextAndUnlockWorksOnce) {
  auto file = dir_ / "f";
  // Stays locked until first() is called further down, so the waits before that cannot succeed.
  auto first = LockPath(file);

  std::stop_source cancelled;
  cancelled.request_stop();
  auto r = LockPathContext(Context(cancelled.get_token()), file);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(code::kCanceled));

  auto timed = LockPathContext(Context().WithTimeout(std::chrono::milliseconds(30)), file);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(code::kDeadline));

  std::stop_source src;
  // The pause makes it likely that the wait below has begun when the stop arrives, unlike the
  // first case, which was stopped beforehand.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    src.request_stop();
  });
  auto waited = LockPathContext(Context(src.get_token()), file);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(code::kCanceled));

  first();
  auto second = LockPathContext(Context(), file);
  ASSERT_TRUE(second);
  first();  // a second call must not release the lock the second holder has now
  // Running out of time is the proof here: had the repeated first() freed the lock, this would
  // have succeeded.
  auto third = LockPathContext(Context().WithTimeout(std::chrono::milliseconds(30)), file);
  EXPECT_FALSE(third);
  (*second)();
  EXPECT_TRUE(LockPathContext(Context().WithTimeout(std::chrono::milliseconds(30)), file));
}

// A failed write is a sentence naming the file and the cause, with the system error number kept.
TEST_F(AtomicFileTest, FailuresSayWhichFileAndWhy) {
  fs::path folder = dir_ / "config.json";
  fs::create_directory(folder);
  auto onto_folder = Write(folder, "{}", 0644);
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().message, "替换文件失败：写不了 " + folder.string() + "：" +
                                             folder.string() + " 是一个文件夹，不是文件");
  EXPECT_EQ(platform::ErrnoOf(onto_folder.error()), EISDIR);

  fs::path nowhere = dir_ / "missing" / "a.json";
  auto missing = Write(nowhere, "{}", 0644);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "写不了 " + nowhere.string() + "：文件夹 " + (dir_ / "missing").string() + " 不存在");
  EXPECT_TRUE(missing.error().Is(code::kNotFound));
  // Only the folder made above is left, so neither failed write created a missing parent or left a
  // temporary file.
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"config.json"});

  struct Case {
    int err;
    std::string want;
  };
  // The folder sub is not created: WriteFault is handed the error number, so disk states that are
  // hard to stage can be checked by their wording.
  fs::path file = dir_ / "sub" / "f.txt";
  std::string sub = (dir_ / "sub").string();
  for (const Case& c : std::vector<Case>{
           {EACCES, "没有权限写入文件夹 " + sub},
           {EPERM, "没有权限写入文件夹 " + sub},
           {EROFS, "文件夹 " + sub + " 所在的磁盘是只读的"},
           {ELOOP, file.string() + " 是一个符号链接，为了不写到别处，没有跟着它写"},
           {EIO, "磁盘读写出错，磁盘可能有故障或者被拔掉了"},
           {EINVAL, "系统报错 EINVAL（错误号 22）"},
       }) {
    Error e = WriteFault(c.err, file);
    EXPECT_EQ(e.message, "写不了 " + file.string() + "：" + c.want) << c.err;
    EXPECT_EQ(platform::ErrnoOf(e), c.err);
  }
  // A full disk says how much the write needed and how much the volume has left.
  Error full = WriteFault(ENOSPC, dir_ / "f.txt", 3 << 20);
  EXPECT_TRUE(full.Is(code::kNoSpace));
  EXPECT_EQ(full.status, 507);
  EXPECT_TRUE(full.message.starts_with("写不了 " + (dir_ / "f.txt").string() +
                                       "：磁盘空间不够了（还需要 3.0 MB，" + dir_.string() +
                                       " 所在的磁盘只剩 "))
      << full.message;

  // A folder that could not be made is told of the nearest folder that is there to hold it.
  fs::path deep = dir_ / "no" / "such" / "new";
  for (const Case& c : std::vector<Case>{
           {EROFS, "文件夹 " + dir_.string() + " 所在的磁盘是只读的"},
           {EACCES, "没有权限写入文件夹 " + dir_.string()},
           {EEXIST, deep.string() + " 这条路径上有一个文件挡着"},
           {ENOENT, "文件夹 " + (dir_ / "no" / "such").string() + " 不存在"},
       }) {
    Error e = FolderFault(c.err, deep);
    EXPECT_EQ(e.message, "建不了文件夹 " + deep.string() + "：" + c.want) << c.err;
    EXPECT_EQ(platform::ErrnoOf(e), c.err);
  }
  // The kernel's folders answer "no such file" for a folder made in one that is there.
  fs::path in_proc = "/proc/sys/qv-made-by-test";
  // errno is handed on by the next statement, so no other system call should come between the two.
  ASSERT_NE(::mkdir(in_proc.c_str(), 0755), 0);
  EXPECT_EQ(FolderFault(errno, in_proc).message,
            "建不了文件夹 " + in_proc.string() +
                "：文件夹 /proc/sys 是系统内核的虚拟文件夹（proc），不是磁盘上的，里面不能建文件夹，"
                "请换一个普通磁盘上的文件夹");
  Error no_room = FolderFault(ENOSPC, deep);
  EXPECT_EQ(no_room.status, 507);
  EXPECT_TRUE(no_room.message.starts_with("建不了文件夹 " + deep.string() + "：磁盘空间不够了（" +
                                          dir_.string() + " 所在的磁盘只剩 "))
      << no_room.message;
}

}  // namespace
}  // namespace qv::atomicfile

namespace qv::atomicfile {
namespace {

// What sits at a stored file's name × what reading and appending do: only a regular file is
// read or appended to; a link is never followed (its target stays as it was), a pipe never
// blocks, and the sentence says what is there.
TEST_F(AtomicFileTest, StoredFilesAreNeverReadOrAppendedThroughALinkOrAPipe) {
  fs::path outside = dir_ / "outside.txt";
  std::ofstream(outside) << "theirs";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> lay;
    int err;  // 0: a regular file, read and appended to
    const char* why;
  };
  std::vector<Case> cases = {
      {"file", [](const fs::path& p) { std::ofstream(p) << "mine"; }, 0, ""},
      {"link", [&](const fs::path& p) { fs::create_symlink(outside, p); }, ELOOP, "是一个链接"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, EISDIR,
       "是一个文件夹，不是文件"},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, EINVAL,
       "不是普通文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case leaves file.jsonl behind as a regular file, which the path through a file at
    // the end needs.
    fs::path p = dir_ / (std::string(c.what) + ".jsonl");
    c.lay(p);
    auto read = ReadRegular(p, 1 << 20);
    auto fd = OpenAppend(p, 0600);
    if (c.err == 0) {
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, "mine");
      ASSERT_TRUE(fd);
      // Goes through the descriptor from OpenAppend, so the text must end up as the old content
      // plus this byte.
      ASSERT_EQ(::write(*fd, "+", 1), 1);
      ::close(*fd);
      EXPECT_EQ(Read(p), "mine+");
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(platform::ErrnoOf(read.error()), c.err);
    EXPECT_EQ(read.error().message, p.filename().string() + " " + WhyUnreadable(c.err));
    EXPECT_NE(read.error().message.find(c.why), std::string::npos);
    // Something does lie at the name, so the error must not look like a missing file.
    EXPECT_FALSE(read.error().Is(code::kNotFound));
    ASSERT_FALSE(fd);
    EXPECT_EQ(platform::ErrnoOf(fd.error()), c.err);
    EXPECT_FALSE(OpenTruncate(p, 0600));
  }
  // Reading, appending and truncating were all tried through the link, and its target still has
  // its old text.
  EXPECT_EQ(Read(outside), "theirs");

  auto missing = ReadRegular(dir_ / "none.json", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(code::kNotFound));
  // One byte over the limit of 10 must give EFBIG and not a shortened text.
  std::ofstream(dir_ / "big.json") << std::string(11, 'x');
  auto big = ReadRegular(dir_ / "big.json", 10);
  ASSERT_FALSE(big);
  EXPECT_EQ(platform::ErrnoOf(big.error()), EFBIG);
  // A path through a file: no missing file, something in the way.
  auto through = ReadRegular(dir_ / "file.jsonl" / "instance.json", 10);
  ASSERT_FALSE(through);
  EXPECT_FALSE(through.error().Is(code::kNotFound));
  EXPECT_EQ(platform::ErrnoOf(through.error()), ENOTDIR);
}

}  // namespace
}  // namespace qv::atomicfile

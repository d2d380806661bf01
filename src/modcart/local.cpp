// Jars the user uploaded into a cart: the name rules, the staging folder (one bucket per cart
// key, one "<sha1>.jar" per file, never an instance name in a folder name), adding, removing,
// the start-up sweep, and the copy into a server folder that never writes over a file there.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>

#include "atomicfile/aside.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/nofollow.h"
#include "atomicfile/pathlock.h"
#include "atomicfile/stream.h"
#include "base/brackets.h"
#include "base/utf8.h"
#include "diskguard/diskguard.h"
#include "modcart/modcart.h"
#include "modcart/util.h"
#include "platform/fs.h"
#include "winname/winname.h"
#include "zipguard/zipguard.h"

namespace qv::modcart {

namespace {

// Stops at the first invalid sequence, sets `*ok` to false and returns what was decoded so far.
// Callers must look at `ok` before relying on the length.
std::vector<char32_t> Runes(std::string_view s, bool* ok) {
  std::vector<char32_t> out;
  *ok = true;
  // No step in the loop header, because a character takes one to four bytes; "é" moves `i` on by
  // 2.
  for (std::size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    std::size_t n = utf8::Decode(s, i, &cp);
    if (n == 0) {
      *ok = false;
      return out;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Covers the C0 controls, DEL, the C1 range and Unicode format characters such as the zero-width
// space or the right-to-left override, which can make a name look different from what it is.
bool ControlOrFormat(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

// Shortens a name for a message. The cut counts characters, not bytes, so it cannot split a UTF-8
// sequence: 41 characters become the first 40 and an ellipsis. `r` must be the full decoding of
// `name`.
std::string Display(const std::vector<char32_t>& r, const std::string& name) {
  if (r.size() <= 40) return name;
  std::string out;
  for (std::size_t i = 0; i < 40; ++i) utf8::Append(out, r[i]);
  return out + "…";
}

std::string RandomPart() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

// Swaps the message for the system's text on the errno and keeps the status, which drops a path
// such as the one SHA1Of puts in its error. An error without an errno is returned as it is.
Error NoPath(const Error& e) {
  if (int err = platform::ErrnoOf(e)) return Error(e.status, SysText(err));
  return e;
}

}  // namespace

// Makes text read from a jar fit for display: removes invisible characters, trims, then cuts to
// `limit` characters. With a limit of 3, two spaces followed by "a", a tab and "bcd" first become
// "abcd" and then "abc".
std::string CleanText(std::string_view s, size_t limit) {
  bool ok = true;
  std::vector<char32_t> r = Runes(s, &ok);
  if (!ok) {
    r.clear();
    for (std::size_t i = 0; i < s.size();) {
      uint32_t cp = 0;
      std::size_t n = utf8::Decode(s, i, &cp);
      if (n == 0) {
        // Skips one byte and tries again, so a broken byte costs just itself and not the text
        // after it.
        ++i;
        continue;
      }
      r.push_back(cp);
      i += n;
    }
  }
  std::vector<char32_t> kept;
  for (char32_t c : r) {
    // U+FFFD is the mark left by an earlier lossy decoding and carries no content.
    if (ControlOrFormat(c) || c == 0xFFFD) continue;
    kept.push_back(c);
  }
  // `a` and `b` bound a half-open range. Text made of nothing but white space ends with a == b and
  // gives an empty string.
  std::size_t a = 0, b = kept.size();
  while (a < b && u_isUWhiteSpace(static_cast<UChar32>(kept[a]))) ++a;
  while (b > a && u_isUWhiteSpace(static_cast<UChar32>(kept[b - 1]))) --b;
  std::string out;
  for (std::size_t i = a; i < b && i - a < limit; ++i) utf8::Append(out, kept[i]);
  return out;
}

// The same rule is applied when a jar is added, when stored entries are checked and again before
// installing, because the name becomes a file name in the server folder. Changing it therefore
// also decides which stored entries CheckedLocals keeps.
Status CheckLocalName(const std::string& name) {
  if (name.empty()) return Fail(BadRequest("这个文件没有名字"));
  bool ok = true;
  auto r = Runes(name, &ok);
  // Decoding comes first: the length, character and display steps below all need the complete
  // character list.
  if (!ok) return Fail(BadRequest("文件名里有认不出的字符，改个名字再添加"));
  std::string disp = Display(r, name);
  // Both characters and bytes are limited. 70 characters of three bytes each are 210 bytes and are
  // refused, although 70 is below 100.
  if (r.size() > 100 || name.size() > 200) {
    return Fail(
        BadRequest(fmt::format("文件名太长了（最多 {} 个字），改短一点再添加：{}", 100, disp)));
  }
  if (!Lower(name).ends_with(".jar")) return Fail(BadRequest("只能添加 .jar 文件：" + disp));
  bool bad = name == "." || name == ".." || name[0] == '.' || !winname::OK(name);
  // Separators and the characters Windows reserves are refused along with control characters, so
  // the name stays a single path component on either system.
  for (char32_t c : r) {
    if (c < 0x20 || std::u32string_view(U"\\/:*?\"<>|").find(c) != std::u32string_view::npos)
      bad = true;
  }
  if (bad) {
    return Fail(
        BadRequest("文件名里有不能用的字符（比如 / \\ : * ? \" < > |），改个名字再添加：" + disp));
  }
  // 8.3 short names: 1-6 characters other than "." and "~", "~", 1-3 digits, ".jar".
  {
    std::size_t tilde = name.find('~');
    std::string stem = name.substr(0, name.size() - 4);
    // The two positions agree just when the name holds a single "~". "ABCDEF~1.jar" has a head of
    // 6 and one digit and is refused; "ABCDEFG~1.jar" has a head of 7 and "a~1234.jar" four
    // digits, so both pass this test.
    if (tilde != std::string::npos && tilde == stem.rfind('~')) {
      bool ok83 = true;
      bool okr = true;
      auto head = Runes(stem.substr(0, tilde), &okr);
      std::string digits = stem.substr(tilde + 1);
      if (head.empty() || head.size() > 6 || digits.empty() || digits.size() > 3) ok83 = false;
      for (char32_t c : head) {
        // A dot rules the short form out, so "a.b~1.jar" is not refused here.
        if (c == '.' || c == '~') ok83 = false;
      }
      for (char c : digits) {
        if (c < '0' || c > '9') ok83 = false;
      }
      if (ok83) {
        return Fail(BadRequest(fmt::format(
            "「{}」这种名字（几个字符加 ~ 和数字）在 Windows 上可能指到别的文件，改个名字再添加",
            disp)));
      }
    }
  }
  // Characters below 0x20 were caught above; what is left for this loop is DEL, the C1 range and
  // format characters.
  for (char32_t c : r) {
    if (ControlOrFormat(c)) return Fail(BadRequest("文件名里有看不见的特殊字符，改个名字再添加"));
  }
  return Ok();
}

// Turns a cart key into a folder name that is valid whatever the key contains. Other keys become
// "i-" and 24 hex digits, the first 12 bytes of their SHA-256, and the prefix keeps them apart
// from the two fixed names. The same key must keep giving the same name, or its staged jars would
// no longer be found.
std::string Bucket(const std::string& key) {
  if (key.empty()) return "draft";
  if (key == kToolbox) return "toolbox";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), md, &n, EVP_sha256(), nullptr);
  std::string out = "i-";
  for (int i = 0; i < 12; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The full-path twin of StagedRel. Both must describe the same place, because AddLocal moves a jar
// in by this path and removes it by the relative one.
fs::path Service::StagedDir(const std::string& key) const { return dir_ / "local" / Bucket(key); }

namespace {

// The staged jars of `key`, relative to the cart's own folder.
std::string StagedRel(const std::string& key) { return "local/" + Bucket(key); }
// The digest goes into the path unchecked, so callers must have made sure that it is 40 hex
// digits.
std::string StagedRel(const std::string& key, const std::string& sha1) {
  return StagedRel(key) + "/" + sha1 + ".jar";
}

}  // namespace

// Accepts a digest with blanks around it or in upper case, and returns a path just when a regular
// file stands there. A missing jar, a link and a failed lookup all give nullopt.
std::optional<fs::path> Service::StagedPath(const std::string& key, const std::string& sha1) const {
  std::string h = Lower(Trim(sha1));
  // Checked before the text becomes part of a path.
  if (!IsHex40(h)) return std::nullopt;
  auto home = atomicfile::KeptAt(dir_);
  if (!home) return std::nullopt;
  auto at = home->Entry(StagedRel(key, h));
  if (!at || !*at || (*at)->kind != atomicfile::EntryKind::kFile) return std::nullopt;
  return StagedDir(key) / (h + ".jar");
}

// Drops entries whose digest or name breaks the rules, repeats of a digest under one key, and
// entries whose staged jar is missing. A key left without entries disappears from the result. The
// argument is taken by value, so its entries can be moved out.
std::map<std::string, std::vector<LocalFile>> Service::CheckedLocals(
    std::map<std::string, std::vector<LocalFile>> in) const {
  std::map<std::string, std::vector<LocalFile>> out;
  for (auto& [key, list] : in) {
    std::vector<LocalFile> kept;
    for (auto& f : list) {
      if (!IsHex40(f.sha1) || !CheckLocalName(f.file_name)) continue;
      if (std::any_of(kept.begin(), kept.end(),
                      [&](const LocalFile& k) { return k.sha1 == f.sha1; }))
        continue;
      // The test that goes to the disk comes last, after the cheap ones.
      if (!StagedPath(key, f.sha1)) continue;
      // The owning key is filled in from the map, whatever the entry held before.
      f.inst = key;
      kept.push_back(std::move(f));
    }
    if (!kept.empty()) out[key] = std::move(kept);
  }
  return out;
}

// Compares the staging folder with `locals_`. It takes no lock itself, and a jar that AddLocal has
// staged but not yet recorded would look unlisted, so it must not run beside the methods that
// change the cart.
void Service::SweepStaged() {
  auto home = atomicfile::KeptAt(dir_);
  if (!home) return;
  auto root = home->Entry("local");
  if (!root || !*root || (*root)->kind != atomicfile::EntryKind::kDir) return;
  std::map<std::string, std::set<std::string>> keep;
  for (const auto& [key, list] : locals_) {
    // A hashed folder name cannot be turned back into its key, so the expected names are worked
    // out from the keys instead. A key with an empty list still keeps its bucket.
    auto& names = keep[Bucket(key)];
    for (const auto& f : list) names.insert(f.sha1 + ".jar");
  }
  // Only what the cart no longer lists goes, by descriptor and never through a link.
  auto buckets = home->List("local", /*judge_each=*/false);
  if (!buckets) return;
  for (const auto& b : *buckets) {
    const std::string rel = "local/" + b.name;
    auto k = keep.find(b.name);
    // A folder that belongs to no key goes as a whole, and so does anything in a bucket's place
    // that is not a folder.
    if (k == keep.end() || b.kind != atomicfile::EntryKind::kDir) {
      (void)home->RemoveAll(rel);
      continue;
    }
    auto jars = home->List(rel, /*judge_each=*/false);
    // One bucket that cannot be listed does not stop the sweep of the others.
    if (!jars) continue;
    for (const auto& j : *jars) {
      if (!k->second.count(j.name)) (void)home->RemoveAll(rel + "/" + j.name);
    }
  }
}

// Returns copies, so the caller can use them after the lock is released. Each copy carries its
// key, which ReadStaged and InstallLocal need to find the jar.
std::vector<LocalFile> Service::Locals(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = locals_.find(key);
  if (it == locals_.end()) return {};
  auto out = it->second;
  for (auto& f : out) f.inst = key;
  return out;
}

namespace {

// Copies `from_name` of one folder exclusively to `to_name` of another under a free-space lease;
// removes a partial target.
Status CopyExclusive(const atomicfile::KeptFolder& from, const std::string& from_name,
                     const atomicfile::KeptFolder& to, const std::string& to_name) {
  auto opened = from.OpenRegular(from_name, O_RDONLY);
  if (!opened) return Fail(opened.error());
  const atomicfile::Fd in(*opened);
  struct stat st {};
  ::fstat(in.Get(), &st);
  diskguard::Options opt;
  // The lease asks for exactly the size of the opened source.
  opt.need = st.st_size;
  opt.allow_unknown = true;
  auto lease = diskguard::Acquire(Context(), to.Root(), opt);
  if (!lease) return Fail(lease.error());
  // O_EXCL fails on an existing name, and that return comes before the cleanup below, so a file
  // already there is left untouched.
  auto made = to.OpenRegular(to_name, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!made) return Fail(made.error());
  const int out = *made;
  atomicfile::FdWriter fw(out);
  atomicfile::FdReader fr(in.Get());
  auto w = (*lease)->Writer(fw);
  auto r = atomicfile::Copy(*w, fr);
  // Closed whether or not the copy succeeded; a failed close also counts as a failed copy.
  int cl = ::close(out);
  if (!r.ok() || cl != 0) {
    (void)to.Remove(to_name);
    return Fail(r.ok() ? platform::ErrnoError(errno, "close") : *r.err);
  }
  return Ok();
}

// Moves by rename and falls back to copy and delete on whatever error the rename gives. The two
// routes differ on an existing target: the rename replaces it, the copy refuses it. AddLocal
// therefore clears the staged name first.
Status MoveFile(const fs::path& from, const fs::path& to) {
  // Both in the data folder: through its door, every folder on the way judged.
  auto a = atomicfile::KeptAt(from.parent_path());
  if (!a) return Fail(a.error());
  auto b = atomicfile::KeptAt(to.parent_path());
  if (!b) return Fail(b.error());
  const std::string from_name = from.filename().string(), to_name = to.filename().string();
  if (::renameat(a->RootFd(), from_name.c_str(), b->RootFd(), to_name.c_str()) == 0) {
    ::fsync(b->RootFd());
    return Ok();
  }
  // The source is deleted after a complete copy, so a failure here leaves the upload where it was.
  if (auto st = CopyExclusive(*a, from_name, *b, to_name); !st) return st;
  (void)a->Remove(from_name);
  return Ok();
}

}  // namespace

// Works in two halves. Checking, hashing and reading the jar happen without the lock; comparing
// with the cart, staging and recording happen under it. The second value of the result is true
// when the same content was already listed.
Result<Service::AddLocalResult> Service::AddLocal(const std::string& key, const fs::path& upload,
                                                  const std::string& name) {
  if (auto st = CheckLocalName(name); !st) return Fail(st.error());
  // The upload, in the data folder's cache: judged as it is opened through the door.
  auto uploads = atomicfile::KeptAt(upload.parent_path());
  auto opened = uploads ? uploads->OpenRegular(upload.filename().string(), O_RDONLY)
                        : Result<int>(Fail(uploads.error()));
  if (!opened) {
    if (opened.error().Is(atomicfile::kCodeNotOwn)) return Fail(opened.error());
    return Fail(BadRequest(fmt::format("没有收到「{}」这个文件，再添加一次", name)));
  }
  // Size, archive check and mod details are all taken from this one open file.
  const atomicfile::Fd held(*opened);
  struct stat up {};
  ::fstat(held.Get(), &up);
  std::int64_t size = static_cast<std::int64_t>(up.st_size);
  if (size == 0)
    return Fail(BadRequest(fmt::format("「{}」是空文件（可能没下载完整），换一份再添加", name)));
  if (size > kMaxUpload) {
    return Fail(Error(
        413, fmt::format("「{}」超过了 {} MB "
                         "的上限，放不进清单。可以等服务器建好以后，自己把它拷进服务器的文件夹",
                         name, 256)));
  }
  {
    // Opened just to prove that the archive's directory can be read within the entry and size
    // limits, then closed again.
    auto z = zipguard::OpenFdContext(Context(), held.Get(), upload.filename().string(),
                                     zipguard::kMaxEntries, zipguard::kMaxDirBytes);
    if (!z) {
      return Fail(
          BadRequest(fmt::format("「{}」打不开：它不是一个完整的 jar "
                                 "文件（可能没下载完整，或者其实是别的格式）。重新下载一份再添加",
                                 name)));
    }
    (void)(*z)->Close();
  }
  // The digest is the jar's identity in the cart and also gives the staged file its name.
  auto sha = FileSHA1(upload);
  if (!sha)
    return Fail(Internal(fmt::format("读「{}」失败：{}", name, NoPath(sha.error()).message)));
  modinfo::Mod m = modinfo::ReadFd(held.Get(), upload.filename().string());
  LocalFile f;
  f.sha1 = *sha;
  f.file_name = name;
  f.size = size;
  std::string title = CleanText(m.name, 80);
  // The title falls back from the mod's name to its id and then to the file name, so it is not
  // left empty.
  if (title.empty()) title = CleanText(m.id, 80);
  f.title = title.empty() ? name : title;
  f.mod_id = CleanText(m.id, 100);
  f.version = CleanText(m.version, 60);
  f.loader = m.loader.empty() ? "unknown" : m.loader;
  // The reason is kept just for a jar whose loader is unknown; LoaderWarn shows such a reason to
  // the user.
  if (f.loader == "unknown") f.unread = CleanText(m.err, 200);
  f.added_at = NowRFC3339();
  f.inst = key;

  // Taken this late so that hashing a large jar does not hold up other calls on the cart.
  std::lock_guard lock(mu_);
  if (auto st = RetryLoadLocked(); !st) return Fail(st.error());
  // A working copy: `locals_` stays as it is if a later step fails. Asking count first also avoids
  // creating an empty entry for a new key.
  std::vector<LocalFile> list = locals_.count(key) ? locals_[key] : std::vector<LocalFile>{};
  for (const auto& o : list) {
    // The same bytes under another name are not added twice; the entry already there is returned
    // with its own name.
    if (o.sha1 == f.sha1) {
      LocalFile same = o;
      same.inst = key;
      return AddLocalResult{same, true};
    }
  }
  for (const auto& o : list) {
    // Equal content has returned above, so a match here means different content under one name.
    // Both would want the same place in the server folder.
    if (winname::Fold(o.file_name) == winname::Fold(f.file_name)) {
      return Fail(Conflict(
          fmt::format("清单里已经有一个叫「{}"
                      "」的文件，内容和这个不一样。想换成这一份，先把清单里那个移除，再添加一次",
                      o.file_name)));
    }
  }
  // Uploaded jars and the other cart entries of this key share one limit: with 3 jars here and
  // kMaxEntries - 3 entries there, the next one is refused.
  std::size_t count = list.size() + (carts_.count(key) ? carts_[key].size() : 0);
  if (count >= kMaxEntries) {
    return Fail(
        BadRequest(fmt::format("待装清单最多放 {} 项，现在已经有 {} 项", kMaxEntries, count)));
  }
  fs::path bucket = StagedDir(key);
  auto home = atomicfile::KeptAt(dir_, /*make=*/true);
  // Words the failures of the staging steps alike, but keeps a refusal by the folder's door apart
  // from ordinary system errors.
  const auto staging_failed = [&](const Error& e) {
    if (e.Is(atomicfile::kCodeNotOwn)) return Fail(Wrap(fmt::format("暂存「{}」失败：", name), e));
    if (int err = platform::ErrnoOf(e)) {
      return Fail(Internal(fmt::format("暂存「{}」失败：{}", name, SysText(err))));
    }
    return Fail(Internal(fmt::format("暂存「{}」失败：{}", name, NoPath(e).message)));
  };
  if (!home) return staging_failed(home.error());
  if (auto made = home->MakeDirs(StagedRel(key), 0700); !made) return staging_failed(made.error());
  fs::path staged = bucket / (f.sha1 + ".jar");
  // The cart does not list this digest, so a file under the name is a leftover, for instance from
  // an interrupted add. It has to go because the copy route of MoveFile refuses an existing name.
  if (auto gone = home->Remove(StagedRel(key, f.sha1)); !gone) return staging_failed(gone.error());
  if (auto st = MoveFile(upload, staged); !st) {
    if (st.error().Is(atomicfile::kCodeNotOwn)) return staging_failed(st.error());
    return Fail(Internal(fmt::format("暂存「{}」失败：{}", name, NoPath(st.error()).message)));
  }
  list.push_back(f);
  // The jar is staged before the list names it, so a recorded entry has its file. If the list
  // cannot be stored, the jar is taken away again.
  if (auto st = PutLocalsLocked(key, list); !st) {
    (void)home->Remove(StagedRel(key, f.sha1));
    return Fail(st.error());
  }
  return AddLocalResult{f, false};
}

Result<std::vector<LocalFile>> Service::RemoveLocal(const std::string& key,
                                                    const std::string& sha1) {
  std::lock_guard lock(mu_);
  if (auto st = RetryLoadLocked(); !st) return Fail(st.error());
  std::vector<LocalFile> list = locals_.count(key) ? locals_[key] : std::vector<LocalFile>{};
  std::vector<LocalFile> kept;
  for (auto& f : list) {
    if (f.sha1 != sha1) kept.push_back(f);
  }
  // Nothing matched, so nothing is written and no file is touched.
  if (kept.size() == list.size()) return list;
  // The list is stored first. If that fails, the jar is still both listed and present; if the
  // program stops right after it, what remains is an unlisted jar that SweepStaged removes.
  if (auto st = PutLocalsLocked(key, kept); !st) return Fail(st.error());
  // The digest comes from the caller and becomes part of a path, so other text gets no further
  // than the comparison above.
  if (IsHex40(sha1)) {
    if (auto home = atomicfile::KeptAt(dir_)) (void)home->Remove(StagedRel(key, sha1));
  }
  for (auto& f : kept) f.inst = key;
  return kept;
}

Status Service::ClearAll(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto st = RetryLoadLocked(); !st) return st;
  // With nothing recorded there is nothing to write, but the staged folder is still removed below.
  if (carts_.count(key) || locals_.count(key)) {
    // Changes are made on copies and taken over after the write succeeds, so memory does not run
    // ahead of what was stored.
    auto c = carts_;
    auto l = locals_;
    c.erase(key);
    l.erase(key);
    if (auto st = WriteLocked(c, l); !st) return st;
    carts_ = std::move(c);
    locals_ = std::move(l);
  }
  // By descriptor, never through a link: what the cart staged, and nothing else.
  if (auto home = atomicfile::KeptAt(dir_)) (void)home->RemoveAll(StagedRel(key));
  return Ok();
}

// Reports a failure inside the Mod, in `err`, so the caller always gets an entry to show. `f.inst`
// must hold the key, as Locals sets it.
modinfo::Mod Service::ReadStaged(const LocalFile& f) const {
  const std::string name = f.sha1 + ".jar";
  auto home = atomicfile::KeptAt(dir_);
  auto fd = home ? home->OpenRegular(StagedRel(f.inst, f.sha1), O_RDONLY)
                 : Result<int>(Fail(home.error()));
  if (!fd) {
    modinfo::Mod m;
    m.file = name;
    m.err = fd.error().message;
    return m;
  }
  const atomicfile::Fd held(*fd);
  return modinfo::ReadFd(held.Get(), name);
}

namespace {
// "same" or "differs" for whatever holds the name; a link there, inside or out, differs.
std::string Compare(const atomicfile::ServerFolder& sf, const std::string& rel,
                    const std::string& sha1) {
  auto at = sf.Stat(rel, false);
  // A failed look also answers "differs": "same" is said just when the digest was read and
  // matched.
  if (!at || !at->has_value() || (*at)->kind != atomicfile::EntryKind::kFile) return "differs";
  auto h = FileSHA1(sf, rel);
  return h && *h == sha1 ? "same" : "differs";
}
}  // namespace

// Returns "copied" when the jar was placed, and "same" or "differs" when the name was already
// taken; a file already there is not replaced. The staged jar is opened first, so a missing one is
// reported before anything in the server folder is created.
Result<std::string> Service::InstallLocal(const fs::path& server_dir, const std::string& sub,
                                          const LocalFile& f) {
  if (auto st = CheckLocalName(f.file_name); !st) return Fail(st.error());
  std::string folder = sub;
  // Checked before the digest is used to build the staged path.
  if (!IsHex40(f.sha1)) {
    return Fail(Internal(fmt::format("「{}」的登记信息不对，从清单里移除后重新添加", f.file_name)));
  }
  // What goes into a server is code: the staged jar, and every folder on the way to it, are
  // judged as they are opened (inside the data folder, through its door).
  auto home = atomicfile::KeptAt(dir_);
  auto in_fd = home ? home->OpenRegular(StagedRel(f.inst, f.sha1), O_RDONLY)
                    : Result<int>(Fail(home.error()));
  if (!in_fd) {
    if (in_fd.error().Is(atomicfile::kCodeNotOwn)) return Fail(in_fd.error());
    // A missing jar can show up as the error's code or as its errno, and both lead to the same
    // advice to add it again.
    if (in_fd.error().Is(code::kNotFound) || platform::ErrnoOf(in_fd.error()) == ENOENT) {
      return Fail(NotFound(fmt::format("暂存的「{}」找不到了，重新添加一次", f.file_name)));
    }
    return Fail(
        Internal(fmt::format("读暂存的「{}」失败：{}", f.file_name, in_fd.error().message)));
  }
  // Closes the staged jar on the early returns. Once `in` takes the descriptor over, `fd` is set
  // to -1 so it is not closed twice.
  struct CloseIn {
    int fd;
    ~CloseIn() {
      if (fd >= 0) ::close(fd);
    }
  } close_in{*in_fd};
  auto sf = atomicfile::ServerFolder::Open(server_dir);
  if (!sf) return Fail(sf.error());
  const std::string rel = sub + "/" + f.file_name;
  // The lock is on the same path that Download locks, so the two take turns when they aim at one
  // file name.
  auto unlock = atomicfile::LockPath(sf->PathOf(rel));
  auto at = sf->Stat(rel, false);
  if (!at) {
    if (at.error().Is(atomicfile::kCodeOutside)) {
      return Fail(atomicfile::ServerFolder::LeadsOut(
          at.error().data.value("link", std::string(sub)), true));
    }
    return Fail(Internal(fmt::format("看不了 {} 里有没有叫「{}」的文件，没有装：{}", folder,
                                     f.file_name, at.error().message)));
  }
  if (at->has_value()) return Compare(*sf, rel, f.sha1);
  if (auto st = sf->MakeDirs(sub); !st) {
    if (st.error().Is(atomicfile::kCodeOutside)) return Fail(st.error());
    return Fail(Internal(fmt::format("创建 {} 文件夹失败：{}", folder, st.error().message)));
  }
  diskguard::Options opt;
  opt.allow_unknown = true;
  auto lease = diskguard::Acquire(Context(), sf->PathOf(sub), opt);
  if (!lease) return Fail(lease.error());
  // The copy is made in the program's own folder and checked there, then moved in through the
  // door: nothing half-written stands in the server folder.
  const std::string tmp_name = ".quarvane-copy-" + RandomPart() + ".copy";
  // MoveIn wants the full path, while the file is created through `downloads`; both must name the
  // same file.
  fs::path tmp = dir_ / "downloads" / tmp_name;
  auto downloads = home->Within("downloads", /*make=*/true);
  if (!downloads) {
    if (downloads.error().Is(atomicfile::kCodeNotOwn)) return Fail(downloads.error());
    return Fail(platform::ErrnoError(platform::ErrnoOf(downloads.error()), "create"));
  }
  auto out_fd = downloads->OpenRegular(tmp_name, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!out_fd) {
    if (out_fd.error().Is(atomicfile::kCodeNotOwn)) return Fail(out_fd.error());
    return Fail(platform::ErrnoError(platform::ErrnoOf(out_fd.error()), "create"));
  }
  const int out = *out_fd;
  // Set up after the exclusive create, so it deletes just the file made here. It covers the
  // returns before MoveIn, which removes its source itself.
  struct Cleanup {
    const atomicfile::KeptFolder& in;
    std::string name;
    ~Cleanup() { (void)in.Remove(name); }
  } cleanup{*downloads, tmp_name};
  const int in = close_in.fd;
  close_in.fd = -1;
  // Hash while copying, so what lands is exactly what was checked.
  struct HashWriter : atomicfile::Writer {
    atomicfile::Writer& inner;
    EVP_MD_CTX* md;
    HashWriter(atomicfile::Writer& w, EVP_MD_CTX* m) : inner(w), md(m) {}
    atomicfile::IoResult Write(std::span<const char> d) override {
      auto r = inner.Write(d);
      // Hashes the r.n bytes the inner writer accepted, not all that were offered: if 4096 are
      // offered and 1000 are written, 1000 are hashed. The digest so stays in step with the file.
      EVP_DigestUpdate(md, d.data(), r.n);
      return r;
    }
  };
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
  atomicfile::FdWriter fw(out);
  auto lw = (*lease)->Writer(fw);
  // Data runs from the reader through the hash and the lease's writer to the file.
  HashWriter hw(*lw, md);
  atomicfile::FdReader fr(in);
  auto r = atomicfile::Copy(hw, fr);
  ::close(in);
  std::optional<Error> err = r.err;
  // The first error is the one reported, so later steps do not overwrite it. The error is returned
  // after the file is closed and the digest context freed, which keeps both from leaking.
  if (!err && ::fsync(out) != 0) err = platform::ErrnoError(errno, "fsync");
  if (::close(out) != 0 && !err) err = platform::ErrnoError(errno, "close");
  unsigned char dg[EVP_MAX_MD_SIZE];
  unsigned int dn = 0;
  EVP_DigestFinal_ex(md, dg, &dn);
  EVP_MD_CTX_free(md);
  if (err) return Fail(Internal("复制本地文件失败：" + NoPath(*err).message));
  std::string got;
  for (unsigned i = 0; i < dn; ++i) got += fmt::format("{:02x}", dg[i]);
  // The stored digest is the one taken when the jar was added. A mismatch ends here, before
  // MoveIn, and no jar reaches the server folder.
  if (got != f.sha1) {
    return Fail(Internal(fmt::format(
        "暂存的「{}」内容变了（和添加时不一样），没有装。从清单里移除后重新添加", f.file_name)));
  }
  auto placed = MoveIn(tmp, *sf, rel);
  if (!placed) {
    if (placed.error().Is(atomicfile::kCodeOutside)) return Fail(placed.error());
    return Fail(Internal(fmt::format("把「{}」放进 {} 失败（可能正被占用，停服后再试）：{}",
                                     f.file_name, folder, NoPath(placed.error()).message)));
  }
  // Something took the name during the copy, so the answer is the same as if it had been there
  // from the start.
  if (!*placed) return Compare(*sf, rel, f.sha1);
  return std::string("copied");
}

// ---- loader names and warnings ----

std::string LoaderName(const std::string& id) {
  static const std::map<std::string, std::string> kNames = {
      {"fabric", "Fabric"},     {"quilt", "Quilt"},         {"forge", "Forge"},
      {"neoforge", "NeoForge"}, {"paper", "Paper"},         {"spigot", "Spigot"},
      {"bukkit", "Bukkit"},     {"purpur", "Purpur"},       {"folia", "Folia"},
      {"velocity", "Velocity"}, {"waterfall", "Waterfall"}, {"bungeecord", "BungeeCord"}};
  auto it = kNames.find(id);
  // An id that is not in the table is shown as it is.
  return it == kNames.end() ? id : it->second;
}

namespace {
bool IsModLoaders(const std::vector<std::string>& l) {
  return std::any_of(l.begin(), l.end(), [](const std::string& x) {
    return x == "fabric" || x == "forge" || x == "neoforge" || x == "quilt";
  });
}
}  // namespace

// The first loader decides the name: {"quilt", "fabric"} gives "Quilt", and {"velocity"} gives its
// name with the word for a proxy. An empty list and other plugin servers share one general name.
std::string ServerName(const std::vector<std::string>& l) {
  if (l.empty()) return "插件服";
  if (IsModLoaders(l)) return LoaderName(l[0]);
  if (l[0] == "velocity" || l[0] == "waterfall") return LoaderName(l[0]) + " 代理端";
  return "插件服";
}

// Compares the loader read from a jar, `j`, with the server's loaders, `l`, and returns a text for
// the user or "" when there is nothing to warn about. It just informs and blocks nothing.
std::string LoaderWarn(const std::string& j, const std::vector<std::string>& l,
                       const std::string& mc, const std::string& unread) {
  // Without known loaders there is nothing to compare with, so even an unreadable jar gives no
  // warning.
  if (l.empty()) return "";
  if ((j.empty() || j == "unknown") && !unread.empty()) {
    return "没读出这个文件是什么" + Bracketed(unread) + "，没法帮你检查前置。照样会放进服务器。";
  }
  if (j.empty() || j == "unknown") {
    return "没读出这个文件是什么（里面没有模组或插件的说明），没法帮你检查前置。照样会放进服务器。";
  }
  if (j == "plugin") {
    if (IsModLoaders(l))
      return "这是插件，这台服务器装的是 " + ServerName(l) + " 模组，放进去多半不会生效。";
    return "";
  }
  // A jar made for both has a combined id that is not in LoaderName's table, so it is worded here.
  std::string n = j == "neoforge+forge" ? "Forge / NeoForge" : LoaderName(j);
  if (!IsModLoaders(l))
    return "这是 " + n + " 模组，这台服务器是" + ServerName(l) + "，放进去不会生效。";
  // The first entry alone decides what fits, the same one ServerName shows in the warning.
  const std::string& first = l[0];
  bool fits = false;
  if (first == "forge") fits = j == "forge" || j == "neoforge+forge";
  if (first == "neoforge") {
    // A Forge jar passes on NeoForge below 1.20.5: "1.20.4" fits, "1.20.5" does not. An empty game
    // version gives the jar the benefit of the doubt.
    fits = j == "neoforge" || j == "neoforge+forge" ||
           (j == "forge" && (mc.empty() || CompareVersion(mc, "1.20.5") < 0));
  }
  if (first == "fabric") fits = j == "fabric";
  // One-way: a Fabric jar fits a Quilt server, but a Quilt jar on a Fabric server gets the
  // warning.
  if (first == "quilt") fits = j == "quilt" || j == "fabric";
  if (fits) return "";
  return "这个文件是给 " + n + " 用的，这台服务器是 " + ServerName(l) + "，装上多半不能用。";
}

}  // namespace qv::modcart

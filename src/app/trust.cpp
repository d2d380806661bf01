#include "app/trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <climits>
#include <functional>
#include <vector>

#include "app/datadir.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/nofollow.h"
#include "base/quote.h"
#include "platform/fs.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kElsewhere = "请换一个属于自己的文件夹放 Quarvane";

unsigned Bits(const platform::Owner& o) { return o.mode & 07777; }

Error Refusal(std::string text) { return Error(403, std::move(text)).WithCode(kNotOwn); }

// What only the administrator may do, as this user says it.
std::string Sudo() { return platform::CurrentUser() == 0 ? "" : "sudo "; }

// A user name as one word of a command: as it is when a shell reads it so, else quoted.
std::string ShUser(uid_t uid) {
  const std::string name = platform::UserName(uid);
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
  return plain ? name : ShQuote(name);
}

// The number of leading entries of `path` that are `base` and the folders above it: those were
// checked at start. Zero when `path` does not lie inside `base`.
std::size_t CheckedAbove(const fs::path& path, const fs::path& base) {
  if (base.empty()) return 0;
  auto p = path.begin();
  std::size_t n = 0;
  for (const auto& b : base) {
    if (b.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != b) return 0;
    ++p, ++n;
  }
  return p == path.end() ? 0 : n;
}

bool Inside(const fs::path& path, const fs::path& dir) { return CheckedAbove(path, dir) > 0; }

fs::path Normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

// The path with its links resolved, down to the deepest entry that exists.
std::optional<fs::path> RealDeepest(fs::path p) {
  std::error_code ec;
  while (!fs::exists(fs::symlink_status(p, ec)) && p != p.parent_path()) p = p.parent_path();
  auto real = platform::RealPath(p);
  if (!real) return std::nullopt;
  return *real;
}

// An entry's own place with the links above it resolved (a link itself is not followed): what a
// command that mends it names.
fs::path RealPlace(const fs::path& at) {
  if (!at.has_parent_path() || at == at.root_path()) return at;
  auto dir = platform::RealPath(at.parent_path());
  return dir ? *dir / at.filename() : at;
}

// What is at stake, in the refusal's words.
enum class Use {
  kRun,   // what runs, or decides what runs
  kKeep,  // a folder the program keeps the owner's files in
  kJava,  // a Java: runs, and another one can be chosen or downloaded in its place
};
Use RunUse(Instead instead) { return instead == Instead::kJava ? Use::kJava : Use::kRun; }

// ---------------------------------------------------------------------------------------
// What a check found, and the one command that mends it

// The kinds of fault, as bits.
enum Kind : unsigned {
  kTheirs = 1,    // another user's
  kOpen = 2,      // others may write to it by its permission bits
  kAcl = 4,       // others may write to it through its access control list
  kUnlisted = 8,  // a folder that cannot be looked into
  kTooDeep = 16,  // a folder deeper than a walk goes
  kMounted = 32,  // open as shown on a drive that keeps no owners: mended only by its mounting
};
constexpr unsigned kKinds = 6;

// The faults of an entry by the rule (`above`: a folder above a root, where the sticky bit closes).
unsigned KindsOf(const platform::Owner& o, bool above) {
  if (above ? !platform::OpenToOthersAbove(o) : !platform::OpenToOthers(o)) return 0;
  if (!o.recorded) return kMounted;
  if (!TrustedUser(o.uid)) return kTheirs;
  return (o.ModeOpen() ? unsigned{kOpen} : 0u) | (o.acl_open ? unsigned{kAcl} : 0u);
}

// Where a command may be given: what lies in the person's own folders. Never the system's trees
// (a command there would take rights from every user, or change the machine), a device file,
// what lies in another user's folder, or what is mounted in from elsewhere (another file system,
// or a folder of anyone's bound in): that is not the folder's that holds it to take back.
enum class Whose { kOwn, kSystem, kDevice, kOthers, kMount };

bool SystemPlace(const fs::path& p) {
  // The system's trees, whoever runs the program, and the shared folders themselves.
  static constexpr std::string_view kTrees[] = {"usr",   "etc",   "proc",   "sys",  "dev",
                                                "boot",  "run",   "bin",    "sbin", "lib",
                                                "lib32", "lib64", "libx32", "snap", "lost+found"};
  static constexpr std::string_view kShared[] = {"/",    "/tmp", "/var", "/var/tmp", "/home",
                                                 "/opt", "/srv", "/mnt", "/media"};
  const fs::path n = Normal(p);
  for (auto s : kShared) {
    if (n == s) return true;
  }
  auto it = n.begin();
  if (it == n.end() || ++it == n.end()) return false;
  const std::string first = it->string();
  for (auto t : kTrees) {
    if (first == t) return true;
  }
  return false;
}

Whose WhoseIs(const fs::path& p) {
  struct stat st {};
  const bool there = ::lstat(p.c_str(), &st) == 0;
  if (there && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return Whose::kDevice;
  }
  if (SystemPlace(p)) return Whose::kSystem;
  const uid_t me = platform::CurrentUser();
  if (there && st.st_uid == me) return Whose::kOwn;
  // Mounted here, another's entry was not made in the person's folder: it stays theirs.
  if (auto o = platform::OwnerOf(p, /*follow=*/false); o && *o && (*o)->mount_root) {
    return Whose::kMount;
  }
  // What another user made in a folder of the person's is theirs to take back.
  const fs::path holder = p.parent_path();
  if (SystemPlace(holder)) return Whose::kOthers;
  struct stat hs {};
  return ::lstat(holder.c_str(), &hs) == 0 && hs.st_uid == me ? Whose::kOwn : Whose::kOthers;
}

// The kinds a command can mend.
constexpr unsigned kMendable = kTheirs | kOpen | kAcl | kUnlisted;

// What an entry of another user leaves open to others once it is the person's: its group (still
// the other user's) or everyone may write to it, or its access list lets others.
unsigned LeftOpen(const platform::Owner& o) {
  if (S_ISLNK(o.mode)) return 0;
  return ((o.mode & (S_IWGRP | S_IWOTH)) ? unsigned{kOpen} : 0u) |
         (o.acl_open ? unsigned{kAcl} : 0u);
}

// One place to mend: an entry on the way to what is used, or a whole tree.
struct Place {
  fs::path path;  // as a command names it (links resolved)
  bool tree = false;
  bool link = false;  // a single entry that is a link: handed over as itself
  unsigned kinds = 0;
  unsigned mends = 0;  // what its command must close: its kinds, and what LeftOpen leaves
  bool admin = false;  // an entry to mend that is not this user's: its mode is the owner's to set
  // A mount met inside a tree walked: what lies there is named, never mended by a command.
  bool mounted_in = false;
  std::vector<fs::path> mounts;  // mounts met inside this tree, which its command stays out of
  std::optional<Whose> whose;    // decided once, when first asked

  Whose Of() {
    if (!whose) whose = mounted_in ? Whose::kMount : WhoseIs(path);
    return *whose;
  }
};

// The entry the sentence is about: the first fault met.
struct Fault {
  fs::path at;
  platform::Owner owner;
  unsigned kinds = 0;
  std::string where;  // where it lies, in words, after the path checked
};

// Everything a check found at fault, by place, in the order met.
struct Findings {
  std::optional<Fault> first;
  std::vector<Place> places;
  std::array<std::size_t, kKinds> counts{};
  std::array<fs::path, kKinds> firsts;  // the first entry met of each kind
  std::vector<fs::path> seen;           // faults on ways already counted
  unsigned kinds = 0;

  bool Empty() const { return !first; }
  std::size_t Count() const {
    std::size_t n = 0;
    for (auto c : counts) n += c;
    return n;
  }

  // The place `path` (added when new).
  std::size_t PlaceOf(const fs::path& path, bool tree, bool link = false) {
    for (std::size_t i = 0; i < places.size(); ++i) {
      if (places[i].path == path && places[i].tree == tree) return i;
    }
    places.push_back(Place{path, tree, link});
    return places.size() - 1;
  }

  void Add(std::size_t place, const fs::path& at, const platform::Owner& o, unsigned k,
           std::string where) {
    if (!k) return;
    if (!first) first = Fault{at, o, k, std::move(where)};
    Place& p = places[place];
    p.kinds |= k;
    p.mends |= k | ((k & kTheirs) ? LeftOpen(o) : 0u);
    if ((k & (kOpen | kAcl | kUnlisted)) && o.uid != platform::CurrentUser()) p.admin = true;
    kinds |= k;
    for (unsigned i = 0; i < kKinds; ++i) {
      if (!(k & (1u << i))) continue;
      if (!counts[i]++) firsts[i] = at;
    }
  }
  // As Add, for an entry that may be reached more than once (on the way to a tree and as its
  // top, or by two paths): counted once.
  void AddOnce(std::size_t place, const fs::path& at, const platform::Owner& o, unsigned k,
               std::string where) {
    if (!k || std::find(seen.begin(), seen.end(), at) != seen.end()) return;
    seen.push_back(at);
    Add(place, at, o, k, std::move(where));
  }

  // Whether any fault so far will get no command.
  bool AnyHopeless() {
    if (kinds & (kTooDeep | kMounted)) return true;
    return std::any_of(places.begin(), places.end(),
                       [](Place& p) { return p.kinds && p.Of() != Whose::kOwn; });
  }
};

// `p` as a pattern of find's -path that matches only itself.
std::string Literal(const fs::path& p) {
  std::string out;
  for (char ch : p.string()) {
    if (ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

// The mounts inside the tree `p` (as the walk met them, and as the system lists them, for what
// the walk could not see), which a command over it must not reach into.
std::vector<fs::path> MountsInside(const Place& p) {
  std::vector<fs::path> in = p.mounts;
  for (auto& m : platform::MountPoints()) {
    if (Inside(m, p.path) && std::find(in.begin(), in.end(), m) == in.end()) in.push_back(m);
  }
  return in;
}

// Whether what is used lies, or leads, where no command of the person's belongs (the system's,
// a device, another user's folder): then it is to be put elsewhere, and nothing else is worth
// mending for it.
bool Elsewhere(Place& p) {
  if (!p.kinds) return false;
  const Whose w = p.Of();
  return w == Whose::kSystem || w == Whose::kDevice || w == Whose::kOthers;
}

// The one shell line that mends all of `f` a command may mend, run as written; empty when none
// of it is the person's to mend (the sentence then says why). What is mounted in a tree, a
// folder too deep to see or a drive that keeps no owners is left to the person, and the rest is
// mended. `takes` tells whether it hands another user's entries to the person.
std::string Command(Findings& f, bool& takes) {
  std::vector<std::string> steps;
  const std::string me = ShUser(platform::CurrentUser());
  takes = false;
  if (std::any_of(f.places.begin(), f.places.end(), Elsewhere)) return "";
  for (Place& p : f.places) {
    const unsigned k = p.mends & kMendable;
    if (!k || p.Of() != Whose::kOwn) continue;
    const std::string at = ShQuote(p.path.string());
    const std::vector<fs::path> mounts = p.tree ? MountsInside(p) : std::vector<fs::path>();
    // Once handed to this user, nothing in it needs the administrator any more.
    const std::string sudo = (k & kTheirs) || !p.admin ? "" : Sudo();
    // Looking in comes first: chmod enters a folder after setting its mode, and stops at one it
    // cannot read. What could not be seen is closed to others with it, as it may well be open.
    const std::string mode = (k & kUnlisted) ? "u+rX,go-w" : "go-w";
    if (mounts.empty()) {
      const std::string r = p.tree ? "-R " : "";
      if (k & kTheirs) {
        steps.push_back(fmt::format("{}chown {}{} {}", Sudo(),
                                    p.tree   ? "-R "
                                    : p.link ? "-h "
                                             : "",
                                    me, at));
      }
      if (k & (kOpen | kUnlisted)) steps.push_back(fmt::format("{}chmod {}{} {}", sudo, r, mode, at));
      if (k & kAcl) steps.push_back(fmt::format("{}setfacl -b {}{}", sudo, r, at));
    } else {
      // A tree with mounts in it is gone through entry by entry, never into another file system
      // nor into what is mounted: chown -R and chmod -R would follow both. A link is handed over
      // as itself and its mode left alone: chmod and setfacl would act on where it leads.
      std::string skip;
      for (const auto& m : mounts) {
        skip += fmt::format("{}-path {}", skip.empty() ? "" : " -o ", ShQuote(Literal(m)));
      }
      const auto each = [&](std::string_view who, std::string_view what, bool one_by_one) {
        return fmt::format("{}find {} -xdev '(' {} ')' -prune -o {} {{}} {}", who, at, skip, what,
                           one_by_one ? "';'" : "+");
      };
      if (k & kTheirs) steps.push_back(each(Sudo(), fmt::format("-exec chown -h {}", me), false));
      // A folder that could not be listed is opened before find looks into it.
      if (k & (kOpen | kUnlisted)) {
        steps.push_back(each(sudo, "'!' -type l -exec chmod " + mode, (k & kUnlisted) != 0));
      }
      if (k & kAcl) steps.push_back(each(sudo, "'!' -type l -exec setfacl -b", false));
    }
    takes = takes || (k & kTheirs);
  }
  std::string out;
  for (const auto& s : steps) out += (out.empty() ? "" : " && ") + s;
  return out;
}

// What the sentence says about the first fault.
std::string FirstWords(std::string_view what, const fs::path& path, const Fault& f,
                       std::string_view outcome, Use use) {
  const platform::Owner& o = f.owner;
  const bool folder = S_ISDIR(o.mode);
  const std::string_view stake = use != Use::kKeep ? "他们能换掉 Quarvane 要运行的东西"
                                                  : "他们能拿走、换掉放在里面的东西";
  const std::string head = fmt::format("{} {}{}", what, path.string(), f.where);
  const std::string_view writes = folder ? "往里写" : "改动它";
  if (f.kinds & kTooDeep) {
    return fmt::format("{} 层数太多（超过 {} 层），Quarvane 看不全里面的东西，{}", head, 128,
                       outcome);
  }
  if (f.kinds & kMounted) {
    return fmt::format(
        "{} 在一个不记录文件所有者的盘上（比如 FAT、exFAT、NTFS 格式），那里的所有者和权限都来自"
        "挂载选项：现在显示归 {}、权限 {:04o}，别的用户也能{}，{}，{}",
        head, platform::UserText(o.uid), Bits(o), writes, stake, outcome);
  }
  if (f.kinds & kTheirs) {
    return fmt::format("{} 属于另一个用户 {}，{}，{}", head, platform::UserText(o.uid),
                       use != Use::kKeep ? "Quarvane 不运行别人能换掉的东西"
                                        : "Quarvane 不把东西放进别人能拿走、换掉的地方",
                       outcome);
  }
  if (f.kinds & kUnlisted) {
    return fmt::format("{} 打不开来看（归 {}，权限 {:04o}），Quarvane 看不全里面的东西，{}", head,
                       platform::UserText(o.uid), Bits(o), outcome);
  }
  if (f.kinds & kOpen) {
    if (folder && o.Sticky()) {
      return fmt::format(
          "{} 归 {}，但别的用户也能往里添加东西（权限 {:04o}：粘滞位只拦住删改别人的东西，"
          "拦不住新加进来的），{}，{}",
          head, platform::UserText(o.uid), Bits(o), stake, outcome);
    }
    return fmt::format("{} 归 {}，但别的用户也能{}（权限 {:04o}），{}，{}", head,
                       platform::UserText(o.uid), writes, Bits(o), stake, outcome);
  }
  return fmt::format("{} 归 {}，但它的访问控制列表（ACL）让别的用户也能{}，{}，{}", head,
                     platform::UserText(o.uid), writes, stake, outcome);
}

// What no command mends, each reason once with the first place it holds for, and what the
// person does about it by hand.
std::string ByHand(Findings& f, Use use) {
  std::string text;
  if (f.kinds & kTooDeep) {
    text += fmt::format(
        "。{} 层数太多，Quarvane 看不到底，命令也改不了：请把里面用不着的层删掉，或者挪到浅一些的"
        "地方",
        f.firsts[std::countr_zero(unsigned{kTooDeep})].string());
  }
  if (f.kinds & kMounted) {
    const uid_t me = platform::CurrentUser();
    text += fmt::format(
        "。请用 uid={},gid={},umask=077（或 dmask=077,fmask=177）这样的挂载选项重新挂上这个盘，"
        "让别人不能写；或者换一个本机硬盘上属于自己的文件夹",
        me, ::getegid());
  }
  bool told[5] = {};
  for (Place& p : f.places) {
    if (!p.kinds || p.Of() == Whose::kOwn) continue;
    const auto whose = static_cast<std::size_t>(p.Of());
    if (told[whose]) continue;
    told[whose] = true;
    if (p.Of() == Whose::kMount) {
      text += fmt::format(
          "。{} 是挂在这里的另一个文件系统或别处的文件夹，不归外面的文件夹管，Quarvane "
          "给的命令不会进到里面去：请把它卸载（umount）或挪走，或者请它的主人改好里面的东西",
          p.path.string());
      continue;
    }
    const std::string_view why =
        p.Of() == Whose::kSystem ? "是系统的文件夹，改它会影响这台电脑上的所有用户"
        : p.Of() == Whose::kDevice ? "是设备文件，改它会影响这台电脑上的所有用户"
                                   : "不在你自己的文件夹里";
    text += fmt::format("。{} {}，Quarvane 不给改它的命令：{}", p.path.string(), why,
                        use == Use::kJava
                            ? "请换一个 Java，选一个在你自己文件夹里的，或者让 Quarvane 下载一个"
                            : "请换一个属于自己的地方");
  }
  return text;
}

// The refusal of all `f` found on the way to `path` and in it: the first fault in words, how
// many more of which kinds (the first of each named), what must be done by hand, and the one
// command that mends the rest.
Error Refuse(std::string_view what, const fs::path& path, Findings& f, std::string_view outcome,
             Use use = Use::kRun) {
  std::string text = FirstWords(what, path, *f.first, outcome, use);
  if (f.Count() > 1) {
    static constexpr std::string_view kCounted[kKinds] = {
        "{} 项属于别的用户",     "{} 项别的用户能写",   "{} 项的访问控制列表让别的用户能写",
        "{} 个文件夹打不开来看", "{} 个文件夹层数太多", "{} 项在不记录所有者的盘上"};
    std::string list;
    for (unsigned i = 0; i < kKinds; ++i) {
      if (!f.counts[i]) continue;
      list += (list.empty() ? "" : "、") + fmt::format(fmt::runtime(kCounted[i]), f.counts[i]);
      if (f.firsts[i] != f.first->at) list += fmt::format("（第一处是 {}）", f.firsts[i].string());
    }
    text += fmt::format("。这里一共查到 {} 处：{}", f.Count(), list);
  }
  bool takes = false;
  const std::string cmd = Command(f, takes);
  const std::string hand = ByHand(f, use);
  text += hand;
  if (cmd.empty()) return Refusal(std::move(text));
  text += fmt::format("。{}{}一条命令全部改好：{}", takes ? "确认里面的东西可信的话，" : "",
                      hand.empty() ? "" : "其余的", cmd);
  return Refusal(std::move(text)).WithCommand(cmd);
}

// Where `at` lies, in words, as met on the way to `path`.
std::string WhereOnTheWay(const fs::path& path, const fs::path& at) {
  if (at == path) return "";
  if (Inside(at, path)) return " 里的 " + at.string();
  return (Inside(path, at) ? " 所在的 " : "（实际经过 ") + at.string() +
         (Inside(path, at) ? "" : "）");
}

// ---------------------------------------------------------------------------------------
// The checks

// What a check keeps between its steps: the facts of file systems and groups, and the entries
// on the way already judged (many links of a Java lead into one folder of the system).
struct Check {
  platform::WalkCache cache;
  Findings found;
  std::vector<fs::path> judged;
  std::optional<Error> error;  // what kept the check from being done
  // How what is checked now was reached from what the sentence names (a link of a Java's).
  std::string lead;

  // Where `at` lies, in words, as met on the way to `path` or in it.
  std::string Where(const fs::path& path, const fs::path& at) const {
    return lead + WhereOnTheWay(path, at);
  }
};

// The entries of `path` (absolute, normal) past `base` (checked at start), each by the rule: the
// folders above it as above a root, the entry itself as what is used. A fault at the entry is
// counted against `root` when given (the tree it is the top of); each other fault is a place of
// its own. `words(at)` says where a fault lies.
template <class Words>
void CheckWay(Check& c, const fs::path& path, const fs::path& base, std::optional<std::size_t> root,
              Words words) {
  const std::size_t skip = CheckedAbove(path, base);
  fs::path at;
  std::size_t i = 0;
  // Past a link, the entries of the path as written are those of the way it leads (CheckPath
  // looks at that), but for further links, whose makers could point them elsewhere.
  bool past_link = false;
  for (const auto& part : path) {
    if (part.empty()) continue;
    at /= part;
    if (i++ < skip) continue;
    const bool last = at == path;
    if (!last && std::find(c.judged.begin(), c.judged.end(), at) != c.judged.end()) continue;
    auto o = platform::OwnerOf(at, /*follow=*/false);
    // What cannot be looked at cannot be run either: its own error follows when it is used.
    if (!o || !*o) break;
    if (!last) c.judged.push_back(at);
    const bool link = S_ISLNK((*o)->mode);
    if (past_link && !link) continue;
    past_link = past_link || link;
    const unsigned k = KindsOf(**o, /*above=*/!last);
    if (!k) continue;
    const std::size_t place =
        last && root && !link ? *root : c.found.PlaceOf(RealPlace(at), false, link);
    c.found.AddOnce(place, at, **o, k, words(at));
  }
}

// The way to `given` and where its links lead (see CheckWay).
template <class Words>
void CheckPath(Check& c, const fs::path& given, const fs::path& base,
               std::optional<std::size_t> root, Words words) {
  const fs::path path = Normal(given);
  CheckWay(c, path, base, root, words);
  auto real = RealDeepest(path);
  if (!real || *real == path) return;
  auto real_base = base.empty() ? std::nullopt : RealDeepest(base);
  CheckWay(c, *real, real_base.value_or(fs::path()), root, words);
}

// Folders deeper than this below where a walk began are not walked: refused, as not seen.
constexpr int kMaxDepth = 128;

// A link met by a walk: where it is, and what it holds.
struct LinkMet {
  fs::path at;      // the link, in the tree as walked
  fs::path target;  // as the link holds it
};

// Every entry of the folder open at `top` (its place `top_path`), at any depth, each judged on
// what was there when it was looked at; a folder is listed through the very descriptor judged,
// never reopened by its path. Links are entries of their own, judged by who made them and never
// followed (`links`, when given, collects them). A folder that cannot be listed is a fault: what
// is in it cannot be seen. Faults count against `place`, but for those at and below another file
// system or a mount met inside, which count against a place of their own that no command
// reaches into. `enter(rel)` says whether a folder at `rel` (relative to the top) is walked
// into; it is judged either way. Walks on past the first fault to find every kind and every
// place.
void WalkTree(Check& c, int top, const fs::path& top_path, std::size_t place,
              const std::function<bool(const fs::path&)>& enter, std::vector<LinkMet>* links) {
  struct Level {
    DIR* dir;
    fs::path rel;
    std::size_t place;      // where faults in it count
    platform::Owner owner;  // the folder itself: where it lies
  };
  std::vector<Level> stack;
  Findings& f = c.found;
  const auto where = [&](const fs::path& at) { return c.Where(top_path, at); };
  // Opens the folder `name` of `at_fd` for listing: -1 with errno when it cannot be.
  const auto open_dir = [](int at_fd, const char* name) {
    return ::openat(at_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  };
  // Takes the open folder `fd` as the next level to list.
  const auto push = [&](int fd, const fs::path& rel, std::size_t at_place,
                        const platform::Owner& own) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    stack.push_back({d, rel, at_place, own});
  };
  const auto pop = [&] {
    ::closedir(stack.back().dir);
    stack.pop_back();
  };
  if (int fd = ::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    auto own = platform::OwnerOf(fd, &c.cache);
    push(fd, fs::path(), place, own ? *own : platform::Owner{});
  } else if (errno == EACCES) {
    auto o = platform::OwnerOf(top, &c.cache);
    f.Add(place, top_path, o ? *o : platform::Owner{}, kUnlisted, where(top_path));
  }
  while (!stack.empty()) {
    Level& level = stack.back();
    const dirent* e = ::readdir(level.dir);
    if (!e) {
      pop();
      continue;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const int dir_fd = ::dirfd(level.dir);
    // Made only when needed: most entries are neither at fault nor folders.
    const auto rel = [&] { return level.rel / name; };
    const auto at = [&] { return top_path / rel(); };
    // A folder is opened to be listed and judged on that descriptor; anything else is looked at
    // where it lies, at the cost of one call.
    int sub = -1;
    bool closed_to_us = false;
    std::optional<platform::Owner> own;
    if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) {
      sub = open_dir(dir_fd, e->d_name);
      if (sub < 0) {
        closed_to_us = errno == EACCES;
      } else if (auto o = platform::OwnerOf(sub, &c.cache)) {
        own = *o;
      }
    }
    if (!own) {
      auto o = platform::OwnerAt(dir_fd, e->d_name, &c.cache);
      if (!o && platform::ErrnoOf(o.error()) == EACCES) {
        // Listed but closed to looking in: nothing in it can be seen.
        if (sub >= 0) ::close(sub);
        auto self = platform::OwnerOf(dir_fd, &c.cache);
        f.Add(level.place, top_path / level.rel, self ? *self : platform::Owner{}, kUnlisted,
              where(top_path / level.rel));
        pop();
        continue;
      }
      if (!o || !*o) {  // gone since it was listed
        if (sub >= 0) ::close(sub);
        continue;
      }
      own = **o;
      // A folder now where something else was listed.
      if (S_ISDIR(own->mode) && sub < 0 && !closed_to_us) {
        sub = open_dir(dir_fd, e->d_name);
        closed_to_us = sub < 0;
      }
    }
    // Another file system, or something mounted here from elsewhere: named and judged, but
    // what lies there is not this tree's to mend.
    std::size_t here = level.place;
    if (own->MountedApart(level.owner)) {
      const fs::path mount = at();
      f.places[level.place].mounts.push_back(mount);
      here = f.PlaceOf(mount, S_ISDIR(own->mode));
      f.places[here].mounted_in = true;
    }
    if (const unsigned k = KindsOf(*own, /*above=*/false)) f.Add(here, at(), *own, k, where(at()));
    if (S_ISDIR(own->mode) && closed_to_us) f.Add(here, at(), *own, kUnlisted, where(at()));
    if (S_ISLNK(own->mode) && links) {
      std::array<char, PATH_MAX> buf;
      const ssize_t n = ::readlinkat(dir_fd, e->d_name, buf.data(), buf.size());
      if (n > 0 && static_cast<std::size_t>(n) < buf.size()) {
        links->push_back({at(), fs::path(std::string(buf.data(), n))});
      }
    }
    if (sub < 0) continue;
    if (!S_ISDIR(own->mode) || !enter(rel())) {
      ::close(sub);
    } else if (stack.size() >= static_cast<std::size_t>(kMaxDepth)) {
      ::close(sub);
      f.Add(here, at(), *own, kTooDeep, where(at()));
    } else {
      push(sub, rel(), here, *own);
    }
  }
  while (!stack.empty()) pop();
}

bool EnterAll(const fs::path&) { return true; }

// The folder at `path` (links followed), opened, its real place `real` set: the way to it and
// where its links lead are checked (faults at the folder itself count against the tree place
// `place`), and so is the open folder. An empty descriptor when it is not there or not a folder
// (its own error follows where it is used) or cannot be looked into (a fault).
Result<platform::OwnedFd> OpenTop(Check& c, const fs::path& path, fs::path& real,
                                  std::size_t& place) {
  platform::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const bool closed_to_us = !fd && errno == EACCES;
  if (fd) {
    std::error_code ec;
    real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd.Get()), ec);
    if (ec || !real.is_absolute())
      return Fail(Internal("看不出打开的文件夹在哪里：" + path.string()));
  } else {
    real = RealDeepest(path).value_or(path);
  }
  place = c.found.PlaceOf(real, /*tree=*/true);
  const auto words = [&](const fs::path& at) { return c.Where(path, at); };
  // The way is looked at even to what is not there or not a folder: what is met on it may be
  // what it is used for.
  CheckPath(c, path, DataDir(), place, words);
  if (!fd) {
    if (closed_to_us) {
      auto o = platform::OwnerOf(real, /*follow=*/false);
      c.found.AddOnce(place, real, o && *o ? **o : platform::Owner{}, kUnlisted, words(real));
    }
    return fd;
  }
  // The folder as opened, should its path have led elsewhere meanwhile.
  auto base = RealDeepest(DataDir());
  CheckWay(c, real, base.value_or(fs::path()), place, words);
  auto own = platform::OwnerOf(fd.Get(), &c.cache);
  if (!own) return Fail(own.error());
  c.found.AddOnce(place, real, *own, KindsOf(*own, /*above=*/false), words(real));
  return fd;
}

// The tree at `path` walked whole (but for what `enter` leaves out), after the way to it; its
// links collected in `links` when given. Its real place, when it is there: `real`.
void CheckTreeInto(Check& c, const fs::path& path,
                   const std::function<bool(const fs::path&)>& enter, std::vector<LinkMet>* links,
                   fs::path& real) {
  std::size_t place = 0;
  auto top = OpenTop(c, path, real, place);
  if (!top) {
    c.error = top.error();
    return;
  }
  if (!*top) return;
  WalkTree(c, top->Get(), real, place, enter, links);
}

Status Verdict(Check& c, std::string_view what, const fs::path& path, std::string_view outcome,
               Use use) {
  if (c.error) return Fail(*c.error);
  if (c.found.Empty()) return Ok();
  return Fail(Refuse(what, path, c.found, outcome, use));
}

Status CheckRunnableIn(std::string_view what, const fs::path& given, const fs::path& base,
                       std::string_view outcome, Use use = Use::kRun) {
  const fs::path path = Normal(given);
  Check c;
  CheckPath(c, path, base, std::nullopt, [&](const fs::path& at) { return c.Where(path, at); });
  return Verdict(c, what, path, outcome, use);
}

Status CheckTreeIn(std::string_view what, const fs::path& given, std::string_view outcome,
                   Use use, const std::function<bool(const fs::path&)>& enter) {
  const fs::path path = Normal(given);
  Check c;
  fs::path real;
  CheckTreeInto(c, path, enter, nullptr, real);
  return Verdict(c, what, path, outcome, use);
}

// Entries of the data folder with a check of their own, in words of their own (datadir.cpp,
// runlock.cpp).
bool CheckedApart(std::string_view name) {
  return name == "config.json" || name == "quarvane.lock" || name == "quarvane.sock";
}

}  // namespace

bool TrustedUser(uid_t uid) { return platform::TrustedUser(uid); }

bool Trusted(const platform::Owner& o) { return TrustedUser(o.uid); }

Error NotOwnEntry(Entry what, const fs::path& path, uid_t owner) {
  const std::string who = platform::UserText(owner);
  const uid_t me = platform::CurrentUser();
  switch (what) {
    case Entry::kSettings:
      return Refusal(fmt::format(
          "数据文件夹里的 {} 属于另一个用户 {}，Quarvane 不照别人写的设置运行，这次启动不再继续。"
          "确认里面的设置可信的话，把它改归自己（{}chown {} {}）；不然删掉它，设置回到默认",
          path.string(), who, Sudo(), ShUser(me), ShQuote(path.string())));
    case Entry::kLock:
      return Refusal(fmt::format(
          "数据文件夹里的 {} 属于另一个用户 {}，可能有别人的程序在用这个文件夹，这次启动不再继续。"
          "{}；确认没有别人在用这个文件夹的话，删掉它再启动（{}rm {}）",
          path.string(), who, kElsewhere, Sudo(), ShQuote(path.string())));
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
        "{}；确认里面的东西都可信的话，也可以把它改归自己（{}chown -R {} {}）",
        dir.string(), real == dir ? "" : "（实际是 " + real.string() + "）",
        platform::UserText(owner), kElsewhere, Sudo(), ShUser(platform::CurrentUser()),
        ShQuote(real.string()))));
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
    if (!own.recorded) {
      warning = fmt::format(
          "数据文件夹 {} 在一个不记录文件所有者的盘上（比如 exFAT、NTFS 格式的移动硬盘），"
          "挂载选项让这台电脑上的其他用户也能往 {} 里写（权限 {:04o}），"
          "他们能改掉里面的设置和服务器文件。"
          "请用 uid={},gid={},umask=077 这样的挂载选项重新挂上这个盘，或者把 Quarvane "
          "放到本机硬盘上属于自己的文件夹里",
          dir.string(), chain[i].string(), Bits(own), platform::CurrentUser(), ::getegid());
    } else if (is_data) {
      warning = fmt::format(
          "数据文件夹 {} 别的用户也能往里写（权限 {:04o}），他们能改掉 Quarvane "
          "的设置和服务器文件。"
          "请收回别人的写权限：chmod go-w {}",
          dir.string(), Bits(own), ShQuote(chain[i].string()));
    } else if (!own.Sticky()) {
      // In a sticky folder (such as /tmp) nobody else may move or remove what is ours.
      warning = fmt::format(
          "数据文件夹 {} 所在的 {} 别的用户也能往里写（权限 {:04o}），他们能把整个数据文件夹换掉。"
          "请收回别人的写权限（chmod go-w {}），或者把 Quarvane 放到别处",
          dir.string(), chain[i].string(), Bits(own), ShQuote(chain[i].string()));
    }
  }
  return warning;
}

namespace {

Error NotTrustedEntryFor(std::string_view what, const fs::path& path, const platform::Owner& owner,
                         std::string_view outcome, const fs::path& mend, Use use) {
  Findings f;
  const bool link = S_ISLNK(owner.mode);
  f.Add(f.PlaceOf(mend.empty() ? RealPlace(path) : mend, /*tree=*/false, link), path, owner,
        KindsOf(owner, /*above=*/false), "");
  if (f.Empty()) return Refusal(fmt::format("{} {}，{}", what, path.string(), outcome));
  return Refuse(what, path, f, outcome, use);
}

}  // namespace

Error NotTrustedEntry(std::string_view what, const fs::path& path, const platform::Owner& owner,
                      std::string_view outcome, const fs::path& mend) {
  return NotTrustedEntryFor(what, path, owner, outcome, mend, Use::kRun);
}

Status CheckRunnable(std::string_view what, const fs::path& path, std::string_view outcome,
                     Instead instead) {
  return CheckRunnableIn(what, path, DataDir(), outcome, RunUse(instead));
}

Status CheckServerFolder(const fs::path& dir, std::string_view outcome) {
  auto st = CheckRunnable("服务器设置文件", dir / "instance.json", outcome);
  if (st) return st;
  // Refused: the whole folder is looked at, so that the one command mends all that is wrong
  // with it, not only what the listing looked at.
  auto whole = CheckServerTree(dir, outcome);
  return whole ? st : whole;
}

Status CheckServerTree(const fs::path& given, std::string_view outcome) {
  const fs::path dir = Normal(given);
  Check c;
  fs::path real;
  CheckTreeInto(c, dir, EnterAll, nullptr, real);
  // A settings file that is a link is judged by the walk as a link; where it leads is looked at
  // too, unless that lies in the folder walked.
  if (auto to = RealDeepest(dir / "instance.json"); to && !real.empty() && !Inside(*to, real)) {
    CheckPath(c, *to, DataDir(), std::nullopt,
              [&](const fs::path& at) { return c.Where(dir, at); });
  }
  return Verdict(c, "服务器文件夹", dir, outcome, Use::kRun);
}

Status CheckTree(std::string_view what, const fs::path& dir, std::string_view outcome) {
  return CheckTreeIn(what, dir, outcome, Use::kRun, EnterAll);
}

Status CheckKept(std::string_view what, const fs::path& given, std::string_view outcome,
                 Depth depth) {
  if (depth == Depth::kWhole) return CheckTreeIn(what, given, outcome, Use::kKeep, EnterAll);
  const fs::path dir = Normal(given);
  Check c;
  fs::path real;
  std::size_t place = 0;
  if (auto top = OpenTop(c, dir, real, place); !top) return Fail(top.error());
  return Verdict(c, what, dir, outcome, Use::kKeep);
}

std::optional<fs::path> JavaHome(const fs::path& launcher) {
  const fs::path bin = launcher.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  const fs::path home = bin.parent_path();
  if (home == home.root_path()) return std::nullopt;
  // Only a Java's own folder, known by what every one has: a launcher that lies in the bin/ of a
  // shared prefix (/usr) does not make that prefix a Java's.
  std::error_code ec;
  for (const char* mark : {"release", "lib/modules", "lib/rt.jar"}) {
    if (fs::is_regular_file(home / mark, ec)) return home;
  }
  if (fs::is_directory(home / "lib" / "server", ec)) return home;
  return std::nullopt;
}

Status CheckJavaHome(std::string_view what, const fs::path& launcher, std::string_view outcome) {
  auto real = platform::RealPath(launcher);
  if (!real) return Ok();  // a launcher that is not there has its own error
  auto home = JavaHome(*real);
  if (!home) return Ok();
  const std::string whole = fmt::format("{} 的安装文件夹", what);
  Check c;
  std::vector<LinkMet> links;
  std::vector<fs::path> walked(1);
  CheckTreeInto(c, *home, EnterAll, &links, walked[0]);
  // What the links in it lead to is loaded as much as what lies in it: each target, the folders
  // above it, and a folder's whole tree. A target inside a tree walked already was judged there.
  for (std::size_t i = 0; i < links.size() && !c.error; ++i) {
    if (c.found.AnyHopeless()) break;
    const LinkMet link = links[i];
    const fs::path to =
        Normal(link.target.is_absolute() ? link.target : link.at.parent_path() / link.target);
    auto target = RealDeepest(to);
    if (!target) continue;
    if (std::any_of(walked.begin(), walked.end(),
                    [&](const fs::path& w) { return *target == w || Inside(*target, w); })) {
      continue;
    }
    c.lead = fmt::format(" 里的链接 {} 指向的 {}", link.at.string(), to.string());
    struct stat st {};
    if (::stat(target->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      walked.emplace_back();
      CheckTreeInto(c, to, EnterAll, &links, walked.back());
    } else {
      CheckPath(c, to, fs::path(), std::nullopt,
                [&](const fs::path& at) { return c.Where(to, at); });
    }
  }
  return Verdict(c, whole, *home, outcome, Use::kJava);
}

Status CheckOwnFolders(const fs::path& data_dir) {
  // Its path was checked at start (CheckDataFolder); a data folder that cannot be opened has its
  // own error where it is used.
  platform::OwnedFd top(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return Ok();
  // Its first entries one by one, the files with checks of their own left to them. What lies
  // deeper is judged where it is used, step by step through the data folder's door
  // (atomicfile/keptfolder.h): a start costs the same whatever the backups and the cache hold,
  // and an entry at fault down there refuses only what uses it.
  DIR* d = ::fdopendir(::openat(top.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return Ok();
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != ".." && !CheckedApart(n)) names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  constexpr std::string_view kWhat = "数据文件夹里的";
  constexpr std::string_view kOutcome = "这次启动不再继续";
  for (const auto& name : names) {
    const fs::path first = data_dir / name;
    Check c;
    // A folder (or the person's link to one elsewhere) is mended whole.
    platform::OwnedFd fd(::openat(top.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::optional<std::size_t> place;
    fs::path real;
    if (fd) {
      std::error_code ec;
      real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd.Get()), ec);
      if (!ec) place = c.found.PlaceOf(real, /*tree=*/true);
    }
    // The entry, and where it leads when it is a link.
    CheckPath(c, first, data_dir, place, [&](const fs::path& at) { return c.Where(first, at); });
    // The folder it is, as reached: what the program keeps its things in, where a name others may
    // add is new content, sticky bit or not. What it holds is judged where it is used.
    if (place) {
      if (auto own = platform::OwnerOf(fd.Get(), &c.cache)) {
        c.found.AddOnce(*place, real, *own, KindsOf(*own, /*above=*/false), "");
      }
    }
    if (auto st = Verdict(c, kWhat, first, kOutcome, Use::kRun); !st) return st;
  }
  return Ok();
}

static_assert(kNotOwn == atomicfile::kCodeNotOwn,
              "one code for every refusal of what others may change");

Error KeptEntryRefusal(std::string_view what, const fs::path& tree, const fs::path& at,
                       const platform::Owner& o) {
  constexpr std::string_view kOutcome = "这次没有用它";
  // The tree the use went into is looked at whole, as a server folder is at its start, so that
  // the one command mends every kind of fault in it at once; the sentence is about what the use
  // met.
  Check c;
  fs::path real;
  CheckTreeInto(c, Normal(tree), EnterAll, nullptr, real);
  if (const unsigned k = KindsOf(o, /*above=*/false); k && !c.error && !c.found.Empty()) {
    c.found.first = Fault{at, o, k, WhereOnTheWay(tree, at)};
    return Refuse(what, tree, c.found, kOutcome, Use::kKeep);
  }
  // Mended meanwhile, or out of the walk's sight: the entry met, with the tree mended whole.
  Findings f;
  f.Add(f.PlaceOf(tree, /*tree=*/true), at, o, KindsOf(o, /*above=*/false),
        WhereOnTheWay(tree, at));
  if (f.Empty()) return Refusal(fmt::format("{} {}，{}", what, at.string(), kOutcome));
  return Refuse(what, tree, f, kOutcome, Use::kKeep);
}

Error NotListedRefusal(std::string_view what, const fs::path& tree, const fs::path& at,
                       std::string_view outcome) {
  auto o = platform::OwnerOf(at, /*follow=*/false);
  const platform::Owner own = o && *o ? **o : platform::Owner{};
  const fs::path path = Normal(tree);
  Findings f;
  const std::size_t place = f.PlaceOf(platform::RealPath(path).value_or(path), /*tree=*/true);
  // As WalkTree counts such a folder: what it is to others first, then that it cannot be seen.
  const std::string where = WhereOnTheWay(path, Normal(at));
  f.Add(place, Normal(at), own, KindsOf(own, /*above=*/false), where);
  f.Add(place, Normal(at), own, kUnlisted, where);
  return Refuse(what, path, f, outcome);
}

Status CheckHeld(std::string_view what, const fs::path& path, int fd, std::string_view outcome) {
  auto own = platform::OwnerOf(fd);
  if (!own) return Fail(own.error());
  if (!S_ISREG(own->mode)) {
    return Fail(Refusal(fmt::format("{} {} 不是普通文件，Quarvane 不运行它，{}", what,
                                    path.string(), outcome)));
  }
  if (!platform::OpenToOthers(*own)) return Ok();
  std::error_code ec;
  const fs::path real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  return Fail(NotTrustedEntry(what, path, *own, outcome, ec ? fs::path() : real));
}

Result<platform::OwnedFd> OpenRunnable(std::string_view what, const fs::path& given,
                                       std::string_view outcome, Instead instead) {
  if (auto st = CheckRunnable(what, given, outcome, instead); !st) return Fail(st.error());
  const fs::path path = Normal(given);
  // Not blocking: a pipe put at the path would otherwise hold the start until someone writes.
  platform::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) {
      return Fail(Error(404, fmt::format("找不到{} {}，{}", what, path.string(), outcome))
                      .WithCode(code::kNotFound));
    }
    return Fail(Error(500, fmt::format("{} {} 打不开：{}，{}", what, path.string(),
                                       atomicfile::WhyUnreadable(err), outcome))
                    .WithCode(code::kIo));
  }
  auto own = platform::OwnerOf(fd.Get());
  if (!own) return Fail(own.error());
  if (!S_ISREG(own->mode)) {
    return Fail(Refusal(fmt::format("{} {} 不是普通文件，Quarvane 不运行它，{}", what,
                                    path.string(), outcome)));
  }
  // Where the open file really is: the path may have led elsewhere by the time it was opened.
  std::error_code ec;
  const fs::path real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd.Get()), ec);
  if (ec || !real.is_absolute()) return Fail(Internal("看不出打开的文件在哪里：" + path.string()));
  if (platform::OpenToOthers(*own)) {
    return Fail(NotTrustedEntryFor(what, path, *own, outcome, real, RunUse(instead)));
  }
  if (auto st = CheckRunnable(what, real, outcome, instead); !st) return Fail(st.error());
  struct stat held {}, there {};
  if (::fstat(fd.Get(), &held) != 0 || ::lstat(real.c_str(), &there) != 0 ||
      held.st_dev != there.st_dev || held.st_ino != there.st_ino) {
    return Fail(Refusal(fmt::format(
        "{} {} 在 Quarvane 检查它的时候被换掉了，{}。可能有别的用户在改动它所在的文件夹："
        "请查一下是谁，收回别人的写权限以后再试",
        what, path.string(), outcome)));
  }
  return fd;
}

}  // namespace qv::app

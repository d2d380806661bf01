/*
 * Holds ".properties" text as physical lines and edits it in place. ParseProps fills the lines and
 * the two style flags, and Bytes joins them again. In between, Entries re-reads the lines on each
 * call and reports which line range an entry covers; Get, Keys, Set and Delete all work from that
 * list, so no separate index has to be kept in step with the text. The remaining functions move
 * bytes: those that take a server folder go through atomicfile::ServerFolder, while ReadWholeFile
 * and WriteFileAtomic use POSIX calls on a plain path.
 */
#include "bridge/props.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "atomicfile/serverfolder.h"
#include "base/syswords.h"
#include "base/utf8.h"

namespace qv::bridge {
namespace fs = std::filesystem;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

std::string_view LStrip(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}

// A line continues only when the run of backslashes at its end is odd. Two are one escaped
// backslash and end the entry; three are an escaped backslash followed by a continuation mark.
bool OddTrailingBackslashes(std::string_view s) {
  size_t n = 0;
  for (size_t i = s.size(); i > 0 && s[i - 1] == '\\'; --i) ++n;
  return n % 2 == 1;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= s.size()) {  // a backslash that ends the text stays
      out.push_back('\\');
      break;
    }
    char n = s[++i];
    switch (n) {
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'u': {
        uint32_t cp = 0;
        bool ok = s.size() - (i + 1) >= 4;
        for (size_t k = 1; ok && k <= 4; ++k) {
          int v = HexVal(s[i + k]);
          if (v < 0)
            ok = false;
          else
            cp = cp * 16 + static_cast<uint32_t>(v);
        }
        if (!ok) {
          out.push_back('u');
          break;
        }
        // A lone surrogate is not a character UTF-8 can encode, so it becomes U+FFFD.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        utf8::Append(out, cp);
        i += 4;
        break;
      }
      default:
        out.push_back(n);
    }
  }
  return out;
}

std::string EscapeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size();) {
    size_t len = 1;
    uint32_t cp = utf8::DecodeOrReplace(v, i, &len);
    switch (cp) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      case ' ':
        out += i == 0 ? "\\ " : " ";
        break;
      default:
        utf8::Append(out, cp);
    }
    i += len;
  }
  return out;
}

}  // namespace

// Joins continued lines into one logical text and splits that into key and value. `first` and
// `last` are inclusive indices into `lines` and hold only until `lines` changes. The comment test
// applies to the first line of an entry, so a continuation line that starts with "#" belongs to
// the value, and a comment that ends in a backslash does not swallow the next line.
std::vector<Props::Entry> Props::Entries() const {
  std::vector<Entry> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view rest = LStrip(lines[i]);
    if (rest.empty() || rest[0] == '#' || rest[0] == '!') continue;
    Entry e;
    e.first = i;
    std::string text(rest);
    while (OddTrailingBackslashes(text)) {
      text.pop_back();
      // A continuation mark on the last line has nothing to join; it is dropped and the entry ends
      // there.
      if (i + 1 >= lines.size()) break;
      ++i;
      text += LStrip(lines[i]);
    }
    e.last = i;
    // The key ends at the first unescaped blank, ":" or "=".
    size_t k = 0;
    while (k < text.size()) {
      char c = text[k];
      if (c == '\\') {
        // Steps over the escaped character too, so "k\=ey=v" is split at the second "=".
        k += 2;
        continue;
      }
      if (IsBlank(c) || c == ':' || c == '=') break;
      ++k;
    }
    if (k > text.size()) k = text.size();
    std::string_view key_raw(text.data(), k);
    size_t v = k;
    while (v < text.size() && IsBlank(text[v])) ++v;
    // Takes at most one separator, with blanks allowed on both sides. In "a = =b" the second "="
    // is therefore part of the value.
    if (v < text.size() && (text[v] == ':' || text[v] == '=')) ++v;
    while (v < text.size() && IsBlank(text[v])) ++v;
    e.key = Unescape(key_raw);
    e.val = Unescape(std::string_view(text).substr(v));
    out.push_back(std::move(e));
  }
  return out;
}

void Props::Comment(std::string_view text) { lines.push_back("# " + std::string(text)); }

// Runs through all entries so that a later duplicate replaces an earlier one. A key without a
// value gives an empty string, while nullopt means the key is absent.
std::optional<std::string> Props::Get(std::string_view key) const {
  std::optional<std::string> found;
  for (auto& e : Entries()) {
    if (e.key == key) found = e.val;
  }
  return found;
}

std::vector<std::string> Props::Keys() const {
  std::vector<std::string> out;
  for (auto& e : Entries()) {
    if (std::find(out.begin(), out.end(), e.key) == out.end()) out.push_back(e.key);
  }
  return out;
}

bool Props::Delete(std::string_view key) {
  auto entries = Entries();
  bool removed = false;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->key != key) continue;
    lines.erase(lines.begin() + static_cast<long>(it->first),
                lines.begin() + static_cast<long>(it->last) + 1);
    removed = true;
  }
  return removed;
}

bool Props::Set(std::string_view key, std::string_view value) {
  auto entries = Entries();
  std::vector<const Entry*> same;
  for (auto& e : entries) {
    if (e.key == key) same.push_back(&e);
  }
  // A lone entry with the right value keeps its line as typed, spacing included. Duplicates are
  // rewritten even when the last one already matches, so that a single line remains.
  if (same.size() == 1 && same[0]->val == value) return false;
  std::string line = std::string(key) + "=" + EscapeValue(value);
  if (!same.empty()) {
    // Replace the last entry's lines, then drop the earlier ones from the back so that
    // indices stay valid.
    const Entry* last = same.back();
    lines.erase(lines.begin() + static_cast<long>(last->first),
                lines.begin() + static_cast<long>(last->last) + 1);
    lines.insert(lines.begin() + static_cast<long>(last->first), line);
    // Starts at the second to last entry: with three entries, k runs 1, 0. These all lie before
    // `last`, so the replacement above did not shift them.
    for (size_t k = same.size() - 1; k-- > 0;) {
      lines.erase(lines.begin() + static_cast<long>(same[k]->first),
                  lines.begin() + static_cast<long>(same[k]->last) + 1);
    }
    return true;
  }
  // A new key goes right after the last line that is not blank, which keeps trailing blank lines
  // at the end. `at` ends up 0 when there are no other lines.
  size_t at = lines.size();
  while (at > 0) {
    const std::string& l = lines[at - 1];
    bool blank = true;
    for (char c : l) {
      if (!std::isspace(static_cast<unsigned char>(c))) blank = false;
    }
    if (!blank) break;
    --at;
  }
  lines.insert(lines.begin() + static_cast<long>(at), line);
  return true;
}

// Puts an end after each line, so text without a final line end gains one, and the single `crlf`
// flag makes mixed ends uniform.
std::string Props::Bytes() const {
  std::string out;
  if (bom) out += "\xEF\xBB\xBF";
  const char* end = crlf ? "\r\n" : "\n";
  for (auto& l : lines) {
    out += l;
    out += end;
  }
  return out;
}

Props ParseProps(std::string_view bytes) {
  Props p;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    p.bom = true;
    bytes.remove_prefix(3);
  }
  // One CR LF anywhere decides the style of the whole output; a lone CR does not count.
  p.crlf = bytes.find("\r\n") != std::string_view::npos;
  std::string text;
  text.reserve(bytes.size());
  // Reduces CR LF, lone CR and LF to "\n", so the split below has one end to look for. CR LF must
  // count as one end, or an empty line would appear between lines.
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      text.push_back(bytes[i]);
    }
  }
  size_t start = 0;
  // Text that ends in "\n" stops the loop without adding an empty line: "a\n" gives one line,
  // "a\n\n" gives two.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      p.lines.push_back(text.substr(start));
      break;
    }
    p.lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return p;
}

Result<std::string> ReadWholeFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is copied at once, because the calls that build the message may change it.
    int e = errno;
    Error err = Errorf(500, "读取 {} 失败：{}", path.filename().string(), SystemWords(e));
    if (e == ENOENT) err.WithCode(code::kNotFound);
    return Fail(std::move(err));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(Errorf(500, "读取 {} 失败：{}", path.filename().string(), SystemWords(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {
constexpr std::size_t kServerFileMax = 16u << 20;
}  // namespace

Result<std::string> ReadServerFile(const fs::path& server_dir, std::string_view rel) {
  auto sf = atomicfile::ServerFolder::Open(server_dir);
  if (!sf) return Fail(sf.error());
  return sf->Read(rel, kServerFileMax);
}

Result<Props> LoadServerProps(const fs::path& server_dir, std::string_view rel) {
  auto b = ReadServerFile(server_dir, rel);
  if (!b) return Fail(b.error());
  return ParseProps(*b);
}

Status WriteServerFile(const fs::path& server_dir, std::string_view rel, std::string_view bytes) {
  auto sf = atomicfile::ServerFolder::Open(server_dir);
  if (!sf) return Fail(sf.error());
  // The part of `rel` before its last slash: "config/x/y.properties" gives "config/x". Without a
  // slash it is empty and no folder is made.
  std::string_view parent = rel.substr(0, rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/'));
  if (!parent.empty()) {
    if (auto st = sf->MakeDirs(parent); !st) return st;
  }
  return sf->Write(rel, bytes, 0644);
}

Result<Props> LoadProps(const fs::path& path) {
  auto b = ReadWholeFile(path);
  if (!b) return Fail(b.error());
  return ParseProps(*b);
}

Props NewProps() {
  Props p;
  p.crlf = true;
  return p;
}

Result<std::string> RandomToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Fail(Internal("系统随机数不可用，生成不了令牌"));
  static const char* hex = "0123456789abcdef";
  std::string out;
  // High half first, so the byte 0x3f becomes "3f".
  for (unsigned char c : b) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

Status WriteFileAtomic(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  // A bare file name has an empty parent path, which stands for the current folder.
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  fs::create_directories(dir, ec);
  if (ec) return Fail(Errorf(500, "创建文件夹 {} 失败：{}", dir.string(), SystemWords(ec)));
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX.tmp")).string();
  // The 4 is the length of ".tmp", the suffix after the X's. mkstemps writes the chosen name back
  // into `tmpl`, which the unlink and rename calls below rely on. It creates the file readable by
  // its owner only, hence the fchmod.
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return Fail(Errorf(500, "创建临时文件失败：{}", SystemWords(errno)));
  ::fchmod(fd, 0644);
  // Takes the error as an argument so that errno is read before close and unlink can overwrite it.
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(Errorf(500, "写入 {} 失败：{}", path.filename().string(), SystemWords(e)));
  };
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // write may accept fewer bytes than asked, so the loop goes on from where it stopped.
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on incomplete content.
  if (::fsync(fd) != 0) return fail(errno);
  // Does not use `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Fail(Errorf(500, "写入 {} 失败：{}", path.filename().string(), SystemWords(e)));
  }
  int last = 0;
  // Six tries with 50 ms between them wait 250 ms at most. The target keeps its old content until
  // a rename succeeds, and the last error is the one reported.
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::rename(tmpl.c_str(), path.c_str()) == 0) return Ok();
    last = errno;
  }
  ::unlink(tmpl.c_str());
  return Fail(Errorf(500, "写入 {} 失败：{}", path.filename().string(), SystemWords(last)));
}

}  // namespace qv::bridge

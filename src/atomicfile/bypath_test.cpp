// The door's check over the sources: the program's code reaches a file by its path only where
// the table below says which function does it and why that path is no server folder. Everything
// else in a server folder goes through atomicfile::ServerFolder, which opens each step without
// following links out.
//
// The scan reads the sources as C++ tokens (comments, strings and characters left out, raw
// strings too), keeps each file's namespace aliases and using-declarations, and knows the name
// of the function every line is in. It sees these kinds of access, however qualified (bare, `::`,
// `std::`, a namespace alias; a bare std::filesystem name counts with or without `using
// namespace`, since a path argument finds it anyway):
//  - the POSIX and C calls that take a path: open, creat, fopen, opendir, the stat family,
//    access, chmod/chown, link/symlink, rename, unlink/remove, mkdir/rmdir, truncate, realpath,
//    readlink, the temporary-name makers, the exec family, posix_spawn, system and popen;
//  - the `*at` calls when they are handed AT_FDCWD or an absolute name, which makes them calls
//    by path (given an open folder they count from it, as the door does);
//  - every std::filesystem function that asks or changes the disk, its folder iterators, and a
//    directory_entry made from a path;
//  - the file streams (ifstream, ofstream, fstream, filebuf and their basic_ forms), at the
//    place they are named: a stream opened later is counted where it was declared;
//  - libarchive's disk reader and writer and its by-name openers, libzip's by-name openers;
//  - the program's own helpers that take a path (the layers below the door are not scanned,
//    so what they do by path is seen where the code above calls them), and running a program.
// A member call (`x.open(`, `sf.Remove(`) is the object's business and is not taken for one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::atomicfile {
namespace {

namespace fs = std::filesystem;

struct Token {
  enum Kind { kIdent, kPunct, kString, kOther } kind;
  std::string text;  // a string literal's contents, without the quotes
  int line;
};

bool IdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The tokens of a C++ source. Preprocessor lines are left out with the comments: an #include
// names no call, and a macro that hid one would be seen where it is used only by its name.
std::vector<Token> Tokenize(std::string_view s) {
  std::vector<Token> out;
  int line = 1;
  bool line_start = true;
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto skip_to = [&](std::size_t end) {
    for (; i < end && i < n; ++i) line += s[i] == '\n';
  };
  // A quoted literal from the quote at i: contents with escapes kept as written.
  auto quoted = [&](char q) {
    std::string text;
    for (++i; i < n && s[i] != q && s[i] != '\n'; ++i) {
      if (s[i] == '\\' && i + 1 < n) text += s[i++];
      text += s[i];
    }
    ++i;
    return text;
  };
  while (i < n) {
    const char c = s[i];
    if (c == '\n') {
      ++line, ++i, line_start = true;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (line_start && c == '#') {
      while (i < n && s[i] != '\n') {
        if (s[i] == '\\' && i + 1 < n && s[i + 1] == '\n') ++line, ++i;
        ++i;
      }
      continue;
    }
    line_start = false;
    if (s.compare(i, 2, "//") == 0) {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (s.compare(i, 2, "/*") == 0) {
      std::size_t end = s.find("*/", i + 2);
      skip_to(end == std::string_view::npos ? n : end + 2);
      continue;
    }
    if (IdentStart(c)) {
      std::size_t b = i;
      while (i < n && IdentChar(s[i])) ++i;
      std::string word(s.substr(b, i - b));
      const bool prefix = word == "u8" || word == "u" || word == "U" || word == "L";
      const bool raw = word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR";
      if (i < n && s[i] == '"' && raw) {
        std::size_t open = s.find('(', i);
        if (open == std::string_view::npos) break;
        std::string close = ")" + std::string(s.substr(i + 1, open - i - 1)) + "\"";
        std::size_t end = s.find(close, open);
        if (end == std::string_view::npos) end = n;
        int at = line;
        std::string text(s.substr(open + 1, end - open - 1));
        skip_to(end + close.size());
        out.push_back({Token::kString, std::move(text), at});
        continue;
      }
      if (i < n && (s[i] == '"' || s[i] == '\'') && prefix) continue;  // the literal follows
      out.push_back({Token::kIdent, std::move(word), line});
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      std::size_t b = i;
      while (i < n && (IdentChar(s[i]) || s[i] == '.' || s[i] == '\'' ||
                       ((s[i] == '+' || s[i] == '-') && std::strchr("eEpP", s[i - 1])))) {
        ++i;
      }
      out.push_back({Token::kOther, std::string(s.substr(b, i - b)), line});
      continue;
    }
    if (c == '"') {
      int at = line;
      out.push_back({Token::kString, quoted('"'), at});
      continue;
    }
    if (c == '\'') {
      int at = line;
      out.push_back({Token::kOther, quoted('\''), at});
      continue;
    }
    for (std::string_view two : {"::", "->", "&&", "||"}) {
      if (s.compare(i, 2, two) == 0) {
        out.push_back({Token::kPunct, std::string(two), line});
        i += 2;
        goto next;
      }
    }
    out.push_back({Token::kPunct, std::string(1, c), line});
    ++i;
  next:;
  }
  return out;
}

// Where each token is: the function ("" at namespace level) and the innermost namespace.
struct Places {
  std::vector<std::string> function, space;
};

// The name of the function each token is in, by following braces: a
// brace at namespace or class level opens a namespace, a class, a function or an initialiser;
// everything inside a function (lambdas, local classes) belongs to it. Members are named
// Class::Name, as their definitions outside the class are.
Places PlacesOfTokens(const std::vector<Token>& t) {
  enum Kind { kNamespace, kClass, kFunction, kExpr };
  struct Scope {
    Kind kind;
    std::string name;
  };
  std::vector<Scope> stack;
  std::vector<std::size_t> header;  // tokens since the last declaration ended at this level
  std::vector<std::string> of(t.size()), space(t.size());
  auto inside = [&]() -> const Scope* {
    for (const auto& s : stack) {
      if (s.kind == kFunction) return &s;
    }
    return nullptr;
  };
  auto text = [&](std::size_t k) -> const std::string& { return t[header[k]].text; };
  auto is = [&](std::size_t k, std::string_view w) {
    return t[header[k]].kind != Token::kString && text(k) == w;
  };
  auto class_prefix = [&] {
    std::string p;
    for (const auto& s : stack) {
      if (s.kind == kClass && !s.name.empty()) p += s.name + "::";
    }
    return p;
  };
  // What a brace at namespace or class level opens, from the tokens before it.
  auto classify = [&]() -> Scope {
    std::size_t b = 0;
    int depth = 0;
    for (std::size_t k = 0; k < header.size(); ++k) {
      if (is(k, "(") || is(k, "[")) ++depth;
      if (is(k, ")") || is(k, "]")) --depth;
    }
    if (depth > 0) return {kExpr, ""};  // a braced value inside parentheses
    if (b < header.size() && is(b, "template")) {
      int angle = 0;
      for (++b; b < header.size(); ++b) {
        if (is(b, "<")) ++angle;
        if (is(b, ">") && --angle == 0) {
          ++b;
          break;
        }
      }
    }
    if (b >= header.size()) return {kExpr, ""};
    if (is(b, "namespace") || is(b, "extern")) {
      const bool named = header.size() > b + 1 && t[header.back()].kind == Token::kIdent;
      return {kNamespace, named ? text(header.size() - 1) : ""};
    }
    if (is(b, "class") || is(b, "struct") || is(b, "union") || is(b, "enum")) {
      std::string name;
      for (std::size_t k = b + 1; k < header.size() && !is(k, ":"); ++k) {
        if (t[header[k]].kind == Token::kIdent && text(k) != "final" && text(k) != "class") {
          name = text(k);
        }
      }
      return {kClass, name};
    }
    // A member initialiser list: `) : a_{x}` braces a value, not a body.
    for (std::size_t k = b; k + 1 < header.size(); ++k) {
      if (is(k, ")") && is(k + 1, ":")) {
        const std::string& last = text(header.size() - 1);
        if (t[header.back()].kind == Token::kIdent || last == ">") return {kExpr, ""};
        break;
      }
    }
    int angle = 0;
    for (std::size_t k = b; k < header.size(); ++k) {
      // `std::function<void(int)> Name(` : the parentheses of a template argument name nothing.
      if (is(k, "<")) ++angle;
      if (is(k, ">") && angle > 0) --angle;
      if (angle > 0) continue;
      if (is(k, "operator")) {
        std::string name = "operator";
        for (std::size_t m = k + 1; m < header.size() && !(is(m, "(") && m > k + 1); ++m) {
          name += text(m);
        }
        return {kFunction, class_prefix() + name};
      }
      if (is(k, "=")) {
        return {kFunction, k > b ? class_prefix() + text(k - 1) : ""};  // an initialiser
      }
      if (is(k, "(") && k > b && t[header[k - 1]].kind == Token::kIdent) {
        const std::string& w = text(k - 1);
        if (w == "decltype" || w == "alignas" || w == "__attribute__" || w == "noexcept") {
          continue;
        }
        std::string name = w;
        for (std::size_t m = k - 1;
             m >= b + 2 && is(m - 1, "::") && t[header[m - 2]].kind == Token::kIdent; m -= 2) {
          name = text(m - 2) + "::" + name;
        }
        if (k >= 2 && is(k - 2, "~")) name = "~" + name;
        return {kFunction, class_prefix() + name};
      }
    }
    // `Type name{…}` or a brace after a lambda: a value, named as its variable.
    for (std::size_t k = header.size(); k-- > b;) {
      if (t[header[k]].kind == Token::kIdent) return {kFunction, class_prefix() + text(k)};
    }
    return {kExpr, ""};
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const Scope* fn = inside();
    of[i] = fn ? fn->name : "";
    for (const auto& s : stack) {
      if (s.kind == kNamespace && !s.name.empty()) space[i] = s.name;
    }
    const bool punct = t[i].kind == Token::kPunct;
    if (fn) {
      if (punct && t[i].text == "{") stack.push_back({kExpr, ""});
      if (punct && t[i].text == "}") {
        if (stack.back().kind == kFunction) header.clear();
        stack.pop_back();
      }
      continue;
    }
    if (punct && t[i].text == "{") {
      Scope s = classify();
      // A member initialiser list and default arguments belong to the function they open.
      if (s.kind == kFunction) {
        for (std::size_t h : header) of[h] = s.name;
      }
      if (s.kind != kExpr) header.clear();
      stack.push_back(s);
    } else if (punct && t[i].text == "}") {
      if (!stack.empty()) {
        if (stack.back().kind != kExpr) header.clear();
        stack.pop_back();
      }
    } else if (punct && t[i].text == ";") {
      header.clear();
    } else if (punct && t[i].text == ":" && !header.empty() &&
               (text(header.size() - 1) == "public" || text(header.size() - 1) == "private" ||
                text(header.size() - 1) == "protected")) {
      header.clear();
    } else {
      header.push_back(i);
    }
  }
  return {std::move(of), std::move(space)};
}

// --- What counts as access by path -----------------------------------------------------------

// clang-format off
// C and POSIX calls that take a path.
const std::set<std::string, std::less<>> kPathCalls = {
    "open", "open64", "creat", "creat64", "fopen", "fopen64", "freopen", "opendir", "scandir",
    "stat", "stat64", "lstat", "lstat64", "access", "euidaccess", "eaccess", "chmod", "lchmod",
    "chown", "lchown", "link", "symlink", "rename", "unlink", "remove", "mkdir", "mkfifo",
    "mknod", "rmdir", "truncate", "truncate64", "realpath", "canonicalize_file_name", "readlink",
    "utime", "utimes", "lutimes", "chdir", "chroot", "statvfs", "statfs", "nftw", "ftw",
    "mkstemp", "mkostemp", "mkstemps", "mkdtemp", "setxattr", "lsetxattr", "getxattr",
    "lgetxattr", "removexattr", "lremovexattr", "dlopen", "execl", "execlp", "execle", "execv",
    "execvp", "execvpe", "execve", "posix_spawn", "posix_spawnp", "system", "popen"};
// Calls that count from an open folder, unless given AT_FDCWD or an absolute name.
const std::set<std::string, std::less<>> kAtCalls = {
    "openat", "openat64", "openat2", "fstatat", "fstatat64", "newfstatat", "statx", "faccessat",
    "faccessat2", "fchmodat", "fchownat", "mkdirat", "mkfifoat", "mknodat", "linkat",
    "symlinkat", "readlinkat", "renameat", "renameat2", "unlinkat", "utimensat", "futimesat",
    "execveat", "name_to_handle_at", "scandirat"};
// std::filesystem's functions and types that reach the disk.
const std::set<std::string, std::less<>> kFsCalls = {
    "canonical", "weakly_canonical", "copy", "copy_file", "copy_symlink", "create_directory",
    "create_directories", "create_directory_symlink", "create_hard_link", "create_symlink",
    "current_path", "equivalent", "exists", "file_size", "hard_link_count", "is_block_file",
    "is_character_file", "is_directory", "is_empty", "is_fifo", "is_other", "is_regular_file",
    "is_socket", "is_symlink", "last_write_time", "permissions", "proximate", "read_symlink",
    "relative", "remove", "remove_all", "rename", "resize_file", "space", "status",
    "symlink_status"};
const std::set<std::string, std::less<>> kFsTypes = {"directory_iterator",
                                                      "recursive_directory_iterator"};
const std::set<std::string, std::less<>> kStreams = {
    "ifstream",       "ofstream",       "fstream",       "filebuf",       "wifstream",
    "wofstream",      "wfstream",       "wfilebuf",      "basic_ifstream", "basic_ofstream",
    "basic_fstream",  "basic_filebuf"};
const std::set<std::string, std::less<>> kArchiveCalls = {
    "archive_read_open_filename", "archive_read_open_filename_w", "archive_read_open_filenames",
    "archive_read_open_file",     "archive_write_open_filename",  "archive_write_open_filename_w",
    "archive_write_open_file",    "archive_read_extract",         "zip_open",
    "zip_source_file",            "zip_source_file_create"};
// The program's helpers that take a path; a static member of a class of the same name is not.
const std::set<std::string, std::less<>> kOwnHelpers = {
    "ReadFileBytes", "WriteFileAtomic", "ReadRegular",      "OpenRegular", "OpenTruncate",
    "OpenAppend",    "WriteProtected",  "WriteChecked",     "WriteCheckedWith", "CopyWith",
    "MoveAside",     "MoveAsideLogged", "OwnFolder",        "SweepOwnFiles",
    "ReadWholeFile", "AsideName"};
// Helpers whose names are common, counted only with their namespace (or class).
const std::set<std::pair<std::string, std::string>> kQualifiedHelpers = {
    {"atomicfile", "Write"},        {"atomicfile", "Replace"},      {"atomicfile", "MoveTo"},
    {"platform", "Stat"},           {"platform", "FreeSpace"},      {"platform", "ReadOnlyDisk"},
    {"platform", "SyncFile"},       {"platform", "SyncDir"},        {"platform", "RenameDurable"},
    {"platform", "RenameNoReplace"}, {"platform", "PlaceNoReplace"}, {"platform", "RealPath"},
    {"platform", "OwnerOf"},        {"platform", "LookPath"},       {"platform", "OpenFolder"},
    {"platform", "ShowFile"},       {"platform", "Run"},            {"Process", "Start"},
    {"zipguard", "Open"},           {"zipguard", "OpenContext"},    {"modinfo", "ReadFile"},
    {"log", "SetFile"},             {"bridge", "LoadProps"}};

// clang-format on

// Words after which a name followed by "(" is called rather than declared.
const std::set<std::string, std::less<>> kWords = {
    "return", "co_return", "co_await", "co_yield", "throw", "else",   "case",
    "do",     "not",       "and",      "or",       "new",   "delete", "sizeof"};
bool CallsAfter(const Token& prev) {
  if (prev.kind == Token::kIdent) return kWords.contains(prev.text);
  return prev.text != ">" && prev.text != "*" && prev.text != "&" && prev.text != "~";
}

struct Finding {
  int line;
  std::string function;
  std::string what;
};

class PathScan {
 public:
  explicit PathScan(std::string_view source) : t_(Tokenize(source)), at_(PlacesOfTokens(t_)) {}

  std::vector<Finding> Run() {
    std::vector<Finding> found;
    for (i_ = 0; i_ < t_.size(); ++i_) {
      if (t_[i_].kind != Token::kIdent) continue;
      if (Aliases()) continue;
      NoteStatus();
      std::string what = Kind();
      if (!what.empty()) found.push_back({t_[i_].line, at_.function[i_], what + " " + t_[i_].text});
    }
    return found;
  }

 private:
  bool Is(std::size_t k, std::string_view w) const {
    return k < t_.size() && t_[k].kind != Token::kString && t_[k].text == w;
  }

  // The namespace a token is qualified by, resolved through the file's aliases; `global` when
  // written `::name`. Its first token's index lands in `start`.
  std::string Qualifier(std::size_t k, bool& global, std::size_t& start) const {
    std::vector<std::string> parts;
    global = false;
    start = k;
    while (start >= 2 && Is(start - 1, "::") && t_[start - 2].kind == Token::kIdent &&
           !kWords.contains(t_[start - 2].text)) {
      parts.insert(parts.begin(), t_[start - 2].text);
      start -= 2;
    }
    if (start >= 1 && Is(start - 1, "::")) global = true, --start;
    if (parts.empty() && !global && used_.contains(t_[k].text)) parts = {used_.at(t_[k].text)};
    if (!parts.empty() && aliases_.contains(parts[0])) parts[0] = aliases_.at(parts[0]);
    std::string q;
    for (const auto& p : parts) q += (q.empty() ? "" : "::") + p;
    return q;
  }

  static bool IsFilesystem(std::string_view q) {
    return q == "std::filesystem" || q == "std::__fs::filesystem" ||
           q == "std::experimental::filesystem" || q == "filesystem";
  }

  // `namespace x = std::filesystem;` and `using ns::name;`, remembered for what follows.
  bool Aliases() {
    if (Is(i_, "namespace") && i_ + 2 < t_.size() && t_[i_ + 1].kind == Token::kIdent &&
        Is(i_ + 2, "=")) {
      std::size_t k = i_ + 3;
      std::string target;
      if (Is(k, "::")) ++k;
      for (; k < t_.size() && !Is(k, ";"); ++k) target += t_[k].text;
      auto first = target.substr(0, target.find("::"));
      if (aliases_.contains(first)) target = aliases_.at(first) + target.substr(first.size());
      aliases_[t_[i_ + 1].text] = target;
      i_ = k;
      return true;
    }
    // `using ns::Name;` makes the bare name that one.
    if (Is(i_, "using") && !Is(i_ + 1, "namespace") && i_ + 2 < t_.size() && !Is(i_ + 2, "=")) {
      std::size_t k = i_ + 1;
      std::string target;
      if (Is(k, "::")) ++k;
      for (; k + 1 < t_.size() && !Is(k + 1, ";"); ++k) target += t_[k].text;
      if (target.ends_with("::")) target.resize(target.size() - 2);
      if (k < t_.size() && t_[k].kind == Token::kIdent) used_[t_[k].text] = target;
      i_ = k;
      return true;
    }
    return false;
  }

  // Names that hold a file_status: asking one whether it is a folder reads no disk.
  void NoteStatus() {
    const std::string& w = t_[i_].text;
    // `auto space = [](char c) {…}` makes a name of the function's own, not the library's.
    if (w == "auto" && i_ + 2 < t_.size() && t_[i_ + 1].kind == Token::kIdent && Is(i_ + 2, "=")) {
      locals_.insert(t_[i_ + 1].text);
    }
    if (w == "file_status" && i_ + 1 < t_.size() && t_[i_ + 1].kind == Token::kIdent) {
      status_vars_.insert(t_[i_ + 1].text);
    }
    if ((w == "status" || w == "symlink_status") && Is(i_ + 1, "(")) {
      bool global = false;
      std::size_t start = i_;
      Qualifier(i_, global, start);
      if (start >= 2 && Is(start - 1, "=") && t_[start - 2].kind == Token::kIdent) {
        status_vars_.insert(t_[start - 2].text);
      }
    }
  }

  // Whether the call whose "(" is at k asks a file_status rather than the disk.
  bool AsksStatus(std::size_t k) const {
    if (t_[k + 1].kind == Token::kIdent && status_vars_.contains(t_[k + 1].text) &&
        (Is(k + 2, ")") || Is(k + 2, ","))) {
      return true;
    }
    return false;
  }

  // The arguments of the call whose "(" is at k: their count and whether one is AT_FDCWD or
  // an absolute name.
  struct Args {
    int count = 0;
    bool by_path = false;
  };
  Args ArgsAt(std::size_t k) const {
    Args a;
    int depth = 0;
    bool any = false;
    for (; k < t_.size(); ++k) {
      const bool str = t_[k].kind == Token::kString;
      if (!str && (t_[k].text == "(" || t_[k].text == "{" || t_[k].text == "[")) {
        if (depth++ == 0) continue;
      }
      if (!str && (t_[k].text == ")" || t_[k].text == "}" || t_[k].text == "]")) {
        if (--depth == 0) break;
      }
      any = true;
      if (depth == 1 && !str && t_[k].text == ",") ++a.count;
      if (!str && t_[k].text == "AT_FDCWD") a.by_path = true;
      if (str && t_[k].text.starts_with('/')) a.by_path = true;
    }
    if (any) ++a.count;
    return a;
  }

  // What kind of access the name at i_ is, or "".
  std::string Kind() const {
    const std::string& w = t_[i_].text;
    bool global = false;
    std::size_t start = i_;
    const std::string q = Qualifier(i_, global, start);
    if (start > 0 && (Is(start - 1, ".") || Is(start - 1, "->"))) return "";  // a member
    const bool call = Is(i_ + 1, "(") && (start == 0 || CallsAfter(t_[start - 1]));
    const bool c_level = q.empty() || q == "std";
    // A bare name is std::filesystem's under `using namespace`, and found for a path argument
    // by argument-dependent lookup without one.
    const bool fs = q.empty() && !global;
    if (kStreams.contains(w) && c_level) return "file stream";
    if (kFsTypes.contains(w) && (IsFilesystem(q) || q.empty())) return "folder listing";
    if (w == "directory_entry" && (IsFilesystem(q) || q.empty()) &&
        (Is(i_ + 1, "(") || Is(i_ + 1, "{") ||
         (i_ + 2 < t_.size() && t_[i_ + 1].kind == Token::kIdent &&
          (Is(i_ + 2, "(") || Is(i_ + 2, "{"))))) {
      return "folder entry";
    }
    if (!call) return "";
    if (q.empty() && !global && locals_.contains(w)) return "";
    const Args args = ArgsAt(i_ + 1);
    if (kFsCalls.contains(w) && (IsFilesystem(q) || fs)) {
      // Each asks about a path it is given; `status()` alone is a member of the code's own.
      if (args.count == 0) return "";
      if ((w == "exists" || w.starts_with("is_")) && AsksStatus(i_ + 1)) return "";
      // std::remove(first, last, value) and the like are algorithms, not the file calls.
      if (q.empty() && (w == "copy" || w == "remove") && args.count > 2) return "";
      return "std::filesystem";
    }
    if (kPathCalls.contains(w) && c_level) {
      if (w == "remove" && args.count != 1) return "";
      return "path call";
    }
    if (kAtCalls.contains(w) && c_level && args.by_path) return "path call";
    if (c_level && q != "std" &&
        (kArchiveCalls.contains(w) || w.starts_with("archive_read_disk_") ||
         w.starts_with("archive_write_disk_"))) {
      return "archive by path";
    }
    // A bare name inside a namespace is that namespace's own.
    const std::string last =
        q.empty() && !global ? at_.space[i_]
                             : q.substr(q.rfind(':') == std::string::npos ? 0 : q.rfind(':') + 1);
    if (kOwnHelpers.contains(w) &&
        (last.empty() || !std::isupper(static_cast<unsigned char>(last[0])))) {
      return "helper by path";
    }
    if (w == "ScanJarForSVC" && args.count == 1) return "helper by path";
    if (kQualifiedHelpers.contains({last, w})) return "helper by path";
    return "";
  }

  std::vector<Token> t_;
  Places at_;
  // The house name for std::filesystem, also where a header brought it in.
  std::map<std::string, std::string> aliases_ = {{"fs", "std::filesystem"}};
  std::set<std::string> status_vars_;
  std::set<std::string> locals_;
  std::map<std::string, std::string> used_;
  std::size_t i_ = 0;
};

std::vector<Finding> ScanSource(std::string_view source) { return PathScan(source).Run(); }

// --- Which sources are the program's --------------------------------------------------------

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The sources each CMakeLists.txt below `src` compiles into the program (a library it links
// into its executable) and into tests only, relative to `src`.
struct Build {
  std::set<std::string> program, listed;
};
Build ReadBuild(const fs::path& src) {
  Build b;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (e.path().filename() != "CMakeLists.txt") continue;
    const std::string text = ReadAll(e.path());
    const fs::path dir = fs::relative(e.path().parent_path(), src);
    for (std::size_t at = text.find('('); at != std::string::npos; at = text.find('(', at + 1)) {
      std::size_t w = at;
      while (w > 0 && IdentChar(text[w - 1])) --w;
      const std::string cmd = text.substr(w, at - w);
      if (cmd != "qv_library" && cmd != "qv_test" && cmd != "add_executable" &&
          cmd != "add_library") {
        continue;
      }
      std::size_t end = at;
      for (int depth = 0; end < text.size(); ++end) {
        if (text[end] == '(') ++depth;
        if (text[end] == ')' && --depth == 0) break;
      }
      std::istringstream words(text.substr(at + 1, end - at - 1));
      std::vector<std::string> list(std::istream_iterator<std::string>(words), {});
      const bool main = cmd == "qv_library" && std::ranges::count(list, "MAIN") > 0;
      for (const auto& f : list) {
        if (!f.ends_with(".cpp")) continue;
        const std::string rel = (dir / f).lexically_normal().generic_string();
        b.listed.insert(rel);
        if (main) b.program.insert(rel);
      }
    }
  }
  b.program.insert("main.cpp");
  return b;
}

// Tests, benchmarks and their helpers make the folders they work in. A source counts as one by
// its name, or when the build compiles it into tests only; a header when only those include it.
// A helper compiled into the program is the program's.
class Sources {
 public:
  explicit Sources(const fs::path& src) : src_(src), build_(ReadBuild(src)) {
    for (const auto& e : fs::recursive_directory_iterator(src)) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      const std::string rel = fs::relative(e.path(), src).generic_string();
      std::istringstream in(ReadAll(e.path()));
      for (std::string line; std::getline(in, line);) {
        const auto at = line.find("#include \"");
        if (at == std::string::npos) continue;
        const auto b = at + 10;
        includers_[line.substr(b, line.find('"', b) - b)].push_back(rel);
      }
    }
  }

  bool TestOnly(const std::string& rel) {
    if (auto it = test_only_.find(rel); it != test_only_.end()) return it->second;
    test_only_[rel] = true;  // an include cycle decides nothing
    bool test = rel.ends_with("_test.cpp") || rel.ends_with("_bench.cpp");
    if (!test && rel.ends_with(".cpp")) {
      test = build_.listed.contains(rel) && !build_.program.contains(rel);
    } else if (!test) {
      const auto& by = includers_[rel];
      test = !by.empty() && std::ranges::all_of(by, [&](const auto& f) { return TestOnly(f); });
    }
    return test_only_[rel] = test;
  }

  // The layers below the door are not scanned: what they do by path is seen where they are
  // called from above.
  bool Scanned(const std::string& rel) {
    if (rel.starts_with("platform/") || rel.starts_with("base/") ||
        rel.starts_with("atomicfile/")) {
      return false;
    }
    return !TestOnly(rel);
  }

 private:
  fs::path src_;
  Build build_;
  std::map<std::string, std::vector<std::string>> includers_;
  std::map<std::string, bool> test_only_;
};

// --- Where the program reaches a path, and why that path is no server folder ----------------

struct Allowed {
  std::string_view file, function, why;
};

// clang-format off
const std::vector<Allowed> kAllowed = {
    {"ai/prices.cpp", "PriceBook::Fetch", "the price list in the data folder's cache"},
    {"ai/prices.cpp", "PriceBook::LoadLocked", "the price list in the data folder's cache"},
    {"ai/prices.cpp", "WriteFileAtomic", "the price list in the data folder's cache"},
    {"ai/service.cpp", "Ledger::LoadLocked", "the AI settings and history in the data folder"},
    {"ai/service.cpp", "Ledger::SaveLocked", "the AI settings and history in the data folder"},
    {"ai/service.cpp", "ReadFile", "the AI settings and history in the data folder"},
    {"ai/service.cpp", "Service::SaveLocked", "the AI settings and history in the data folder"},
    {"ai/service.cpp", "Service::Service", "the AI settings and history in the data folder"},
    {"app/config.cpp", "ReadConfigFile", "config.json of the data folder"},
    {"app/config.cpp", "WriteLocked", "config.json of the data folder"},
    {"app/datadir.cpp", "CheckSettingsOwner",
     "the data folder's own entries, checked and closed at start"},
    {"app/datadir.cpp", "ChooseDataDir",
     "the data folder's own entries, checked and closed at start"},
    {"app/datadir.cpp", "CloseFoldersIn",
     "the data folder's own entries, checked and closed at start"},
    {"app/datadir.cpp", "MakeOwnDir", "the data folder's own entries, checked and closed at start"},
    {"app/machine.cpp", "DiskFree",
     "free space of the volume holding the data folder or a folder the person chose; nothing "
     "is opened"},
    {"app/runlock.cpp", "HandOver", "the lock and socket of the data folder"},
    {"app/runlock.cpp", "HandoverPoint::Start", "the lock and socket of the data folder"},
    {"app/runlock.cpp", "LockDataDir", "the lock and socket of the data folder"},
    {"app/trust.cpp", "CheckDataFolder",
     "owners and modes of what is about to run, looked at, never read"},
    {"app/trust.cpp", "CheckHeld",
     "owners and modes of what is about to run, looked at, never read"},
    {"app/trust.cpp", "CheckOwnFolders",
     "owners and modes of what is about to run, looked at, never read"},
    {"app/trust.cpp", "CheckJavaHome",
     "the Java home's real place, whose whole tree is then walked from one open descriptor"},
    {"app/trust.cpp", "CheckWay",
     "owners and modes of what is about to run, looked at, never read"},
    {"app/trust.cpp", "JavaHome",
     "which folder above a Java launcher is its home, asked before that home is walked"},
    {"app/trust.cpp", "OpenTop",
     "the top of a tree the person chose (a server, backups or Java folder), opened once and "
     "walked from that descriptor"},
    {"app/trust.cpp", "OpenRunnable",
     "owners and modes of what is about to run, looked at, never read"},
    {"app/trust.cpp", "RealDeepest",
     "owners and modes of what is about to run, looked at, never read"},
    {"app/trust.cpp", "RealPlace",
     "where a refused entry really lies, for the command that mends it; nothing is opened"},
    {"app/trust.cpp", "WalkTree",
     "owners of folders the walk holds open (descriptors, not paths), and entries of them by name"},
    {"app/trust.cpp", "WhoseIs",
     "whose a refused entry and its folder are, to decide whether a command may be given"},
    {"assistant/service.cpp", "Service::Load", "the assistant's sessions in the data folder"},
    {"assistant/service.cpp", "Service::Remove", "the assistant's sessions in the data folder"},
    {"assistant/service.cpp", "Service::WriteLocked",
     "the assistant's sessions in the data folder"},
    {"autostart/autostart.cpp", "Enabled", "the login autostart entry"},
    {"autostart/autostart.cpp", "RemoveEntry", "the login autostart entry"},
    {"autostart/autostart.cpp", "Set", "the login autostart entry"},
    {"bridge/jar.cpp", "Jar", "the bridge jars bundled with the program"},
    {"bridge/jar.cpp", "ReadBundled", "the bridge jars bundled with the program"},
    {"bridge/props.cpp", "LoadProps",
     "callers hand files of the data folder; a server's go through LoadServerProps"},
    {"bridge/props.cpp", "ReadWholeFile",
     "callers hand files of the data folder or the bundle; a server's go through "
     "ReadServerFile"},
    {"bridge/props.cpp", "WriteFileAtomic", "a file of the data folder and its temporary twin"},
    {"bridge/svc.cpp", "CopyIn", "the program's own download, copied in through the door below"},
    {"bridge/svc.cpp", "InstallSVC", "the program's own download folder"},
    {"bridge/svc.cpp", "ScanJarForSVC", "the program's own download, before it is moved in"},
    {"companion/install.cpp", "CheckModsToml",
     "the finished file by its open descriptor (/proc/self/fd)"},
    {"companion/service.cpp", "Service::GetManifest",
     "the companion manifest bundled with the program"},
    {"diskguard/diskguard.cpp", "Free", "free-space leases on any file the caller opened"},
    {"diskguard/diskguard.cpp", "VolumeOf", "free-space leases on any file the caller opened"},
    {"dl/connect_env.cpp", "ExtraCaBundle", "the CA file named by the environment"},
    {"dl/connect_env.cpp", "ReadFile", "the CA file named by the environment"},
    {"dl/fetch.cpp", "Attempt", "download targets the caller chose"},
    {"dl/fetch.cpp", "Fetch", "download targets the caller chose"},
    {"dl/fetch.cpp", "FetchInto", "the program's own download folder"},
    {"dl/fetch.cpp", "KeepExisting", "download targets the caller chose"},
    {"hostdlg/hostdlg.cpp", "RunDialog",
     "runs the desktop's file dialog (zenity) found on PATH; it is handed no path of ours"},
    {"inst/adopt.cpp", "Importer::AdoptAsync", "the Java the person named for the adopted server"},
    {"inst/adopt.cpp", "Importer::CheckAdoptDir",
     "the folder the person chose to adopt, asked whether it is one before it becomes a server "
     "folder"},
    {"inst/adopt.cpp", "Importer::RunAdopt", "the Java the person named for the adopted server"},
    {"inst/backup.cpp", "BackupCopies",
     "the archives in the backup folders (the data folder's or the one the person chose)"},
    {"inst/backup.cpp", "BackupLease", "the server's backup folder"},
    {"inst/backup.cpp", "DeleteBackup", "an archive of the server's backup folder"},
    {"inst/backup.cpp", "ListBackups", "the server's backup folders"},
    {"inst/backup.cpp", "Prune", "an archive of the server's backup folder"},
    {"inst/backup.cpp", "RestoreBackup", "a backup archive in the backups folder"},
    {"inst/backup.cpp", "ZipWorldDirs", "the archive's temporary file in the backup folder"},
    {"inst/create.cpp", "Creator::CreateSteps",
     "the new server folder being made, before it holds anything"},
    {"inst/create.cpp", "Creator::DiscardCreating",
     "the half-made server folder itself, emptied through its door above"},
    {"inst/create.cpp", "Creator::FetchToInstance",
     "the download cache, copied into the server folder through its door"},
    {"inst/create.cpp", "Creator::ReserveDirFor",
     "the folder that holds the servers, before the new one is reserved"},
    {"inst/create.cpp", "KnownRootThere",
     "the folders that hold the servers, asked whether each still stands"},
    {"inst/create.cpp", "RunInstallerOnce",
     "runs the loader's installer, which the program downloaded, in the new server folder it "
     "is making; the Java is checked before"},
    {"inst/fileio.cpp", "ReadFileBytes",
     "callers hand the program's own files; a server's go through ReadServerFile"},
    {"inst/fileio.cpp", "RemoveServerFolder", "the folder that holds the server folder"},
    {"inst/fileio.cpp", "WriteFileAtomic",
     "callers hand the program's own files; a server's go through WriteServerFile"},
    {"inst/importpack.cpp", "CopyLocalFile",
     "the file in the local source folder the person chose"},
    {"inst/importpack.cpp", "FindLocalFile",
     "the local source folder the person chose for a pack's files"},
    {"inst/importpack.cpp", "Importer::ImportModpackAsync",
     "the uploaded pack in the upload folder"},
    {"inst/launchfolder.cpp", "LaunchFolder::Make",
     "the data folder's cache, where each start makes its own launch folder"},
    {"inst/launchfolder.cpp", "LaunchFolder::Link",
     "a file the start holds open (/proc/self/fd), linked into its own launch folder"},
    {"inst/leftovers.cpp", "IsRealDir",
     "a server folder's own root, asked without following a link at it, before its door is "
     "opened"},
    {"inst/leftovers.cpp", "OpenOwnBelow", "the data folder or a backup folder the person chose"},
    {"inst/manager.cpp", "Instance::JavaMissing", "the Java the server is set to run with"},
    {"inst/manager.cpp", "Manager::LoadAll",
     "the folder of servers, whose entries are the server folders"},
    {"inst/manager.cpp", "Manager::LoadOne",
     "a server folder's own root, and whether a folder refused as untrusted holds "
     "instance.json, asked without following a link at it"},
    {"inst/manager.cpp", "Manager::NoteMissingServers",
     "a remembered server folder's own root, asked whether it is gone"},
    {"inst/manager.cpp", "Manager::SetJava", "the Java the person chose for a server"},
    {"inst/pending.cpp", "Importer::ResolvePending",
     "a file the person named to fill a pack's missing download"},
    {"inst/pending.cpp", "Importer::TrustDownload", "the download cache's staging folder"},
    {"inst/ports.cpp", "ListenerOwner", "the system's socket table"},
    {"inst/realpath.cpp", "Absolute",
     "the program's working directory, to make a path given relative whole"},
    {"inst/realpath.cpp", "DescriptorPath",
     "/proc/self/fd, the name of a descriptor the program holds"},
    {"inst/realpath.cpp", "RealPathStrict",
     "resolves a path by opening it without reading (O_PATH); callers check the result lies "
     "inside"},
    {"inst/realpath.cpp", "ResolveExisting",
     "resolves a path by opening it without reading (O_PATH); callers check the result lies "
     "inside"},
    {"inst/seen.cpp", "ReadSeen", "the record of server folders in the data folder"},
    {"inst/seen.cpp", "WriteSeen", "the record of server folders in the data folder"},
    {"inst/server.cpp", "NewLaunchFolder",
     "a private temporary folder of this process (mode 0700) for the start's launch files"},
    {"inst/server.cpp", "Manager::OpenDir",
     "hands the server folder's path to the person's file manager; nothing is read"},
    {"inst/server.cpp", "Manager::StartLocked",
     "the Java launcher the person chose, looked at before it is opened and checked to run"},
    {"inst/serverimport.cpp", "Importer::ImportServerAsync",
     "the uploaded pack in the upload folder"},
    {"inst/serverimport.cpp", "Importer::RunServerImport",
     "makes the new server folder itself; what goes in goes through its door"},
    {"inst/zipstream.cpp", "ZipStreamWriter::AddFile",
     "a file its caller names; the program's archives of server folders stream what the door "
     "opened"},
    {"java/runtime.cpp", "DirSize", "runtimes/ of the data folder"},
    {"java/runtime.cpp", "DownloadAndExtract", "runtimes/ of the data folder"},
    {"java/runtime.cpp", "Ensure", "runtimes/ of the data folder"},
    {"java/runtime.cpp", "ExtractInto", "runtimes/ of the data folder"},
    {"java/runtime.cpp", "ExtractTarGz", "runtimes/ of the data folder"},
    {"java/runtime.cpp", "Finalize", "runtimes/ of the data folder"},
    {"java/runtime.cpp", "FromMojang", "runtimes/ of the data folder"},
    {"java/runtime.cpp", "Installed", "runtimes/ of the data folder"},
    {"java/runtime.cpp", "IsInstalled", "runtimes/ of the data folder"},
    {"java/runtime.cpp", "OpenArchive", "runtimes/ of the data folder"},
    {"java/runtime.cpp", "Resolve", "runtimes/ of the data folder"},
    {"java/scan.cpp", "AddChildren", "Java installations and cache/javas.json"},
    {"java/scan.cpp", "AddManual", "Java installations and cache/javas.json"},
    {"java/scan.cpp", "Candidates::Add", "Java installations and cache/javas.json"},
    {"java/scan.cpp", "IsDir", "Java installations and cache/javas.json"},
    {"java/scan.cpp", "IsFile", "Java installations and cache/javas.json"},
    {"java/scan.cpp", "LoadLocked", "Java installations and cache/javas.json"},
    {"java/scan.cpp", "ProbeJava", "Java installations and cache/javas.json"},
    {"java/scan.cpp", "Remove", "Java installations and cache/javas.json"},
    {"java/scan.cpp", "SameLauncher", "Java installations and cache/javas.json"},
    {"java/scan.cpp", "Scan", "Java installations and cache/javas.json"},
    {"java/scan.cpp", "UnderRuntimes", "Java installations and cache/javas.json"},
    {"java/scan.cpp", "WriteCacheLocked", "Java installations and cache/javas.json"},
    {"main.cpp", "OpenInBrowser", "runs the desktop's opener on the program's own address"},
    {"mcp/bridge.cpp", "ProcessAlive", "MCP's runtime record in the data folder and /proc"},
    {"mcp/bridge.cpp", "Run::FindPort", "MCP's runtime record in the data folder and /proc"},
    {"mcp/service.cpp", "Service::SaveLocked", "MCP's settings and tokens in the data folder"},
    {"mcp/service.cpp", "Service::Service", "MCP's settings and tokens in the data folder"},
    {"mcp/service.cpp", "Service::WriteRuntime", "MCP's settings and tokens in the data folder"},
    {"mcsrc/mojang.cpp", "ReadFile", "the download cache"},
    {"mcsrc/mojang.cpp", "WriteCacheFile", "the download cache"},
    {"modcart/download.cpp", "FileSHA1",
     "a jar the program keeps itself (staged upload or finished download)"},
    {"modcart/download.cpp", "MoveIn", "the program's own file that was to be moved in"},
    {"modcart/download.cpp", "Service::Download", "the program's own download folder"},
    {"modcart/local.cpp", "CopyExclusive", "an upload in the data folder's cache"},
    {"modcart/local.cpp", "MoveFile", "an upload moved to the staged jars in the data folder"},
    {"modcart/local.cpp", "Service::AddLocal", "the upload's staging file"},
    {"modcart/local.cpp", "Service::ClearAll", "the staged jars in the data folder"},
    {"modcart/local.cpp", "Service::InstallLocal", "the program's own download folder"},
    {"modcart/local.cpp", "Service::ReadStaged", "the cart's staged jars in the data folder"},
    {"modcart/local.cpp", "Service::RemoveLocal", "the staged jars in the data folder"},
    {"modcart/local.cpp", "Service::StagedPath", "the cart's staged jars in the data folder"},
    {"modcart/local.cpp", "Service::SweepStaged", "the staged jars in the data folder"},
    {"modcart/store.cpp", "Service::LoadLocked", "the cart and its staged jars in the data folder"},
    {"modcart/store.cpp", "Service::ReallyMissing",
     "the cart and its staged jars in the data folder"},
    {"modcart/store.cpp", "Service::WriteLocked",
     "the cart and its staged jars in the data folder"},
    {"modinfo/modinfo.cpp", "ReadFile",
     "a jar the program keeps itself (an upload, a staged download)"},
    {"modpack/extract.cpp", "ExtractOverrides",
     "the uploaded or downloaded pack in the program's staging"},
    {"modpack/extract.cpp", "ExtractServer",
     "the uploaded or downloaded pack in the program's staging"},
    {"modpack/parse.cpp", "Parse", "the uploaded or downloaded pack in the program's staging"},
    {"music/service.cpp", "Service::LoadSettings", "the music settings of the data folder"},
    {"music/service.cpp", "Service::SaveSettingsLocked", "the music settings of the data folder"},
    {"ops/catalog/catalog_ai.cpp", "MoveOldAIFiles", "the AI documents of the data folder"},
    {"ops/catalog/catalog_app.cpp", "Cat::AppOps",
     "shows a folder the person names, or a file the program gave out, in the person's file "
     "manager; nothing is read"},
    {"ops/catalog/catalog_app.cpp", "MakeFolder", "the servers or backups folder the person chose"},
    {"ops/catalog/catalog_import.cpp", "Cat::ImportOps",
     "the uploaded pack in the data folder's cache"},
    {"ops/catalog/catalog_mc.cpp", "KnownJava",
     "the Java installations the program found or was given"},
    {"ops/catalog/catalog_mcp.cpp", "ExecutablePath",
     "/proc/self/exe, the program's own executable"},
    {"ops/catalog/catalog_modcart.cpp", "Cat::ModcartOps",
     "the upload's staging file in the data folder's cache"},
    {"ops/catalog/catalog_resources.cpp", "Cat::ResourceOps", "the program's own download folder"},
    {"ops/catalog/catalog_toolbox.cpp", "Cat::ToolboxOps",
     "a skin upload in the data folder's cache"},
    {"ops/catalog/catalog_transfer.cpp", "InUploadDir",
     "the uploaded package in the transfer cache"},
    {"ops/catalog/catalog_worldimport.cpp", "Cat::WorldOps",
     "a world upload in the data folder's cache"},
    {"ops/catalog/port_table_linux.cpp", "PortTable", "/proc of the system"},
    {"ops/catalog/port_table_linux.cpp", "ProcessName", "/proc of the system"},
    {"ops/catalog/port_table_linux.cpp", "SocketOwners", "/proc of the system"},
    {"ops/oplog.cpp", "Log::FilesLocked", "the operation log in the data folder"},
    {"ops/oplog.cpp", "Log::PruneLocked", "the operation log in the data folder"},
    {"ops/oplog.cpp", "Log::Query", "the operation log in the data folder"},
    {"ops/oplog.cpp", "Log::Write", "the operation log in the data folder"},
    {"secret/secret.cpp", "LoadLocked", "secrets.json and the sealing key"},
    {"secret/secret.cpp", "Store::Set", "secrets.json and the sealing key"},
    {"toolbox/mrpack.cpp", "OpenOverride", "a jar staged in the cart of the data folder"},
    {"toolbox/packfile.cpp", "OwnCacheFolder", "the generated packs in the data folder's cache"},
    {"toolbox/packfile.cpp", "~CacheFile", "the generated packs in the data folder's cache"},
    {"toolbox/service.cpp", "CopyToHost",
     "a folder the person at this computer chose by its full path (refused to LAN callers)"},
    {"toolbox/service.cpp", "Service::EvictLocked",
     "the generated packs in the data folder's cache"},
    {"toolbox/service.cpp", "Service::GetDownload",
     "the generated packs in the data folder's cache"},
    {"toolbox/service.cpp", "Service::HostDestination",
     "a folder the person at this computer chose by its full path (refused to LAN callers)"},
    {"toolbox/service.cpp", "Service::KeepPack", "the generated packs in the data folder's cache"},
    {"toolbox/service.cpp", "Service::LoadCachedDownloads",
     "the generated packs in the data folder's cache"},
    {"toolbox/service.cpp", "Service::PatchMrpackDraft", "the toolbox's data folder"},
    {"toolbox/service.cpp", "Service::ReadDraftLocked", "the pack draft in the data folder"},
    {"toolbox/service.cpp", "Service::SaveArtifact",
     "the generated packs in the data folder's cache"},
    {"toolbox/skin.cpp", "ValidateAndNormalizeSkinPNG", "a skin upload in the data folder's cache"},
    {"transfer/export.cpp", "InsideServer",
     "compares where an export folder and a server folder lead, to refuse one inside the other"},
    {"transfer/export.cpp", "PlaceFile", "the finished package in the transfer cache"},
    {"transfer/export.cpp", "Service::ExportAsync", "the transfer cache"},
    {"transfer/export.cpp", "Service::MakeExportDir",
     "the export folder the person named, refused inside the server folder"},
    {"transfer/export.cpp", "Service::RemoveLeftoverUploads", "the transfer cache's upload folder"},
    {"transfer/export.cpp", "Service::RunExport", "the transfer cache"},
    {"transfer/extract.cpp", "ExtractPrefix", "the handover package being imported"},
    {"transfer/import.cpp", "Service::ImportAsync", "the uploaded package in the transfer cache"},
    {"transfer/import.cpp", "Service::RunImport",
     "makes the new server folder itself; what goes in goes through its door"},
    {"transfer/pack.cpp", "ModTime", "a handover package, uploaded or written by the program"},
    {"transfer/pack.cpp", "PackEULAAccepted",
     "a handover package, uploaded or written by the program"},
    {"transfer/pack.cpp", "PackPort", "a handover package, uploaded or written by the program"},
    {"transfer/pack.cpp", "ReadManifest", "a handover package, uploaded or written by the program"},
    {"transfer/pack.cpp", "Summarize", "a handover package, uploaded or written by the program"},
    {"transfer/pack.cpp", "WritePack", "the package being written in the transfer cache"},
    {"tunnel/provider.cpp", "CustomProvider::Launch", "runtimes/frpc of the data folder"},
    {"tunnel/provider.cpp", "ExtractFlat", "runtimes/frpc of the data folder"},
    {"tunnel/provider.cpp", "FindExe", "runtimes/frpc of the data folder"},
    {"tunnel/provider.cpp", "FrpcGoneHint", "runtimes/frpc of the data folder"},
    {"tunnel/provider.cpp", "NatfrpProvider::EnsureFrpc", "runtimes/frpc of the data folder"},
    {"tunnel/provider.cpp", "OpenfrpProvider::EnsureFrpc", "runtimes/frpc of the data folder"},
    {"tunnel/run.cpp", "Manager::StartWith",
     "runs frpc from runtimes/ of the data folder or the path the person set"},
    {"tunnel/store.cpp", "Manager::LoadLocked", "the tunnel records in the data folder"},
    {"tunnel/store.cpp", "Manager::SaveLocked", "the tunnel records in the data folder"},
    {"tunnel/store.cpp", "Manager::ScrubCustomConfigs", "the tunnel records in the data folder"},
    {"update/swap.cpp", "Apply", "the program's own executable"},
    {"update/swap.cpp", "SpawnDetached", "the program's own executable"},
    {"update/swap.cpp", "StartSwap", "the program's own executable"},
    {"web/host_only.cpp", "Inside",
     "compares where a path the person gave and a folder lead; opens nothing"},
    {"web/http.cpp", "SendFile", "files the routes hand out, opened by them"},
    {"web/import_upload.cpp", "ImportModpackArgs", "the uploaded pack in the upload folder"},
    {"web/modcart_routes.cpp", "ModcartRoutes", "an upload in the data folder's cache"},
    {"web/routes.cpp", "Server::ServeBgList", "the page's background images in the data folder"},
    {"web/toolbox_routes.cpp", "ToolboxRoutes", "a skin upload in the data folder's cache"},
    {"web/transfer_routes.cpp", "TransferRoutes",
     "the export folder this call made, and the transfer cache's uploads"},
    {"web/uploads.cpp", "CreateOwnFile",
     "an upload's staging files, in the folders the routes give"},
    {"web/uploads.cpp", "CreateUploadFile",
     "an upload's staging files, in the folders the routes give"},
    {"web/uploads.cpp", "FileReader::FileReader",
     "an upload's staging files, in the folders the routes give"},
    {"web/uploads.cpp", "MultipartParser::Part",
     "an upload's staging files, in the folders the routes give"},
    {"web/uploads.cpp", "ParseUpload", "an upload's staging files, in the folders the routes give"},
    {"web/uploads.cpp", "ReceiveFile", "an upload's staging files, in the folders the routes give"},
    {"web/uploads.cpp", "WritePieces", "an upload's staging files, in the folders the routes give"},
    {"web/uploads.cpp", "~Form", "an upload's staging files, in the folders the routes give"},
    {"web/world_routes.cpp", "WorldRoutes", "the world upload folder in the data folder's cache"},
    {"worldimport/folder.cpp", "SessionLockHeld",
     "the world chosen as the import's source, where it lies"},
    {"worldimport/nbt/nbt.cpp", "ReadPath",
     "a file its caller names; no caller in the program hands it a server's file"},
    {"worldimport/scan.cpp", "ScanPath",
     "the file or folder the person chose to import from, read only"},
    {"worldimport/scan.cpp", "SingleNBT", "the file the person chose to import from, read only"},
    {"worldimport/service.cpp", "OwnUploads", "the upload folder in the data folder's cache"},
    {"worldimport/service.cpp", "Service::HoldUpload", "an upload in the data folder's cache"},
    {"worldimport/service.cpp", "Service::ReleaseUpload", "an upload in the data folder's cache"},
    {"worldimport/service.cpp", "Service::RemoveUnusedUpload",
     "an upload in the data folder's cache"},
    {"worldimport/source.cpp", "OpenFolder", "the folder the person chose to import from"},
    {"worldimport/source.cpp", "OpenZip", "the archive the person chose to import from"},
    {"worldimport/source.cpp", "RealOr", "the folder or archive the person chose to import from"},
    {"worldimport/source.cpp", "Sniff", "the file the person chose to import from, read only"},
    {"worldimport/source.cpp", "Source::Open", "a file of the import's source, read only"},
    {"worldimport/stage.cpp", "CopyEntry",
     "a file of the folder the person chose to import from, checked unchanged before it is "
     "copied"},
    {"zipguard/zipguard.cpp", "Open",
     "an archive the caller named by path (server folders use OpenFd)"},
    {"zipguard/zipguard.cpp", "OpenContext",
     "an archive the caller named by path (server folders use OpenFd)"},
};
// clang-format on

// Each kind the scan knows, planted, is found in the function it is in; what only names a call,
// or is an object's own business, is not.
TEST(ServerFolderDoor, TheScanFindsEachKindOfAccessByPath) {
  struct Case {
    std::string_view code;
    std::string_view found;  // the function it is found in; "-" when nothing is found
  };
  const Case cases[] = {
      {"int F(const fs::path& d) { return open((d / \"server.properties\").c_str(), 0); }", "F"},
      {"void F() { unlink(p.c_str()); }", "F"},
      {"int F() { return ::unlink(p.c_str()); }", "F"},
      {"void F() { rename(a.c_str(), b.c_str()); }", "F"},
      {"void F() { int fd = ::openat(AT_FDCWD, p.c_str(), O_RDONLY); }", "F"},
      {"void F() { unlinkat(AT_FDCWD, p.c_str(), 0); }", "F"},
      {"void F() { ::renameat(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str()); }", "F"},
      {"void F() { ::mkdirat(AT_FDCWD, p.c_str(), 0700); }", "F"},
      {"void F() { ::fstatat(dfd, \"/etc/passwd\", &st, 0); }", "F"},
      {"void F() { fs::create_hard_link(a, b); }", "F"},
      {"void F() { ::link(a.c_str(), b.c_str()); }", "F"},
      {"void F() { ::symlink(\"/\", p.c_str()); }", "F"},
      {"void F() { ::chmod(p.c_str(), 0777); }", "F"},
      {"void F() { ::lchown(p.c_str(), 0, 0); }", "F"},
      {"void F() { ::truncate(p.c_str(), 0); }", "F"},
      {"void F() { int fd = ::creat(p.c_str(), 0644); }", "F"},
      {"void F(fs::file_time_type t) { fs::last_write_time(p, t); }", "F"},
      {"void F() { std::basic_ifstream<char> in(p); }", "F"},
      {"namespace stdfs = std::filesystem;\nvoid F() { stdfs::remove(p); }", "F"},
      {"using namespace std::filesystem;\nvoid F() { remove_all(p); }", "F"},
      {"void F() { ::execl(p.c_str(), \"x\", nullptr); }", "F"},
      {"void F(const fs::path& dir) { fs::remove(dir / \"world\"); }", "F"},
      {"void F() { DIR* d = opendir(dir.c_str()); }", "F"},
      {"void F() { FILE* f = std::fopen(p.c_str(), \"rb\"); }", "F"},
      {"void F() { stat(p.c_str(), &st); }", "F"},
      {"void F() { for (auto& e : std::filesystem::directory_iterator(dir)) {} }", "F"},
      {"void F() { std::ofstream out(p); }", "F"},
      {"void F() { bool here = fs::exists(p, ec); }", "F"},
      {"void F() { archive* a = archive_write_disk_new(); }", "F"},
      {"void F() { archive_read_open_filename(a, p.c_str(), 10240); }", "F"},
      {"void F() { zip* z = zip_open(p.c_str(), 0, &err); }", "F"},
      {"void F() { auto b = inst::ReadFileBytes(dir / \"ops.json\"); }", "F"},
      {"void F() { atomicfile::Write(dir / \"eula.txt\", text, 0644); }", "F"},
      {"void F() { auto c = platform::Process::Start(so); }", "F"},
      {"void F() { atomicfile::WriteCheckedWith(dir / \"ops.json\", text, 0644, check); }", "F"},
      {"void F() { fs::remove(cache / n); }  // the data folder's cache, says a comment", "F"},
      {"void F() { std::remove(p.c_str()); }", "F"},
      {"using std::filesystem::remove;\nvoid F() { remove(p); }", "F"},
      {"using platform::OwnerOf;\nvoid F() { auto o = OwnerOf(p, false); }", "F"},
      {"namespace qv::zipguard {\nvoid F() { auto z = Open(p); }\n}", "F"},
      {"namespace qv::inst {\nvoid F() { auto props = LoadProps(file); }\n}", "-"},
      // Where the scan says a line is.
      {"void F() { auto g = [&] { fs::remove(p); }; }", "F"},
      {"class C {\n public:\n  void M() { fs::remove(p); }\n};", "C::M"},
      {"C::C(const fs::path& p) : in_(std::fopen(p.c_str(), \"rb\")) {}", "C::C"},
      {"std::function<void(int)> Make() { return [](int) { fs::remove(p); }; }", "Make"},
      {"const auto kFiles = [] { return fs::exists(p); }();", "kFiles"},
      // Named, not called, or the object's own business.
      {"void F() { Log(\"fs::remove failed\"); }", "-"},
      {"void F() { auto s = R\"(open(p) fs::remove(p))\"; }", "-"},
      {"// fs::remove_all(dir) is never called here\nvoid F() {}", "-"},
      {"/* std::ifstream in(p); */ void F() {}", "-"},
      {"void F() { auto r = sf.Read(\"server.properties\", kMax); }", "-"},
      {"void F() { auto r = sf.Remove(\"world\"); }", "-"},
      {"void C::F() { in_.open(p); }", "-"},  // a member stream, counted where it is declared
      {"Status F() { return Fail(atomicfile::WriteFault(errno, p)); }", "-"},
      {"void F(std::ifstream& in) { in.open(p); }", "F"},  // counted where the stream is named
      {"void F() { int fd = ::openat(dir_fd, \"level.dat\", O_RDONLY); }", "-"},
      {"void F() { v.erase(std::remove(v.begin(), v.end(), x), v.end()); }", "-"},
      {"void F() { auto st = fs::status(p); }\nbool G() { return fs::is_directory(st); }", "F"},
      {"void F() { auto space = [](char c) { return c == ' '; }; space(s[0]); }", "-"},
      {"Status WriteFileAtomic(const fs::path& path, std::string_view bytes);", "-"},
      {"void F() { auto who = OwnerOf(caller); }", "-"},
      {"struct W {\n  int Code() { return status(); }\n};", "-"},
  };
  for (const auto& c : cases) {
    auto found = ScanSource(c.code);
    if (c.found == "-") {
      EXPECT_TRUE(found.empty()) << c.code << "\nfound: " << found.front().what;
      continue;
    }
    EXPECT_FALSE(found.empty()) << c.code;
    for (const auto& f : found) EXPECT_EQ(f.function, c.found) << c.code;
  }
}

TEST(ServerFolderDoor, NoSourceReachesAFileByPathUnlessTheTableSaysWhy) {
  const fs::path src = fs::path(QV_SOURCE_DIR) / "src";
  Sources sources(src);
  std::set<std::pair<std::string, std::string>> used;
  std::string unlisted;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    const std::string rel = fs::relative(e.path(), src).generic_string();
    if (!sources.Scanned(rel)) continue;
    for (const auto& f : ScanSource(ReadAll(e.path()))) {
      auto it = std::ranges::find_if(
          kAllowed, [&](const Allowed& a) { return a.file == rel && a.function == f.function; });
      if (it != kAllowed.end()) {
        used.emplace(rel, f.function);
        continue;
      }
      unlisted += rel + ":" + std::to_string(f.line) + ": in " +
                  (f.function.empty() ? "(namespace level)" : f.function) + ": " + f.what + "\n";
    }
  }
  EXPECT_TRUE(unlisted.empty())
      << "Files reached by path outside the server-folder door (atomicfile/serverfolder.h): go "
         "through a ServerFolder, or add (file, function, why) to the table when the path is "
         "no server folder:\n"
      << unlisted;
  // Every entry still matches something, so the table keeps no name nobody checks.
  for (const auto& a : kAllowed) {
    EXPECT_TRUE(used.contains({std::string(a.file), std::string(a.function)}))
        << "stale entry: " << a.file << " " << a.function;
  }
}

}  // namespace
}  // namespace qv::atomicfile

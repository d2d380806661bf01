// The doors' check over the sources: the program's code reaches a file by its path only where
// the table below names the function, the calls it makes by path and why that path is no server
// folder. Everything else in a server folder goes through atomicfile::ServerFolder, which opens
// each step without following links out; what lies in the data folder is reached through its
// door (atomicfile/keptfolder.h), which the path helpers of atomicfile go through. Every source
// of the program is scanned, the layers below the doors (platform/, base/, atomicfile/) with
// rows of their own, and a row excuses each call it names once: a second call by path in an
// excused function is found like any other.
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
//  - the program's own helpers that take a path (what they do by path is excused where they do
//    it, and again where the code above calls them), and running a program.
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

// Literals have kinds of their own so that the text inside them cannot pass for code. kOther
// covers numbers and character literals; kPunct is one character or one of the four pairs that
// Tokenize joins. The line is the one the token begins on, counted from 1.
struct Token {
  enum Kind { kIdent, kPunct, kString, kOther } kind;
  std::string text;  // a string literal's contents, without the quotes
  int line;
};

// The casts matter: isalpha and isalnum are undefined for negative values, which a plain char can
// hold for the bytes of UTF-8 text.
bool IdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The tokens of a C++ source. Preprocessor lines are left out with the comments: an #include
// names no call, and a macro that hid one would be seen where it is used only by its name.
std::vector<Token> Tokenize(std::string_view s) {
  std::vector<Token> out;
  int line = 1;
  // True until the first character of a line that is not white space, so a # opens a preprocessor
  // line only there and not after other tokens.
  bool line_start = true;
  std::size_t i = 0;
  const std::size_t n = s.size();
  // Moves i to end and counts the newlines it passes, for block comments and raw strings that span
  // lines. An end beyond the source is cut off at n.
  auto skip_to = [&](std::size_t end) {
    for (; i < end && i < n; ++i) line += s[i] == '\n';
  };
  // A quoted literal from the quote at i: contents with escapes kept as written.
  auto quoted = [&](char q) {
    std::string text;
    // Stops at a newline as well as at the closing quote, so a quote left open does not swallow
    // the rest of the source. A backslash takes the next character with it: an escaped quote is
    // copied and does not end the literal.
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
      // The branches for # and // stop in front of the newline and leave it to this one, which
      // counts it and marks the start of a new line.
      ++line, ++i, line_start = true;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (line_start && c == '#') {
      while (i < n && s[i] != '\n') {
        // A backslash right before the newline continues the directive, so a macro body of several
        // lines is skipped whole while its lines are still counted.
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
      // An encoding prefix gives no token of its own: for L"x" the word L is dropped, and the next
      // turn of the loop reads the quote as an ordinary string.
      const bool prefix = word == "u8" || word == "u" || word == "U" || word == "L";
      const bool raw = word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR";
      if (i < n && s[i] == '"' && raw) {
        // The delimiter of a raw string stands between the quote and this parenthesis. Escapes
        // mean nothing inside, so the end is found by searching for the whole closing mark.
        std::size_t open = s.find('(', i);
        if (open == std::string_view::npos) break;
        // For R"x(a"b)x" the delimiter is x and the closing mark is )x", so the quote inside the
        // text does not end it. With an empty delimiter the mark is just )".
        std::string close = ")" + std::string(s.substr(i + 1, open - i - 1)) + "\"";
        std::size_t end = s.find(close, open);
        // Without a closing mark the text runs to the end of the source; skip_to cuts off the
        // length added for the mark.
        if (end == std::string_view::npos) end = n;
        // Taken before skip_to moves the count, so a raw string of several lines is reported on
        // its first line.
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
    // A number is read as one token, with its digit separators and signed exponents, as in 1'000
    // or 1e-5. Otherwise the separator of 1'000 would open a character literal and hide the code
    // after it.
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
    // Character literals become kOther, so a quoted brace or parenthesis cannot upset the nesting
    // counts made from the tokens later.
    if (c == '\'') {
      int at = line;
      out.push_back({Token::kOther, quoted('\''), at});
      continue;
    }
    // These pairs carry meaning for the scan. The :: builds qualifiers, -> marks a member call and
    // keeps its > from closing a template, and && and || stay apart from a single & that belongs
    // to a type. Two > in a row stay two tokens, so nested template brackets close one by one.
    for (std::string_view two : {"::", "->", "&&", "||"}) {
      if (s.compare(i, 2, two) == 0) {
        out.push_back({Token::kPunct, std::string(two), line});
        i += 2;
        // Leaves the inner loop and ends this turn of the outer one; a continue would only go on
        // to the next pair.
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
  // Both lists run parallel to the tokens and are read with the same index. A namespace is noted
  // by its last part, so tokens in namespace qv::inst carry inst.
  std::vector<std::string> function, space;
};

// The name of the function each token is in, by following braces: a
// brace at namespace or class level opens a namespace, a class, a function or an initialiser;
// everything inside a function (lambdas, local classes) belongs to it. Members are named
// Class::Name, as their definitions outside the class are.
Places PlacesOfTokens(const std::vector<Token>& t) {
  // kExpr is a brace that names nothing, such as a braced value or a block inside a function. It
  // is pushed like the others, so its closing brace is matched with it and not with the scope
  // around it.
  enum Kind { kNamespace, kClass, kFunction, kExpr };
  struct Scope {
    Kind kind;
    std::string name;
  };
  std::vector<Scope> stack;
  std::vector<std::size_t> header;  // tokens since the last declaration ended at this level
  std::vector<std::string> of(t.size()), space(t.size());
  // Searches from the outermost scope inwards, so code in a lambda or in a member of a local class
  // is credited to the function around it. The pointer leads into the stack and holds only until
  // the next push or pop.
  auto inside = [&]() -> const Scope* {
    for (const auto& s : stack) {
      if (s.kind == kFunction) return &s;
    }
    return nullptr;
  };
  auto text = [&](std::size_t k) -> const std::string& { return t[header[k]].text; };
  // A string literal does not match whatever it says, so a default argument that is the text of a
  // parenthesis is not counted as one.
  auto is = [&](std::size_t k, std::string_view w) {
    return t[header[k]].kind != Token::kString && text(k) == w;
  };
  // Joins the open classes from the outside in: inside struct B of class A the prefix is A::B::.
  // Classes without a name add nothing.
  auto class_prefix = [&] {
    std::string p;
    for (const auto& s : stack) {
      if (s.kind == kClass && !s.name.empty()) p += s.name + "::";
    }
    return p;
  };
  // What a brace at namespace or class level opens, from the tokens before it.
  auto classify = [&]() -> Scope {
    // Index of the first header token that belongs to the declaration itself; a leading template
    // parameter list is stepped over below.
    std::size_t b = 0;
    // A parenthesis still open means that the brace sits inside a parameter list. In void F(V v =
    // {1}) { the first brace finds a depth of 1 and is a value; at the second the depth is back to
    // 0 and the brace can open the body.
    int depth = 0;
    for (std::size_t k = 0; k < header.size(); ++k) {
      if (is(k, "(") || is(k, "[")) ++depth;
      if (is(k, ")") || is(k, "]")) --depth;
    }
    if (depth > 0) return {kExpr, ""};  // a braced value inside parentheses
    if (b < header.size() && is(b, "template")) {
      // Finds the > that ends the template parameters, so template <class T> struct X is judged by
      // struct and not by what stands inside the brackets.
      int angle = 0;
      for (++b; b < header.size(); ++b) {
        if (is(b, "<")) ++angle;
        if (is(b, ">") && --angle == 0) {
          ++b;
          break;
        }
      }
    }
    // Nothing but template parameters, or nothing at all, stands before the brace, so there is no
    // name to give it.
    if (b >= header.size()) return {kExpr, ""};
    if (is(b, "namespace") || is(b, "extern")) {
      // For namespace a::b::c the last token gives c. An unnamed namespace has no second token and
      // extern "C" ends in a string, so both get an empty name.
      const bool named = header.size() > b + 1 && t[header.back()].kind == Token::kIdent;
      return {kNamespace, named ? text(header.size() - 1) : ""};
    }
    if (is(b, "class") || is(b, "struct") || is(b, "union") || is(b, "enum")) {
      std::string name;
      // Keeps the last identifier before a colon, so struct X final : Base gives X and enum class
      // Kind : int gives Kind; base classes and underlying types stand behind the colon and are
      // not reached.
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
        // After a member's name, or after the > of a template base, the brace starts a value.
        // After C::C(P p) : in_(p) the last token is a closing parenthesis, so the loop is left
        // and the search below finds C::C.
        if (t[header.back()].kind == Token::kIdent || last == ">") return {kExpr, ""};
        break;
      }
    }
    int angle = 0;
    for (std::size_t k = b; k < header.size(); ++k) {
      // `std::function<void(int)> Name(` : the parentheses of a template argument name nothing.
      if (is(k, "<")) ++angle;
      // In std::function<void(int)> Make() the count is 1 at the first parenthesis, which is
      // passed over, and 0 again at the one after Make, which gives the name.
      if (is(k, ">") && angle > 0) --angle;
      if (angle > 0) continue;
      if (is(k, "operator")) {
        std::string name = "operator";
        // Joins tokens up to the parenthesis of the parameters. The condition m > k + 1 lets
        // operator() keep its own pair: the first parenthesis is taken into the name and the next
        // opening one ends it.
        for (std::size_t m = k + 1; m < header.size() && !(is(m, "(") && m > k + 1); ++m) {
          name += text(m);
        }
        return {kFunction, class_prefix() + name};
      }
      // Reached before any naming parenthesis, an equals sign makes the brace part of a variable's
      // initialiser. For const auto kFiles = [] { the code inside is credited to kFiles. A default
      // argument comes after the function's own parenthesis, so it does not get here.
      if (is(k, "=")) {
        return {kFunction, k > b ? class_prefix() + text(k - 1) : ""};  // an initialiser
      }
      if (is(k, "(") && k > b && t[header[k - 1]].kind == Token::kIdent) {
        const std::string& w = text(k - 1);
        // These words have parentheses of their own without being the declared name, so the search
        // goes on to the next parenthesis.
        if (w == "decltype" || w == "alignas" || w == "__attribute__" || w == "noexcept") {
          continue;
        }
        std::string name = w;
        // Walks back over the qualifiers of a definition written outside its class: from LoadOne
        // in Manager::LoadOne( it steps to Manager and stops at the first token that is not part
        // of the chain.
        for (std::size_t m = k - 1;
             m >= b + 2 && is(m - 1, "::") && t[header[m - 2]].kind == Token::kIdent; m -= 2) {
          name = text(m - 2) + "::" + name;
        }
        // The ~ interrupts the walk back over the qualifiers, so Form::~Form() outside its class
        // comes out as ~Form, which is how the table's row for web/uploads.cpp spells it.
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
    // Asked before the token changes the stack, so the closing brace of a function still counts as
    // part of it.
    const Scope* fn = inside();
    of[i] = fn ? fn->name : "";
    for (const auto& s : stack) {
      // Runs from the outside in and lets the later name win. An unnamed namespace is passed over,
      // so its tokens keep the name of the namespace around it.
      if (s.kind == kNamespace && !s.name.empty()) space[i] = s.name;
    }
    const bool punct = t[i].kind == Token::kPunct;
    // Inside a function only braces matter: they are paired off until the function's own one
    // closes, and no declarations are looked for.
    if (fn) {
      if (punct && t[i].text == "{") stack.push_back({kExpr, ""});
      if (punct && t[i].text == "}") {
        // The scope has to be looked at before it is popped. Once the function's own brace closes,
        // the next declaration starts with an empty header.
        if (stack.back().kind == kFunction) header.clear();
        stack.pop_back();
      }
      continue;
    }
    if (punct && t[i].text == "{") {
      // Decided from the header alone, before the scope is pushed, so class_prefix still sees only
      // the classes around the new one.
      Scope s = classify();
      // A member initialiser list and default arguments belong to the function they open.
      if (s.kind == kFunction) {
        // These tokens were passed before the name was known, so they are credited afterwards.
        // That is how an fopen in a constructor's initialiser list is reported under the
        // constructor.
        for (std::size_t h : header) of[h] = s.name;
      }
      // After a braced value the same declaration goes on, as with a default argument in front of
      // the function's body, so its tokens must stay.
      if (s.kind != kExpr) header.clear();
      stack.push_back(s);
    } else if (punct && t[i].text == "}") {
      // A closing brace without an opening one is ignored; popping an empty vector would be
      // undefined.
      if (!stack.empty()) {
        if (stack.back().kind != kExpr) header.clear();
        stack.pop_back();
      }
    } else if (punct && t[i].text == ";") {
      header.clear();
    } else if (punct && t[i].text == ":" && !header.empty() &&
               (text(header.size() - 1) == "public" || text(header.size() - 1) == "private" ||
                text(header.size() - 1) == "protected")) {
      // An access label must not stay in the header: classify looks at the first token, and a
      // nested struct after public: would no longer be recognised as one.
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
// Naming one of these types is enough to be counted, with or without a parenthesis after it, since
// Kind tests them before it asks for a call.
const std::set<std::string, std::less<>> kFsTypes = {"directory_iterator",
                                                      "recursive_directory_iterator"};
// Counted wherever the type is named, a parameter included. A later open on the stream is a member
// call and adds no second finding.
const std::set<std::string, std::less<>> kStreams = {
    "ifstream",       "ofstream",       "fstream",       "filebuf",       "wifstream",
    "wofstream",      "wfstream",       "wfilebuf",      "basic_ifstream", "basic_ofstream",
    "basic_fstream",  "basic_filebuf"};
// The functions of libarchive's disk reader and writer are mostly not spelled out here: Kind knows
// them by how their names begin, archive_read_disk_ or archive_write_disk_.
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
    "ReadWholeFile", "AsideName",       "ListFolder",       "MakeFolders",      "RemoveFile",
    "EntryAt",       "PlaceOf"};
// Helpers whose names are common, counted only with their namespace (or class).
const std::set<std::pair<std::string, std::string>> kQualifiedHelpers = {
    {"atomicfile", "Write"},        {"atomicfile", "Replace"},      {"atomicfile", "MoveTo"},
    {"platform", "Stat"},           {"platform", "FreeSpace"},      {"platform", "ReadOnlyDisk"},
    {"platform", "SyncFile"},       {"platform", "SyncDir"},        {"platform", "RenameDurable"},
    {"platform", "RenameNoReplace"}, {"platform", "PlaceNoReplace"}, {"platform", "RealPath"},
    {"platform", "OwnerOf"},        {"platform", "LookPath"},       {"platform", "OpenFolder"},
    {"platform", "ShowFile"},       {"platform", "Run"},            {"Process", "Start"},
    {"zipguard", "Open"},           {"zipguard", "OpenContext"},    {"modinfo", "ReadFile"},
    {"KeptFolder", "Open"},
    {"log", "SetFile"},             {"bridge", "LoadProps"}};

// clang-format on

// Words after which a name followed by "(" is called rather than declared.
const std::set<std::string, std::less<>> kWords = {
    "return", "co_return", "co_await", "co_yield", "throw", "else",   "case",
    "do",     "not",       "and",      "or",       "new",   "delete", "sizeof"};
// Expects the token in front of the whole qualified name. In Status Open( that is an identifier
// not in the list, so Open is being declared; in return open( it is a listed word, so open is
// being called.
bool CallsAfter(const Token& prev) {
  if (prev.kind == Token::kIdent) return kWords.contains(prev.text);
  // A type can end in >, * or &, and ~ begins a destructor's name, so what follows them is taken
  // as declared. After other marks, such as an equals sign, a semicolon or the joined &&, the name
  // is taken as called.
  return prev.text != ">" && prev.text != "*" && prev.text != "&" && prev.text != "~";
}

// One access by path. The function is empty at namespace level, and what holds the kind of access,
// a blank and the name as written in the source.
struct Finding {
  int line;
  std::string function;
  std::string what;
};

// Scans one source. The constructor turns the text into tokens and places; Run then goes over them
// with i_ as its cursor, learns aliases and variable names on the way, and lets Kind judge each
// remaining identifier with what has been learned so far.
class PathScan {
 public:
  // at_ is computed from t_, so t_ has to stay declared before it: members are initialised in the
  // order of their declaration, whatever the order written here.
  explicit PathScan(std::string_view source) : t_(Tokenize(source)), at_(PlacesOfTokens(t_)) {}

  // A single pass from front to back. An alias or a status variable takes effect from where it
  // stands, and is kept to the end of the source, not just of its scope. Run fills the member sets
  // as it goes, so it is meant to be called once on an object.
  std::vector<Finding> Run() {
    std::vector<Finding> found;
    for (i_ = 0; i_ < t_.size(); ++i_) {
      // Strings, numbers and punctuation cannot name a call. A string matters only as an argument,
      // where ArgsAt looks at it.
      if (t_[i_].kind != Token::kIdent) continue;
      // Aliases consumes such a declaration whole by moving i_, so the remove in using
      // std::filesystem::remove; is learned and not reported as an access.
      if (Aliases()) continue;
      // Comes before Kind so that a variable set from fs::status is on record by the time a later
      // call asks it something.
      NoteStatus();
      std::string what = Kind();
      // The name goes last, behind a blank, because CallOf takes what follows the last blank. The
      // function comes from the same index as the token.
      if (!what.empty()) found.push_back({t_[i_].line, at_.function[i_], what + " " + t_[i_].text});
    }
    return found;
  }

 private:
  // An index past the end gives false, so callers may look ahead without checking the length
  // themselves. A string literal does not match either, even if its text is the mark looked for.
  bool Is(std::size_t k, std::string_view w) const {
    return k < t_.size() && t_[k].kind != Token::kString && t_[k].text == w;
  }

  // The namespace a token is qualified by, resolved through the file's aliases; `global` when
  // written `::name`. Its first token's index lands in `start`.
  std::string Qualifier(std::size_t k, bool& global, std::size_t& start) const {
    // Filled from right to left. For std::filesystem::remove the parts become std and filesystem,
    // and start ends on std, so a caller can look at the token before the whole name.
    std::vector<std::string> parts;
    global = false;
    start = k;
    while (start >= 2 && Is(start - 1, "::") && t_[start - 2].kind == Token::kIdent &&
           !kWords.contains(t_[start - 2].text)) {
      parts.insert(parts.begin(), t_[start - 2].text);
      start -= 2;
    }
    // Handles a leading :: with nothing to its left that qualifies it. In return ::open( the loop
    // above stops because return is in kWords, and start then moves onto the :: itself, so the
    // token before it is return.
    if (start >= 1 && Is(start - 1, "::")) global = true, --start;
    // Only a bare name is looked up here: after using platform::OwnerOf; a plain OwnerOf( counts
    // as platform's. Written as ::name it is taken literally.
    if (parts.empty() && !global && used_.contains(t_[k].text)) parts = {used_.at(t_[k].text)};
    // Comes after the lookup of using-declarations, so a name brought in with using fs::remove;
    // passes through both and ends as std::filesystem. Only the first part can be an alias.
    if (!parts.empty() && aliases_.contains(parts[0])) parts[0] = aliases_.at(parts[0]);
    std::string q;
    for (const auto& p : parts) q += (q.empty() ? "" : "::") + p;
    return q;
  }

  // Expects a qualifier with its aliases already resolved. The shorter filesystem covers code that
  // left out std, and the two longer forms are other spellings of the same library.
  static bool IsFilesystem(std::string_view q) {
    return q == "std::filesystem" || q == "std::__fs::filesystem" ||
           q == "std::experimental::filesystem" || q == "filesystem";
  }

  // `namespace x = std::filesystem;` and `using ns::name;`, remembered for what follows.
  bool Aliases() {
    if (Is(i_, "namespace") && i_ + 2 < t_.size() && t_[i_ + 1].kind == Token::kIdent &&
        Is(i_ + 2, "=")) {
      // The target is joined from the tokens without blanks and without a leading ::, which is the
      // spelling that IsFilesystem compares against.
      std::size_t k = i_ + 3;
      std::string target;
      if (Is(k, "::")) ++k;
      for (; k < t_.size() && !Is(k, ";"); ++k) target += t_[k].text;
      auto first = target.substr(0, target.find("::"));
      // An alias of an alias is resolved at once. With fs known, namespace f = fs::x; is stored as
      // std::filesystem::x, so Qualifier needs only one lookup.
      if (aliases_.contains(first)) target = aliases_.at(first) + target.substr(first.size());
      aliases_[t_[i_ + 1].text] = target;
      // Leaves the cursor on the semicolon; the loop in Run steps past it.
      i_ = k;
      return true;
    }
    // `using ns::Name;` makes the bare name that one.
    if (Is(i_, "using") && !Is(i_ + 1, "namespace") && i_ + 2 < t_.size() && !Is(i_ + 2, "=")) {
      // Gathers everything before the last name. For using std::filesystem::remove; the target
      // becomes std::filesystem:: and k stops on remove. A type alias with an equals sign and a
      // using namespace do not come here.
      std::size_t k = i_ + 1;
      std::string target;
      if (Is(k, "::")) ++k;
      for (; k + 1 < t_.size() && !Is(k + 1, ";"); ++k) target += t_[k].text;
      // Takes off the :: left between the namespace and the name, so the stored text is a plain
      // qualifier.
      if (target.ends_with("::")) target.resize(target.size() - 2);
      if (k < t_.size() && t_[k].kind == Token::kIdent) used_[t_[k].text] = target;
      // Leaves the cursor on the name itself, so the loop in Run goes on with the semicolon and
      // does not judge the name.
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
      // This takes in each auto variable set with an equals sign, not only lambdas. Kind then
      // passes over a bare call of that name, while a qualified one such as fs::space still
      // counts.
      locals_.insert(t_[i_ + 1].text);
    }
    // Catches a variable or parameter declared with its type, as in fs::file_status st; a
    // reference is not caught, because the & stands between the type and the name.
    if (w == "file_status" && i_ + 1 < t_.size() && t_[i_ + 1].kind == Token::kIdent) {
      status_vars_.insert(t_[i_ + 1].text);
    }
    // The Qualifier call is made for start alone, the first token of the qualified name; the
    // namespace it returns is not needed.
    if ((w == "status" || w == "symlink_status") && Is(i_ + 1, "(")) {
      bool global = false;
      std::size_t start = i_;
      Qualifier(i_, global, start);
      // In auto st = fs::status(p) start is on fs, the equals sign is just before it and st before
      // that, so st is noted as holding an answer already fetched.
      if (start >= 2 && Is(start - 1, "=") && t_[start - 2].kind == Token::kIdent) {
        status_vars_.insert(t_[start - 2].text);
      }
    }
  }

  // Whether the call whose "(" is at k asks a file_status rather than the disk.
  bool AsksStatus(std::size_t k) const {
    // The variable has to be the whole first argument. is_directory(st) and is_directory(st, ec)
    // ask the stored status, whereas is_directory(st.path()) has a dot after the name and is still
    // counted.
    if (t_[k + 1].kind == Token::kIdent && status_vars_.contains(t_[k + 1].text) &&
        (Is(k + 2, ")") || Is(k + 2, ","))) {
      return true;
    }
    return false;
  }

  // The arguments of the call whose "(" is at k: their count and whether one is AT_FDCWD or
  // an absolute name.
  struct Args {
    // Number of arguments at the top level of the call; 0 for an empty pair of parentheses.
    int count = 0;
    bool by_path = false;
  };
  // Counts commas and adds one if there was anything between the parentheses. For remove(a, f(b,
  // c)) only the first comma lies at depth 1, so the count is 2. A call that is never closed is
  // read to the end of the tokens.
  Args ArgsAt(std::size_t k) const {
    Args a;
    int depth = 0;
    bool any = false;
    for (; k < t_.size(); ++k) {
      const bool str = t_[k].kind == Token::kString;
      if (!str && (t_[k].text == "(" || t_[k].text == "{" || t_[k].text == "[")) {
        // The call's own opening parenthesis takes the depth from 0 to 1 and is skipped, so it
        // does not count as content. Nested brackets of all three sorts go deeper.
        if (depth++ == 0) continue;
      }
      if (!str && (t_[k].text == ")" || t_[k].text == "}" || t_[k].text == "]")) {
        // Depth 0 is reached at the bracket that closes the call; leaving the loop before any is
        // set is what keeps empty parentheses at 0.
        if (--depth == 0) break;
      }
      any = true;
      // A comma deeper down belongs to a nested call or a braced value and separates no argument
      // of this one.
      if (depth == 1 && !str && t_[k].text == ",") ++a.count;
      // Looked for at any depth, so a renameat with AT_FDCWD on either side counts as a call by
      // path.
      if (!str && t_[k].text == "AT_FDCWD") a.by_path = true;
      // The kernel ignores the folder descriptor when the name is absolute, so fstatat(dfd,
      // "/etc/passwd", …) is a call by path in spite of dfd.
      if (str && t_[k].text.starts_with('/')) a.by_path = true;
    }
    // Two commas at the top level mean three arguments; without this step a single argument could
    // not be told from none.
    if (any) ++a.count;
    return a;
  }

  // What kind of access the name at i_ is, or "".
  std::string Kind() const {
    const std::string& w = t_[i_].text;
    bool global = false;
    std::size_t start = i_;
    const std::string q = Qualifier(i_, global, start);
    // Looks before the whole qualified name, so sf.Remove( and p->open( are left to their objects,
    // whatever the tables say about the word.
    if (start > 0 && (Is(start - 1, ".") || Is(start - 1, "->"))) return "";  // a member
    // Two things make a call: a parenthesis right after the name, and something before it that
    // does not read as the end of a declared type. A name at the very start of the source is taken
    // as called.
    const bool call = Is(i_ + 1, "(") && (start == 0 || CallsAfter(t_[start - 1]));
    // True for open(, ::open( and std::fopen( alike. A name inside some other namespace or class
    // is not the C library's.
    const bool c_level = q.empty() || q == "std";
    // A bare name is std::filesystem's under `using namespace`, and found for a path argument
    // by argument-dependent lookup without one.
    const bool fs = q.empty() && !global;
    // Stands above the test for a call because a stream is opened through a variable: in
    // std::ofstream out(p) the parenthesis follows out, not the type.
    if (kStreams.contains(w) && c_level) return "file stream";
    if (kFsTypes.contains(w) && (IsFilesystem(q) || q.empty())) return "folder listing";
    // Counts directory_entry(p), directory_entry{p} and a variable made with either bracket. A
    // parameter such as const fs::directory_entry& e only names the type, and an entry handed out
    // by a listing is covered by the listing.
    if (w == "directory_entry" && (IsFilesystem(q) || q.empty()) &&
        (Is(i_ + 1, "(") || Is(i_ + 1, "{") ||
         (i_ + 2 < t_.size() && t_[i_ + 1].kind == Token::kIdent &&
          (Is(i_ + 2, "(") || Is(i_ + 2, "{"))))) {
      return "folder entry";
    }
    // From here on a name counts only when it is called, which leaves out declarations such as
    // Status WriteFileAtomic(…);.
    if (!call) return "";
    // A lambda or other auto variable with a library name, such as space, hides the library's
    // function for a bare call.
    if (q.empty() && !global && locals_.contains(w)) return "";
    const Args args = ArgsAt(i_ + 1);
    if (kFsCalls.contains(w) && (IsFilesystem(q) || fs)) {
      // Each asks about a path it is given; `status()` alone is a member of the code's own.
      if (args.count == 0) return "";
      // is_directory(st) on a stored status reads no disk; the disk was asked by the status call,
      // which has a finding of its own.
      if ((w == "exists" || w.starts_with("is_")) && AsksStatus(i_ + 1)) return "";
      // std::remove(first, last, value) and the like are algorithms, not the file calls.
      if (q.empty() && (w == "copy" || w == "remove") && args.count > 2) return "";
      return "std::filesystem";
    }
    // Reached by names std::filesystem does not have, such as open, and by ::rename and
    // std::rename. Which label a call gets does not matter to the table, whose rows go by the name
    // alone.
    if (kPathCalls.contains(w) && c_level) {
      // The C function takes one path. std::remove(v.begin(), v.end(), x) has three arguments and
      // is the algorithm.
      if (w == "remove" && args.count != 1) return "";
      return "path call";
    }
    // Given a descriptor and a relative name these calls count from an open folder, so
    // openat(dir_fd, "level.dat", O_RDONLY) is not reported.
    if (kAtCalls.contains(w) && c_level && args.by_path) return "path call";
    // c_level lets std through as well, so it is taken out again here: these libraries have no
    // names in std.
    if (c_level && q != "std" &&
        (kArchiveCalls.contains(w) || w.starts_with("archive_read_disk_") ||
         w.starts_with("archive_write_disk_"))) {
      return "archive by path";
    }
    // A bare name inside a namespace is that namespace's own.
    const std::string last =
        q.empty() && !global ? at_.space[i_]
                             : q.substr(q.rfind(':') == std::string::npos ? 0 : q.rfind(':') + 1);
    // Classes begin with a capital letter and namespaces with a small one in this code, so a
    // static member of a class with a helper's name is not taken for the helper. The empty case
    // must be tested first, before last[0] is read.
    if (kOwnHelpers.contains(w) &&
        (last.empty() || !std::isupper(static_cast<unsigned char>(last[0])))) {
      return "helper by path";
    }
    // Counted only with a single argument; a call of this name with another number of arguments is
    // passed over.
    if (w == "ScanJarForSVC" && args.count == 1) return "helper by path";
    // Goes by the last qualifier alone: platform::Process::Start gives the pair Process and Start.
    // A bare Open( inside namespace qv::zipguard gives zipguard and Open, while a bare LoadProps(
    // in qv::inst matches nothing.
    if (kQualifiedHelpers.contains({last, w})) return "helper by path";
    return "";
  }

  // The tokens stay as they are once built; i_, at_ and the look-ahead in Is all depend on their
  // indexes.
  std::vector<Token> t_;
  Places at_;
  // The house name for std::filesystem, also where a header brought it in.
  std::map<std::string, std::string> aliases_ = {{"fs", "std::filesystem"}};
  // Variables known to hold a file_status, by name only: the same name in a later function of the
  // source is treated alike.
  std::set<std::string> status_vars_;
  std::set<std::string> locals_;
  // From a bare name to the namespace or class that a using-declaration brought it from.
  std::map<std::string, std::string> used_;
  // The cursor of Run, a member because Aliases has to move it past a whole declaration.
  std::size_t i_ = 0;
};

// A new PathScan for each source, so the aliases and names learned in one do not carry over into
// the next. The findings own their text and outlive the scanner.
std::vector<Finding> ScanSource(std::string_view source) { return PathScan(source).Run(); }

// --- Which sources are the program's --------------------------------------------------------

std::string ReadAll(const fs::path& p) {
  // A file that cannot be opened reads as empty text, which yields no findings.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The sources each CMakeLists.txt below `src` compiles into the program (a library it links
// into its executable) and into tests only, relative to `src`.
struct Build {
  // listed holds each .cpp named in the commands ReadBuild looks at, program those of them that go
  // into the executable. main.cpp is put into program by hand.
  std::set<std::string> program, listed;
};
// Reads the build files as plain text instead of running CMake: it looks at each opening
// parenthesis, takes the word before it as the command, and splits the text up to the matching
// parenthesis into words. Variables are not expanded, so a source has to be written out to be
// seen.
Build ReadBuild(const fs::path& src) {
  Build b;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (e.path().filename() != "CMakeLists.txt") continue;
    const std::string text = ReadAll(e.path());
    // Sources are written relative to their own CMakeLists.txt, so the folder of that file is
    // needed to name them from src.
    const fs::path dir = fs::relative(e.path().parent_path(), src);
    for (std::size_t at = text.find('('); at != std::string::npos; at = text.find('(', at + 1)) {
      // Steps back over the letters in front of the parenthesis. A parenthesis with no word
      // directly before it gives an empty command, which is skipped.
      std::size_t w = at;
      while (w > 0 && IdentChar(text[w - 1])) --w;
      const std::string cmd = text.substr(w, at - w);
      if (cmd != "qv_library" && cmd != "qv_test" && cmd != "add_executable" &&
          cmd != "add_library") {
        continue;
      }
      // Counts nested parentheses, so one inside the list does not cut it short. If the list is
      // never closed, end stops at the length of the text.
      std::size_t end = at;
      for (int depth = 0; end < text.size(); ++end) {
        if (text[end] == '(') ++depth;
        if (text[end] == ')' && --depth == 0) break;
      }
      // Splits at white space, so names, keywords, libraries and sources all land in one list; the
      // loop below picks out the sources by their ending.
      std::istringstream words(text.substr(at + 1, end - at - 1));
      std::vector<std::string> list(std::istream_iterator<std::string>(words), {});
      // The word MAIN in a qv_library marks a library of the program. Sources of the other
      // commands, and of a qv_library without it, are only listed.
      const bool main = cmd == "qv_library" && std::ranges::count(list, "MAIN") > 0;
      for (const auto& f : list) {
        if (!f.ends_with(".cpp")) continue;
        // Normalising removes the leading dot: for the build file in src itself the folder is ".",
        // and ./x.cpp has to become x.cpp to match the names used elsewhere.
        const std::string rel = (dir / f).lexically_normal().generic_string();
        b.listed.insert(rel);
        if (main) b.program.insert(rel);
      }
    }
  }
  // An add_executable only adds to listed, and a source that is listed but not in program counts
  // as a test's. Without this line main.cpp could be left out of the scan that way.
  b.program.insert("main.cpp");
  return b;
}

// Tests, benchmarks and their helpers make the folders they work in. A source counts as one by
// its name, or when the build compiles it into tests only; a header when only those include it.
// A helper compiled into the program is the program's.
class Sources {
 public:
  // Reads the build first and then notes who includes whom, over the whole tree. That has to be
  // complete before TestOnly is asked, because its answer about a header depends on each file that
  // includes it.
  explicit Sources(const fs::path& src) : src_(src), build_(ReadBuild(src)) {
    for (const auto& e : fs::recursive_directory_iterator(src)) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      const std::string rel = fs::relative(e.path(), src).generic_string();
      std::istringstream in(ReadAll(e.path()));
      for (std::string line; std::getline(in, line);) {
        // Only quoted includes are followed. They are written from src, as in atomicfile/stream.h,
        // which is the same form as rel, so the included name can serve as a key for TestOnly.
        const auto at = line.find("#include \"");
        if (at == std::string::npos) continue;
        // The text #include with its blank and quote is 10 characters long, so b is the first
        // character of the path, which runs to the next quote.
        const auto b = at + 10;
        includers_[line.substr(b, line.find('"', b) - b)].push_back(rel);
      }
    }
  }

  // Answers from the cache when it can. A .cpp is decided by its name or by the build, a header by
  // asking the same question of each file that includes it, so the recursion climbs from a header
  // to the sources.
  bool TestOnly(const std::string& rel) {
    if (auto it = test_only_.find(rel); it != test_only_.end()) return it->second;
    // Written before the recursion starts, so headers that include each other find an answer
    // instead of recursing for ever. True is neutral in the all_of below: the other includers then
    // decide.
    test_only_[rel] = true;  // an include cycle decides nothing
    bool test = rel.ends_with("_test.cpp") || rel.ends_with("_bench.cpp");
    if (!test && rel.ends_with(".cpp")) {
      // A .cpp that no build file lists is not a test's and is therefore scanned, which errs on
      // the side of looking.
      test = build_.listed.contains(rel) && !build_.program.contains(rel);
    } else if (!test) {
      // The recursion may add entries to includers_ while this reference is in use. That is fine
      // for a std::map, whose elements stay where they are; a container that moves them would
      // leave it dangling.
      const auto& by = includers_[rel];
      // all_of is true for an empty list, so the test for emptiness is needed: a header nobody
      // includes is scanned as the program's.
      test = !by.empty() && std::ranges::all_of(by, [&](const auto& f) { return TestOnly(f); });
    }
    // Replaces the provisional true with the real answer.
    return test_only_[rel] = test;
  }

  // Every source of the program, the layers below the doors too (platform/, base/ and
  // atomicfile/ with rows of their own): what a door does by path is excused call by call.
  bool Scanned(const std::string& rel) { return !TestOnly(rel); }

 private:
  fs::path src_;
  Build build_;
  // From an included path to the files that include it; a file that includes it twice appears
  // twice, which changes nothing.
  std::map<std::string, std::vector<std::string>> includers_;
  // Answers already given, and the provisional ones of questions still being worked out.
  std::map<std::string, bool> test_only_;
};

// --- Where the program reaches a path, and why that path is no server folder ----------------

// A row excuses, in one function of one file, the calls it names: each name once for each time
// it is listed, so a second call of that kind in the function is not excused by the first.
struct Allowed {
  // The function must be spelled as PlacesOfTokens names it, class included, and empty for
  // namespace level. The texts are views, so a row must point at literals or at something that
  // outlives it.
  std::string_view file, function;
  std::vector<std::string_view> calls;
  // For the reader of the table; Judge does not look at it.
  std::string_view why;
};

// The name of the call a finding is about ("path call open" -> "open").
std::string CallOf(const std::string& what) { return what.substr(what.rfind(' ') + 1); }

// Every finding of the sources (relative name -> text) matched against the rows: what no row
// excuses, and each call a row names that nothing matched (a row that no longer matches
// anything, wholly or in part).
struct Verdict {
  // One line of text for each problem. Both are empty when the rows and the sources agree exactly.
  std::string unlisted, stale;
};
// Treats the rows as a stock of permitted calls: each finding uses up one entry of its file and
// function. A finding with no entry left goes to unlisted, and entries left at the end go to
// stale.
Verdict Judge(const std::map<std::string, std::string>& sources, const std::vector<Allowed>& rows) {
  // A multiset, because a row may name a call twice and then excuses it twice. CheckDataFolder,
  // for one, lists OwnerOf two times.
  std::map<std::pair<std::string, std::string>, std::multiset<std::string>> open;
  for (const auto& a : rows) {
    // Rows for the same file and function fall under one key, so their calls add up.
    auto& calls = open[{std::string(a.file), std::string(a.function)}];
    for (auto c : a.calls) calls.emplace(c);
  }
  Verdict v;
  for (const auto& [rel, text] : sources) {
    for (const auto& f : ScanSource(text)) {
      const std::string call = CallOf(f.what);
      // File and function must both match. A call moved into another function loses its excuse
      // there and leaves a stale entry behind.
      auto it = open.find({rel, f.function});
      if (it != open.end()) {
        // The pair is looked up by name and erased by its position, which takes out one entry.
        // Erasing by value would remove all entries of that name, and a second call would then go
        // unexcused though the row lists it.
        if (auto c = it->second.find(call); c != it->second.end()) {
          it->second.erase(c);
          // Excused; the finding is not reported.
          continue;
        }
      }
      // The line number is for the message only and takes no part in the match, so moving code
      // within a function needs no change to the table.
      v.unlisted += rel + ":" + std::to_string(f.line) + ": in " +
                    (f.function.empty() ? "(namespace level)" : f.function) + ": " + f.what + "\n";
    }
  }
  // Must come after all sources are scanned, since only then is it certain that nothing else will
  // use an entry. A function whose entries were all used adds nothing.
  for (const auto& [at, calls] : open) {
    for (const auto& c : calls) v.stale += at.first + " " + at.second + " " + c + "\n";
  }
  return v;
}

// clang-format off
const std::vector<Allowed> kAllowed = {
    {"ai/prices.cpp", "PriceBook::Fetch", {"WriteFileAtomic"},
     "the price list in the data folder's cache"},
    {"ai/prices.cpp", "PriceBook::LoadLocked", {"ReadRegular"},
     "the price list in the data folder's cache"},
    {"ai/prices.cpp", "WriteFileAtomic", {"MakeFolders", "WriteProtected"},
     "the price list in the data folder's cache"},
    {"ai/service.cpp", "Ledger::LoadLocked", {"MoveAsideLogged", "MoveAsideLogged"},
     "the AI settings and history in the data folder"},
    {"ai/service.cpp", "Ledger::SaveLocked", {"WriteFileAtomic"},
     "the AI settings and history in the data folder"},
    {"ai/service.cpp", "ReadFile", {"ReadRegular"},
     "the AI settings and history in the data folder"},
    {"ai/service.cpp", "Service::SaveLocked", {"WriteFileAtomic"},
     "the AI settings and history in the data folder"},
    {"ai/service.cpp", "Service::Service", {"MoveAsideLogged", "MoveAsideLogged"},
     "the AI settings and history in the data folder"},
    {"app/config.cpp", "OpenBackupsRoot", {"MakeFolders", "Open"},
     "a backups folder the person chose, its own path held to the rule, opened as a door"},
    {"app/config.cpp", "ReadConfigFile", {"open"}, "config.json of the data folder"},
    {"app/config.cpp", "WriteLocked", {"Write"}, "config.json of the data folder"},
    {"app/datadir.cpp", "CheckSettingsOwner", {"OwnerOf"},
     "the data folder's own entries, checked and closed at start"},
    {"app/datadir.cpp", "ChooseDataDir", {"current_path", "access"},
     "the data folder's own entries, checked and closed at start"},
    {"app/datadir.cpp", "CloseFoldersIn", {"open"},
     "the data folder's own entries, checked and closed at start"},
    {"app/datadir.cpp", "MakeOwnDir", {"mkdir", "stat"},
     "the data folder's own entries, checked and closed at start"},
    {"app/datadir.cpp", "OpenDataDoor", {"Open"},
     "the data folder, checked at start, opened as its door"},
    {"app/machine.cpp", "DiskFree", {"FreeSpace"},
     "free space of the volume holding the data folder or a folder the person chose; nothing is "
     "opened"},
    {"app/runlock.cpp", "HandOver", {"open", "OwnerOf"}, "the lock and socket of the data folder"},
    {"app/runlock.cpp", "HandoverPoint::Start", {"open"}, "the lock and socket of the data folder"},
    {"app/runlock.cpp", "LockDataDir", {"OpenRegular", "OpenRegular", "MoveAsideLogged", "OwnerOf"},
     "the lock and socket of the data folder"},
    {"app/trust.cpp", "CheckDataFolder", {"OwnerOf", "exists", "RealPath", "OwnerOf"},
     "owners and modes of what is about to run, looked at, never read"},
    {"app/trust.cpp", "CheckHeld", {"OwnerOf", "read_symlink"},
     "owners and modes of what is about to run, looked at, never read"},
    {"app/trust.cpp", "CheckJavaHome", {"RealPath", "stat"},
     "the Java home's real place and where its links lead, whose trees are then walked from open "
     "descriptors"},
    {"app/trust.cpp", "CheckOwnFolders", {"open", "read_symlink", "OwnerOf"},
     "owners and modes of what is about to run, looked at, never read"},
    {"app/trust.cpp", "CheckWay", {"OwnerOf"},
     "owners and modes of what is about to run, looked at, never read"},
    {"app/trust.cpp", "JavaHome", {"is_regular_file", "is_directory"},
     "which folder above a Java launcher is its home, asked before that home is walked"},
    {"app/trust.cpp", "OpenRunnable", {"open", "OwnerOf", "read_symlink", "lstat"},
     "owners and modes of what is about to run, looked at, never read"},
    {"app/trust.cpp", "OpenTop", {"open", "read_symlink", "OwnerOf", "OwnerOf"},
     "the top of a tree the person chose (a server, backups or Java folder), opened once and "
     "walked from that descriptor"},
    {"app/trust.cpp", "RealDeepest", {"exists", "symlink_status", "RealPath"},
     "owners and modes of what is about to run, looked at, never read"},
    {"app/trust.cpp", "RealPlace", {"RealPath"},
     "where a refused entry really lies, for the command that mends it; nothing is opened"},
    {"app/trust.cpp", "WalkTree", {"OwnerOf", "OwnerOf", "OwnerOf", "OwnerOf"},
     "owners of folders the walk holds open (descriptors, not paths), and entries of them by name"},
    {"app/trust.cpp", "WhoseIs", {"lstat", "OwnerOf", "lstat"},
     "whose a refused entry and its folder are, to decide whether a command may be given"},
    {"app/trust.cpp", "NotListedRefusal", {"OwnerOf", "RealPath"},
     "the owner and real place of a folder a walk could not open, for the words and command of its "
     "refusal; nothing is opened"},
    {"assistant/service.cpp", "Service::Load", {"ListFolder", "ReadRegular", "MoveAside"},
     "the assistant's sessions in the data folder"},
    {"assistant/service.cpp", "Service::Remove", {"RemoveFile"},
     "the assistant's sessions in the data folder"},
    {"assistant/service.cpp", "Service::WriteLocked", {"MakeFolders", "Write"},
     "the assistant's sessions in the data folder"},
    {"atomicfile/aside.cpp", "AsideName", {"EntryAt"},
     "the door's own helpers: the path a caller names, through the data folder's door where it "
     "lies there"},
    {"atomicfile/aside.cpp", "MoveAside", {"AsideName", "MoveTo"},
     "the door's own helpers: the path a caller names, through the data folder's door where it "
     "lies there"},
    {"atomicfile/aside.cpp", "MoveAsideLogged", {"MoveAside"},
     "the door's own helpers: the path a caller names, through the data folder's door where it "
     "lies there"},
    {"atomicfile/aside.cpp", "MoveTo", {"PlaceOf", "PlaceOf", "SyncDir"},
     "the door's own helpers: the path a caller names, through the data folder's door where it "
     "lies there"},
    {"atomicfile/asiderecord.cpp", "AsideRecord::KeptBeside", {"ListFolder"},
     "the record of documents set aside, beside the document, through the data folder's door"},
    {"atomicfile/asiderecord.cpp", "AsideRecord::Read", {"ReadRegular", "MoveAsideLogged", "Write"},
     "the record of documents set aside, beside the document, through the data folder's door"},
    {"atomicfile/asiderecord.cpp", "AsideRecord::SetAside",
     {"AsideName", "Write", "MoveTo", "Write"},
     "the record of documents set aside, beside the document, through the data folder's door"},
    {"atomicfile/asiderecord.cpp", "AsideRecord::Write", {"RemoveFile", "SyncDir", "Write"},
     "the record of documents set aside, beside the document, through the data folder's door"},
    {"atomicfile/asiderecord.cpp", "Exists", {"EntryAt"},
     "the record of documents set aside, beside the document, through the data folder's door"},
    {"atomicfile/asiderecord.h", "AsideRecord::Clear", {"Write"},
     "the record of documents set aside, beside the document, through the data folder's door"},
    {"atomicfile/atomicfile.cpp", "CopyChecked", {"PlaceOf"},
     "the door's own helpers: the path a caller names, through the data folder's door where it "
     "lies there"},
    {"atomicfile/atomicfile.cpp", "Replace", {"PlaceOf"},
     "the door's own helpers: the path a caller names, through the data folder's door where it "
     "lies there"},
    {"atomicfile/atomicfile.cpp", "SyncFolder", {"SyncDir"},
     "the door's own helpers: the path a caller names, through the data folder's door where it "
     "lies there"},
    {"atomicfile/fault.cpp", "FolderFault", {"is_directory", "is_directory"},
     "the folder a failed write named, asked for its kind and free space to word the failure; "
     "nothing is opened"},
    {"atomicfile/fault.cpp", "MeasuredAt", {"is_directory"},
     "the folder a failed write named, asked for its kind and free space to word the failure; "
     "nothing is opened"},
    {"atomicfile/fault.cpp", "NoFilesText", {"FreeSpace"},
     "the folder a failed write named, asked for its kind and free space to word the failure; "
     "nothing is opened"},
    {"atomicfile/fault.cpp", "SpaceText", {"FreeSpace"},
     "the folder a failed write named, asked for its kind and free space to word the failure; "
     "nothing is opened"},
    {"atomicfile/fault.cpp", "SystemPlace", {"weakly_canonical", "lstat"},
     "a place the person named for servers or backups, asked what it is (a kernel's virtual "
     "folder, a device) before anything is made there; nothing is opened"},
    {"atomicfile/fault.cpp", "VirtualFsName", {"statfs"},
     "the folder a failed write named, asked for its kind and free space to word the failure; "
     "nothing is opened"},
    {"atomicfile/keptfolder.cpp", "EntryAt", {"PlaceOf"},
     "the door itself: a kept folder's root opened once, and outside the data folder the path as "
     "the caller gave it"},
    {"atomicfile/keptfolder.cpp", "KeptAt", {"MakeFolders", "Open"},
     "the door itself: a corner of the data folder through its door; only a package's own tests, "
     "which open no data folder, have their folder opened by its path"},
    {"atomicfile/keptfolder.cpp", "KeptFolder::FollowLink", {"OwnerOf", "lstat"},
     "the door itself: a kept folder's root opened once, and outside the data folder the path as "
     "the caller gave it"},
    {"atomicfile/keptfolder.cpp", "KeptFolder::Judge", {"OwnerOf"},
     "the door itself: a kept folder's root opened once, and outside the data folder the path as "
     "the caller gave it"},
    {"atomicfile/keptfolder.cpp", "KeptFolder::Open", {"open"},
     "the door itself: a kept folder's root opened once, and outside the data folder the path as "
     "the caller gave it"},
    {"atomicfile/keptfolder.cpp", "ListFolder", {"open"},
     "the door itself: a kept folder's root opened once, and outside the data folder the path as "
     "the caller gave it"},
    {"atomicfile/keptfolder.cpp", "MakeFolders", {"mkdir", "stat"},
     "the door itself: a kept folder's root opened once, and outside the data folder the path as "
     "the caller gave it"},
    {"atomicfile/keptfolder.cpp", "PlaceOf", {"create_directories"},
     "the door itself: a kept folder's root opened once, and outside the data folder the path as "
     "the caller gave it"},
    {"atomicfile/keptfolder.cpp", "RealOf", {"read_symlink"},
     "the door itself: a kept folder's root opened once, and outside the data folder the path as "
     "the caller gave it"},
    {"atomicfile/keptfolder.cpp", "RemoveFile", {"PlaceOf"},
     "the door itself: a kept folder's root opened once, and outside the data folder the path as "
     "the caller gave it"},
    {"atomicfile/nofollow.cpp", "OpenWith", {"PlaceOf"},
     "the door's own helpers: the path a caller names, through the data folder's door where it "
     "lies there"},
    {"atomicfile/nofollow.cpp", "ReadRegular", {"PlaceOf"},
     "the door's own helpers: the path a caller names, through the data folder's door where it "
     "lies there"},
    {"atomicfile/ownfolder.cpp", "OwnFolder", {"PlaceOf"},
     "the door's own helpers: the path a caller names, through the data folder's door where it "
     "lies there"},
    {"atomicfile/ownfolder.cpp", "SweepOwnFiles", {"PlaceOf"},
     "the door's own helpers: the path a caller names, through the data folder's door where it "
     "lies there"},
    {"atomicfile/pathlock.cpp", "Resolve", {"RealPath", "Stat", "RealPath"},
     "the lock key of a path: where it leads, asked, never opened"},
    {"atomicfile/serverfolder.cpp", "ServerFolder::Open", {"open"},
     "the server folder's own root, opened once as its door"},
    {"atomicfile/serverfolder.cpp", "ServerFolder::RealPath", {"readlink"},
     "the server folder's own root, opened once as its door"},
    {"autostart/autostart.cpp", "Enabled", {"ReadRegular"}, "the login autostart entry"},
    {"autostart/autostart.cpp", "RemoveEntry", {"symlink_status", "remove"},
     "the login autostart entry"},
    {"autostart/autostart.cpp", "Set", {"create_directories", "Write"},
     "the login autostart entry"},
    {"base/error.h", "Error::Error", {"status"},
     "the error's own member named status, set by its constructor; no file"},
    {"base/log.cpp", "SetFile", {"open"},
     "the program's log file, named once at start (logs/ of the data folder)"},
    {"bridge/jar.cpp", "Jar", {"exists", "exists"}, "the bridge jars bundled with the program"},
    {"bridge/jar.cpp", "ReadBundled", {"status", "file_size", "ReadWholeFile"},
     "the bridge jars bundled with the program"},
    {"bridge/props.cpp", "LoadProps", {"ReadWholeFile"},
     "callers hand files of the data folder; a server's go through LoadServerProps"},
    {"bridge/props.cpp", "ReadWholeFile", {"open"},
     "callers hand files of the data folder or the bundle; a server's go through ReadServerFile"},
    {"bridge/props.cpp", "WriteFileAtomic",
     {"create_directories", "mkstemps", "unlink", "unlink", "rename", "unlink"},
     "a file of the data folder and its temporary twin"},
    {"bridge/svc.cpp", "CopyIn", {"open"},
     "the program's own download, copied in through the door below"},
    {"bridge/svc.cpp", "InstallSVC", {"create_directories", "mkstemps", "remove", "ScanJarForSVC"},
     "the program's own download folder"},
    {"bridge/svc.cpp", "ScanJarForSVC", {"Open"},
     "the program's own download, before it is moved in"},
    {"companion/install.cpp", "CheckModsToml", {"ReadFile"},
     "the finished file by its open descriptor (/proc/self/fd)"},
    {"companion/service.cpp", "Service::GetManifest", {"file_size", "last_write_time"},
     "the companion manifest bundled with the program"},
    {"diskguard/diskguard.cpp", "Free", {"FreeSpace"},
     "free-space leases on any file the caller opened"},
    {"diskguard/diskguard.cpp", "VolumeOf", {"Stat", "Stat"},
     "free-space leases on any file the caller opened"},
    {"dl/connect_env.cpp", "ExtraCaBundle", {"stat"}, "the CA file named by the environment"},
    {"dl/connect_env.cpp", "ReadFile", {"ifstream"}, "the CA file named by the environment"},
    {"dl/fetch.cpp", "Attempt", {"remove", "open", "Replace"}, "download targets the caller chose"},
    {"dl/fetch.cpp", "Fetch", {"create_directories"}, "download targets the caller chose"},
    {"dl/fetch.cpp", "FetchInto", {"create_directories", "remove", "open"},
     "the program's own download folder"},
    {"dl/fetch.cpp", "KeepExisting", {"status", "open"}, "download targets the caller chose"},
    {"hostdlg/hostdlg.cpp", "RunDialog", {"LookPath", "Run"},
     "runs the desktop's file dialog (zenity) found on PATH; it is handed no path of ours"},
    {"inst/adopt.cpp", "Importer::AdoptAsync", {"exists", "is_directory"},
     "the Java the person named for the adopted server"},
    {"inst/adopt.cpp", "Importer::CheckAdoptDir", {"is_directory"},
     "the folder the person chose to adopt, asked whether it is one before it becomes a server "
     "folder"},
    {"inst/adopt.cpp", "Importer::RunAdopt", {"exists", "is_directory"},
     "the Java the person named for the adopted server"},
    {"inst/create.cpp", "Creator::CreateSteps", {"create_directories", "chmod"},
     "the new server folder being made, before it holds anything"},
    {"inst/create.cpp", "Creator::DiscardCreating", {"equivalent", "symlink_status", "remove"},
     "the half-made server folder itself, emptied through its door above"},
    {"inst/create.cpp", "Creator::FetchToInstance", {"open"},
     "the download cache, copied into the server folder through its door"},
    {"inst/create.cpp", "Creator::ReserveDirFor",
     {"create_directories", "is_directory", "symlink_status", "mkdir", "rmdir"},
     "the folder that holds the servers, before the new one is reserved"},
    {"inst/create.cpp", "KnownRootThere", {"exists", "symlink_status"},
     "the folders that hold the servers, asked whether each still stands"},
    {"inst/create.cpp", "RunInstallerOnce", {"Start"},
     "runs the loader's installer, which the program downloaded, in the new server folder it is "
     "making; the Java is checked before"},
    {"inst/fileio.cpp", "ReadFileBytes", {"open"},
     "callers hand the program's own files; a server's go through ReadServerFile"},
    {"inst/fileio.cpp", "RemoveServerFolder", {"open"}, "the folder that holds the server folder"},
    {"inst/fileio.cpp", "WriteFileAtomic", {"Write"},
     "callers hand the program's own files; a server's go through WriteServerFile"},
    {"inst/importpack.cpp", "CopyLocalFile", {"open"},
     "the file in the local source folder the person chose"},
    {"inst/importpack.cpp", "FindLocalFile", {"is_directory", "exists", "is_directory"},
     "the local source folder the person chose for a pack's files"},
    {"inst/importpack.cpp", "Importer::ImportModpackAsync", {"is_directory", "remove"},
     "the uploaded pack in the upload folder"},
    {"inst/backup.cpp", "UnlistedIn", {"lstat"},
     "whether what a backup could not open is a folder, for the words of its refusal; nothing is "
     "opened"},
    {"inst/launch.cpp", "LinePinner::NamedOne", {"stat"},
     "whether a name a launch line gives outside every server folder names anything, before it is "
     "held to the trust rule; nothing is opened"},
    {"inst/launch.cpp", "OutsideFolder", {"open"},
     "whether a name a launch line gives outside every server folder is a folder, asked (O_PATH) "
     "after the name was held to the trust rule"},
    {"inst/launchfolder.cpp", "LaunchFolder::LinkIn", {"linkat"},
     "a file the start holds open (/proc/self/fd), linked into its own launch folder"},
    {"inst/launchfolder.cpp", "LaunchFolder::Make", {"create_directories", "open"},
     "the data folder's cache, where each start makes its own launch folder"},
    {"inst/leftovers.cpp", "IsRealDir", {"is_directory", "symlink_status"},
     "a server folder's own root, asked without following a link at it, before its door is opened"},
    {"inst/leftovers.cpp", "OpenOwnBelow", {"open"},
     "the data folder or a backup folder the person chose"},
    {"inst/manager.cpp", "Instance::JavaMissing", {"status"},
     "the Java the server is set to run with"},
    {"inst/manager.cpp", "Manager::LoadAll", {"directory_iterator"},
     "the folder of servers, whose entries are the server folders"},
    {"inst/manager.cpp", "Manager::LoadOne", {"stat", "exists", "symlink_status"},
     "a server folder's own root, and whether a folder refused as untrusted holds instance.json, "
     "asked without following a link at it"},
    {"inst/manager.cpp", "Manager::NoteMissingServers", {"lstat"},
     "a remembered server folder's own root, asked whether it is gone"},
    {"inst/manager.cpp", "Manager::SetJava", {"status"}, "the Java the person chose for a server"},
    {"inst/pending.cpp", "Importer::ResolvePending", {"exists", "is_directory"},
     "a file the person named to fill a pack's missing download"},
    {"inst/pending.cpp", "Importer::TrustDownload",
     {"create_directories", "create_directory", "remove_all"},
     "the download cache's staging folder"},
    {"inst/ports.cpp", "ListenerOwner",
     {"ifstream", "directory_iterator", "directory_iterator", "read_symlink", "ifstream"},
     "the system's socket table"},
    {"inst/realpath.cpp", "Absolute", {"current_path"},
     "the program's working directory, to make a path given relative whole"},
    {"inst/realpath.cpp", "DescriptorPath", {"readlink"},
     "/proc/self/fd, the name of a descriptor the program holds"},
    {"inst/realpath.cpp", "RealPathStrict", {"lstat"},
     "resolves a path by opening it without reading (O_PATH); callers check the result lies "
     "inside"},
    {"inst/realpath.cpp", "ResolveExisting", {"open"},
     "resolves a path by opening it without reading (O_PATH); callers check the result lies "
     "inside"},
    {"inst/seen.cpp", "ReadSeen", {"ReadRegular"},
     "the record of server folders in the data folder"},
    {"inst/seen.cpp", "WriteSeen", {"Write"}, "the record of server folders in the data folder"},
    {"inst/server.cpp", "Manager::OpenDir", {"is_directory", "OpenFolder"},
     "hands the server folder's path to the person's file manager; nothing is read"},
    {"inst/server.cpp", "Manager::StartLocked", {"stat", "Start"},
     "the Java launcher the person chose, looked at before it is opened and checked to run"},
    {"inst/server.cpp", "NewLaunchFolder", {"mkdtemp", "rmdir"},
     "a private temporary folder of this process (mode 0700) for the start's launch files, "
     "removed as the process ends only when the runs left it empty"},
    {"inst/serverimport.cpp", "Importer::ImportServerAsync", {"remove"},
     "the uploaded pack in the upload folder"},
    {"inst/serverimport.cpp", "Importer::RunServerImport", {"create_directories", "chmod"},
     "makes the new server folder itself; what goes in goes through its door"},
    {"inst/zipstream.cpp", "ZipStreamWriter::AddFile", {"open"},
     "a file its caller names; the program's archives of server folders stream what the door "
     "opened"},
    {"java/runtime.cpp", "ScannedOf", {"is_regular_file"},
     "a Java the machine scan found outside the data folder, asked whether it is still there; "
     "what runs is checked at the start"},
    {"java/scan.cpp", "AddChildren", {"directory_iterator"},
     "Java installations and cache/javas.json"},
    {"java/scan.cpp", "AddManual", {"access"}, "Java installations and cache/javas.json"},
    {"java/scan.cpp", "Candidates::Add", {"canonical"}, "Java installations and cache/javas.json"},
    {"java/scan.cpp", "IsDir", {"is_directory"}, "Java installations and cache/javas.json"},
    {"java/scan.cpp", "IsFile", {"is_regular_file"}, "Java installations and cache/javas.json"},
    {"java/scan.cpp", "LoadLocked", {"ReadRegular"}, "Java installations and cache/javas.json"},
    {"java/scan.cpp", "ProbeJava", {"Run", "Run"},
     "Java installations and cache/javas.json (a probe out of time is run once more)"},
    {"java/scan.cpp", "Remove", {"Write"}, "Java installations and cache/javas.json"},
    {"java/scan.cpp", "SameLauncher", {"canonical", "canonical"},
     "Java installations and cache/javas.json"},
    {"java/scan.cpp", "RunScan", {"directory_iterator"}, "Java installations and cache/javas.json"},
    {"java/scan.cpp", "UnderRuntimes", {"weakly_canonical", "weakly_canonical"},
     "Java installations and cache/javas.json"},
    {"java/scan.cpp", "WriteCacheLocked", {"Write", "Write"},
     "Java installations and cache/javas.json"},
    {"main.cpp", "OpenInBrowser", {"posix_spawnp"},
     "runs the desktop's opener on the program's own address"},
    {"mcp/bridge.cpp", "ProcessAlive", {"ifstream", "read_symlink"},
     "MCP's runtime record in the data folder and /proc"},
    {"mcp/bridge.cpp", "Run::FindPort", {"ReadRegular"},
     "MCP's runtime record in the data folder and /proc"},
    {"mcp/service.cpp", "Service::SaveLocked", {"MakeFolders", "WriteProtected"},
     "MCP's settings and tokens in the data folder"},
    {"mcp/service.cpp", "Service::Service", {"ReadRegular", "MoveAsideLogged"},
     "MCP's settings and tokens in the data folder"},
    {"mcp/service.cpp", "Service::WriteRuntime",
     {"MakeFolders", "WriteProtected", "ReadRegular", "RemoveFile"},
     "MCP's settings and tokens in the data folder"},
    {"mcsrc/mojang.cpp", "ReadFile", {"ReadRegular"}, "the download cache"},
    {"mcsrc/mojang.cpp", "WriteCacheFile", {"OpenTruncate", "chmod"}, "the download cache"},
    {"modcart/store.cpp", "Service::StampOf", {"lstat"},
     "what lies at the cart's name in the data folder, to see whether it changed since the cart "
     "last read or wrote it; nothing is opened"},
    {"modcart/store.cpp", "Service::LoadLocked", {"ReadRegular"},
     "the cart and its staged jars in the data folder"},
    {"modcart/store.cpp", "Service::WriteLocked",
     {"MakeFolders", "OpenTruncate", "RemoveFile", "MoveTo", "RemoveFile"},
     "the cart and its staged jars in the data folder"},
    {"modinfo/modinfo.cpp", "ReadFile", {"file_size", "Open"},
     "a jar the program keeps itself (an upload, a staged download)"},
    {"modpack/extract.cpp", "ExtractOverrides", {"OpenContext"},
     "the uploaded or downloaded pack in the program's staging"},
    {"modpack/extract.cpp", "ExtractServer", {"OpenContext"},
     "the uploaded or downloaded pack in the program's staging"},
    {"modpack/parse.cpp", "Parse", {"OpenContext"},
     "the uploaded or downloaded pack in the program's staging"},
    {"music/service.cpp", "Service::LoadSettings", {"ReadRegular", "MoveAside", "MoveAside"},
     "the music settings of the data folder"},
    {"music/service.cpp", "Service::SaveSettingsLocked", {"WriteFileAtomic"},
     "the music settings of the data folder"},
    {"ops/catalog/catalog_app.cpp", "Cat::AppOps",
     {"is_directory", "is_regular_file", "OpenFolder", "ShowFile"},
     "shows a folder the person names, or a file the program gave out, in the person's file "
     "manager; nothing is read"},
    {"ops/catalog/catalog_app.cpp", "MakeFolder",
     {"create_directories", "permissions", "is_directory"},
     "the servers or backups folder the person chose"},
    {"ops/catalog/catalog_mc.cpp", "KnownJava", {"is_regular_file", "canonical", "canonical"},
     "the Java installations the program found or was given"},
    {"ops/catalog/catalog_mcp.cpp", "ExecutablePath", {"read_symlink"},
     "/proc/self/exe, the program's own executable"},
    {"ops/catalog/port_table_linux.cpp", "PortTable", {"ifstream"}, "/proc of the system"},
    {"ops/catalog/port_table_linux.cpp", "ProcessName", {"readlink"}, "/proc of the system"},
    {"ops/catalog/port_table_linux.cpp", "SocketOwners", {"opendir", "opendir", "readlink"},
     "/proc of the system"},
    {"ops/oplog.cpp", "Log::FilesLocked", {"ListFolder"}, "the operation log in the data folder"},
    {"ops/oplog.cpp", "Log::PruneLocked", {"RemoveFile"}, "the operation log in the data folder"},
    {"ops/oplog.cpp", "Log::Query", {"ReadRegular"}, "the operation log in the data folder"},
    {"ops/oplog.cpp", "Log::Write", {"MakeFolders", "OpenRegular", "MoveAside", "OpenRegular"},
     "the operation log in the data folder"},
    {"platform/linux/audio.cpp", "ProcessPath", {"read_symlink"}, "/proc of the system"},
    {"platform/linux/audio.cpp", "ProcessTree",
     {"directory_iterator", "directory_iterator", "ifstream"},
     "/proc of the system"},
    {"platform/linux/fs.cpp", "FreeSpace", {"statvfs"},
     "the system layer's path helpers; what callers hand them is excused where they call them"},
    {"platform/linux/fs.cpp", "NoFreeFiles", {"statvfs"},
     "the system layer's path helpers; what callers hand them is excused where they call them"},
    {"platform/linux/fs.cpp", "PlaceNoReplace", {"link", "SyncDir", "lstat", "RenameNoReplace"},
     "the system layer's path helpers; what callers hand them is excused where they call them"},
    {"platform/linux/fs.cpp", "ReadOnlyDisk", {"statvfs"},
     "the system layer's path helpers; what callers hand them is excused where they call them"},
    {"platform/linux/fs.cpp", "RealPath", {"realpath"},
     "the system layer's path helpers; what callers hand them is excused where they call them"},
    {"platform/linux/fs.cpp", "RenameDurable", {"rename", "SyncDir"},
     "the system layer's path helpers; what callers hand them is excused where they call them"},
    {"platform/linux/fs.cpp", "RenameNoReplace", {"renameat2", "SyncDir"},
     "the system layer's path helpers; what callers hand them is excused where they call them"},
    {"platform/linux/fs.cpp", "Stat", {"lstat", "stat"},
     "the system layer's path helpers; what callers hand them is excused where they call them"},
    {"platform/linux/fs.cpp", "SyncPath", {"open"},
     "the system layer's path helpers; what callers hand them is excused where they call them"},
    {"platform/linux/owner.cpp", "MountType", {"ifstream"},
     "owners, modes and access lists asked of a path, and the system's mount table; nothing is "
     "read"},
    {"platform/linux/owner.cpp", "OwnerAt", {"statfs"},
     "the file system of an entry of a folder held open, asked through /proc/self/fd; nothing is "
     "read"},
    {"platform/linux/owner.cpp", "MountPoints", {"ifstream"}, "/proc of the system"},
    {"platform/linux/owner.cpp", "OwnerOf",
     {"statfs", "lgetxattr", "getxattr", "getxattr"},
     "owners, modes and access lists asked of a path, and the system's mount table; nothing is "
     "read"},
    {"platform/linux/owner.cpp", "StampOf", {"stat"},
     "the user and group files, whose changes drop the cached decisions about groups; nothing is "
     "read"},
    {"platform/linux/owner.cpp", "XattrAt", {"lgetxattr"},
     "an access list of an entry of a folder held open, through /proc/self/fd where the kernel "
     "has no getxattrat"},
    {"platform/linux/process.cpp", "LookPath", {"stat", "access"},
     "programs a caller starts and the folders it names; callers check what runs"},
    {"platform/linux/process.cpp", "OpenFolder", {"posix_spawnp"},
     "programs a caller starts and the folders it names; callers check what runs"},
    {"platform/linux/process.cpp", "Process::Start", {"LookPath", "open", "chdir", "execve"},
     "programs a caller starts and the folders it names; callers check what runs"},
    {"platform/linux/process.cpp", "Run", {"Start"},
     "programs a caller starts and the folders it names; callers check what runs"},
    {"platform/linux/process.cpp", "SessionBus", {"stat"},
     "programs a caller starts and the folders it names; callers check what runs"},
    {"platform/linux/process.cpp", "ShowFile", {"LookPath", "Run", "OpenFolder"},
     "programs a caller starts and the folders it names; callers check what runs"},
    {"platform/linux/process.cpp", "StartWatchdog", {"open"},
     "programs a caller starts and the folders it names; callers check what runs"},
    {"platform/linux/seal.cpp", "CreateKey",
     {"create_directories", "chmod", "open", "unlink", "link", "unlink", "SyncDir"},
     "the per-user sealing key in the user's own configuration folder"},
    {"platform/linux/seal.cpp", "LoadKey", {"Stat"},
     "the per-user sealing key in the user's own configuration folder"},
    {"platform/linux/seal.cpp", "ReadKey", {"open"},
     "the per-user sealing key in the user's own configuration folder"},
    {"platform/linux/sysinfo.cpp", "ExecutablePath", {"readlink"},
     "/proc and the system's own description"},
    {"platform/linux/sysinfo.cpp", "PrettyName", {"ifstream"},
     "/proc and the system's own description"},
    {"platform/linux/sysinfo.cpp", "QueryMemory", {"ifstream"},
     "/proc and the system's own description"},
    {"platform/linux/window_host.cpp", "LinkOpener::Open", {"posix_spawnp"},
     "the desktop's window library, its graphics drivers and the opener for links"},
    {"platform/linux/window_host.cpp", "SoftwareGL", {"directory_iterator", "access"},
     "the desktop's window library, its graphics drivers and the opener for links"},
    {"platform/linux/window_host.cpp", "WindowLibrary::Load", {"dlopen"},
     "the desktop's window library, its graphics drivers and the opener for links"},
    {"secret/secret.cpp", "LoadLocked", {"ReadRegular"}, "secrets.json and the sealing key"},
    {"secret/secret.cpp", "Store::Set", {"MoveAside", "Write"}, "secrets.json and the sealing key"},
    {"toolbox/service.cpp", "CopyToHost", {"CopyWith"},
     "a folder the person at this computer chose by its full path (refused to LAN callers)"},
    {"toolbox/service.cpp", "Service::HostDestination", {"stat"},
     "a folder the person at this computer chose by its full path (refused to LAN callers)"},
    {"transfer/export.cpp", "InsideServer", {"weakly_canonical", "weakly_canonical"},
     "compares where an export folder and a server folder lead, to refuse one inside the other"},
    {"transfer/export.cpp", "PlaceFile", {"renameat2", "open", "unlink"},
     "the export folder the person chose outside the data folder; the package leaves the "
     "transfer cache through its door"},
    {"transfer/export.cpp", "Service::ExportAsync", {"status"},
     "the export folder the person named, asked whether it is one"},
    {"transfer/export.cpp", "Service::MakeExportDir",
     {"status", "is_directory", "mkdir", "is_directory"},
     "the export folder the person named, refused inside the server folder"},
    {"transfer/import.cpp", "Service::RunImport", {"create_directories", "chmod", "lstat"},
     "makes the new server folder itself; what goes in goes through its door"},
    {"tunnel/run.cpp", "Manager::StartWith", {"Start"},
     "runs the frpc it checked and holds open (found in runtimes/ through the data folder's "
     "door)"},
    {"update/swap.cpp", "Apply", {"permissions"}, "the program's own executable"},
    {"update/swap.cpp", "SpawnDetached", {"open", "open", "open", "chdir", "execve"},
     "the program's own executable"},
    {"update/swap.cpp", "StartSwap", {"permissions", "Write"}, "the program's own executable"},
    {"web/host_only.cpp", "Inside", {"weakly_canonical", "weakly_canonical"},
     "compares where a path the person gave and a folder lead; opens nothing"},
    {"web/http.cpp", "SendFile", {"OpenRegular"}, "files the routes hand out, opened by them"},
    {"web/routes.cpp", "Server::ServeBgList", {"directory_iterator"},
     "the page's background images in the data folder"},
    {"web/transfer_routes.cpp", "TransferRoutes", {"remove", "EntryAt"},
     "the export folder the person asked this call to make, taken away again only while empty; "
     "and the finished package of an export, in the transfer cache through the data folder's "
     "door or in the export folder the person chose"},
    {"web/uploads.cpp", "FileReader::FileReader", {"fopen"},
     "a parsed form's spill files in the system's temporary folder, outside the data folder, "
     "made new by mkstemp (0600)"},
    {"web/uploads.cpp", "MultipartParser::Part", {"mkstemp"},
     "a parsed form's spill files in the system's temporary folder, outside the data folder, "
     "made new by mkstemp (0600)"},
    {"web/uploads.cpp", "ParseUpload", {"remove"},
     "a parsed form's spill files in the system's temporary folder, outside the data folder, "
     "made new by mkstemp (0600)"},
    {"web/uploads.cpp", "~Form", {"remove"},
     "a parsed form's spill files in the system's temporary folder, outside the data folder, "
     "made new by mkstemp (0600)"},
    {"worldimport/folder.cpp", "SessionLockHeld", {"open"},
     "the world chosen as the import's source, where it lies"},
    {"worldimport/nbt/nbt.cpp", "ReadPath", {"open"},
     "a file its caller names; no caller in the program hands it a server's file"},
    {"worldimport/scan.cpp", "ScanPath", {"stat"},
     "the file or folder the person chose to import from, read only"},
    {"worldimport/scan.cpp", "SingleNBT", {"open"},
     "the file the person chose to import from, read only"},
    {"worldimport/source.cpp", "OpenFolder", {"stat", "canonical", "open"},
     "the folder the person chose to import from"},
    {"worldimport/source.cpp", "OpenZip", {"OpenContext"},
     "the archive the person chose to import from"},
    {"worldimport/source.cpp", "RealOr", {"canonical"},
     "the folder or archive the person chose to import from"},
    {"worldimport/source.cpp", "Sniff", {"open"},
     "the file the person chose to import from, read only"},
    {"worldimport/source.cpp", "Source::Open", {"open"},
     "a file of the import's source, read only"},
    {"worldimport/stage.cpp", "CopyEntry", {"lstat"},
     "a file of the folder the person chose to import from, checked unchanged before it is copied"},
    {"zipguard/zipguard.cpp", "Open", {"OpenContext"},
     "an archive the caller named by path (server folders use OpenFd)"},
    {"zipguard/zipguard.cpp", "OpenContext", {"open"},
     "an archive the caller named by path (server folders use OpenFd)"},
};
// clang-format on

// Each kind the scan knows, planted, is found in the function it is in; what only names a call,
// or is an object's own business, is not.
TEST(ServerFolderDoor, TheScanFindsEachKindOfAccessByPath) {
  struct Case {
    std::string_view code;
    // Each finding in the code must be in this function, so the cases test the naming of places as
    // well as the recognition of calls.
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
  // A failed expectation does not stop the loop, so one run shows each case that went wrong.
  for (const auto& c : cases) {
    auto found = ScanSource(c.code);
    if (c.found == "-") {
      // The streamed text is evaluated only when the expectation fails, that is when found has an
      // element, so front() is valid there.
      EXPECT_TRUE(found.empty()) << c.code << "\nfound: " << found.front().what;
      // The checks below are for cases that expect a function name.
      continue;
    }
    // Needed beside the loop below, which would pass without checking anything if the scan found
    // nothing.
    EXPECT_FALSE(found.empty()) << c.code;
    for (const auto& f : found) EXPECT_EQ(f.function, c.found) << c.code;
  }
}

// A row excuses the calls it names and no more: a second by-path call planted beside the one it
// excuses is found, and so is a row whose call is gone.
TEST(ServerFolderDoor, ARowExcusesTheCallsItNamesAndNoOther) {
  // One open and one remove are excused in F. The cases add a second open, add a call of another
  // name, and move the remove into G, which is both unlisted in G and stale in F.
  const std::vector<Allowed> rows = {{"x.cpp", "F", {"open", "remove"}, "test"}};
  struct Case {
    std::string_view code;
    // Part of a line is enough, so a case need not repeat the whole message; the second case also
    // pins down the file and line.
    std::string_view unlisted, stale;  // what the verdict holds, in part; "" for nothing
  };
  const Case cases[] = {
      {"int F() { int fd = ::open(p.c_str(), 0); fs::remove(q); return fd; }", "", ""},
      {"int F() { int fd = ::open(p.c_str(), 0); fs::remove(q); return ::open(r.c_str(), 0); }",
       "x.cpp:1: in F: path call open", ""},
      {"int F() { fs::remove(q); return ::open(p.c_str(), 0) + ::unlink(p.c_str()); }",
       "in F: path call unlink", ""},
      {"int F() { return ::open(p.c_str(), 0); }\nvoid G() { fs::remove(q); }",
       "in G: std::filesystem remove", "x.cpp F remove"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A made-up file name will do, because Judge works on texts and does not read the disk.
    const Verdict v = Judge({{"x.cpp", std::string(c.code)}}, rows);
    // An empty expectation needs its own comparison: find with an empty text succeeds on any
    // string, so the other branch would accept unwanted lines.
    if (c.unlisted.empty())
      EXPECT_EQ(v.unlisted, "");
    else
      EXPECT_NE(v.unlisted.find(c.unlisted), std::string::npos) << v.unlisted;
    // Checked on its own, because a case can be right about unlisted calls and still leave an
    // entry unmatched, as the last one does on purpose.
    if (c.stale.empty())
      EXPECT_EQ(v.stale, "");
    else
      EXPECT_NE(v.stale.find(c.stale), std::string::npos) << v.stale;
  }
}

// The check over the real tree. It gathers the texts of the program's sources, judges them against
// kAllowed, and fails on an unexcused access as well as on a row entry that matches nothing. A
// change that adds, renames or moves a call by path therefore has to change the table with it.
TEST(ServerFolderDoor, NoSourceReachesAFileByPathUnlessTheTableSaysWhy) {
  // QV_SOURCE_DIR is set by the build. The sources are read when the test runs, so the tree has to
  // be present there.
  const fs::path src = fs::path(QV_SOURCE_DIR) / "src";
  // Built before the walk, since whether a header is a test's depends on includes from anywhere in
  // the tree.
  Sources sources(src);
  std::map<std::string, std::string> texts;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    // Written with forward slashes and from src, exactly as the rows name their files; another
    // form would make each row stale and each finding unlisted.
    const std::string rel = fs::relative(e.path(), src).generic_string();
    // A source only tests use is left out entirely, so it needs no rows; a row for one would be
    // reported as stale.
    if (sources.Scanned(rel)) texts[rel] = ReadAll(e.path());
  }
  // All sources have to go into one call. Judged file by file, the rows of the other files would
  // come out as stale each time.
  const Verdict v = Judge(texts, kAllowed);
  // An expectation and not an assertion, so the stale entries below are reported in the same run.
  // After a move, the two lists together show where the call went.
  EXPECT_TRUE(v.unlisted.empty())
      << "Files reached by path outside the doors (atomicfile/serverfolder.h for a server folder, "
         "atomicfile/keptfolder.h for the data folder): go through one, or add (file, function, "
         "the call, why) to the table when the path is no server folder:\n"
      << v.unlisted;
  // Every call a row names still matches one, so the table keeps no name nobody checks.
  EXPECT_TRUE(v.stale.empty()) << "stale entries:\n" << v.stale;
}

}  // namespace
}  // namespace qv::atomicfile

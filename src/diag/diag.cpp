/*
 * Runs a fixed list of rules over the console lines of one server run and gathers their findings
 * into a report that can be written as JSON. Each line is first tested against a compiled pattern
 * set, and the hits become bits on the line, so a rule can ask the context for matching lines
 * without searching the text again. The end of the run is read separately from the program's own
 * notes, and it decides whether a general crash finding is added when no rule reported an error.
 * The compiled patterns are built on first use and only read afterwards.
 */
#include "diag/diag.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/utf8.h"
#include "diag/rules.h"
#include "mclog/mclog.h"

namespace qv::diag {
namespace internal {

namespace {

// The position of an entry is its Pat value: it is also the index into Patterns::line, the id in
// the set and the bit in Line::hits. A new pattern must therefore go in at the place of its
// enumerator. A list shorter than kPatCount still compiles and leaves null pointers at the end.
// Where alternatives have their own groups, as in kUnknownOption, the ones that took no part come
// back as "".
constexpr const char* kLinePatterns[kPatCount] = {
    /* kDepHeader */ R"(Missing or unsupported mandatory dependencies)",
    /* kIncompHeader */ R"(Incompatibilities between mods|Found incompatible mods)",
    /* kDepEntry */
    R"(Mod ID: '(.+?)', Requested by: '(.+?)', Expected range: '(.*?)', Actual version: '(.+?)')",
    /* kFabricMissing */
    R"(Mod '(.+?)' \((\S+)\) \S+ requires (?:version (.+?)|any version) of (?:mod '.+?' \((\S+)\)|(\S+)), which is missing)",
    /* kRequires */ R"(Mod (\S+) requires (\S+)(?: (.+?))?\s*$)",
    /* kClientClass */ R"(Attempted to load class (\S+) for invalid dist DEDICATED_SERVER)",
    /* kWrongFile */
    R"(File (.+?) is (a Fabric mod|for Minecraft Forge or an older version of NeoForge|a Bukkit or Bukkit-implementor))",
    /* kCouldNotLoad */ R"(Could not load '(.+?\.jar)' in folder '(.+?)')",
    /* kDupHeader */ R"(Found duplicate mods)",
    /* kDupEntry */ R"(Mod ID: '(.+?)' from mod files: (.+)$)",
    /* kMultipleFiles */ R"(Mod (\S+) is present in multiple files: (.+)$)",
    /* kIncompatibleWith */ R"(Mod (\S+) is incompatible with (\S+))",
    /* kMixinFailure */
    R"(MixinApplyError|InvalidInjectionException|InvalidMixinException|MixinTransformerError|Mixin application of .+ has failed|Mixin \[.+?\] from phase \[\w+\] in config \[.+?\] FAILED during APPLY)",
    /* kClassVersion */
    R"(UnsupportedClassVersionError: (\S+) has been compiled by a more recent version of the Java Runtime \(class file version (\d+)\.\d+\), this version of the Java Runtime only recognizes class file versions up to (\d+)\.\d+)",
    /* kOldForge */
    R"(ClassLoaders\$AppClassLoader cannot be cast to class java\.net\.URLClassLoader)",
    /* kMissingFeature */ R"(Mod (\S+) is missing a feature it requires to run)",
    /* kUnknownOption */ R"(Unrecognized VM option '(.+?)'|Unrecognized option: (\S+))",
    /* kJvmNotCreated */ R"(Could not create the Java Virtual Machine)",
    /* kBindFailure */
    R"(\*\*\*\* FAILED TO BIND TO PORT|Address already in use|java\.net\.BindException|Couldn't bind to)",
    /* kServerStart */ R"(Starting Minecraft server on (\S*):(\d+))",
    /* kSidePort */ R"(Unable to initiali[sz]e (query|rcon|RCON))",
    /* kOutOfMemory */
    R"(OutOfMemoryError: (Java heap space|GC overhead limit exceeded|Metaspace))",
    /* kHeapNotReserved */
    R"(Could not reserve enough space for .*object heap|There is insufficient memory for the Java Runtime Environment to continue|Invalid maximum heap size|Native memory allocation \(\w+\) failed)",
    /* kTickTooLong */ R"(A single server tick took ([\d.]+) seconds \(should be max 0\.05\))",
    /* kWatchdogShutdown */ R"(Considering it to be crashed, server will forcibly shutdown)",
    /* kEula */ R"(You need to agree to the EULA in order to run the server)",
    /* kChannelFailed */ R"re([Cc]hannel of mod "?([^"\s]+?)"? failed to connect: (.+))re",
    /* kVanillaClient */
    R"(You are trying to connect to a server that is running (NeoForge|Forge), but you are not)",
    /* kVoiceChat */ R"(has incompatible voice chat version \(server=(\S+), client=(\S+)\))",
    /* kModListMismatch */
    R"(mismatched mod channel list|This server has mods that require (?:Forge|NeoForge) to be installed on the client|Mod rejections)",
    /* kConfigLoad */
    R"(Failed loading config file (\S+?) of type (\w+) for modid (\S+)|Failed to load config(?:uration)? file (\S+)|Error loading config(?:uration)? file (\S+))",
    /* kConfigParse */
    R"(nightconfig\.core\.io\.ParsingException|ParsingException: (Invalid|Not enough data|Unexpected)|Invalid TOML)",
    /* kNoMainClass */
    R"(^(?:Error: Could not find or load main class|错误: 找不到或无法加载主类) (\S+))",
};

RE2::Options SetOptions() {
  RE2::Options o;
  // 64 << 20 is 64 MiB, a budget for the automaton that covers all patterns at once. A line that
  // exhausts it makes Match report an error, which Analyze handles by trying the patterns singly.
  o.set_max_mem(64 << 20);
  return o;
}

}  // namespace

// Each pattern is compiled twice: alone, to extract groups, and in the set, to find out in one
// pass which patterns hit a line. Both are filled in the same loop so that set ids and indexes
// into line agree. The set can be matched only after Compile.
Patterns::Patterns() : set(SetOptions(), RE2::UNANCHORED) {
  for (int i = 0; i < kPatCount; ++i) {
    line.push_back(std::make_unique<RE2>(kLinePatterns[i]));
    std::string err;
    [[maybe_unused]] int id = set.Add(kLinePatterns[i], &err);
  }
  set.Compile();
}

const Patterns& P() {
  // Initialization of a function-local static is thread-safe, so the first callers may race here.
  // The object is never deleted, which keeps it usable while other statics are destroyed at exit.
  static const Patterns* p = new Patterns();
  return *p;
}

// Without groups only the fact of a match is asked for, which spares RE2 the work of locating
// captures. With groups, capture 1 lands at index 0, and a capture that took no part becomes "",
// so the vector has one entry per group of the pattern. On a failed match the caller's vector is
// left as it was.
bool Search(const RE2& re, std::string_view text, std::vector<std::string>* groups) {
  int n = groups ? re.NumberOfCapturingGroups() : 0;
  std::vector<re2::StringPiece> sub(n + 1);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                sub.data(), n + 1)) {
    return false;
  }
  if (groups) {
    groups->clear();
    for (int k = 1; k <= n; ++k) groups->emplace_back(sub[k].data() ? std::string(sub[k]) : "");
  }
  return true;
}

// Returns line indexes in log order. Lines marked skip are left out here, although Analyze records
// their hits too.
std::vector<int> RuleCtx::Find(Pat p) const {
  std::vector<int> out;
  for (int i = 0; i < static_cast<int>(ls.size()); ++i) {
    if (!ls[i].skip && Has(i, p)) out.push_back(i);
  }
  return out;
}

// Searches the line again, because the hit bits say only that a pattern matched. The result is
// empty when it did not, so check for a hit before indexing into it.
std::vector<std::string> RuleCtx::Groups(int i, Pat p) const {
  std::vector<std::string> g;
  Search(*P().line[p], ls[i].text, &g);
  return g;
}

std::vector<std::string> RuleCtx::Evidence(const std::vector<int>& idx) const {
  std::vector<std::string> out;
  for (int i : idx) {
    std::string t = Trim(ls[i].text);
    // Cut at 300 code points.
    std::size_t pos = 0, count = 0;
    while (pos < t.size() && count < 300) {
      std::uint32_t cp;
      std::size_t n = utf8::Decode(t, pos, &cp);
      // A length of 0 from Decode still moves on by one byte, so the loop ends on malformed text
      // as well.
      pos += n ? n : 1;
      ++count;
    }
    if (pos < t.size()) t = t.substr(0, pos) + "…";
    // Duplicates are compared after trimming and cutting, so two lines that differ only in
    // indentation or beyond 300 code points count once and use one of the five places.
    if (Contains(out, t)) continue;
    out.push_back(std::move(t));
    if (out.size() == 5) break;
  }
  return out;
}

// The first mod in input order wins when several carry the id, either as their own or in also.
std::string RuleCtx::ModFile(std::string_view id) const {
  for (const auto& m : in.mods) {
    if (m.id == id || Contains(m.also, id)) return m.file;
  }
  return "";
}

const modinfo::Mod* RuleCtx::ModByMixin(std::string_view config) const {
  for (const auto& m : in.mods) {
    if (Contains(m.mixins, config)) return &m;
  }
  return nullptr;
}

std::string RuleCtx::LoaderName() const {
  const std::string& c = in.core;
  if (c == "fabric") return "Fabric";
  if (c == "forge") return "Forge";
  if (c == "neoforge") return "NeoForge";
  if (c == "paper" || c == "folia" || c == "purpur" || c == "leaves") return "插件服";
  return "这个服务端";
}

std::string RuleCtx::FindClass(std::string_view cls) const {
  // Calling an empty std::function throws, so an unset lookup answers "" just like a class that
  // was not found.
  return in.find_class ? in.find_class(cls) : std::string();
}

std::vector<std::string> Uniq(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  // The views point into v, which does not change here. Views into out would dangle once the
  // vector grows and moves its strings.
  std::unordered_set<std::string_view> seen;
  for (const auto& s : v) {
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(s);
  }
  return out;
}

// Accepts both separators, whatever the platform, since the paths may come from a log. A path that
// ends in a separator gives "".
std::string BaseName(std::string_view path) {
  auto k = path.find_last_of("/\\");
  return std::string(k == std::string_view::npos ? path : path.substr(k + 1));
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

std::string Trim(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Drops the log prefix up to the first "]: ", so "[10:00:00] [Server thread/WARN]: x" becomes "x".
// A line without that mark is returned whole.
std::string BodyOf(std::string_view line) {
  auto k = line.find("]: ");
  return std::string(k == std::string_view::npos ? line : line.substr(k + 3));
}

std::string ToSlash(std::string_view path) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

}  // namespace internal

using namespace internal;

namespace {

// The order here is the order of the findings in the report, regardless of where the evidence
// stands in the log.
const Rule kRules[] = {RuleMissingDeps,  RuleClientOnly, RuleWrongLoader, RuleDuplicate,
                       RuleIncompatible, RuleMixin,      RuleJava,        RuleMainClass,
                       RulePort,
                       RuleMemory,       RuleWatchdog,   RuleEULA,        RuleClientMismatch,
                       RuleBrokenConfig};

}  // namespace

std::vector<std::string> SinceStart(const std::vector<std::string>& lines) {
  // The test compares i before lowering it, so the unsigned index runs from size - 1 down to 0 and
  // an empty list is never entered.
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (lines[i].starts_with(kStartMarker)) return {lines.begin() + i, lines.end()};
  }
  return lines;
}

// Looks at the lines from the last start marker on, or at all of them when there is none, and
// stops at the first exit note. Only a stop seen before that note counts as asked for; a "> stop"
// after it changes nothing. Without an exit note the result is not crashed, with an empty exit.
RunEnd ExitState(const std::vector<std::string>& lines) {
  const auto& p = P();
  std::size_t from = 0;
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (lines[i].starts_with(kStartMarker)) {
      from = i;
      break;
    }
  }
  bool stopped = false;
  for (std::size_t i = from; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    // Every pattern here anchors on "[Quarvane]" or "> ".
    if (l.empty() || (l[0] != '[' && l[0] != '>')) continue;
    if (Search(p.stop, l) || Search(p.stop_echo, l)) {
      stopped = true;
      continue;
    }
    // The manager writes "服务器已正常关闭" only for a run that was asked to stop.
    if (Search(p.exit, l)) return {!stopped && l.find("服务器已正常关闭") == std::string::npos, l};
  }
  return {};
}

Report Analyze(const Input& in) {
  const auto& p = P();
  RuleCtx c{in, {}};
  c.ls.reserve(in.lines.size());
  std::vector<int> matched;
  for (const auto& raw : in.lines) {
    mclog::Line pl = mclog::ParseWith(raw, false, false);
    Line l;
    l.text = std::move(pl.raw);
    // Players can type text that looks like a log error, so chat and tool lines are kept from the
    // rules. The first-character test spares most INFO lines the player_msg search.
    l.skip = pl.kind == mclog::Kind::kChat || pl.kind == mclog::Kind::kTool ||
             (pl.level == "INFO" && !pl.msg.empty() && (pl.msg[0] == '[' || pl.msg[0] == '*') &&
              Search(p.player_msg, pl.msg));
    matched.clear();
    RE2::Set::ErrorInfo err{};
    if (p.set.Match(l.text, &matched, &err)) {
      for (int id : matched) l.hits |= std::uint64_t{1} << id;
    } else if (err.kind != RE2::Set::kNoError) {
      // The set's automaton ran out of memory on this line: ask each pattern on its own.
      for (int id = 0; id < kPatCount; ++id) {
        if (Search(*p.line[id], l.text)) l.hits |= std::uint64_t{1} << id;
      }
    }
    c.ls.push_back(std::move(l));
  }

  Report r;
  r.lines = static_cast<int>(in.lines.size());
  RunEnd end = ExitState(in.lines);
  r.crashed = end.crashed;
  r.exit = end.exit;
  for (Rule rule : kRules) {
    auto f = rule(c);
    if (!f) continue;
    // The default has to be set before the crash check below, which looks for findings whose
    // severity is "error".
    if (f->severity.empty()) f->severity = "error";
    r.findings.push_back(std::move(*f));
  }
  // A finding of severity "warn" does not explain a crash, so the general finding is still added
  // beside it.
  if (r.crashed && std::none_of(r.findings.begin(), r.findings.end(),
                                [](const Finding& f) { return f.severity == "error"; })) {
    Finding f;
    f.rule = "crash";
    f.title = "服务器异常退出";
    f.summary = "服务器自己退出了，本地规则没认出具体原因。";
    f.fixes = {"看看控制台里退出前最后几行 ERROR 和异常",
               "配置了 AI 的话，可以让 AI 结合崩溃报告分析"};
    f.evidence = {r.exit};
    f.severity = "error";
    r.findings.push_back(std::move(f));
  }
  if (!in.last_start_error.empty()) {
    Finding f;
    f.rule = "start-failed";
    f.title = "上次没能启动";
    f.summary = in.last_start_error;
    f.fixes = {"按这句说的原因处理好，再点「启动」", "启动成功以后这条就不再出现"};
    f.severity = "error";
    // Added after the crash check and put in front: it comes first in the report without counting
    // as the explanation of a crash.
    r.findings.insert(r.findings.begin(), std::move(f));
  }
  return r;
}

void to_json(nlohmann::ordered_json& j, const Finding& f) {
  j = nlohmann::ordered_json::object();
  j["rule"] = f.rule;
  j["title"] = f.title;
  j["summary"] = f.summary;
  auto list = [&](const char* key, const std::vector<std::string>& v) {
    // Empty lists are left out of the JSON, so a reader must treat a missing key as an empty list.
    if (!v.empty()) j[key] = v;
  };
  list("details", f.details);
  list("fixes", f.fixes);
  list("evidence", f.evidence);
  list("mods", f.mods);
  list("files", f.files);
  j["severity"] = f.severity;
}

void to_json(nlohmann::ordered_json& j, const Report& r) {
  j = nlohmann::ordered_json::object();
  j["findings"] = nlohmann::ordered_json::array();
  for (const auto& f : r.findings) j["findings"].push_back(f);
  j["crashed"] = r.crashed;
  if (!r.exit.empty()) j["exit"] = r.exit;
  j["lines"] = r.lines;
}

}  // namespace qv::diag

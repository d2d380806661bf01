/*
 * Drives the downloader against two fake HTTP servers under made-up host names: one serves the
 * bodies and misbehaving transfers registered in the fixture, the other has no routes and answers
 * 404. Tests take a ready request or build their own, run it through the file or in-memory entry
 * points, then check the error, the files on disk and the servers' request counters. Those
 * counters are how the tests prove that something was kept without a request, retried, or stopped
 * at once. Each test gets a fresh fixture, so counts start from zero. The helper test at the end
 * needs no server.
 */
#include "dl/fetch.h"

#include <gtest/gtest.h>

#include <fstream>

#include "atomicfile/serverfolder.h"
#include "dl/testing_fakes.h"
#include "support/digest.h"
#include "support/testing.h"

namespace qv::dl {
namespace {

using qv::testsupport::ReadFile;
using qv::testsupport::Sha1Hex;

namespace fs = std::filesystem;
using testing::FakeServer;
using testing::TempDir;

// Looks at the folder itself, not below it, and throws when the folder is missing. A check on a
// destination's parent therefore also relies on the download having made that folder, even when it
// failed.
std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto n = e.path().filename().string();
    if (n.ends_with(".part") || n.ends_with(".tmp")) out.push_back(n);
  }
  return out;
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jar_ = std::string(50000, 'j');
    // Byte i is the letter i % 26 steps after 'a', so the last one, at 49999 = 26 × 1923 + 1, is
    // 'b'. With one repeated letter, swapped or misplaced blocks would not change the digest.
    for (size_t i = 0; i < jar_.size(); ++i) jar_[i] = static_cast<char>('a' + i % 26);
    official_.http().Get("/server.jar", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(jar_, "application/java-archive");
    });
    // A 200 answer of 2048 bytes, which only a minimum size or a digest can tell from the real
    // file.
    official_.http().Get("/error-page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(2048, 'e'), "text/html");
    });
    official_.http().Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      // Declares 1000 bytes; the first call, at offset 0, sends 100 and the next one, at offset
      // 100, goes quiet.
      res.set_content_provider(1000, "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write(std::string(100, 's').data(), 100);
                                 // Stall (bounded) until the client gives up or the test ends.
                                 for (int i = 0; i < 100 && !official_.stopping; ++i) {
                                   // 100 waits of 20 ms bound the silence to about 2 s. That must
                                   // stay well above the 0.3 s idle limit and the cancel delay
                                   // used below, or the server would end the transfer before the
                                   // client does.
                                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                   // The client has hung up, so the handler stops holding its
                                   // server thread.
                                   if (!sink.is_writable()) return false;
                                 }
                                 return false;
                               });
    });
    official_.http().Get("/short", [](const httplib::Request&, httplib::Response& res) {
      // Declares 1000 bytes, sends 900 and closes.
      res.set_content_provider(1000, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The next call comes with offset 900 and returns false, which
                                 // makes httplib drop the connection 100 bytes short of the
                                 // declared length.
                                 if (offset == 0) return sink.write(std::string(900, 's').data(), 900);
                                 return false;
                               });
    });
    official_.http().Get("/doc-case.json", [](const httplib::Request&, httplib::Response& res) {
      // "Latest" holds the same key in two spellings, to test that the exact one wins; "VERSIONS"
      // puts a key inside an array, to test that matching reaches any depth.
      res.set_content(R"({"Latest":{"RELEASE":"1.21.4","release":"exact wins"},"VERSIONS":[{"ID":"a"}]})",
                      "application/json");
    });
    // 4096 bytes, above the 1024 byte cap that the in-memory test sets.
    official_.http().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'b'), "application/json");
    });
    official_.http().Get("/doc.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"latest":{"release":"1.21.4"}})", "application/json");
    });
    // The routes are registered before the start because httplib does not guard its handler tables
    // against changes while it serves.
    official_.Start();
    mirror_.Start();  // answers 404 to everything
    // Done after both starts, since it hands over the ports. Names ending in ".test" are reserved,
    // so they cannot belong to a real site.
    testing::RouteHosts({{"official.quarvane.test", official_.port()},
                         {"mirror.quarvane.test", mirror_.port()}});
    // The waits before rounds two and three become 10 and 20 ms. The default would wait 2 s and 4
    // s, which alone breaks the 5 s bound in the table test.
    tuning_.round_wait = std::chrono::milliseconds(10);
    // Only the stall cases want a short idle limit; a loaded machine can pause a healthy
    // transfer for longer than that.
    tuning_.idle = std::chrono::seconds(5);
  }

  // The mirror comes first, so a successful run costs one 404 and then one real transfer. The
  // digest is taken from jar_, so this works only after SetUp has filled it. The "cache" folder is
  // not made here: the download has to make it.
  Request JarRequest() {
    Request r;
    r.urls = {"https://mirror.quarvane.test/server.jar", "https://official.quarvane.test/server.jar"};
    r.dest = dir_.path() / "cache" / "server.jar";
    r.sha1 = Sha1Hex(jar_);
    // Below the 50000 bytes of the jar but above the 2048 of the error page.
    r.min_size = 40960;
    return r;
  }

  // Declared before the servers because their handlers read it: members are destroyed in reverse
  // order, so the servers go first.
  std::string jar_;
  FakeServer official_, mirror_;
  TempDir dir_;
  Tuning tuning_;
};

TEST_F(FetchTest, MirrorMissesOfficialAnswers) {
  Request r = JarRequest();
  std::vector<std::pair<std::string, std::string>> retries;
  r.on_retry = [&](const std::string& host, const Error& e) { retries.emplace_back(host, e.message); };
  std::int64_t last_done = 0, last_total = 0;
  auto st = Fetch(Context(), [&](std::int64_t d, std::int64_t t) { last_done = d; last_total = t; }, r,
                  tuning_);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(ReadFile(r.dest), jar_);
  // One report only: the 404 had another attempt after it, and the attempt that succeeded reports
  // nothing.
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0], (std::pair<std::string, std::string>{"mirror.quarvane.test", "HTTP 404"}));
  EXPECT_EQ(last_done, 50000);
  EXPECT_EQ(last_total, 50000);
  EXPECT_TRUE(Leftovers(r.dest.parent_path()).empty());
}

// A download into a server folder lands in the program's own folder first and goes in through
// the door: a link on the way or at the name that leads out is refused in words, with nothing
// written where it leads.
TEST_F(FetchTest, IntoAServerFolderOnlyThroughItsDoor) {
  const fs::path server = dir_.path() / "server", outside = dir_.path() / "outside",
                 own = dir_.path() / "own";
  fs::create_directories(server);
  fs::create_directories(outside);
  // Known content behind the links, so that a write through either of them shows up at the end.
  std::ofstream(outside / "kept.jar", std::ios::binary) << "outside";
  fs::create_symlink(outside, server / "mods");
  fs::create_symlink(outside / "kept.jar", server / "server.jar");
  auto sf = atomicfile::ServerFolder::Open(server);
  ASSERT_TRUE(sf);

  // Each pair is the path asked for and the link the refusal must name. In the first the link is a
  // folder on the way, in the second it is the final name itself.
  for (auto [rel, link] : {std::pair{"mods/a.jar", "mods"}, {"server.jar", "server.jar"}}) {
    auto refused = FetchInto(Context(), nullptr, JarRequest(), *sf, rel, own, tuning_);
    ASSERT_FALSE(refused) << rel;
    EXPECT_TRUE(refused.error().Is(atomicfile::kCodeOutside)) << refused.error().message;
    EXPECT_EQ(refused.error().message,
              atomicfile::ServerFolder::LeadsOut(link, true).message);
  }

  auto placed = FetchInto(Context(), nullptr, JarRequest(), *sf, "fabric.jar", own, tuning_);
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_EQ(ReadFile(server / "fabric.jar"), jar_);
  // Neither "libs" nor "libs/x" exists yet, so this also covers making the folders on the way.
  auto nested = FetchInto(Context(), nullptr, JarRequest(), *sf, "libs/x/a.jar", own, tuning_);
  ASSERT_TRUE(nested) << nested.error().message;
  EXPECT_EQ(ReadFile(server / "libs/x/a.jar"), jar_);

  // Lists the folder the links lead to: a new name would mean a download got out, and the content
  // check after it catches an overwrite.
  std::vector<std::string> there;
  for (const auto& e : fs::directory_iterator(outside)) there.push_back(e.path().filename());
  EXPECT_EQ(there, std::vector<std::string>{"kept.jar"});
  EXPECT_EQ(ReadFile(outside / "kept.jar"), "outside");
  // Holds after two refusals and two successes, so the private copy is removed either way.
  // is_empty throws for a missing path, so the folder itself must still be there.
  EXPECT_TRUE(fs::is_empty(own));

  // What is there and passes the checks is kept without a request.
  const int before = official_.requests + mirror_.requests;
  // Both counters are summed because a fresh download would ask the mirror first and then the
  // official server, adding two.
  ASSERT_TRUE(FetchInto(Context(), nullptr, JarRequest(), *sf, "fabric.jar", own, tuning_));
  EXPECT_EQ(official_.requests + mirror_.requests, before);
}

TEST_F(FetchTest, KeepsAVerifiedTargetWithoutARequest) {
  Request r = JarRequest();
  fs::create_directories(r.dest.parent_path());
  // The temporary stream closes at the end of the statement, so the whole file is on disk before
  // the download looks at it.
  std::ofstream(r.dest, std::ios::binary) << jar_;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  auto st = Fetch(Context(), [&](std::int64_t d, std::int64_t t) { progress.emplace_back(d, t); }, r, tuning_);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(official_.requests + mirror_.requests, 0);
  // A kept file still reports progress, exactly once, with its size as both numbers.
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{50000, 50000}}));

  // A target whose digest does not match is fetched again and replaced.
  std::ofstream(r.dest, std::ios::binary) << std::string(50000, 'x');
  // The replaced content is also 50000 bytes, so it passes the size floor and only the digest
  // gives it away. With the official address alone, one request is the exact cost of the new
  // download.
  r.urls = {"https://official.quarvane.test/server.jar"};
  ASSERT_TRUE(Fetch(Context(), nullptr, r, tuning_));
  EXPECT_EQ(ReadFile(r.dest), jar_);
  EXPECT_EQ(official_.requests.load(), 1);
}

TEST_F(FetchTest, WrongBytesFailTheDigestAndLeaveNothing) {
  Request r = JarRequest();
  r.urls = {"https://official.quarvane.test/server.jar"};
  r.sha1 = std::string(40, '0');
  int retries = 0;
  r.on_retry = [&](const std::string&, const Error&) { ++retries; };
  auto st = Fetch(Context(), nullptr, r, tuning_);
  ASSERT_FALSE(st);
  // Three attempts failed alike, yet the host and its reason appear once in the text.
  EXPECT_EQ(st.error().message,
            "多次尝试后仍下载失败（official.quarvane.test: 哈希校验失败：SHA-1 校验失败）");
  // The error code of a single attempt can be asked of the combined error.
  EXPECT_TRUE(st.error().Is(code::kChecksum));
  EXPECT_EQ(retries, 2);  // never after the final attempt
  EXPECT_EQ(official_.requests.load(), 3);
  EXPECT_FALSE(fs::exists(r.dest));
  EXPECT_TRUE(Leftovers(r.dest.parent_path()).empty());

  // An older file at the destination stays as it was.
  std::ofstream(r.dest, std::ios::binary) << "old";
  // "old" fails the checks, so a download is tried; the file may be replaced only after a verified
  // one, and this one never verifies.
  ASSERT_FALSE(Fetch(Context(), nullptr, r, tuning_));
  EXPECT_EQ(ReadFile(r.dest), "old");
  EXPECT_TRUE(Leftovers(r.dest.parent_path()).empty());
}

TEST_F(FetchTest, AttemptErrorsTable) {
  // One row per kind of failure. Attempts are addresses × three rounds, and retries one less, as
  // the last attempt has none after it: two addresses give 6 and 5, one gives 3 and 2. Each
  // message names a host once, however often it failed.
  struct Case {
    std::vector<std::string> urls;
    std::int64_t min_size;
    std::string msg;
    size_t attempts;
    int retries;
  } cases[] = {
      {{"https://official.quarvane.test/none", "https://mirror.quarvane.test/none"}, 0,
       "多次尝试后仍下载失败（official.quarvane.test: HTTP 404，该源没有这个文件；"
       "mirror.quarvane.test: HTTP 404，该源没有这个文件）",
       6, 5},
      {{"https://official.quarvane.test/error-page"}, 40960,
       "多次尝试后仍下载失败（official.quarvane.test: 文件过小 (2048 字节)，疑似为错误页面）", 3, 2},
      {{"https://official.quarvane.test/short"}, 0,
       "多次尝试后仍下载失败（official.quarvane.test: 下载不完整 (900/1000 字节)）", 3, 2},
      {{"https://official.quarvane.test/stall"}, 0,
       "多次尝试后仍下载失败（official.quarvane.test: 超过 0.3 秒没有收到数据，已中断）", 3, 2},
  };
  for (const auto& c : cases) {
    Tuning t = tuning_;
    // The 0.3 in the expected text comes from this value, so the two must change together.
    if (c.urls[0].ends_with("/stall")) t.idle = std::chrono::milliseconds(300);
    Request r;
    r.urls = c.urls;
    r.dest = dir_.path() / "out.bin";
    r.min_size = c.min_size;
    int retries = 0;
    r.on_retry = [&](const std::string&, const Error&) { ++retries; };
    auto t0 = std::chrono::steady_clock::now();
    auto st = Fetch(Context(), nullptr, r, t);
    ASSERT_FALSE(st) << c.urls[0];
    EXPECT_EQ(st.error().message, c.msg);
    EXPECT_EQ(AttemptErrors(st.error()).size(), c.attempts);
    EXPECT_EQ(retries, c.retries);
    EXPECT_FALSE(fs::exists(r.dest));
    EXPECT_TRUE(Leftovers(dir_.path()).empty());
    // The slowest row is the stall: three idle limits of 0.3 s plus 30 ms of round waits, about 1
    // s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
}

TEST_F(FetchTest, NoSpaceStopsAtOnce) {
  Request r = JarRequest();
  // The same working address twice: if the lack of space were treated as an ordinary failed
  // attempt, the second would be asked and the counter would pass 1.
  r.urls = {"https://official.quarvane.test/server.jar", "https://official.quarvane.test/server.jar"};
  Tuning t = tuning_;
  // Set explicitly because 0 would select the guard's default. The file needs 50000 + 1000 = 51000
  // bytes and 20000 are free.
  t.reserve = 1000;
  t.free_space = [](const fs::path&) -> Result<std::int64_t> { return 20000; };  // < 50000 + 1000
  auto st = Fetch(Context(), nullptr, r, t);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(qv::code::kNoSpace));
  // One request is unavoidable, as the size is known only from the server's answer.
  EXPECT_EQ(official_.requests.load(), 1);
  EXPECT_FALSE(fs::exists(r.dest));
  EXPECT_TRUE(Leftovers(r.dest.parent_path()).empty());
}

TEST_F(FetchTest, CancelledContextEndsTheDownload) {
  std::stop_source stop;
  Request r = JarRequest();
  r.urls = {"https://official.quarvane.test/stall"};
  r.min_size = 0;
  r.sha1.clear();
  Tuning t = tuning_;
  // Far beyond the 2 s the server stalls for, so the idle limit cannot be what ends the transfer.
  t.idle = std::chrono::seconds(30);
  // Declared after `stop`, which it uses: the jthread is destroyed, and so joined, first. The wait
  // for a request gives up after 500 × 20 ms = 10 s and cancels anyway, so the test cannot hang
  // here.
  std::jthread canceller([&] {
    // Cancel once the transfer is under way, however long the machine takes to get there.
    for (int i = 0; i < 500 && official_.requests.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto st = Fetch(Context(stop.get_token()), nullptr, r, t);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(qv::code::kCanceled));
  // A second request would mean that the cancel was treated as a failure worth retrying.
  EXPECT_EQ(official_.requests.load(), 1);
}

TEST_F(FetchTest, FetchBytesAndJson) {
  // The mirror's 404 moves on to the next address and is counted on the mirror, so the official
  // counter stands at 1 after this.
  auto j = FetchJSON(Context(), {"https://mirror.quarvane.test/doc.json", "https://official.quarvane.test/doc.json"});
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ((*j)["latest"]["release"], "1.21.4");

  // A body past the cap is an error, not a silently shortened document.
  BytesOptions o;
  o.max_body = 1024;
  auto big = FetchBytes(Context(), {"https://official.quarvane.test/big"}, o);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(code::kTooLarge));
  // The text names the cap, not the size of the body, which is 4096.
  EXPECT_EQ(big.error().message, "official.quarvane.test: 响应内容超过 1024 字节，已中断");
  EXPECT_EQ(official_.requests.load(), 3);  // one for the document, two rounds for the big one

  // Keys are matched without regard to letter case; an exact key wins.
  BytesOptions keys;
  keys.keys = {"latest", "release", "versions", "id"};
  auto c = FetchJSON(Context(), {"https://official.quarvane.test/doc-case.json"}, keys);
  ASSERT_TRUE(c) << c.error().message;
  // "Latest" is renamed, while "RELEASE" inside it is left alone because "release" is already
  // there. Indexing a missing key of this non-const document yields null, so a failed rename shows
  // as a mismatch, not an exception.
  EXPECT_EQ((*c)["latest"]["release"], "exact wins");
  EXPECT_EQ((*c)["versions"][0]["id"], "a");

  auto missing = FetchBytes(Context(), {"https://official.quarvane.test/none"});
  ASSERT_FALSE(missing);
  // The in-memory calls give the bare status, without the extra words a failed file download adds
  // to a 404.
  EXPECT_EQ(missing.error().message, "official.quarvane.test: HTTP 404");
}

TEST(FetchHelpers, HostPartMirrorsAndAnyFailure) {
  // The port stays part of the result.
  EXPECT_EQ(HostPart("https://a.example.org:8443/x/y"), "a.example.org:8443");
  EXPECT_EQ(HostPart("nohost"), "nohost");
  // Must come before the SetGHMirrorBases calls, whose setting outlasts them. Three entries are
  // expected only while the proxies are on.
  auto m = GHMirrors("https://github.com/o/r/releases/download/v1/a.zip");
  ASSERT_EQ(m.size(), 3u);
  // The whole address, scheme included, is appended to a base that ends in "/".
  EXPECT_TRUE(m[0].starts_with("https://") && m[0].ends_with("/https://github.com/o/r/releases/download/v1/a.zip"));
  EXPECT_EQ(m[2], "https://github.com/o/r/releases/download/v1/a.zip");
  // The proxies are a setting; without them only the address itself is tried.
  SetGHMirrorBases("", "");
  EXPECT_EQ(GHMirrors("https://github.com/x"), std::vector<std::string>{"https://github.com/x"});
  SetGHMirrorBases("https://p1.example/", "https://p2.example/");
  EXPECT_EQ(GHMirrors("u")[1], "https://p2.example/u");
  // An error without an HTTP status gives an empty optional, which never equals 403.
  EXPECT_FALSE(AnyFailure(Error(500, "x"), [](const Error& e) { return HttpStatusOf(e) == 403; }));
  EXPECT_TRUE(AnyFailure(HttpStatusError(403), [](const Error& e) { return HttpStatusOf(e) == 403; }));
}

}  // namespace
}  // namespace qv::dl

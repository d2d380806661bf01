/*
 * Checks the jar functions with real files: a bundle folder filled by the test support code and a
 * separate temporary server folder. One group damages the bundle in different ways and expects
 * Jar, Unavailable and InstallJar to give the same sentence without creating a mods folder. The
 * others install, inspect and replace jars in one mods folder step by step, so the blocks of
 * InspectAndInstallTable depend on their order. The last test makes the mods folder a link leading
 * outside.
 */
#include "bridge/jar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "atomicfile/serverfolder.h"
#include "bridge/props.h"
#include "support/files.h"
#include "support/modbundle.h"
#include "zipguard/zipguard.h"

namespace qv::bridge {
namespace {
namespace fs = std::filesystem;

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper, and the
// calling test goes on.
void Put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(WriteFileAtomic(p, bytes));
}

// The folder of the program's mods as a user fills it: the jars of both variants and the manifest.
struct Bundle {
  // `root` must stay declared before `dir`, whose initializer uses it.
  testsupport::TempDir root;
  fs::path dir = testsupport::LayModsInto(root.path() / "runtimes" / "mods");
};

TEST(BridgeJar, FolderJarsAreCheckedAgainstTheManifest) {
  Bundle b;
  // The empty variant has to deliver the same file as "main".
  for (const char* v : {"main", "javafml", ""}) {
    auto bytes = Jar(b.dir, v);
    ASSERT_TRUE(bytes) << v << bytes.error().message;
    EXPECT_EQ(*bytes, testsupport::ModBundleFile(BundledName(v)));
    EXPECT_FALSE(Unavailable(b.dir, v));
  }
  // The folder is complete here, so the refusal is due to the variant alone.
  EXPECT_EQ(Jar(b.dir, "fabric").error().message, "未知的加载方式 \"fabric\"");
  EXPECT_EQ(Jar(b.dir, "fabric").error().status, 400);
  EXPECT_EQ(JarName("javafml"), "quarvane-voicebridge-javafml-0.2.0.jar");
  EXPECT_EQ(BundledName(""), "quarvane-voicebridge.jar");
  EXPECT_EQ(JarName("x"), "");

  std::string manifest = testsupport::ModBundleFile(kBridgeManifest);
  // Replaces the first occurrence only. If `from` is not in the manifest, find gives npos and
  // replace throws, so a case cannot quietly run with an unchanged manifest.
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string m = manifest;
    m.replace(m.find(from), from.size(), to);
    return m;
  };
  // Each case changes a fresh folder; "@" in the sentence stands for the folder's path.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    const char* variant;
    std::string want;
  } cases[] = {
      {"an empty folder",
       [](const fs::path& d) {
         // Removed and created again, so the folder exists but is empty; the next case leaves no
         // folder and expects the same kind of sentence.
         fs::remove_all(d);
         fs::create_directories(d);
       },
       "main",
       "这个 Quarvane 没有附带语音桥模组：把 quarvane-voicebridge.jar 和 voicebridge-manifest.json "
       "放进 @ 后再试"},
      {"no folder at all", [](const fs::path& d) { fs::remove_all(d); }, "javafml",
       "这个 Quarvane 没有附带语音桥模组：把 quarvane-voicebridge-javafml.jar 和 "
       "voicebridge-manifest.json 放进 @ 后再试"},
      {"the jar without its manifest", [](const fs::path& d) { fs::remove(d / kBridgeManifest); },
       "main", "这个 Quarvane 没有附带语音桥模组的清单：把 voicebridge-manifest.json 放进 @ 后再试"},
      {"the manifest without the jar",
       [](const fs::path& d) { fs::remove(d / "quarvane-voicebridge.jar"); }, "main",
       "这个 Quarvane 没有附带语音桥模组：把 quarvane-voicebridge.jar 放进 @ 后再试"},
      {"a jar whose digest differs",
       [](const fs::path& d) {
         std::string jar = testsupport::ModBundleFile("quarvane-voicebridge-javafml.jar");
         // Flips one bit in the middle. The length stays the same, so only the digest can reveal
         // the change.
         jar[jar.size() / 2] ^= 1;
         Put(d / "quarvane-voicebridge-javafml.jar", jar);
       },
       "javafml",
       "@ 里的 quarvane-voicebridge-javafml.jar 和清单 voicebridge-manifest.json "
       "对不上（大小或校验值）：把正确的 quarvane-voicebridge-javafml.jar 放进 @ 后再试"},
      {"a manifest of another version",
       [&](const fs::path& d) { Put(d / kBridgeManifest, edited("\"0.2.0\"", "\"0.3.0\"")); },
       "main",
       "语音桥模组的清单 voicebridge-manifest.json 不对（模组版本是 \"0.3.0\"，这个 Quarvane 要 "
       "0.2.0）：把正确的清单放进 @ 后再试"},
      {"a manifest naming another file",
       [&](const fs::path& d) {
         // The name now points outside the folder. LoadPins refuses it by comparing with the fixed
         // name, before any jar is opened.
         Put(d / kBridgeManifest,
             edited("\"quarvane-voicebridge.jar\"", "\"../quarvane-voicebridge.jar\""));
       },
       "main",
       "语音桥模组的清单 voicebridge-manifest.json 不对（main 的 file 应该是 "
       "quarvane-voicebridge.jar）：把正确的清单放进 @ 后再试"},
      {"a manifest that is not JSON", [](const fs::path& d) { Put(d / kBridgeManifest, "{"); },
       "main",
       "语音桥模组的清单 voicebridge-manifest.json 不对（不是合法的 JSON）：把正确的清单放进 @ "
       "后再试"},
  };
  for (auto& c : cases) {
    Bundle fresh;
    std::string want = c.want;
    // The path is known only once the temporary folder exists. It is a loop because the sentence
    // about a differing digest contains "@" twice.
    for (size_t at; (at = want.find('@')) != std::string::npos;)
      want.replace(at, 1, fresh.dir.string());
    c.change(fresh.dir);
    auto r = Jar(fresh.dir, c.variant);
    ASSERT_FALSE(r) << c.what;
    // Every case is a problem of the folder, hence 409 throughout, unlike the 400 of an unknown
    // variant.
    EXPECT_EQ(r.error().status, 409) << c.what;
    EXPECT_EQ(r.error().message, want) << c.what;
    // Unavailable must repeat Jar's sentence word for word.
    EXPECT_EQ(Unavailable(fresh.dir, c.variant), want) << c.what;
    // Refused before anything is written: no mods folder appears.
    testsupport::TempDir server;
    auto ins = InstallJar(fresh.dir, server.path() / "mods", c.variant);
    ASSERT_FALSE(ins) << c.what;
    EXPECT_EQ(ins.error().message, want) << c.what;
    EXPECT_FALSE(fs::exists(server.path() / "mods")) << c.what;
  }
}

// What is copied into a server runs there as the game: a jar or folder others may change is not
// read, and the sentence says what to run.
TEST(BridgeJar, AJarOthersMayChangeIsNotRead) {
  // The two rounds reach different branches. With the folder open, the manifest is the first file
  // refused, in LoadPins; with only the jar open, the manifest passes and Jar refuses the jar
  // itself.
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "the folder" : "the jar");
    Bundle b;
    const fs::path open = folder ? b.dir : b.dir / BundledName("main");
    // Set with chmod because modes given at creation are reduced by the umask.
    ASSERT_EQ(::chmod(open.c_str(), folder ? 0777 : 0666), 0);
    auto bytes = Jar(b.dir, "main");
    ASSERT_FALSE(bytes);
    // The code must come through unchanged; the general "cannot be read" sentence would hide the
    // command that the user has to run.
    EXPECT_TRUE(bytes.error().Is("not_own")) << bytes.error().message;
    const std::string& text = bytes.error().message;
    EXPECT_NE(text.find(folder ? "（权限 0777）" : "（权限 0666）"), std::string::npos) << text;
    EXPECT_NE(text.find("chmod go-w '" + open.string() + "'"), std::string::npos) << text;
  }
}

TEST(BridgeJar, InspectAndInstallTable) {
  Bundle b;
  testsupport::TempDir dir;
  fs::path mods = dir.path() / "mods";
  // Missing folder: nothing installed.
  auto none = InspectJar(b.dir, mods);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->installed);
  // Compares the whole object, so an empty `file`, `variant` or `others` appearing in it would
  // fail.
  EXPECT_EQ(JarStatusJSON(*none),
            (nlohmann::json{{"installed", false}, {"current", false}, {"version", "0.2.0"}}));

  // A correct main jar.
  auto first = InstallJar(b.dir, mods, "");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->outcome.removed.empty());
  EXPECT_EQ(first->outcome.status.file, "quarvane-voicebridge-0.2.0.jar");
  EXPECT_EQ(first->outcome.status.variant, "main");
  EXPECT_TRUE(first->outcome.status.current);
  struct stat sb {};
  ASSERT_EQ(::stat((mods / "quarvane-voicebridge-0.2.0.jar").c_str(), &sb), 0);
  // The installed jar is readable by everyone and writable by its owner only.
  EXPECT_EQ(sb.st_mode & 0777, 0644u);

  // Installing again writes nothing.
  auto mtime = fs::last_write_time(mods / "quarvane-voicebridge-0.2.0.jar");
  // The first call passed an empty variant; "main" must resolve to the same jar and find it
  // already right.
  auto again = InstallJar(b.dir, mods, "main");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->outcome.removed.empty());
  EXPECT_EQ(fs::last_write_time(mods / "quarvane-voicebridge-0.2.0.jar"), mtime);

  // Another version and a letter-case twin count as ours but are not identified.
  Put(mods / "quarvane-voicebridge-0.1.0.jar", "old");
  // Needs a file system that tells letter cases apart, or this would overwrite the correct jar.
  Put(mods / "Quarvane-VoiceBridge-0.2.0.JAR", "twin");
  Put(mods / "quarvane-voicebridge-0.1.0.jar.disabled", "off");
  auto mixed = InspectJar(b.dir, mods);
  // The right main jar is still there, but the two extra copies are enough to make this false.
  EXPECT_FALSE(mixed->current);
  // Sorting is by byte value, so the capital Q comes before the lower-case q.
  EXPECT_EQ(mixed->others, (std::vector<std::string>{"Quarvane-VoiceBridge-0.2.0.JAR",
                                                     "quarvane-voicebridge-0.1.0.jar"}));

  // javafml over main: the main jar and the other copies go, the disabled one stays.
  auto swap = InstallJar(b.dir, mods, "javafml");
  ASSERT_TRUE(swap);
  EXPECT_FALSE(swap->partial);
  // The main jar is removed too, though it matches the manifest: only one variant may remain.
  // InstallJar does not sort this list; it keeps the order in which BridgeJars named the files.
  EXPECT_EQ(swap->outcome.removed, (std::vector<std::string>{"Quarvane-VoiceBridge-0.2.0.JAR",
                                                             "quarvane-voicebridge-0.1.0.jar",
                                                             "quarvane-voicebridge-0.2.0.jar"}));
  EXPECT_TRUE(swap->outcome.status.current);
  EXPECT_EQ(swap->outcome.status.variant, "javafml");
  EXPECT_TRUE(fs::exists(mods / "quarvane-voicebridge-0.1.0.jar.disabled"));

  // Same name, other bytes: installed but not identified.
  Put(mods / "quarvane-voicebridge-javafml-0.2.0.jar", "tampered");
  auto other = InspectJar(b.dir, mods);
  EXPECT_TRUE(other->installed);
  EXPECT_EQ(other->file, "");
  EXPECT_EQ(other->others, (std::vector<std::string>{"quarvane-voicebridge-javafml-0.2.0.jar"}));

  // An unknown variant is refused before anything is touched.
  EXPECT_EQ(InstallJar(b.dir, mods, "fabric").error().message, "未知的加载方式 \"fabric\"");
  // Jar turns the variant down before the mods folder is opened, so the wrong file is neither
  // repaired nor removed.
  EXPECT_EQ(*ReadWholeFile(mods / "quarvane-voicebridge-javafml-0.2.0.jar"), "tampered");
}

TEST(BridgeJar, WithoutTheManifestNothingIsIdentified) {
  Bundle b;
  testsupport::TempDir dir;
  fs::path mods = dir.path() / "mods";
  // Installed while the manifest was present, so the jar is correct and only the means of
  // recognising it goes away.
  ASSERT_TRUE(InstallJar(b.dir, mods, "main"));
  fs::remove(b.dir / kBridgeManifest);
  auto st = InspectJar(b.dir, mods);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->installed);
  EXPECT_EQ(st->file, "");
  EXPECT_FALSE(st->current);
  // Without its digest a correct jar is listed like a foreign one.
  EXPECT_EQ(st->others, std::vector<std::string>{"quarvane-voicebridge-0.2.0.jar"});
}

// A mods folder that is a link out of the server folder: the bridge jar is neither written
// there, nor an old one of the same name removed, nor the jars there read.
TEST(BridgeJar, AModsFolderLeadingOutIsNeverWrittenOrCleaned) {
  Bundle b;
  testsupport::TempDir dir;
  const fs::path outside = dir.path() / "elsewhere";
  // An old version's name is used because a normal install would delete such a file as stale.
  Put(outside / "quarvane-voicebridge-0.1.0.jar", "theirs");
  fs::create_directories(dir.path() / "server");
  fs::create_directory_symlink(outside, dir.path() / "server" / "mods");
  const fs::path mods = dir.path() / "server" / "mods";
  auto ins = InstallJar(b.dir, mods, "main");
  ASSERT_FALSE(ins);
  // The code is tested, not just the failure, because callers rely on it to recognise a folder
  // leading outside.
  EXPECT_TRUE(ins.error().Is(atomicfile::kCodeOutside)) << ins.error().message;
  auto st = InspectJar(b.dir, mods);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(atomicfile::kCodeOutside)) << st.error().message;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(outside)) left.push_back(e.path().filename());
  // A write through the link would add the 0.2.0 jar to this list, and a cleanup would empty it.
  EXPECT_EQ(left, std::vector<std::string>{"quarvane-voicebridge-0.1.0.jar"});
}

}  // namespace
}  // namespace qv::bridge

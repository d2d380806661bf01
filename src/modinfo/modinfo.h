// What a mod or plugin jar says about itself: the loader it is for, its id, name and version,
// the ids it also provides, its declared dependencies and incompatibilities, its mixin
// configurations and the Java major it demands. Forge and NeoForge descriptors (a small subset
// of TOML), Fabric and Quilt (JSON), Bukkit-style plugins (a small subset of YAML) and the jar
// manifest are understood. Reading never fails on a bad jar: whatever cannot be read is
// reported in the record's `err`, so one broken file never hides the rest of a mods folder.
//
// Server lists, diagnosis and the mod cart ask for the same folders again and again, so
// ReadDir keeps every jar's record in a process-wide cache and reads a jar again only when its
// size or modification time changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/nlohmann.h"

namespace qv::atomicfile {
class ServerFolder;
}

namespace qv::modinfo {

// One declared relation to another mod.
struct Dep {
  std::string id;     // the other mod's id ("java" for a Java requirement)
  std::string range;  // as declared; Fabric lists of alternatives joined with " || "
  bool required = false;
  std::string kind;  // "incompatible" or "discouraged" for a relation that excludes the other
  std::string side;  // mods.toml's side in upper case
  bool operator==(const Dep&) const = default;
};

// The metadata of one jar.
struct Mod {
  std::string file;  // base name, no folder
  std::int64_t size = 0;
  bool disabled = false;  // the name ends with ".disabled"
  // "neoforge", "forge", "neoforge+forge", "fabric", "quilt", "plugin" or "unknown"
  std::string loader = "unknown";
  std::string id, name, version;
  std::string env;                // Fabric's environment as written
  std::vector<std::string> also;  // further ids the jar provides
  std::vector<Dep> deps;
  std::vector<std::string> mixins;
  std::string err;  // why the jar could not be read, or not fully
  bool operator==(const Mod&) const = default;
};

// JSON as the mods lists show it: empty fields (and a false `disabled`) are left out.
void to_json(nlohmann::ordered_json& j, const Dep& d);
void to_json(nlohmann::ordered_json& j, const Mod& m);
void to_json(nlohmann::json& j, const Dep& d);
void to_json(nlohmann::json& j, const Mod& m);

// The name, lower-cased, ends with ".jar" or ".jar.disabled".
bool IsJar(std::string_view file_name);

// Reads one jar; never an error (see Mod::err). A jar of a server folder is read through its
// door (Read with the folder, ReadDir, FindClass); ReadFile is for the program's own files.
Mod ReadFile(const std::filesystem::path& jar);
// The jar of a descriptor the caller opened (the caller keeps it); `file` is its name.
Mod ReadFd(int fd, std::string_view file);
// The jar at `rel` of the server folder, opened through its door: one behind a link that
// leads out is never read, its record's err says so.
Mod Read(const atomicfile::ServerFolder& sf, std::string_view rel);

// Every jar of the folder `rel` of the server folder (sub-folders are not entered), sorted by
// lower-case file name, each read from what the door opened. A jar behind a link that leads out
// is listed by its name with the door's sentence in err and nothing read from it. A missing
// folder gives an empty list; any other listing failure is an error.
Result<std::vector<Mod>> ReadDir(const atomicfile::ServerFolder& sf, std::string_view rel);

// The Java major the mod demands through its "java" dependencies, 0 for none.
int JavaMajorOf(const Mod& mod);

// The file name of the first enabled jar of the folder (by name) that holds the class, given
// as "com.example.Foo" or "com.example.Foo.class"; empty when none does.
// Jars behind links that lead out are not looked into.
std::string FindClass(const atomicfile::ServerFolder& sf, std::string_view rel,
                      std::string_view class_name);

// How many jars Read has opened since the program started (ReadDir's cache misses show here).
std::uint64_t JarReads();

}  // namespace qv::modinfo

// Portable Java runtimes, one per major, in "runtimes/java-N" of the data folder, and the
// choice of the Java a server runs on.
//
//   Resolve(ctx, major, log, progress)  what server creation calls: a Java of the machine scan
//       with exactly that major (scan.h), else the portable runtime, installed when missing.
//   Ensure(ctx, major, log, progress)   the portable runtime, installed when missing: the TUNA
//       mirror of Adoptium, then the Adoptium API, then Mojang's runtime files; Linux tar.gz
//       builds (x64, or aarch64 on such a machine), each checked against the digest its source
//       publishes. One install at a time in the whole program.
// While a runtime installs, "java-N.incomplete" lies beside its folder; it then counts as not
// installed.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"
#include "dl/fetch.h"

namespace qv::java {

struct Info {
  int major = 0;
  std::string path;  // the runtime's bin/java
};
void to_json(nlohmann::ordered_json& j, const Info& i);

using LogFn = std::function<void(std::string_view line)>;

std::filesystem::path Dir(int major);
std::filesystem::path Exe(int major);
bool IsInstalled(int major);
std::vector<Info> Installed();

Result<std::filesystem::path> Ensure(const Context& ctx, int major, const LogFn& log,
                                     const dl::Progress& progress);
Result<std::filesystem::path> Resolve(const Context& ctx, int major, const LogFn& log,
                                      const dl::Progress& progress);

// Unpacks a tar.gz runtime archive into dest (removed first, and again on failure): a common
// top folder is dropped, exec bits and symbolic links are kept, and no entry or link may
// reach outside dest ("zip 内含非法路径: %s").
Status ExtractTarGz(const Context& ctx, const std::filesystem::path& archive,
                    const std::filesystem::path& dest);

// Test seam: the downloader's timings for runtime downloads (the program keeps the defaults).
void SetFetchTuningForTest(const dl::Tuning& t);

// "x64" or "aarch64": the Adoptium name of this machine's architecture.
std::string Arch();

}  // namespace qv::java

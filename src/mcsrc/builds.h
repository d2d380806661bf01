// Version, build and download sources of the kinds that come as one ready server jar: the four
// PaperMC projects (paper, folia, velocity, waterfall), Purpur, Leaves and the two Mohist
// projects (mohist, banner). These services have no mirror; every request goes to the official
// service. Callers normally reach them through ListVersions / ListBuilds / GenericArtifact.
#pragma once

#include <string>
#include <vector>

#include "mcsrc/registry.h"

namespace qv::mcsrc {

// PaperMC download API (v3). `game` filters pre-releases and orders by the manifest.
Result<std::vector<std::string>> FillVersions(const Context& ctx, const std::string& project,
                                              bool game);
Result<std::vector<BuildInfo>> FillBuilds(const Context& ctx, const std::string& project,
                                          const std::string& mc);
Result<Artifact> FillArtifact(const Context& ctx, const std::string& project, const std::string& mc,
                              const std::string& build);

Result<std::vector<std::string>> PurpurVersions(const Context& ctx);
Result<std::vector<BuildInfo>> PurpurBuilds(const Context& ctx, const std::string& mc);
Result<Artifact> PurpurArtifact(const Context& ctx, const std::string& mc,
                                const std::string& build);

Result<std::vector<std::string>> LeavesVersions(const Context& ctx);
Result<std::vector<BuildInfo>> LeavesBuilds(const Context& ctx, const std::string& mc);
Result<Artifact> LeavesArtifact(const Context& ctx, const std::string& mc,
                                const std::string& build);

// Mohist API: project "mohist" or "banner".
Result<std::vector<std::string>> MohistVersions(const Context& ctx, const std::string& project);
Result<std::vector<BuildInfo>> MohistBuilds(const Context& ctx, const std::string& project,
                                            const std::string& mc);
Result<Artifact> MohistArtifact(const Context& ctx, const std::string& project,
                                const std::string& mc, const std::string& build);

}  // namespace qv::mcsrc

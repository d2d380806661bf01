// The mod-loader kinds: Fabric, Forge and NeoForge. Their game versions and loader builds, and
// the file that installs a chosen build: Fabric's ready server launcher, or the Forge/NeoForge
// installer jar that server creation runs with --installServer after the download.
// Mirror and official addresses are ordered by the "source" setting (Order2).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "mcsrc/registry.h"

namespace qv::mcsrc {

Result<std::vector<std::string>> FabricMCVersions(const Context& ctx);
Result<std::vector<BuildInfo>> FabricLoaders(const Context& ctx, const std::string& mc);
Result<std::string> FabricInstallerVersion(const Context& ctx);
// No digest exists for this generated file: the addresses are https only, on the configured
// mirror and Fabric meta hosts (an http base setting is refused).
Result<Artifact> FabricServerArtifact(const std::string& mc, const std::string& loader,
                                      const std::string& installer);

Result<std::vector<std::string>> ForgeMCVersions(const Context& ctx);
Result<std::vector<BuildInfo>> ForgeBuilds(const Context& ctx, const std::string& mc);
// SHA-1 from the mirror's build list, else the ".sha1" published beside the maven artifact;
// refused when neither can be had.
Result<Artifact> ForgeInstallerArtifact(const Context& ctx, const std::string& mc,
                                        const std::string& version);

Result<std::vector<MCVersion>> NeoMCVersions(const Context& ctx);
struct NeoBuildList {
  std::vector<BuildInfo> builds;
  std::map<std::string, std::string> installer_paths;  // version → the mirror's path
};
Result<NeoBuildList> NeoBuilds(const Context& ctx, const std::string& mc);
// The ".sha1" published beside the maven artifact is fetched; refused when it cannot be had.
Result<Artifact> NeoInstallerArtifact(const Context& ctx, const std::string& version,
                                      const std::string& installer_path);
std::vector<std::string> McToNeoPrefixes(const std::string& mc);

}  // namespace qv::mcsrc

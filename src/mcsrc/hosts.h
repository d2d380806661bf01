// The base addresses of every outside service the server-software sources and the Java
// runtimes talk to. Each is a setting: the built-in default, overridden by an environment
// variable (read once, at first use) or by SetHosts. Only the paths are fixed in the code.
//
//   QUARVANE_MIRROR_URL          https://bmclapi2.bangbang93.com
//   QUARVANE_MOJANG_META_HOST    piston-meta.mojang.com     (host names: the mirror swap works
//   QUARVANE_MOJANG_DATA_HOST    piston-data.mojang.com      on host names, the manifest lists
//   QUARVANE_LAUNCHER_META_HOST  launchermeta.mojang.com     full addresses)
//   QUARVANE_LAUNCHER_HOST       launcher.mojang.com
//   QUARVANE_FABRIC_META_URL     https://meta.fabricmc.net
//   QUARVANE_FORGE_FILES_URL     https://files.minecraftforge.net
//   QUARVANE_FORGE_MAVEN_URL     https://maven.minecraftforge.net
//   QUARVANE_NEOFORGE_MAVEN_URL  https://maven.neoforged.net
//   QUARVANE_PAPER_API_URL       https://fill.papermc.io
//   QUARVANE_PURPUR_API_URL      https://api.purpurmc.org
//   QUARVANE_LEAVES_API_URL      https://api.leavesmc.org
//   QUARVANE_MOHIST_API_URL      https://api.mohistmc.com
//   QUARVANE_TUNA_URL            https://mirrors.tuna.tsinghua.edu.cn
//   QUARVANE_ADOPTIUM_API_URL    https://api.adoptium.net
#pragma once

#include <string>

namespace qv::mcsrc {

struct Hosts {
  std::string mirror;  // base address, no trailing "/"
  std::string mojang_meta_host, mojang_data_host, launcher_meta_host, launcher_host;
  std::string fabric_meta, forge_files, forge_maven, neoforge_maven;
  std::string paper_api, purpur_api, leaves_api, mohist_api;
  std::string tuna, adoptium_api;
};

Hosts DefaultHosts();  // the built-in defaults with the environment applied
Hosts GetHosts();      // a copy of the current settings
void SetHosts(Hosts h);

}  // namespace qv::mcsrc

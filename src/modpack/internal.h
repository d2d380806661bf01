// Steps shared by the modpack readers and the server pack recognition.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/nlohmann.h"
#include "modpack/modpack.h"
#include "zipguard/zipguard.h"

namespace qv::modpack::detail {

// The entry's name with every "\" made "/".
std::string EntryName(const zipguard::Entry& e);
// A folder by its name or by its attributes.
bool IsFolderEntry(const zipguard::Entry& e);
// Not a folder, link, device, pipe, socket or other special entry.
bool IsRegularEntry(const zipguard::Entry& e);

// The path rule: the cleaned path, or "整合包内含非法路径: …".
Result<std::string> SafeRelPath(std::string_view path);
// Lexical cleaning: repeated "/" collapse, "." drops, "name/.." cancels.
std::string CleanPath(std::string_view path);

// Reads an entry of at most `limit` bytes (declared and actual); refused with "太大" beyond.
Result<std::string> ReadZipEntry(zipguard::Reader& r, const zipguard::Entry& e,
                                 std::uint64_t limit);

// An error with a headline for the page.
Error Hinted(std::string headline, std::string message);
// Names sorted by byte order, the first four followed by "…" when there are more, joined by "、".
std::string ListNames(std::vector<std::string> names);

// The member of a JSON object by key; an exact match first, else one that differs only in case.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key);

// Text helpers of the decoders: a present member must have the wanted type (null counts as
// absent); a wrong type throws with a message naming the key.
std::string StrMember(const nlohmann::json& obj, std::string_view key);
std::int64_t IntMember(const nlohmann::json& obj, std::string_view key);
bool BoolMember(const nlohmann::json& obj, std::string_view key);
const nlohmann::json* ObjMember(const nlohmann::json& obj, std::string_view key);
const nlohmann::json* ArrMember(const nlohmann::json& obj, std::string_view key);

// Server pack recognition, the last step of Parse.
Result<Pack> RecognizeServer(const std::filesystem::path& archive, zipguard::Reader& r);

// The relative name of an entry name under a server folder ("" for the top level), or none.
std::optional<std::string> RelUnder(std::string_view name, std::string_view root);
// Every entry of the archive must pass the path rule.
Status AuditServerPaths(const zipguard::Reader& r);

}  // namespace qv::modpack::detail

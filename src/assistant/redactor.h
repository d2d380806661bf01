// The redactor: whatever the program hands to an AI model or an outside AI tool passes through
// here first. It masks private data (the program's folder, the home folder, user and computer
// names, local-network and own addresses) and secrets (stored secrets, key and token shapes, long
// random-looking runs, values of secret-named settings) with fixed mask texts, so a model still
// sees that something stood there.
//
// A Redactor never changes after construction and may be used from any thread; its secrets are
// fetched afresh on every call, so keys changed while the program runs are masked from then on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann.h"
#include "ops/json.h"

namespace qv::assistant {

inline constexpr std::string_view kMaskSecret = "***";
inline constexpr std::string_view kMaskBase = "<程序目录>";
inline constexpr std::string_view kMaskHome = "<用户目录>";
inline constexpr std::string_view kMaskUser = "<用户名>";
inline constexpr std::string_view kMaskComputer = "<计算机名>";
inline constexpr std::string_view kMaskIP = "<局域网IP>";

struct Redactor {
  std::string Base;              // the program's (data) folder
  std::string Home;              // the user's home folder; empty when unknown
  std::string User;              // the login name
  std::string Computer;          // the computer (host) name
  std::vector<std::string> IPs;  // the machine's own non-loopback addresses
  std::function<std::vector<std::string>()> Secrets;  // may be empty
  // Further forms of the same private names where one source is not enough: the password
  // database's login name and home folder beside $USER and $HOME, the host name in full beside
  // its first label. Each is masked like the field it stands beside.
  std::vector<std::string> MoreHomes, MoreUsers, MoreComputers;

  std::string Text(std::string_view text) const;
  ops::Value Value(const ops::Value& v) const;
  // Any JSON value as compact JSON, masked; numbers keep their exact digits, members come out
  // sorted by name, "<", ">" and "&" stay readable.
  std::string JSON(const nlohmann::ordered_json& v) const;
  std::string JSON(const nlohmann::json& v) const;
  // The same for a value already written as JSON text.
  std::string JSONText(std::string_view json) const;

  // The text rules with a given secret list (the list fetched once per call).
  std::string TextWith(std::string_view text, const std::vector<std::string>& secrets) const;

 private:
  std::vector<std::string> FetchSecrets() const;
  void Walk(ops::Value& v, const std::vector<std::string>& secrets) const;
  bool PrivateIP(std::string_view match) const;
};

// The null-safe forms: an absent redactor leaves text unchanged (values still lose their
// secret-named members).
std::string RedactText(const Redactor* r, std::string_view text);

// Whether the address text (an IPv6 zone after "%" allowed) is one a model must not see: the
// machine's own addresses, private, link-local and shared-space ones. Exposed for tests.
bool PrivateIPFor(std::string_view match, const std::vector<std::string>& own);

}  // namespace qv::assistant

/*
 * Templates on the JSON type that nlohmann-json finds by argument-dependent lookup, so assigning a
 * value to a JSON object or calling get on one lands here. Writers start from a fresh object and
 * leave out members that carry nothing; readers take a missing or null member as absent, so what
 * is written reads back. SessionLog has a writer and no reader here.
 */
#pragma once
// JSON forms of the vault's device-local values, as they are stored and as
// the front end receives them. Include only where JSON is built: this pulls
// in nlohmann-json.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/rfc3339.hpp"
#include "vault/types.hpp"

namespace velmorane::vault {

using base::FormatRFC3339;
using base::ParseRFC3339;

namespace jsondetail {
// Missing or null gives WallTime{}, the value that stands for no time. A malformed time throws
// std::invalid_argument and a non-string throws nlohmann's own exception, so callers must be ready
// for both.
template <typename J>
WallTime timeField(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return WallTime{};
  auto t = ParseRFC3339(it->template get<std::string>());
  if (!t) throw std::invalid_argument(t.error().message());
  return *t;
}
// A missing or null member leaves out as it was, so defaults survive. A value of the wrong type
// throws.
template <typename J, typename T>
void field(const J& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}
}  // namespace jsondetail

template <typename J>
void to_json(J& j, const HistoryEntry& e) {
  j = J::object();
  j["host"] = e.Host;
  j["port"] = e.Port;
  j["user"] = e.User;
  j["authType"] = e.AuthType;
  if (!e.KeyPath.empty()) j["keyPath"] = e.KeyPath;
  if (!e.VaultID.empty()) j["vaultId"] = e.VaultID;
  if (!e.IdentityUUID.empty()) j["identityUuid"] = e.IdentityUUID;
  j["lastUsed"] = FormatRFC3339(e.LastUsed);
}

template <typename J>
void from_json(const J& j, HistoryEntry& e) {
  jsondetail::field(j, "host", e.Host);
  jsondetail::field(j, "port", e.Port);
  jsondetail::field(j, "user", e.User);
  jsondetail::field(j, "authType", e.AuthType);
  jsondetail::field(j, "keyPath", e.KeyPath);
  jsondetail::field(j, "vaultId", e.VaultID);
  jsondetail::field(j, "identityUuid", e.IdentityUUID);
  // Unlike the members above, this one is assigned in every case: without lastUsed, an earlier
  // value is reset to WallTime{}.
  e.LastUsed = jsondetail::timeField(j, "lastUsed");
}

template <typename J>
void to_json(J& j, const SessionLog& s) {
  j = J::object();
  j["sessionId"] = s.SessionID;
  j["host"] = s.Host;
  j["port"] = s.Port;
  j["user"] = s.User;
  j["startedAt"] = FormatRFC3339(s.StartedAt);
  // A session without an end time has no endedAt member at all, instead of an epoch date.
  if (s.EndedAt != WallTime{}) j["endedAt"] = FormatRFC3339(s.EndedAt);
  j["result"] = s.Result;
}

template <typename J>
void to_json(J& j, const WireGuardProfiles& p) {
  j = J::object();
  j["paths"] = p.Paths;  // an empty list, never null
  j["defaultPath"] = p.DefaultPath;
}

template <typename J>
void from_json(const J& j, WireGuardProfiles& p) {
  jsondetail::field(j, "paths", p.Paths);
  jsondetail::field(j, "defaultPath", p.DefaultPath);
}

template <typename J>
void to_json(J& j, const WireGuardRules& r) {
  j = J::object();
  j["defaultPath"] = r.DefaultPath;
  j["defaultDirect"] = r.DefaultDirect;
  if (!r.ProfilePaths.empty()) j["profilePaths"] = r.ProfilePaths;
}

template <typename J>
void from_json(const J& j, WireGuardRules& r) {
  jsondetail::field(j, "defaultPath", r.DefaultPath);
  jsondetail::field(j, "defaultDirect", r.DefaultDirect);
  jsondetail::field(j, "profilePaths", r.ProfilePaths);
}

}  // namespace velmorane::vault

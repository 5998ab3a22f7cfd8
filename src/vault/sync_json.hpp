/*
 * Converts sync values to JSON and the stored profile back again, through the to_json and
 * from_json overloads that nlohmann-json finds by argument type. The helpers in syncjson carry the
 * shared conventions: bytes travel as base64 text, and a missing or null member is accepted on
 * reading. Reading reports malformed input by exception, so callers need a try block. Records and
 * tombstones have plain named functions instead, which the outbox uses to build its payloads.
 */
#pragma once
// JSON forms of the online-sync values: the sync profile as it is stored in
// its sealed record, and the conflict summaries the front end receives.
// Include only where JSON is built: this pulls in nlohmann-json.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/rfc3339.hpp"
#include "vault/crypto.hpp"
#include "vault/sync_types.hpp"
#include "vault/types.hpp"

namespace velmorane::vault {

namespace syncjson {
// A missing or null member gives an empty Blob. Bad base64 throws std::invalid_argument, a value
// that is not a string throws nlohmann's type error.
template <typename J>
Blob bytesField(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  auto bytes = decodeBase64(it->template get<std::string>());
  if (!bytes) throw std::invalid_argument(bytes.error().message());
  return std::move(*bytes);
}
// Leaves out untouched when the member is missing or null, so the caller's default, or whatever
// value it held before, survives.
template <typename J, typename T>
void field(const J& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}
// A text -> bytes table as an object of base64 texts; left out when empty.
template <typename J>
void putBytesTable(J& j, const char* key, const std::map<std::string, Blob>& table) {
  if (table.empty()) return;
  J out = J::object();
  for (const auto& [name, bytes] : table) out[name] = encodeBase64(bytes);
  j[key] = std::move(out);
}
// Missing or null gives an empty table. One bad entry throws and discards the whole table, so a
// caller never gets part of it.
template <typename J>
std::map<std::string, Blob> bytesTable(const J& j, const char* key) {
  std::map<std::string, Blob> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_object()) throw std::invalid_argument(std::string(key) + " is not an object");
  for (auto k = it->begin(); k != it->end(); ++k) {
    auto bytes = decodeBase64(k.value().template get<std::string>());
    if (!bytes) throw std::invalid_argument(bytes.error().message());
    out[k.key()] = std::move(*bytes);
  }
  return out;
}
}  // namespace syncjson

// A record and a tombstone as other devices read them in sync payloads and
// sync packages: their field names as keys, data in base64, times in UTC.
inline nlohmann::ordered_json RecordJSON(const Record& r) {
  // The ordered type writes the keys in the order they are set here instead of sorting them.
  nlohmann::ordered_json j;
  j["UUID"] = r.UUID;
  j["VaultID"] = r.VaultID;
  j["Version"] = r.Version;
  j["UpdatedAt"] = base::FormatRFC3339(r.UpdatedAt);
  j["DeviceID"] = r.DeviceID;
  j["Type"] = r.Type;
  // Data is arbitrary bytes, and dump() throws on text that is not valid UTF-8, so it cannot go in
  // as a plain string.
  j["Data"] = encodeBase64(r.Data);
  return j;
}

inline nlohmann::ordered_json TombstoneJSON(const Tombstone& t) {
  nlohmann::ordered_json j;
  j["UUID"] = t.UUID;
  j["VaultID"] = t.VaultID;
  j["Version"] = t.Version;
  j["DeletedAt"] = base::FormatRFC3339(t.DeletedAt);
  j["DeviceID"] = t.DeviceID;
  return j;
}

// The result holds the device's private key, the sync keys and the tokens in readable form.
// Members at their default (no team, key version 0, empty tables, no pending rotation) are left
// out, and from_json reads their absence as the same default when given a fresh profile.
template <typename J>
void to_json(J& j, const SyncProfile& p) {
  j = J::object();
  j["serverUrl"] = p.ServerURL;
  j["userId"] = p.UserID;
  j["deviceId"] = p.DeviceID;
  j["deviceName"] = p.DeviceName;
  j["devicePrivate"] = encodeBase64(p.DevicePrivate);
  j["devicePublic"] = encodeBase64(p.DevicePublic);
  j["remoteVaultId"] = p.RemoteVaultID;
  if (!p.TeamID.empty()) j["teamId"] = p.TeamID;
  j["accessToken"] = p.AccessToken;
  j["refreshToken"] = p.RefreshToken;
  j["accessExpires"] = p.AccessExpires;
  if (p.KeyVersion != 0) j["keyVersion"] = p.KeyVersion;
  syncjson::putBytesTable(j, "syncKeys", p.SyncKeys);
  syncjson::putBytesTable(j, "knownDeviceKeys", p.KnownDeviceKeys);
  if (p.KeyRotationPending) j["keyRotationPending"] = true;
}

// Throws nlohmann's or std::invalid_argument's exceptions on a malformed
// value; the caller turns them into its error.
template <typename J>
void from_json(const J& j, SyncProfile& p) {
  // Fill a fresh profile: plain fields missing from j keep their old value, while byte fields and
  // tables are reset. A throw partway leaves p partly filled.
  if (!j.is_object()) throw std::invalid_argument("sync profile is not an object");
  syncjson::field(j, "serverUrl", p.ServerURL);
  syncjson::field(j, "userId", p.UserID);
  syncjson::field(j, "deviceId", p.DeviceID);
  syncjson::field(j, "deviceName", p.DeviceName);
  p.DevicePrivate = syncjson::bytesField(j, "devicePrivate");
  p.DevicePublic = syncjson::bytesField(j, "devicePublic");
  syncjson::field(j, "remoteVaultId", p.RemoteVaultID);
  syncjson::field(j, "teamId", p.TeamID);
  syncjson::field(j, "accessToken", p.AccessToken);
  syncjson::field(j, "refreshToken", p.RefreshToken);
  syncjson::field(j, "accessExpires", p.AccessExpires);
  syncjson::field(j, "keyVersion", p.KeyVersion);
  // Clears the old keys in place first, since replacing the map would release their memory with
  // the contents still in it.
  for (auto& [version, key] : p.SyncKeys) wipe(key);
  p.SyncKeys = syncjson::bytesTable(j, "syncKeys");
  p.KnownDeviceKeys = syncjson::bytesTable(j, "knownDeviceKeys");
  syncjson::field(j, "keyRotationPending", p.KeyRotationPending);
}

template <typename J>
void to_json(J& j, const SyncConflict& c) {
  j = J::object();
  j["changeId"] = c.ChangeID;
  j["objectId"] = c.ObjectID;
  j["objectType"] = c.ObjectType;
  j["serverRevision"] = c.ServerRevision;
  j["seenAt"] = base::FormatTimeJSON(c.SeenAt);
}

template <typename J>
void to_json(J& j, const SyncLocalState& s) {
  j = J::object();
  j["pending"] = s.Pending;
  j["cursor"] = s.Cursor;
  // An empty list is written as null, so a reader of this JSON must accept both null and an array.
  if (s.Conflicts.empty()) {
    j["conflicts"] = nullptr;
  } else {
    j["conflicts"] = s.Conflicts;
  }
}

template <typename J>
void to_json(J& j, const SyncConflictVersion& v) {
  j = J::object();
  j["available"] = v.Available;
  j["deleted"] = v.Deleted;
  j["objectType"] = v.ObjectType;
  j["version"] = v.Version;
  j["deviceId"] = v.DeviceID;
  j["changedAt"] = base::FormatTimeJSON(v.ChangedAt);
  j["summary"] = v.Summary;
}

template <typename J>
void to_json(J& j, const SyncConflictDetail& d) {
  // The cast selects the overload for the base type; without it this function would call itself.
  // It must come first because that overload replaces j with a new object, dropping anything set
  // earlier.
  to_json(j, static_cast<const SyncConflict&>(d));
  j["local"] = d.Local;
  j["remote"] = d.Remote;
  j["legacy"] = d.Legacy;
}

}  // namespace velmorane::vault

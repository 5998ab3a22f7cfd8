#pragma once
// JSON forms of the change records, and the member helpers every record the
// account service exchanges is read and written with. Include only where
// JSON is built: this pulls in nlohmann-json. The templates serve both
// nlohmann::json and nlohmann::ordered_json; the latter keeps members in
// the order they are written.
//
// Reading follows the service's conventions: a missing or null member keeps
// the empty value, unknown members are ignored, a member of the wrong JSON
// type fails the whole answer, and a time that is absent reads as WallTime{}
// (the zero time).

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/rfc3339.hpp"
#include "syncwire/change.hpp"

namespace velmorane::syncwire::jsonfield {

// Starts reading a record: null reads as the empty record, anything but an
// object fails.
template <typename J, typename T>
bool beginRecord(const J& j, T& out) {
  out = T{};
  if (j.is_null()) return false;
  if (!j.is_object()) throw std::invalid_argument("expected a JSON object, got " + std::string(j.type_name()));
  return true;
}

// Reads `key` into `out` when present and not null.
template <typename J, typename T>
void get(const J& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// A list: null or absent reads as empty.
template <typename J, typename T>
void getList(const J& j, const char* key, std::vector<T>& out) {
  out.clear();
  get(j, key, out);
}

inline WallTime parseTime(const std::string& text) {
  auto t = base::ParseTimeJSON(text);
  if (!t) throw std::invalid_argument(t.error().message());
  return *t;
}

// A time: absent or null reads as the zero time.
template <typename J>
void getTime(const J& j, const char* key, WallTime& out) {
  auto it = j.find(key);
  out = it == j.end() || it->is_null() ? WallTime{} : parseTime(it->template get<std::string>());
}

// An optional time: absent or null stays unset.
template <typename J>
void getOptionalTime(const J& j, const char* key, std::optional<WallTime>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out.reset();
  } else {
    out = parseTime(it->template get<std::string>());
  }
}

template <typename J>
void putTime(J& j, const char* key, WallTime t) {
  j[key] = base::FormatTimeJSON(t);
}

template <typename J>
void putOptionalTime(J& j, const char* key, const std::optional<WallTime>& t) {
  if (t) j[key] = base::FormatTimeJSON(*t);
}

// Members written only when they hold something.
template <typename J, typename T>
void putIfSet(J& j, const char* key, const T& value) {
  if (value != T{}) j[key] = value;
}
template <typename J, typename T>
void putIfSet(J& j, const char* key, const std::vector<T>& value) {
  if (!value.empty()) j[key] = value;
}

}  // namespace velmorane::syncwire::jsonfield

namespace velmorane::syncwire {

template <typename J>
void to_json(J& j, const Change& c) {
  using namespace jsonfield;
  j = J::object();
  j["changeId"] = c.ChangeID;
  putIfSet(j, "vaultId", c.VaultID);
  putIfSet(j, "deviceId", c.DeviceID);
  j["objectId"] = c.ObjectID;
  j["objectType"] = c.ObjectType;
  j["baseRevision"] = c.BaseRevision;
  putIfSet(j, "revision", c.Revision);
  j["schemaVersion"] = c.Schema;
  putIfSet(j, "keyVersion", c.KeyVersion);
  j["nonce"] = c.Nonce;
  j["ciphertext"] = c.Ciphertext;
  j["deleted"] = c.Deleted;
  putIfSet(j, "conflict", c.Conflict);
  putTime(j, "clientTime", c.ClientTime);
  putTime(j, "createdAt", c.CreatedAt);
}

template <typename J>
void from_json(const J& j, Change& c) {
  using namespace jsonfield;
  if (!beginRecord(j, c)) return;
  get(j, "changeId", c.ChangeID);
  get(j, "vaultId", c.VaultID);
  get(j, "deviceId", c.DeviceID);
  get(j, "objectId", c.ObjectID);
  get(j, "objectType", c.ObjectType);
  get(j, "baseRevision", c.BaseRevision);
  get(j, "revision", c.Revision);
  get(j, "schemaVersion", c.Schema);
  get(j, "keyVersion", c.KeyVersion);
  get(j, "nonce", c.Nonce);
  get(j, "ciphertext", c.Ciphertext);
  get(j, "deleted", c.Deleted);
  get(j, "conflict", c.Conflict);
  getTime(j, "clientTime", c.ClientTime);
  getTime(j, "createdAt", c.CreatedAt);
}

template <typename J>
void to_json(J& j, const PushRequest& r) {
  j = J::object();
  j["changes"] = r.Changes;
}

template <typename J>
void from_json(const J& j, PushRequest& r) {
  if (!jsonfield::beginRecord(j, r)) return;
  jsonfield::getList(j, "changes", r.Changes);
}

template <typename J>
void to_json(J& j, const PushResult& r) {
  j = J::object();
  j["accepted"] = r.Accepted;
  j["headRevision"] = r.HeadRevision;
}

template <typename J>
void from_json(const J& j, PushResult& r) {
  if (!jsonfield::beginRecord(j, r)) return;
  jsonfield::getList(j, "accepted", r.Accepted);
  jsonfield::get(j, "headRevision", r.HeadRevision);
}

template <typename J>
void to_json(J& j, const PullResult& r) {
  j = J::object();
  j["changes"] = r.Changes;
  j["headRevision"] = r.HeadRevision;
}

template <typename J>
void from_json(const J& j, PullResult& r) {
  if (!jsonfield::beginRecord(j, r)) return;
  jsonfield::getList(j, "changes", r.Changes);
  jsonfield::get(j, "headRevision", r.HeadRevision);
}

template <typename J>
void to_json(J& j, const BootstrapResult& r) {
  j = J::object();
  j["changes"] = r.Changes;
  j["headRevision"] = r.HeadRevision;
  j["complete"] = r.Complete;
}

template <typename J>
void from_json(const J& j, BootstrapResult& r) {
  if (!jsonfield::beginRecord(j, r)) return;
  jsonfield::getList(j, "changes", r.Changes);
  jsonfield::get(j, "headRevision", r.HeadRevision);
  jsonfield::get(j, "complete", r.Complete);
}

}  // namespace velmorane::syncwire

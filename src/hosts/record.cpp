/*
 * Turns a saved host into the JSON bytes of a vault record and back, and reads hosts from the
 * store. Reading goes from the store's record through a type check to JSON decoding, after which
 * loadSecret lays this device's own paths over the result. JSON exceptions raised while decoding
 * are caught here and come back as failed results. The key names in encoder and decoder form the
 * stored format and have to stay in step.
 */
#include "hosts/record.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "vault/store.hpp"

namespace velmorane::hosts {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A missing or null key leaves the default in place, so a record without "port" yields Port 0. A
// value of the wrong type, such as the string "22" for port, throws a json exception that the
// public readers catch.
template <typename T>
void readField(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

StoredHost decodeHost(const json& j) {
  StoredHost h;
  readField(j, "label", h.Label);
  readField(j, "host", h.Host);
  readField(j, "port", h.Port);
  readField(j, "user", h.User);
  readField(j, "authType", h.AuthType);
  readField(j, "connectionType", h.ConnectionType);
  readField(j, "localShell", h.LocalShell);
  readField(j, "startupSnippetId", h.StartupSnippetID);
  readField(j, "group", h.Group);
  readField(j, "tags", h.Tags);
  readField(j, "password", h.Password);
  readField(j, "keyUuid", h.KeyUUID);
  readField(j, "keyPath", h.KeyPath);
  readField(j, "passphrase", h.Passphrase);
  readField(j, "identityUuid", h.IdentityUUID);
  readField(j, "jumpHostUuid", h.JumpHostUUID);
  readField(j, "wireGuardEnabled", h.WireGuardEnabled);
  readField(j, "wireGuardDirect", h.WireGuardDirect);
  readField(j, "useAgent", h.UseAgent);
  readField(j, "agentFingerprint", h.AgentFingerprint);
  readField(j, "forwardAgent", h.ForwardAgent);
  readField(j, "startupCommand", h.StartupCommand);
  readField(j, "terminalTheme", h.TerminalTheme);
  readField(j, "environment", h.Environment);
  return h;
}

// The first five keys are written even when blank; the rest are left out when empty or false,
// which decodeHost reads back as the same defaults. A new field has to be added to both functions,
// or a load followed by a save drops it.
std::string encodeHost(const StoredHost& h) {
  ordered_json j;
  j["label"] = h.Label;
  j["host"] = h.Host;
  j["port"] = h.Port;
  j["user"] = h.User;
  j["authType"] = h.AuthType;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto flag = [&](const char* key, bool v) {
    if (v) j[key] = true;
  };
  text("connectionType", h.ConnectionType);
  text("localShell", h.LocalShell);
  text("startupSnippetId", h.StartupSnippetID);
  text("group", h.Group);
  if (!h.Tags.empty()) j["tags"] = h.Tags;
  text("password", h.Password);
  text("keyUuid", h.KeyUUID);
  text("keyPath", h.KeyPath);
  text("passphrase", h.Passphrase);
  text("identityUuid", h.IdentityUUID);
  text("jumpHostUuid", h.JumpHostUUID);
  flag("wireGuardEnabled", h.WireGuardEnabled);
  flag("wireGuardDirect", h.WireGuardDirect);
  flag("useAgent", h.UseAgent);
  text("agentFingerprint", h.AgentFingerprint);
  flag("forwardAgent", h.ForwardAgent);
  text("startupCommand", h.StartupCommand);
  text("terminalTheme", h.TerminalTheme);
  if (!h.Environment.empty()) j["environment"] = h.Environment;
  return j.dump();
}

std::string dataText(const vault::Record& r) { return std::string(r.Data.begin(), r.Data.end()); }

}  // namespace

vault::Record hostRecord(const std::string& uuid, const StoredHost& h) {
  vault::Record r;
  r.UUID = uuid;
  r.Type = kHostRecordType;
  std::string data = encodeHost(h);
  r.Data.assign(data.begin(), data.end());
  return r;
}

base::Result<StoredHost> decodeHostRecord(const vault::Record& r) {
  try {
    return decodeHost(json::parse(dataText(r)));
  } catch (const json::exception& e) {
    return base::Fail(base::Errorf("decode host record: {}", e.what()));
  }
}

namespace {
base::Status requireHost(const vault::Record& r, const std::string& uuid) {
  if (r.Type == kHostRecordType) return base::Ok();
  return base::Fail(base::Errorf("record {} is of type {}, not a host", uuid, base::Quote(r.Type)));
}
}  // namespace

base::Status checkHostRecord(vault::Store& store, const std::string& vaultID, const std::string& uuid) {
  auto r = store.Get(vaultID, uuid);
  if (!r) return base::Fail(r.error());
  auto st = requireHost(*r, uuid);
  // The bytes may hold a password or passphrase, so they are overwritten once the check is done.
  // The status depends on the record's type alone and is already settled.
  std::fill(r->Data.begin(), r->Data.end(), 0);
  return st;
}

base::Result<StoredHost> loadSecret(vault::Store& store, const std::string& vaultID, const std::string& uuid) {
  auto r = store.Get(vaultID, uuid);
  if (!r) return base::Fail(r.error());
  if (auto st = requireHost(*r, uuid); !st) return base::Fail(st.error());
  auto h = decodeHostRecord(*r);
  if (!h) return h;
  // A failed lookup of the WireGuard path fails the whole read, so a host marked for WireGuard is
  // not returned as if it had simply no path to report.
  if (h->WireGuardEnabled) {
    auto path = store.HostWireGuardPath(uuid);
    if (!path) return base::Fail(path.error());
    h->WireGuardPath = *path;
  }
  // The key path is optional: if the table cannot be read, or has no entry or a blank one for this
  // host, the KeyPath decoded from the record stays.
  if (auto paths = store.HostLocalKeyPaths(); paths) {
    if (auto it = paths->find(uuid); it != paths->end() && !it->second.empty()) h->KeyPath = it->second;
  }
  return h;
}

// A record without a name gives an empty string, not an error; only malformed JSON or a name of
// the wrong type fails.
base::Result<std::string> keyRecordName(const vault::Record& r) {
  try {
    json j = json::parse(dataText(r));
    std::string name;
    readField(j, "name", name);
    return name;
  } catch (const json::exception& e) {
    return base::Fail(base::Errorf("decode key record: {}", e.what()));
  }
}

}  // namespace velmorane::hosts

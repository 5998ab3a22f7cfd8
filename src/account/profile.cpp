/*
 * Converts a profile to JSON text and back, and clears its sign-in part. The put helpers leave out
 * empty values and the get helpers accept their absence, so both directions agree without defaults
 * being written. Failures reach DecodeProfile in two ways: as a returned status for bad base64,
 * and as a JSON library exception for bad syntax or a wrong kind. It turns both into a failed
 * result.
 */
#include "account/profile.hpp"

#include <nlohmann/json.hpp>

#include "base/base64.hpp"

namespace velmorane::account {

namespace {

using Json = nlohmann::ordered_json;

void putText(Json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

void putBytes(Json& j, const char* key, ByteView value) {
  if (!value.empty()) j[key] = base::EncodeBase64(value);
}

// Zero is left out and still reads back as zero, because the integer fields of Profile and Lock
// start at 0.
void putInt(Json& j, const char* key, std::int64_t value) {
  if (value != 0) j[key] = value;
}

// Missing members and JSON null keep the empty value; a member of the
// wrong kind is a decode failure.
void getText(const Json& j, const char* key, std::string& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
}

base::Status getBytes(const Json& j, const char* key, Blob& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  // get throws when the member is not a string. The helpers rely on the try block in DecodeProfile
  // to catch that, so a caller elsewhere needs its own.
  auto decoded = base::DecodeBase64(it->get<std::string>());
  if (!decoded) return base::Fail(decoded.error());
  out = std::move(*decoded);
  return base::Ok();
}

base::Status getSecret(const Json& j, const char* key, SecretBytes& out) {
  Blob bytes;
  if (auto st = getBytes(j, key, bytes); !st) return st;
  // Runs for a missing member too, which sets out to an empty secret.
  out = SecretBytes(std::move(bytes));
  return base::Ok();
}

void getInt(const Json& j, const char* key, std::int64_t& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::int64_t>();
}

void getBool(const Json& j, const char* key, bool& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<bool>();
}

}  // namespace

// Connected() turns false because UserID and RefreshToken are emptied. Only the object in memory
// changes; the caller has to save it.
void SignOut(Profile& p) {
  p.UserID.clear();
  p.Email.clear();
  p.Name.clear();
  p.AccessToken.clear();
  p.RefreshToken.clear();
  p.AccessExpires = 0;
}

std::string EncodeProfile(const Profile& p) {
  // ordered_json keeps insertion order, so the order of the calls below is the order of the
  // members in the text.
  Json j = Json::object();
  putText(j, "serverUrl", p.ServerURL);
  putText(j, "providerName", p.ProviderName);
  putText(j, "userId", p.UserID);
  putText(j, "email", p.Email);
  putText(j, "name", p.Name);
  putText(j, "deviceId", p.DeviceID);
  putText(j, "deviceName", p.DeviceName);
  putBytes(j, "devicePrivate", p.DevicePrivate.view());
  putBytes(j, "devicePublic", p.DevicePublic);
  putText(j, "accessToken", p.AccessToken);
  putText(j, "refreshToken", p.RefreshToken);
  putInt(j, "accessExpires", p.AccessExpires);
  putBytes(j, "masterSecret", p.MasterSecret.view());
  if (p.MasterReady) j["masterReady"] = true;
  Json lock = Json::object();
  lock["enabled"] = p.Lock.Enabled;
  putBytes(lock, "salt", p.Lock.Salt);
  putBytes(lock, "hash", p.Lock.Hash);
  putText(lock, "deviceAuth", p.Lock.DeviceAuth);
  putInt(lock, "failures", p.Lock.Failures);
  putInt(lock, "failedAt", p.Lock.FailedAt);
  j["lock"] = std::move(lock);
  return j.dump();
}

base::Result<Profile> DecodeProfile(std::string_view json) {
  try {
    Json j = Json::parse(json);
    // find reports no member on an array or a number, so without this check [] would decode as an
    // empty profile.
    if (!j.is_object()) return base::Fail("profile is not a JSON object");
    Profile p;
    getText(j, "serverUrl", p.ServerURL);
    getText(j, "providerName", p.ProviderName);
    getText(j, "userId", p.UserID);
    getText(j, "email", p.Email);
    getText(j, "name", p.Name);
    getText(j, "deviceId", p.DeviceID);
    getText(j, "deviceName", p.DeviceName);
    if (auto st = getSecret(j, "devicePrivate", p.DevicePrivate); !st) return base::Fail(st.error());
    if (auto st = getBytes(j, "devicePublic", p.DevicePublic); !st) return base::Fail(st.error());
    getText(j, "accessToken", p.AccessToken);
    getText(j, "refreshToken", p.RefreshToken);
    getInt(j, "accessExpires", p.AccessExpires);
    if (auto st = getSecret(j, "masterSecret", p.MasterSecret); !st) return base::Fail(st.error());
    getBool(j, "masterReady", p.MasterReady);
    // Without a lock member the defaults stay: disabled, no PIN, no failures.
    if (auto it = j.find("lock"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return base::Fail("lock is not a JSON object");
      getBool(*it, "enabled", p.Lock.Enabled);
      // The length is not checked here; Lock::Verify refuses a salt or hash of the wrong size.
      if (auto st = getBytes(*it, "salt", p.Lock.Salt); !st) return base::Fail(st.error());
      if (auto st = getBytes(*it, "hash", p.Lock.Hash); !st) return base::Fail(st.error());
      getText(*it, "deviceAuth", p.Lock.DeviceAuth);
      getInt(*it, "failures", p.Lock.Failures);
      getInt(*it, "failedAt", p.Lock.FailedAt);
    }
    return p;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
}

}  // namespace velmorane::account

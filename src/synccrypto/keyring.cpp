#include "synccrypto/keyring.hpp"

#include <charconv>

#include "base/strings.hpp"
#include "synccrypto/keyring_json.hpp"

namespace velmorane::synccrypto {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// The version a name stands for, or 0 when the name is not a canonical
// decimal (a sign or a leading zero would let "01" and "1" both name
// version 1).
std::int64_t versionOf(std::string_view name) {
  if (name.empty() || name.front() == '0') return 0;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || end != name.data() + name.size() || v < 1) return 0;
  return v;
}

template <typename J>
void wipeTree(J& j) {
  if (j.is_string()) {
    vault::wipe(j.template get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (auto& child : j) wipeTree(child);
  }
}

const Error kInvalidEnvelope("sync: invalid Vault keyring envelope");

}  // namespace

void wipeStrings(nlohmann::json& j) { wipeTree(j); }
void wipeStrings(nlohmann::ordered_json& j) { wipeTree(j); }

Result<SecretBytes> dumpSecret(nlohmann::ordered_json& j) {
  std::string text;
  try {
    text = j.dump();
  } catch (const nlohmann::json::exception& e) {
    wipeStrings(j);
    return Fail(Error(e.what()));
  }
  wipeStrings(j);
  SecretBytes out(vault::AsBytes(text));
  vault::wipe(text);
  return out;
}

base::Status Keyring::Validate() const {
  if (Current <= 0 || Keys.empty()) return Fail(Error("sync: empty Vault keyring"));
  for (const auto& [name, key] : Keys) {
    std::int64_t v = versionOf(name);
    if (v < 1 || v > Current || key.size() != kVaultKeySize) {
      return Fail(base::Errorf("sync: invalid Vault keyring entry {}", base::Quote(name)));
    }
  }
  if (Keys.find(std::to_string(Current)) == Keys.end()) {
    return Fail(Error("sync: current Vault key is missing"));
  }
  return base::Ok();
}

Result<SecretBytes> Keyring::Encode() const {
  if (auto st = Validate(); !st) return Fail(st.error());
  nlohmann::ordered_json j;
  j["format"] = kKeyringFormat;
  j["ring"] = keyringToJSON(*this);
  return dumpSecret(j);
}

SecretBytes Keyring::CurrentKey() const { return Key(Current); }

SecretBytes Keyring::Key(std::int64_t version) const {
  auto it = Keys.find(std::to_string(version <= 0 ? 1 : version));
  return it == Keys.end() ? SecretBytes() : it->second;
}

nlohmann::ordered_json keyringToJSON(const Keyring& ring) {
  nlohmann::ordered_json j;
  j["current"] = ring.Current;
  auto& keys = j["keys"] = nlohmann::ordered_json::object();
  for (const auto& [name, key] : ring.Keys) keys[name] = vault::encodeBase64(key.view());
  return j;
}

Result<Keyring> keyringFromJSON(const nlohmann::json& j) {
  Keyring ring;
  if (j.is_null()) return ring;
  if (!j.is_object()) return Fail(Error("keyring is not an object"));
  if (auto it = j.find("current"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)) {
      return Fail(Error("keyring current version is not a 64-bit integer"));
    }
    ring.Current = it->get<std::int64_t>();
  }
  if (auto it = j.find("keys"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Error("keyring keys are not an object"));
    for (const auto& [name, value] : it->items()) {
      if (value.is_null()) {
        ring.Keys[name] = SecretBytes();
        continue;
      }
      if (!value.is_string()) return Fail(base::Errorf("keyring key {} is not a string", base::Quote(name)));
      auto key = vault::decodeBase64(value.get_ref<const std::string&>());
      if (!key) return Fail(base::Errorf("keyring key {}: {}", base::Quote(name), key.error().message()));
      ring.Keys[name] = SecretBytes(std::move(*key));
    }
  }
  return ring;
}

Result<Keyring> DecodeKeyring(ByteView plaintext, std::int64_t reportedVersion) {
  if (plaintext.size() == kVaultKeySize) {
    Keyring legacy;
    legacy.Current = reportedVersion > 0 ? reportedVersion : 1;
    legacy.Keys.emplace(std::to_string(legacy.Current), SecretBytes(plaintext));
    return legacy;
  }
  auto j = nlohmann::json::parse(plaintext.begin(), plaintext.end(), nullptr, false);
  struct Wiper {
    nlohmann::json& j;
    ~Wiper() { wipeStrings(j); }
  } wiper{j};
  if (j.is_discarded() || !j.is_object()) return Fail(kInvalidEnvelope);
  auto format = j.find("format");
  if (format == j.end() || !format->is_string() ||
      format->get_ref<const std::string&>() != kKeyringFormat) {
    return Fail(kInvalidEnvelope);
  }
  auto ringJSON = j.find("ring");
  auto ring = keyringFromJSON(ringJSON == j.end() ? nlohmann::json() : *ringJSON);
  if (!ring) return Fail(kInvalidEnvelope);
  if (auto st = ring->Validate(); !st) return Fail(st.error());
  if (reportedVersion > 0 && reportedVersion != ring->Current) {
    return Fail(Error("sync: keyring version does not match server envelope"));
  }
  return std::move(*ring);
}

}  // namespace velmorane::synccrypto

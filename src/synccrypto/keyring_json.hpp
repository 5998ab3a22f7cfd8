#pragma once
// The JSON form of a keyring, {"current":N,"keys":{...}}, shared by the
// keyring plaintext and the recovery kit, and the wiping of JSON trees and
// texts that carry key material (as base64 texts) or vault content.

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "synccrypto/keyring.hpp"

namespace velmorane::synccrypto {

[[nodiscard]] nlohmann::ordered_json keyringToJSON(const Keyring& ring);
// Fails only on shapes JSON decoding refuses (a key that is not base64, a
// current that is not an integer); the ring's rules are Validate's.
[[nodiscard]] base::Result<Keyring> keyringFromJSON(const nlohmann::json& j);
// Overwrites every string in the tree (the base64 of keys among them).
void wipeStrings(nlohmann::json& j);
void wipeStrings(nlohmann::ordered_json& j);
// The tree as JSON bytes that are wiped when dropped; the tree's strings are
// wiped on the way. A text that is not UTF-8 cannot be written as JSON: it
// is refused rather than changed, so that what opens is what was sealed.
[[nodiscard]] base::Result<SecretBytes> dumpSecret(nlohmann::ordered_json& j);

}  // namespace velmorane::synccrypto

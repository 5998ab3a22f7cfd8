#pragma once
// The account profile: this device's record of the user's account (the
// service it talks to, who is signed in, the device's identity and key pair
// there, the account's service session, the secret the vault master key is
// derived from, and the interface lock). Its JSON form is the sealed content
// of the profile file.

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "synccrypto/secret.hpp"

namespace velmorane::account {

using synccrypto::Blob;
using synccrypto::ByteView;
using synccrypto::SecretBytes;

// The interface lock: a local PIN and, optionally, device unlock.
struct Lock {
  bool Enabled = false;     // a local PIN is set
  Blob Salt;                // 16 bytes
  Blob Hash;                // Argon2id of the PIN, 32 bytes
  std::string DeviceAuth;   // the device-unlock provider, empty when off
  // Wrong PINs since the last right one, and when the last one was tried
  // (whole seconds since 1970): each further try waits longer.
  std::int64_t Failures = 0;
  std::int64_t FailedAt = 0;

  // Whether the PIN opens this lock.
  [[nodiscard]] bool Verify(const std::string& pin) const;
  // The vaults are not unlocked from the master secret by themselves.
  [[nodiscard]] bool Active() const { return Enabled || !DeviceAuth.empty(); }
};

struct Profile {
  std::string ServerURL;
  std::string ProviderName;
  std::string UserID;
  std::string Email;
  std::string Name;
  std::string DeviceID;
  std::string DeviceName;
  SecretBytes DevicePrivate;  // X25519, 32 bytes
  Blob DevicePublic;          // 32 bytes
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t AccessExpires = 0;  // whole seconds since 1970-01-01 UTC
  SecretBytes MasterSecret;        // 32 bytes
  bool MasterReady = false;
  struct Lock Lock;

  // Signed in: server, user, device and refresh token are all known.
  [[nodiscard]] bool Connected() const {
    return !ServerURL.empty() && !UserID.empty() && !DeviceID.empty() && !RefreshToken.empty();
  }
};

// Sign-out: forgets who is signed in and the account session; keeps the
// server, provider, device identity and keys, the master secret and its
// flag, and the lock, so a later sign-in to the same server reuses the
// device and the local vaults stay unlockable.
void SignOut(Profile& profile);

// The profile's JSON text: members in a fixed order, empty values left out
// but for "lock", which is always written.
[[nodiscard]] std::string EncodeProfile(const Profile& profile);
// Unknown members are ignored, missing ones keep their empty values.
[[nodiscard]] base::Result<Profile> DecodeProfile(std::string_view json);

}  // namespace velmorane::account

#pragma once
// The records that carry sealed vault changes between a device and the
// account service: one Change per sealed record or deletion, and the bodies
// of the push, pull and bootstrap calls. The service sees only opaque nonces
// and ciphertexts; it orders what it accepts by a per-vault revision.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace velmorane::syncwire {

using base::WallTime;

// Bounds every device and the service hold a change to.
inline constexpr std::int64_t kMaxKeyVersion = 1'000'000;
inline constexpr std::size_t kMaxObjectTypeBytes = 48;
inline constexpr std::size_t kMinNonceBytes = 12;
inline constexpr std::size_t kMaxNonceBytes = 64;
inline constexpr std::size_t kMaxCiphertextBytes = 4 * 1024 * 1024;

struct Change {
  std::string ChangeID;    // a UUID; one local version of an object always gives the same id
  std::string VaultID;     // the remote vault id; omitted from JSON when empty
  std::string DeviceID;    // the device that made the change; omitted when empty
  std::string ObjectID;    // the record's uuid
  std::string ObjectType;  // "record", "tombstone" or "download-catalog"
  std::int64_t BaseRevision = 0;  // the object's revision the device had; 0 for a new object
  std::int64_t Revision = 0;      // set by the service on acceptance; omitted when 0
  std::int64_t Schema = 0;        // always 1
  std::int64_t KeyVersion = 0;    // omitted when 0, which means 1
  std::string Nonce;              // standard base64
  std::string Ciphertext;         // standard base64
  bool Deleted = false;           // always written
  bool Conflict = false;          // set by the service; omitted when false
  WallTime ClientTime{};          // whole seconds, UTC
  WallTime CreatedAt{};           // set by the service; a device writes the zero time

  // The checks every received change must pass, in a fixed order; the first
  // failure's text carries no prefix (callers wrap it).
  [[nodiscard]] base::Status Validate() const;
  // The key version to open the change with: KeyVersion when positive, else 1.
  [[nodiscard]] std::int64_t EffectiveKeyVersion() const noexcept;
};

struct PushRequest {
  std::vector<Change> Changes;
};

struct PushResult {
  std::vector<Change> Accepted;  // as the service stored them, Revision set
  std::int64_t HeadRevision = 0;
};

// Also the answer of the download-catalog call.
struct PullResult {
  std::vector<Change> Changes;  // in revision order
  std::int64_t HeadRevision = 0;
};

struct BootstrapResult {
  std::vector<Change> Changes;
  std::int64_t HeadRevision = 0;
  bool Complete = false;  // nothing more up to the asked-for upper revision
};

using UUID = std::array<std::uint8_t, 16>;

// A UUID in any of its text forms: 36 characters with hyphens, the same in
// braces or behind "urn:uuid:", or 32 hexadecimal digits; any letter case.
[[nodiscard]] base::Result<UUID> ParseUUID(std::string_view text);
// The lower-case 36-character form.
[[nodiscard]] std::string FormatUUID(const UUID& id);
// A random (version 4) UUID in the lower-case 36-character form.
[[nodiscard]] base::Result<std::string> NewUUID();

// The URL namespace of name-based UUIDs, 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
inline constexpr UUID kURLNamespace = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                       0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
// The name-based (version 5, SHA-1) UUID of `name` in `ns`, lower-case text:
// every device derives the same id from the same name.
[[nodiscard]] std::string NameUUID(const UUID& ns, std::string_view name);

}  // namespace velmorane::syncwire

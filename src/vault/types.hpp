#pragma once
// The values that pass in and out of the vault store.

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "vault/crypto.hpp"

namespace velmorane::vault {

using base::WallTime;

struct VaultInfo {
  std::string ID;
  std::string Name;
  WallTime CreatedAt{};  // whole seconds
};

// One vault item. Only the type and the content are secret; they are sealed
// together, bound to the uuid, vault and version.
struct Record {
  std::string UUID;
  std::string VaultID;
  std::uint64_t Version = 0;  // 1 when created, +1 per local write
  WallTime UpdatedAt{};       // whole seconds
  std::string DeviceID;       // the last writer
  std::string Type;           // never empty in stored records
  Blob Data;                  // the writer's content, as a rule its own JSON
};

// A stored record that does not open (altered, damaged, or sealed under
// another key). Listings leave it out and name it.
struct DamagedRecord {
  std::string UUID;
  base::Error Error;
};

// A deletion, kept so that the next sync does not bring the record back.
struct Tombstone {
  std::string UUID;
  std::string VaultID;
  std::uint64_t Version = 0;
  WallTime DeletedAt{};
  std::string DeviceID;
};

// One target of the device-local connection history.
struct HistoryEntry {
  std::string Host;
  int Port = 0;
  std::string User;
  std::string AuthType;
  std::string KeyPath;       // omitted from JSON when empty
  std::string VaultID;       // omitted from JSON when empty
  std::string IdentityUUID;  // omitted from JSON when empty
  WallTime LastUsed{};
};

// One row of the device-local session log. A zero EndedAt means still open.
struct SessionLog {
  std::string SessionID;
  std::string Host;
  int Port = 0;
  std::string User;
  WallTime StartedAt{};  // millisecond precision
  WallTime EndedAt{};
  std::string Result;  // "connected" while open, then the end reason
};

// The device's global list of WireGuard profile files.
struct WireGuardProfiles {
  std::vector<std::string> Paths;
  std::string DefaultPath;
};

// A vault's WireGuard settings; plain, not sealed.
struct WireGuardRules {
  std::string DefaultPath;
  bool DefaultDirect = false;
  std::vector<std::string> ProfilePaths;  // omitted from JSON when empty
};

}  // namespace velmorane::vault

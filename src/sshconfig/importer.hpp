#pragma once
// From a read configuration to saved hosts: the preview of its files, and
// the import of one file's hosts (with the jump hosts they need from other
// files) into a vault through the caller's save of a host.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sshconfig/reader.hpp"

namespace velmorane::sshconfig {

// Identifies a file between preview and import: the first 12 bytes of the
// SHA-256 of its absolute, cleaned path, in hexadecimal.
[[nodiscard]] std::string sourceID(const std::string& path);
// Two hosts with equal keys reach the same target.
[[nodiscard]] std::string targetKey(std::string_view host, std::string_view user, int port);
// The alias a ProxyJump names when it is a single hop to an alias
// ("user@alias:port" included); empty otherwise.
[[nodiscard]] std::string simpleJumpAlias(std::string_view proxyJump);

// Lower-cased aliases: those of one file, and those plus the jump hosts
// they need from anywhere.
struct Selection {
  std::set<std::string> direct;
  std::set<std::string> selected;
};
[[nodiscard]] Selection selection(const std::vector<Host>& hosts, const std::string& sourceID);

struct SourcePreview {
  std::string id;
  std::string name;  // relative to the SSH folder, with forward slashes
  std::string path;
  int hosts = 0;
  std::vector<std::string> aliases;       // in configuration order
  std::vector<std::string> dependencies;  // jump hosts from other files
};

struct Preview {
  std::vector<SourcePreview> files;  // in the order of each file's first host
  int sources = 0;                   // files read
  int unsupported = 0;
};

[[nodiscard]] Preview preview(const std::string& folder, const Reading& reading);

struct ImportCounts {
  int imported = 0;
  int skipped = 0;  // the target was already there
  int unsupported = 0;
  int sources = 0;
  int authenticationSkipped = 0;  // logins a team vault cannot hold
  int unresolvedJumps = 0;        // stored without their jump host
  int dependenciesAdded = 0;
};

// A saved host of the vault, as far as the import compares.
struct VaultHost {
  std::string uuid;
  std::string label;
  std::string host;
  std::string user;
  int port = 0;
  bool local = false;  // a local shell, no target
};

// One host to store, with the fields the host dialog would send.
struct ImportRequest {
  std::string uuid;  // empty for a new host
  std::string vaultID;
  std::string label;
  std::string host;
  int port = 22;
  std::string user;
  std::string authType;  // "key" with a key path of this device, else empty
  std::string keyPath;
  bool useLocalKeyPath = false;
  bool forwardAgent = false;
  std::string jumpHostUUID;
};

// Stores one host and returns its uuid.
using SaveHostFn = std::function<base::Result<std::string>(const ImportRequest&)>;

// Imports the selected hosts of `reading` that the vault does not reach
// yet, then links their jump hosts. Stops at the first host `save` refuses;
// the hosts saved before stay.
[[nodiscard]] base::Result<ImportCounts> importHosts(const Reading& reading, const Selection& chosen,
                                                     const std::string& vaultID, bool teamVault,
                                                     const std::vector<VaultHost>& existing,
                                                     const SaveHostFn& save);

}  // namespace velmorane::sshconfig

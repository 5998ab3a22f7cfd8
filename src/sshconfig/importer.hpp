#pragma once
// From a read configuration to saved hosts: the preview of its files, and
// the import of one file's hosts (with the jump hosts they need) into a
// vault through the caller's save of a host. Jump hosts are followed as ssh
// follows them: a ProxyJump hop is the configuration resolved for the name
// it gives, with the hop's own user and port, and a saved host stands for
// an alias only when it reaches the same target by the same route with the
// same options.

#include <functional>
#include <optional>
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

// The jump host of a ProxyJump value, as ssh reads it: the last hop
// ("[user@]name[:port]" or "ssh://[user@]name[:port]", an IPv6 address in
// brackets), reached through the hops before it.
struct Jump {
  std::optional<std::string> user;
  std::string name;
  std::optional<int> port;
  std::string through;  // the hops before, as written; empty for none
};
// None for a value ssh cannot read (no name, a port that is not 1 to 65535).
[[nodiscard]] std::optional<Jump> parseJump(std::string_view proxyJump);

// The options ssh uses for a jump host: the configuration resolved for its
// name with its user and port, through the hops before it.
[[nodiscard]] std::optional<Host> resolveJump(const Reading& reading, const Jump& jump);

// Lower-cased aliases: those of one file, and those plus the aliases that
// serve as their jump hosts.
struct Selection {
  std::set<std::string> direct;
  std::set<std::string> selected;
};
[[nodiscard]] Selection selection(const Reading& reading, const std::string& sourceID);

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
  int skipped = 0;  // the same host was already there
  int unsupported = 0;
  int sources = 0;
  int authenticationSkipped = 0;  // logins a team vault cannot hold
  int unresolvedJumps = 0;        // stored without their jump host
  // Jump hosts the file needs: aliases of other files, and hops saved on
  // their own because their user, port or route is not the alias's.
  int dependenciesAdded = 0;
  // Aliases (and jump hosts) the vault refused to store, such as a host
  // name that is no plain name or address; the import goes on without them.
  std::vector<std::string> refused;
};

// A saved host of the vault, as far as the import compares.
struct VaultHost {
  std::string uuid;
  std::string host;
  std::string user;
  int port = 0;
  bool local = false;          // a local shell, no target
  std::string identityFile;    // the key path of this device, if it uses one
  bool forwardAgent = false;
  std::string jumpHostUUID;
};

// One host to store, with the fields the host dialog would send.
struct ImportRequest {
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

// "import SSH config: host cannot be saved": what a save answers, wrapped
// around its reason, for a host the vault's rules refuse.
extern const base::Error ErrHostRefused;

// Stores one host and returns its uuid.
using SaveHostFn = std::function<base::Result<std::string>(const ImportRequest&)>;

// Imports the selected hosts of `reading` that the vault does not hold yet,
// jump hosts first. A host `save` refuses with ErrHostRefused is listed and
// left out; any other failure stops the import, and the hosts saved before
// stay.
[[nodiscard]] base::Result<ImportCounts> importHosts(const Reading& reading, const Selection& chosen,
                                                     const std::string& vaultID, bool teamVault,
                                                     const std::vector<VaultHost>& existing,
                                                     const SaveHostFn& save);

}  // namespace velmorane::sshconfig

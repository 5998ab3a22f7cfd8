#pragma once
// Public keys published into a git repository: a throw-away clone gets one
// ".pub" file per chosen key under "Velmorane/<vault>/[<owner>/]", stale
// managed files go, and the change is committed and pushed with the user's
// own git. The repository URL comes from a synced record, so git never runs
// hooks, never prompts and only ever sees https or ssh addresses.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmorane::gitpub {

// A vault whose keys are published.
struct Owner {
  std::string ID;
  std::string Name;
};

struct Key {
  std::string UUID;
  std::string VaultID;    // the owner vault's id
  std::string Name;
  std::string PublicKey;  // the authorized-keys line, possibly with comment
};

// Wanted files: path relative to the clone ("/"-joined) -> content.
using WantedFiles = std::map<std::string, std::string>;
// Keys this device knows were deleted or no longer chosen: owner id -> the
// key uuids. Only their files, and older names of the keys being published,
// are removed: any other file may be another device's key that this device
// has not seen yet.
using DroppedKeys = std::map<std::string, std::set<std::string>>;

// Empty is valid (no repository); otherwise an scp-form address, or an
// https or ssh URL without credentials, query or fragment.
[[nodiscard]] base::Status validateGitRepo(std::string_view url);

// Letters, digits, "-" and "_" of a display name, other runs as one "-",
// cut near 64 bytes; "Unbenannt" when nothing is left.
[[nodiscard]] std::string readableName(std::string_view name);
// The first 8 bytes of SHA-256 over the id, in lower-case hex.
[[nodiscard]] std::string idTag(std::string_view id);
[[nodiscard]] std::string namedPart(std::string_view name, std::string_view id);
// True when a folder or file stem was named for this id.
[[nodiscard]] bool belongsTo(std::string_view name, std::string_view id);

// Runs git in `dir` (empty = ours) with hooks and file-system monitors off,
// no prompts and batch-mode SSH: 0 on success, else the exit code with "exit status %d", or -1 with
// "git could not start".
[[nodiscard]] std::pair<int, base::Status> gitOutput(const base::Context& ctx, const std::string& dir,
                                                     const std::vector<std::string>& args);

// Removes the managed files of the published and the dropped keys that are
// not wanted from the vault's folders; other owners' folders stay.
[[nodiscard]] base::Status cleanManagedKeys(const std::filesystem::path& clone, const std::string& vaultID,
                                            const std::vector<Owner>& owners, const WantedFiles& wanted,
                                            const std::vector<Key>& published, const DroppedKeys& dropped);
// Refuses a symbolic link on any existing component of `relative`.
[[nodiscard]] base::Status rejectSymlinks(const std::filesystem::path& clone, std::string_view relative);

// Publishes `keys` (all owned by `owners`) for the vault and removes the
// files of the dropped keys; true when a commit was pushed.
[[nodiscard]] base::Result<bool> Sync(const base::Context& ctx, const std::string& repoURL, const std::string& vaultID,
                                      const std::string& vaultName, const std::vector<Owner>& owners,
                                      const std::vector<Key>& keys, const DroppedKeys& dropped);

// `git ls-remote` against the URL.
[[nodiscard]] base::Status TestRemote(const base::Context& ctx, const std::string& url);

}  // namespace velmorane::gitpub

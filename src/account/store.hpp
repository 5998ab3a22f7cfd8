#pragma once
// The profile file: one sealed JSON text, replaced atomically on every
// write, so a crash leaves the old or the new profile, never a torn one.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "account/profile.hpp"
#include "account/protector.hpp"
#include "base/error.hpp"

namespace velmorane::account {

// "account: not configured": there is no profile file yet.
extern const base::Error ErrNotConfigured;

class Store {
 public:
  Store(std::string path, std::shared_ptr<Protector> protector);

  // The stored profile; ErrNotConfigured when the file does not exist.
  [[nodiscard]] base::Result<Profile> Load();
  // Replaces the stored profile as a whole.
  [[nodiscard]] base::Status Save(const Profile& profile);
  // Loads (a missing file gives the empty profile), lets `change` change
  // its own fields and saves, all under the store's lock: writers that
  // touch different fields never undo each other. A failure of `change`
  // saves nothing and is returned.
  [[nodiscard]] base::Result<Profile> Update(const std::function<base::Status(Profile&)>& change);

  // Whether the stored profile's lock is active; false without a profile.
  // Asked for every keystroke while the vaults are locked, so the file is
  // read again only when it changed since the last load or save.
  [[nodiscard]] base::Result<bool> LockActive();

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  // Which file a cached answer belongs to: an atomic replacement or any
  // write changes at least one of these.
  struct FileIdentity {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modifiedNs = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  [[nodiscard]] base::Result<Profile> loadLocked();
  [[nodiscard]] base::Status saveLocked(const Profile& profile);
  // The file's identity now; none when it cannot be read.
  [[nodiscard]] std::optional<FileIdentity> identityLocked() const;

  std::mutex mu_;
  // The lock state of the file as last loaded or saved.
  std::optional<FileIdentity> lockKnownFor_;
  bool lockActive_ = false;
  std::string path_;
  std::shared_ptr<Protector> protector_;
};

// The store of the profile at `path`, sealed by the default protector.
[[nodiscard]] std::shared_ptr<Store> NewStore(std::string path);

}  // namespace velmorane::account

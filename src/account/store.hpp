#pragma once
// The profile file: one sealed JSON text, replaced atomically on every
// write, so a crash leaves the old or the new profile, never a torn one.

#include <functional>
#include <memory>
#include <mutex>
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

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  [[nodiscard]] base::Result<Profile> loadLocked();
  [[nodiscard]] base::Status saveLocked(const Profile& profile);

  std::mutex mu_;
  std::string path_;
  std::shared_ptr<Protector> protector_;
};

// The store of the profile at `path`, sealed by the default protector.
[[nodiscard]] std::shared_ptr<Store> NewStore(std::string path);

}  // namespace velmorane::account

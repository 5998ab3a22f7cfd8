/*
 * Passes the profile through EncodeProfile and the protector on its way to the file, and through
 * the protector and DecodeProfile on its way back. Load, Save, Update and LockActive hold mu_ for
 * the whole call and leave the file work to the helpers ending in Locked, which expect it to be
 * held. Loading and saving also note the file's identity and lock state, so LockActive can answer
 * from memory while a stat gives the same identity.
 */
#include "account/store.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.hpp"

namespace velmorane::account {

namespace fs = std::filesystem;

const base::Error ErrNotConfigured("account: not configured");

namespace {

// Wipes a text that held the profile in the clear.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { sodium_memzero(text.data(), text.size()); }
};

}  // namespace

Store::Store(std::string path, std::shared_ptr<Protector> protector)
    : path_(std::move(path)), protector_(std::move(protector)) {}

std::shared_ptr<Store> NewStore(std::string path) {
  return std::make_shared<Store>(std::move(path), DefaultProtector());
}

base::Result<Profile> Store::Load() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

base::Status Store::Save(const Profile& profile) {
  std::lock_guard lock(mu_);
  return saveLocked(profile);
}

// change runs with mu_ held, so it must not call this store again: the mutex is not recursive.
base::Result<Profile> Store::Update(const std::function<base::Status(Profile&)>& change) {
  std::lock_guard lock(mu_);
  auto loaded = loadLocked();
  // Only a missing file may start from an empty profile. One that cannot be opened ends here, or
  // the save below would overwrite it.
  if (!loaded && !base::Is(loaded.error(), ErrNotConfigured)) return base::Fail(loaded.error());
  Profile profile = loaded ? std::move(*loaded) : Profile{};
  if (auto st = change(profile); !st) return base::Fail(st.error());
  if (auto st = saveLocked(profile); !st) return base::Fail(st.error());
  return profile;
}

base::Result<bool> Store::LockActive() {
  std::lock_guard lock(mu_);
  auto now = identityLocked();
  if (!now) {
    std::error_code ec;
    // A failed stat is taken as no profile only when exists() says so without an error; otherwise
    // the load below reports what is wrong.
    if (!fs::exists(path_, ec) && !ec) return false;
  } else if (lockKnownFor_ == now) {
    return lockActive_;
  }
  auto profile = loadLocked();
  if (!profile) {
    if (base::Is(profile.error(), ErrNotConfigured)) return false;
    return base::Fail(profile.error());
  }
  return profile->Lock.Active();
}

std::optional<Store::FileIdentity> Store::identityLocked() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

base::Result<Profile> Store::loadLocked() {
  // Taken before reading as well as after: a replacement in between could otherwise tie the old
  // content's lock state to the new file's identity.
  auto before = identityLocked();
  auto sealed = base::ReadFile(path_);
  if (!sealed) {
    if (base::Is(sealed.error(), base::ErrNotExist)) return base::Fail(ErrNotConfigured);
    return base::Fail(sealed.error());
  }
  auto plain = protector_->Unprotect(synccrypto::ByteView(
      reinterpret_cast<const std::uint8_t*>(sealed->data()), sealed->size()));
  if (!plain) return base::Fail(base::Wrap("account: open local profile: ", plain.error()));
  auto profile = DecodeProfile(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!profile) return base::Fail(base::Wrap("account: decode profile: ", profile.error()));
  // Kept only when the file did not change while it was read.
  if (before && identityLocked() == before) {
    lockKnownFor_ = before;
    lockActive_ = profile->Lock.Active();
  }
  return profile;
}

base::Status Store::saveLocked(const Profile& profile) {
  std::string json = EncodeProfile(profile);
  // Declared after json and so destroyed before it, which wipes the text on each way out while its
  // buffer is still there.
  WipeOnExit wipe{json};
  std::error_code ec;
  // When in doubt, treat the file as there: a new key would orphan it.
  bool exists = fs::exists(path_, ec) || ec;
  auto sealed = protector_->Protect(
      synccrypto::ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()), !exists);
  if (!sealed) return base::Fail(base::Wrap("account: protect local profile: ", sealed.error()));
  if (auto st = base::MakePrivateDirs(fs::path(path_).parent_path()); !st) return st;
  // Forgotten before the write, so that after a failed one LockActive reads the file again.
  lockKnownFor_.reset();
  auto written =
      base::WriteFileAtomic(path_, std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()), 0600);
  if (!written) return written;
  lockKnownFor_ = identityLocked();
  lockActive_ = profile.Lock.Active();
  return written;
}

}  // namespace velmorane::account

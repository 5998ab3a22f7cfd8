#include "account/store.hpp"

#include <sodium.h>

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

base::Result<Profile> Store::Update(const std::function<base::Status(Profile&)>& change) {
  std::lock_guard lock(mu_);
  auto loaded = loadLocked();
  if (!loaded && !base::Is(loaded.error(), ErrNotConfigured)) return base::Fail(loaded.error());
  Profile profile = loaded ? std::move(*loaded) : Profile{};
  if (auto st = change(profile); !st) return base::Fail(st.error());
  if (auto st = saveLocked(profile); !st) return base::Fail(st.error());
  return profile;
}

base::Result<Profile> Store::loadLocked() {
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
  return profile;
}

base::Status Store::saveLocked(const Profile& profile) {
  std::string json = EncodeProfile(profile);
  WipeOnExit wipe{json};
  std::error_code ec;
  // When in doubt, treat the file as there: a new key would orphan it.
  bool exists = fs::exists(path_, ec) || ec;
  auto sealed = protector_->Protect(
      synccrypto::ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()), !exists);
  if (!sealed) return base::Fail(base::Wrap("account: protect local profile: ", sealed.error()));
  if (auto st = base::MakePrivateDirs(fs::path(path_).parent_path()); !st) return st;
  return base::WriteFileAtomic(path_, std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()),
                               0600);
}

}  // namespace velmorane::account

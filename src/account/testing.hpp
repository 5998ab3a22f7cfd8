#pragma once
// Protectors for the account package's tests: the real sealing under a
// fixed key, so no test needs a Secret Service.

#include <memory>

#include "account/protector.hpp"

namespace velmorane::account::testing {

class FixedKey final : public KeySource {
 public:
  explicit FixedKey(std::uint8_t fill) : key_(Blob(32, fill)) {}
  base::Result<SecretBytes> Key(bool) override { return key_; }

 private:
  SecretBytes key_;
};

inline std::shared_ptr<Protector> FixedProtector(std::uint8_t fill = 7) {
  return SealWith(std::make_shared<FixedKey>(fill));
}

}  // namespace velmorane::account::testing

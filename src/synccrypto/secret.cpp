/*
 * Both assignments wipe the old bytes before the new ones arrive, because assignment may free the
 * old buffer as it stands; Equal compares contents only when the sizes match.
 */
#include "synccrypto/secret.hpp"

#include <sodium.h>

namespace velmorane::synccrypto {

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  // Self-assignment would otherwise wipe the value itself.
  if (this != &other) {
    vault::wipe(bytes_);
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    vault::wipe(bytes_);
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

bool SecretBytes::Equal(ByteView other) const {
  return bytes_.size() == other.size() &&
         (bytes_.empty() || sodium_memcmp(bytes_.data(), other.data(), bytes_.size()) == 0);
}

}  // namespace velmorane::synccrypto

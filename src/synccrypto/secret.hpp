#pragma once
// Key material that outlives a single function: device private keys, vault
// keys and the plaintexts that carry them.

#include <cstddef>
#include <cstdint>

#include "vault/crypto.hpp"

namespace velmorane::synccrypto {

using vault::Blob;
using vault::ByteView;

// Bytes that overwrite themselves with zeros when they are dropped or
// replaced. Copies are independent, so a caller may wipe or change the copy
// it was handed without touching the value it came from.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  // Takes the buffer over without copying it.
  explicit SecretBytes(Blob&& bytes) noexcept : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes& other) = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { vault::wipe(bytes_); }

  [[nodiscard]] ByteView view() const { return bytes_; }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
  [[nodiscard]] std::uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }
  // A plain copy for a caller that stores it elsewhere (and wipes it there).
  [[nodiscard]] Blob copy() const { return bytes_; }
  // Constant-time for equal lengths, so that comparing keys leaks nothing
  // about where they differ.
  [[nodiscard]] bool Equal(ByteView other) const;

 private:
  Blob bytes_;
};

}  // namespace velmorane::synccrypto

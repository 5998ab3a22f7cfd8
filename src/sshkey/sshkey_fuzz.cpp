// Key files and public-key lines come from the user's disk and clipboard:
// whatever they hold must parse or fail, never crash. A key that parses
// must survive our own OpenSSH form.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sshkey/sshkey.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmorane::sshkey;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ParseAuthorizedKey(text);
  (void)ContainsPrivateKeyHeader(text);
  // No passphrase: the key derivation is slow by design and would starve
  // the search; an encrypted container still parses up to the KDF.
  auto key = ParsePrivateKey(text, "");
  if (!key) return 0;
  (void)key->PKCS8();
  if (auto line = key->AuthorizedKey()) {
    auto pem = key->OpenSSHPEM("c");
    if (!pem) __builtin_trap();
    auto again = ParsePrivateKey(*pem, "");
    if (!again || again->AuthorizedKey().value_or("") != *line) __builtin_trap();
  }
  return 0;
}

#pragma once
// Keychain keys copied into and taken from the password manager through
// its command-line tool `bw`, which the user installed, signed in and
// unlocked. Private keys travel on the tool's standard input only.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "keychain/keys.hpp"

namespace velmorane::bitwardenkeys {

// What is read of a password-manager item.
struct Item {
  std::string name;
  int type = 0;  // 5 = SSH key
  std::string privateKey;
  std::string publicKey;
  std::string keyFingerprint;
};

// Runs the tool with `args`, `input` as its standard input (none for the
// reading commands), and returns its standard output.
using Runner = std::function<base::Result<std::string>(const base::Context& ctx, const std::optional<std::string>& input,
                                                       const std::vector<std::string>& args)>;

// The production runner: the `bw` on the PATH. Its own messages never
// reach the user.
[[nodiscard]] base::Result<std::string> CLI(const base::Context& ctx, const std::optional<std::string>& input,
                                            const std::vector<std::string>& args);

// Creates a new SSH-key item from the tool's item template.
[[nodiscard]] base::Status Export(const base::Context& ctx, const Runner& run, std::string_view name,
                                  const std::string& openSSHPEM, std::string_view publicKey);
// Reads one SSH-key item by id or unique name.
[[nodiscard]] base::Result<Item> Import(const base::Context& ctx, const Runner& run, std::string_view reference);

// A stored key's private half as an unencrypted OpenSSH PEM with an empty
// comment, and its authorized-keys line.
struct ExportableKey {
  std::string openSSHPEM;
  std::string publicKey;
};
[[nodiscard]] base::Result<ExportableKey> exportableKey(const std::string& privatePEM);

// An item in the keychain's stored form, once its private key is readable
// without a passphrase and its public key is that key's.
[[nodiscard]] base::Result<keychain::StoredKey> storedKeyFromItem(const Item& item);

}  // namespace velmorane::bitwardenkeys

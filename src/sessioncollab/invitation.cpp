/*
 * Makes, writes and reads the code that lets a viewer into a share. NewInvitation draws the id and
 * both keys, Code joins them into text, and ParseInvitation takes that text apart again, checking
 * prefix, id, token and secret in that order and stopping at the first that fails. An Invitation
 * from either function has an id that parses as a UUID and two keys of full length.
 */
#include "sessioncollab/invitation.hpp"

#include <optional>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "syncwire/change.hpp"
#include "vault/crypto.hpp"

namespace velmorane::sessioncollab {

namespace {

constexpr std::string_view kCodePrefix = "vl1";

// Exactly `size` bytes of unpadded base64url, or none.
std::optional<SecretBytes> decodeKey(std::string_view text, std::size_t size) {
  auto raw = base::DecodeBase64URL(text);
  if (!raw) return std::nullopt;
  // Wrapped before the length is checked, so that key bytes of a wrong length are held as
  // SecretBytes too.
  SecretBytes key{std::move(*raw)};
  if (key.size() != size) return std::nullopt;
  return key;
}

base::Result<SecretBytes> randomKey(std::size_t size) {
  SecretBytes key{vault::Blob(size)};
  if (auto st = base::RandomBytes({key.data(), key.size()}); !st) return base::Fail(st.error());
  return key;
}

}  // namespace

std::string Invitation::Code() const {
  return std::string(kCodePrefix) + "." + ShareID + "." + base::EncodeBase64URL(RelayToken.view()) + "." +
         base::EncodeBase64URL(Secret.view());
}

std::string Invitation::RelayShareID() const {
  auto id = syncwire::ParseUUID(ShareID);
  // The fallback serves only an Invitation filled in by hand; ids from NewInvitation and
  // ParseInvitation parse.
  return id ? syncwire::FormatUUID(*id) : ShareID;
}

base::Result<Invitation> NewInvitation() {
  auto id = syncwire::NewUUID();
  if (!id) return base::Fail(id.error());
  auto token = randomKey(kRelayTokenSize);
  if (!token) return base::Fail(token.error());
  auto secret = randomKey(kSecretSize);
  if (!secret) return base::Fail(secret.error());
  return Invitation{std::move(*id), std::move(*token), std::move(*secret)};
}

base::Result<Invitation> ParseInvitation(std::string_view code) {
  // Neither a UUID nor base64url contains a ".", so a whole code always splits into exactly four
  // parts.
  auto parts = base::Split(base::TrimSpace(code), '.');
  if (parts.size() != 4 || parts[0] != kCodePrefix) return base::Fail("shared session: invalid invitation code");
  // Only checked here: the text is kept as written, so Code() gives back the same code.
  if (!syncwire::ParseUUID(parts[1])) return base::Fail("shared session: invalid share id");
  auto token = decodeKey(parts[2], kRelayTokenSize);
  if (!token) return base::Fail("shared session: invalid relay token");
  auto secret = decodeKey(parts[3], kSecretSize);
  if (!secret) return base::Fail("shared session: invalid encryption secret");
  return Invitation{std::string(parts[1]), std::move(*token), std::move(*secret)};
}

}  // namespace velmorane::sessioncollab

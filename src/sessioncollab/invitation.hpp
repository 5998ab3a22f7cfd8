#pragma once
// The invitation to one shared terminal: the share's id, the token that
// admits viewers to the account service's relay, and the secret every frame
// of the share is sealed with. The owner hands the invitation code to
// viewers outside this program; the service sees the share id and a hash of
// the relay token, never the secret.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "synccrypto/secret.hpp"

namespace velmorane::sessioncollab {

using synccrypto::SecretBytes;

inline constexpr std::size_t kRelayTokenSize = 32;
inline constexpr std::size_t kSecretSize = 32;

struct Invitation {
  // As written in the code it came from; a new share's is the lower-case
  // canonical form.
  std::string ShareID;
  SecretBytes RelayToken;
  SecretBytes Secret;

  // "vl1", the share id, the relay token and the secret (both unpadded
  // base64url), joined by ".". The text carries the secret: callers wipe it
  // (vault::wipeText) once it is handed on.
  [[nodiscard]] std::string Code() const;
  // The share id in the lower-case canonical form, as the relay's path
  // names the share whatever form the code was written in.
  [[nodiscard]] std::string RelayShareID() const;
};

// A new share id, relay token and secret from the system's random source.
[[nodiscard]] base::Result<Invitation> NewInvitation();

// Reads an invitation code; white space around it is ignored. Errors:
// "shared session: invalid invitation code", "shared session: invalid share
// id", "shared session: invalid relay token", "shared session: invalid
// encryption secret".
[[nodiscard]] base::Result<Invitation> ParseInvitation(std::string_view code);

}  // namespace velmorane::sessioncollab

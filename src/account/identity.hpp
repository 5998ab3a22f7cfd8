#pragma once
// How the account shows itself: the device's default name, the avatar
// address of an e-mail, and which stored server addresses are out of date.

#include <string>
#include <string_view>

namespace velmorane::account {

// The address a profile never keeps when the running service has moved on:
// the loopback development address "http://127.0.0.1:18080" and
// `formerServerURL` (the former service address setting). White space and
// trailing "/" are ignored.
[[nodiscard]] bool IsLegacyServerURL(std::string_view url, std::string_view formerServerURL);

// `avatarBase` + "/avatar/" + the MD5 of the trimmed, lower-cased e-mail +
// "?d=identicon&s=96"; empty for an empty e-mail.
[[nodiscard]] std::string GravatarURL(std::string_view email, std::string_view avatarBase);

// The provider as the user sees it: "SSO" for "Authentik" in any letter
// case, any other name unchanged.
[[nodiscard]] std::string ProviderDisplayName(std::string_view provider);

// The host name, trimmed, else "Velmorane windows"; " · QA" is added in a
// QA mode (`qa`) when the name does not say "qa" already. At most 120 code
// points.
[[nodiscard]] std::string DefaultDeviceName(std::string_view hostName, bool qa);
// The same for this computer.
[[nodiscard]] std::string DefaultDeviceName(bool qa);

}  // namespace velmorane::account

#pragma once
// Small text helpers with the semantics the rest of the code expects:
// ASCII white space and ASCII case, as the command line and stored keys use.

#include <string>
#include <string_view>
#include <vector>

namespace velmorane::base {

// Without leading and trailing blanks (space, tab, CR, LF, VT, FF).
[[nodiscard]] std::string_view TrimSpace(std::string_view s) noexcept;
[[nodiscard]] std::string ToLower(std::string_view s);
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b) noexcept;
// True when the text holds an ASCII control character (C0 or DEL). Values
// that end up in OpenSSH files are refused then: a line feed would add
// directives of its own.
[[nodiscard]] bool HasControlCharacters(std::string_view s) noexcept;
// In double quotes with backslash escapes (\n, \r, \t, \xNN for other
// control bytes), the way error texts quote outside input.
[[nodiscard]] std::string Quote(std::string_view s);
// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
[[nodiscard]] bool ValidUTF8(std::string_view s) noexcept;
// The longest prefix of at most `maxBytes` bytes that does not end inside a
// UTF-8 sequence.
[[nodiscard]] std::string_view CutUTF8(std::string_view s, std::size_t maxBytes) noexcept;
// OpenSSH's wildcard match of host names and aliases: "*" is any run of
// characters, "?" any one; case counts and nothing else is special.
[[nodiscard]] bool WildcardMatch(std::string_view text, std::string_view pattern) noexcept;
// A DNS name (letters, digits, "-" and "_" in dot-separated labels, none
// starting or ending with "-"), an IPv4 address, or an IPv6 address with an
// optional zone, optionally in brackets. Such a name means the same to a
// resolver, a shell, an option parser and a configuration file: nothing in
// it quotes, expands or starts an option.
[[nodiscard]] bool ValidHostName(std::string_view s);
// The parts between the separators, empty ones included: "" is one empty
// part, "a;" is "a" and "".
[[nodiscard]] std::vector<std::string_view> Split(std::string_view s, char sep);

}  // namespace velmorane::base

#include <boost/url/parse.hpp>
#include <charconv>
#include <regex>

#include "gitpub/gitpub.hpp"

namespace velmorane::gitpub {

base::Status validateGitRepo(std::string_view url) {
  if (url.empty()) return base::Ok();
  if (url.find_first_of(std::string_view("\0\r\n\t ", 5)) != std::string_view::npos) {
    return base::Fail("Git-Repository: ungueltige URL");
  }
  static const std::regex kSCP("^[A-Za-z0-9._-]+@[A-Za-z0-9._-]+:[A-Za-z0-9_./-]+$");
  // git would read a user or host that starts with "-" as an option of ssh.
  if (std::regex_match(url.begin(), url.end(), kSCP) && url.front() != '-' && url[url.find('@') + 1] != '-') {
    return base::Ok();
  }
  const std::string notAllowed = "Git-Repository: nur HTTPS- oder SSH-URLs erlaubt";
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return base::Fail(notAllowed);
  bool https = parsed->scheme_id() == boost::urls::scheme::https;
  bool ssh = parsed->scheme() == "ssh";
  if (!https && !ssh) return base::Fail(notAllowed);
  if (parsed->has_password() || (https && parsed->has_userinfo())) {
    return base::Fail("Git-Repository: Zugangsdaten nicht in der URL speichern");
  }
  // git hands the port to ssh after "-p": anything but a number there is
  // read as an option of its own. The parser takes a port's leading digits
  // and leaves the rest to a path that does not start with "/"; git reads
  // all of it as the port.
  if (!parsed->encoded_path().starts_with('/')) return base::Fail(notAllowed);
  if (parsed->has_port()) {
    std::string_view port = parsed->port();
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      return base::Fail(notAllowed);
    }
  }
  std::string host = parsed->host();
  std::string user = parsed->user();
  if (host.empty() || parsed->encoded_path().empty() || parsed->has_query() ||
      parsed->has_fragment() || host.front() == '-' || (!user.empty() && user.front() == '-')) {
    return base::Fail(notAllowed);
  }
  return base::Ok();
}

}  // namespace velmorane::gitpub

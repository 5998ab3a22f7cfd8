#pragma once
// For the tests that let OpenSSH's own client judge a configuration: a
// throw-away home folder, and what `ssh -G` says about one alias.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "base/strings.hpp"
#include "tests/support/run.hpp"

namespace velmorane::sshconfig::openssh {

namespace fs = std::filesystem;

// A home folder of its own with an empty ".ssh", removed after the test.
class SSHFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("velmorane-sshconfig-" + base::RandomHex(8).value());
    fs::create_directories(ssh());
  }
  void TearDown() override { fs::remove_all(home_); }

  fs::path ssh() const { return home_ / ".ssh"; }
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((ssh() / rel).parent_path());
    std::ofstream(ssh() / rel) << text;
  }

  fs::path home_;
};

// What ssh and our code say about one alias.
struct Target {
  std::string hostName;  // lower case: ssh lower-cases the name it dials
  std::string user;
  int port = 0;
  std::string identityFile;  // the first one, expanded; empty for none
  std::string proxyJump;
  bool proxyCommand = false;
  bool forwardAgent = false;

  bool operator==(const Target&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const std::optional<Target>& t) {
  if (!t) return os << "(refused)";
  return os << "{" << t->hostName << ", " << t->user << ", " << t->port << ", " << t->identityFile << ", jump "
            << t->proxyJump << (t->proxyCommand ? ", command" : "") << (t->forwardAgent ? ", agent" : "") << "}";
}

inline std::string localUser() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "";
}

inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The identity files ssh lists when none is configured.
inline const std::vector<std::string> kDefaultIdentities = {"~/.ssh/id_rsa",        "~/.ssh/id_ecdsa", "~/.ssh/id_ecdsa_sk",
                                                     "~/.ssh/id_ed25519",    "~/.ssh/id_ed25519_sk",
                                                     "~/.ssh/id_xmss",       "~/.ssh/id_dsa"};

// `ssh -G` prints identity files before it expands them: "~", "${NAME}"
// (from ssh's environment, where HOME is `home`) and the tokens are filled
// in here from ssh's own answer; unknown tokens stay. A reference ssh
// cannot expand makes it refuse to connect: no key then.
inline std::string expandAsSSH(std::string value, const std::string& home, const std::string& alias, const Target& t) {
  if (base::EqualFold(value, "none")) return "";
  if (value == "~" || value.rfind("~/", 0) == 0) value = home + value.substr(1);
  for (std::size_t at = value.find("${"); at != std::string::npos; at = value.find("${", at)) {
    std::size_t close = value.find('}', at);
    if (close == std::string::npos) return "";
    std::string name = value.substr(at + 2, close - at - 2);
    const char* found = name == "HOME" ? home.c_str() : std::getenv(name.c_str());
    if (name.empty() || found == nullptr) return "";
    value.replace(at, close - at + 1, found);
    at += std::string_view(found).size();
  }
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char next = i + 1 < value.size() ? value[i + 1] : '\0';
    if (value[i] != '%' || next == '\0' || std::string_view("hrpn%").find(next) == std::string_view::npos) {
      out += value[i];
      continue;
    }
    out += next == 'h' ? t.hostName : next == 'r' ? t.user : next == 'p' ? std::to_string(t.port) : next == 'n' ? alias : "%";
    ++i;
  }
  return fs::path(out).lexically_normal().string();
}

// `ssh -G -F configFile [options] alias` with HOME set to `home`; none
// when ssh refuses the configuration. `options` are test-owned words, such
// as the "-l user -p port" ssh gives a jump host.
inline std::optional<Target> askSSH(const fs::path& home, const fs::path& configFile, const std::string& alias,
                                    const std::string& options = "") {
  auto run = testsupport::RunCommand("HOME=" + quoted(home.string()) + " ssh -G -F " + quoted(configFile.string()) +
                                         " " + options + " " + quoted(alias),
                                     false);
  if (run.code != 0) return std::nullopt;
  Target t;
  std::vector<std::string> identities;
  std::istringstream in(run.out);
  std::string line;
  while (std::getline(in, line)) {
    auto space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string key = line.substr(0, space), value = line.substr(space + 1);
    if (key == "hostname") t.hostName = value;
    if (key == "user") t.user = value;
    if (key == "port") t.port = std::stoi(value);
    if (key == "identityfile") identities.push_back(value);
    if (key == "proxyjump") t.proxyJump = value;
    if (key == "proxycommand") t.proxyCommand = value != "none";
    // A socket path forwards too.
    if (key == "forwardagent") t.forwardAgent = value != "no";
  }
  if (!identities.empty() && identities != kDefaultIdentities) {
    t.identityFile = expandAsSSH(identities.front(), home.string(), alias, t);
  }
  return t;
}

}  // namespace velmorane::sshconfig::openssh

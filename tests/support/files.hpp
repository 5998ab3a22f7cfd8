#pragma once
// Small file helpers for tests that hand key files to the OpenSSH tools.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmorane::testsupport {

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Private to the owner, as ssh-keygen and ssh insist for key files.
inline void WritePrivate(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
  ::chmod(p.c_str(), 0600);
}

// "<type> <base64>" of a public-key line, without options or comment.
inline std::string KeyPart(const std::string& line) {
  std::istringstream in(line);
  std::string type, b64;
  in >> type >> b64;
  return type + " " + b64;
}

}  // namespace velmorane::testsupport

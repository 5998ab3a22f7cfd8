#pragma once
// Values and helpers the client's tests share (they are compiled in one
// batch, so each is defined once here).

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "syncwire/change.hpp"

namespace velmorane::cloudsync::testing {

// A device key of 32 bytes, and its standard base64.
inline const std::vector<std::uint8_t> kDeviceKey(32, 7);
inline const std::string kDeviceKeyText = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
inline const std::string kShareID = "7d444840-9dc0-41e1-a0a8-6bd3f1b4b9ec";
// The bytes 1 to 32, their unpadded base64url, and that of their SHA-256.
inline const std::vector<std::uint8_t> kRelayToken = [] {
  std::vector<std::uint8_t> t;
  for (int i = 1; i <= 32; ++i) t.push_back(static_cast<std::uint8_t>(i));
  return t;
}();
inline const std::string kRelayTokenText = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
inline const std::string kRelayTokenHash = "riFsLvUkejeCwTXvonmj5M3GEJQnD10r5YxiBLemEsk";

// A change of `revision` that passes the wire rules, with
// `ciphertextChars` characters of ciphertext that no key opens.
inline syncwire::Change WireChange(std::int64_t revision, std::size_t ciphertextChars = 44) {
  syncwire::Change c;
  c.ChangeID = syncwire::NewUUID().value();
  c.ObjectID = syncwire::NewUUID().value();
  c.ObjectType = "record";
  c.Schema = 1;
  c.Revision = revision;
  c.Nonce = base::EncodeBase64(std::vector<std::uint8_t>(24, 1));
  c.Ciphertext.assign(ciphertextChars, 'A');
  c.ClientTime = syncwire::WallTime(std::chrono::seconds(1'760'000'000));
  return c;
}

// A file in the temporary folder that goes away with the value.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& text)
      : path_(std::filesystem::temp_directory_path() /
              ("velmorane-" + std::to_string(::getpid()) + "-" + name)) {
    std::ofstream(path_) << text;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace velmorane::cloudsync::testing

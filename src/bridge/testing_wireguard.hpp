#pragma once
// For the tests of the connect roads: WireGuard profile files that pass the
// strict reader. The keys are fixed test values; the peer never answers.

#include <filesystem>
#include <fstream>
#include <string>

namespace velmorane::bridge::testing {

// A profile whose one peer sits at `endpoint` and carries `allowed`.
inline std::filesystem::path WriteWireGuardProfile(const std::filesystem::path& path,
                                                   const std::string& endpoint = "127.0.0.1:9",
                                                   const std::string& allowed = "10.0.0.0/8") {
  std::ofstream(path) << "[Interface]\nPrivateKey = //////////////////////////////////////////8=\n"
                         "Address = 10.0.0.2/32\n[Peer]\nPublicKey = Gx3xQU/DIs3y9voUj6KKhetpTelwd3vNCKh3H1H/614=\n"
                         "Endpoint = "
                      << endpoint << "\nAllowedIPs = " << allowed << "\n";
  return path;
}

}  // namespace velmorane::bridge::testing

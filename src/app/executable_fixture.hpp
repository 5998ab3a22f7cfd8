#pragma once
// What the tests of the whole executable share: a started copy of it, a
// folder of its own for each test, and the headless start with the
// addresses it prints.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "tests/support/process.hpp"

namespace velmorane::app {

// A started copy of the executable.
class Child : public testsupport::Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env)
      : testsupport::Child(VELMORANE_BINARY, args, env) {}
};

// Data, runtime and home folders of its own under a fresh temporary folder.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("velmorane-proc-" + base::RandomHex(8).value());
    std::filesystem::create_directories(root_ / "run");
    env_ = {"VELMORANE_DATA_DIR=" + (root_ / "data").string(), "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
            "HOME=" + root_.string()};
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The hand-over socket of a normal start (an elevated start, as the
  // tests often are, locks an id of its own).
  std::filesystem::path instanceSocket() const {
    std::string id = std::string("6f850686-ff77-4ba5-b08d-d44f8efcfc52") + (::geteuid() == 0 ? "-elevated" : "");
    return root_ / "run" / "velmorane" / (id + ".sock");
  }

  std::filesystem::path root_;
  std::vector<std::string> env_;
};

// The line a headless start prints:
//   http://127.0.0.1:<port>/#ws=<urlencoded ws URL>&token=<hex>
struct HeadlessAddress {
  std::uint16_t pagePort = 0;       // the page server
  std::uint16_t transportPort = 0;  // the page transport
  std::string token;
  std::string origin;  // what the page's Origin header says

  static std::optional<HeadlessAddress> Parse(const std::string& line) {
    const std::string prefix = "http://127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) return std::nullopt;
    HeadlessAddress a;
    a.pagePort = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    a.origin = prefix + std::to_string(a.pagePort);
    const std::string ws = "ws%3A%2F%2F127.0.0.1%3A";
    auto at = line.find(ws);
    auto token = line.find("&token=");
    if (at == std::string::npos || token == std::string::npos) return std::nullopt;
    a.transportPort = static_cast<std::uint16_t>(std::stoi(line.substr(at + ws.size())));
    a.token = line.substr(token + 7);
    return a;
  }
};

}  // namespace velmorane::app

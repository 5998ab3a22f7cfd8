// Installing a keychain key into the remote account of an open terminal,
// against a real OpenSSH server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bridge/json.hpp"

#include "bridge/app.hpp"
#include "bridge/bindings.hpp"
#include "bridge/common/sshconnect.hpp"
#include "bridge/json.hpp"
#include "bridge/keychain/keychainapi.hpp"
#include "bridge/ssh/sshapi.hpp"
#include "bridge/terminals/terminalsapi.hpp"
#include "bridge/testing_ssh.hpp"
#include "bridge/testing_terminals.hpp"
#include "tests/support/run.hpp"
#include "tests/support/sshd.hpp"

namespace velmorane::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SavedHostTest;
using testsupport::ReadText;
using testsupport::Sshd;

// The key installer works on the open terminal's connection: the key lands
// once, with private modes, and a longer key that merely starts with it
// does not count as present.
TEST_F(SavedHostTest, InstallPublicKeyAddsTheKeyOnce) {
  if (!testsupport::EnsureTestUser()) GTEST_SKIP() << "no test user: password logins not tried";
  Sshd sshd(dir_ / "sshd", {.passwords = true});
  ASSERT_TRUE(sshd.Running());
  Trust(sshd);
  Start();
  auto vaultID = OpenVault();
  auto key = app_->keychain().GenerateKey(vaultID, "deploy");
  ASSERT_TRUE(key) << key.error().message();

  fs::path home = std::string("/home/") + testsupport::kTestUser;
  fs::remove_all(home / ".ssh");
  fs::create_directories(home / ".ssh");
  fs::permissions(home / ".ssh", fs::perms(0755));
  std::ofstream(home / ".ssh" / "authorized_keys") << key->PublicKey << "AAAA\n";
  testsupport::RunCommand(std::string("chown -R ") + testsupport::kTestUser + " " + (home / ".ssh").string(), false);

  EXPECT_EQ(app_->keychain().InstallPublicKey("no-such-session", vaultID, key->UUID).error().message(),
            "SSH-Verbindung ist nicht mehr aktiv");
  ConnectRequest r;
  r.Host = sshd.Host();
  r.Port = sshd.Port();
  r.User = testsupport::kTestUser;
  r.Password = testsupport::kTestPassword;
  r.Cols = 80;
  r.Rows = 24;
  auto term = app_->ssh().Connect(r);
  ASSERT_TRUE(term) << term.error().message();

  Bindings b(*app_);
  auto args = nlohmann::json::array({term->SessionID, vaultID, key->UUID}).dump();
  auto first = b.Invoke(base::Context::Background(), "InstallPublicKey", args);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, R"("added")");
  auto second = app_->keychain().InstallPublicKey(term->SessionID, vaultID, key->UUID);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, "already");

  std::istringstream lines(ReadText(home / ".ssh" / "authorized_keys"));
  int exact = 0;
  for (std::string line; std::getline(lines, line);) exact += line == key->PublicKey ? 1 : 0;
  EXPECT_EQ(exact, 1) << ReadText(home / ".ssh" / "authorized_keys");
  EXPECT_EQ(fs::status(home / ".ssh").permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(home / ".ssh" / "authorized_keys").permissions() & fs::perms::all, fs::perms(0600));

  // The terminal itself carries on.
  {
    testing::View view(*term);
    view.Type("echo still-$((6*7))\r");
    EXPECT_TRUE(view.WaitFor("still-42")) << view.Output();
  }
  ASSERT_TRUE(app_->terminals().Disconnect(term->SessionID));
  fs::remove_all(home / ".ssh");
}

}  // namespace
}  // namespace velmorane::bridge

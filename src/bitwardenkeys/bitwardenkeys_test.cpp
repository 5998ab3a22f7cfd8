// The key exchange against a stand-in `bw` on the PATH that records its
// arguments and standard input, checked with ssh-keygen.

#include "bitwardenkeys/bitwardenkeys.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "sshkey/sshkey.hpp"
#include "tests/support/env.hpp"
#include "tests/support/files.hpp"
#include "tests/support/run.hpp"

namespace velmorane::bitwardenkeys {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ReadText;
using testsupport::RunCommand;

const std::string kNotInstalled = "Bitwarden-CLI 'bw' ist nicht installiert";
const std::string kFailed = "Bitwarden-CLI fehlgeschlagen; CLI-Tresor anmelden und entsperren";

class BitwardenKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "bw-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "calls.d");
    env_.emplace_back(std::make_unique<testsupport::ScopedEnv>("FAKE_BW_DIR", (dir_ / "calls.d").string()));
    const char* path = std::getenv("PATH");
    usePath(std::string(VELMORANE_FAKE_BW_DIR) + ":" + (path ? path : "/usr/bin:/bin"));
  }
  // Undone after the test.
  void usePath(const std::string& path) { env_.emplace_back(std::make_unique<testsupport::ScopedEnv>("PATH", path)); }
  void TearDown() override {
    fs::remove_all(dir_);
    // Newest first, so that PATH ends as it began.
    while (!env_.empty()) env_.pop_back();
  }

  // A new key file written by ssh-keygen; its public line.
  std::string keygen(const std::string& name, const std::string& args) {
    fs::path k = dir_ / name;
    EXPECT_EQ(RunCommand("ssh-keygen -q " + args + " -C 'me@laptop' -f '" + k.string() + "'", true).code, 0);
    return ReadText(k.string() + ".pub");
  }
  std::string calls() { return ReadText(dir_ / "calls.d" / "calls"); }
  void touch(const std::string& name, const std::string& content = "") {
    std::ofstream(dir_ / "calls.d" / name) << content;
  }
  base::Result<keychain::StoredKey> importRef(const std::string& ref) {
    auto item = Import(base::Context::Background(), CLI, ref);
    if (!item) return base::Fail(item.error());
    return storedKeyFromItem(*item);
  }

  fs::path dir_;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
};

// Keys imported from every usual file form are stored as PKCS#8, and export
// from there.
TEST_F(BitwardenKeys, ExportHandsTheToolAKeyOpenSSHReads) {
  struct Case {
    std::string file, args;
  } cases[] = {
      {"ed", "-t ed25519 -N ''"},
      {"rsa-pkcs1", "-t rsa -b 2048 -m PEM -N ''"},
      {"ec-sec1", "-t ecdsa -b 256 -m PEM -N ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove(dir_ / "calls.d" / "calls");
    std::string pub = keygen(c.file, c.args);
    auto stored = keychain::normalisePrivateKey("k", ReadText(dir_ / c.file), "");
    ASSERT_TRUE(stored) << stored.error().message();
    auto exportable = exportableKey(stored->PrivatePEM);
    ASSERT_TRUE(exportable) << exportable.error().message();
    auto st = Export(base::Context::Background(), CLI, "  deploy key ", exportable->openSSHPEM, exportable->publicKey);
    ASSERT_TRUE(st) << st.error().message();

    EXPECT_EQ(calls(), "<get><template><item>\n<create><item>\n");
    EXPECT_EQ(ReadText(dir_ / "calls.d" / "stdin-1"), "");
    std::string sent = ReadText(dir_ / "calls.d" / "stdin-2");
    ASSERT_TRUE(sent.ends_with("\n"));
    auto decoded = sshkey::DecodeBase64(sent.substr(0, sent.size() - 1));
    ASSERT_TRUE(decoded);
    json item = json::parse(*decoded);
    EXPECT_EQ(item["type"], 5);
    EXPECT_EQ(item["name"], "deploy key");
    EXPECT_TRUE(item["login"].is_null());
    EXPECT_EQ(item["notes"], "Some notes about this item.");  // the template's own members pass through
    EXPECT_EQ(item["sshKey"]["publicKey"], testsupport::KeyPart(pub));
    std::string privateKey = item["sshKey"]["privateKey"];
    EXPECT_TRUE(privateKey.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----"));
    testsupport::WritePrivate(dir_ / "received", privateKey);
    auto derived = RunCommand("ssh-keygen -y -f '" + (dir_ / "received").string() + "'", true);
    EXPECT_EQ(derived.code, 0);
    EXPECT_EQ(testsupport::KeyPart(derived.out), testsupport::KeyPart(pub));
    auto fp = RunCommand("ssh-keygen -l -E sha256 -f '" + (dir_ / c.file).string() + ".pub' | cut -d' ' -f2", true);
    EXPECT_EQ(item["sshKey"]["keyFingerprint"].get<std::string>() + "\n", fp.out);
  }
}

TEST_F(BitwardenKeys, ExportFailures) {
  keygen("ed", "-t ed25519 -N ''");
  auto stored = keychain::normalisePrivateKey("k", ReadText(dir_ / "ed"), "");
  ASSERT_TRUE(stored);
  auto exportable = exportableKey(stored->PrivatePEM);
  ASSERT_TRUE(exportable);
  auto run = [&] {
    auto st = Export(base::Context::Background(), CLI, "k", exportable->openSSHPEM, exportable->publicKey);
    return st ? std::string() : st.error().message();
  };
  touch("locked");
  EXPECT_EQ(run(), kFailed);
  fs::remove(dir_ / "calls.d" / "locked");
  touch("template.json", "not json");
  EXPECT_EQ(run(), "Bitwarden-CLI: Item-Vorlage ist unlesbar");
  fs::remove(dir_ / "calls.d" / "template.json");
  touch("create-fails");
  EXPECT_EQ(run(), "Bitwarden-Key anlegen: " + kFailed);
  usePath((dir_ / "empty").string());
  EXPECT_EQ(run(), kNotInstalled);

  EXPECT_EQ(exportableKey("no pem").error().message(), "Vault-Key hat kein exportierbares privates Schluesselformat");
  EXPECT_EQ(exportableKey(ReadText(dir_ / "ed")).error().message(),
            "Vault-Key hat kein exportierbares privates Schluesselformat");
  EXPECT_EQ(exportableKey("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n").error().message(),
            "Vault-Key konnte nicht gelesen werden");
}

TEST_F(BitwardenKeys, ImportChecksTheItem) {
  std::string pub = keygen("ed", "-t ed25519 -N ''");
  std::string other = keygen("other", "-t ed25519 -N ''");
  keygen("locked-key", "-t ed25519 -N secret");
  auto item = [&](int type, const std::string& name, const std::string& keyFile, const std::string& publicKey) {
    return json{{"type", type},
                {"name", name},
                {"sshKey", {{"privateKey", ReadText(dir_ / keyFile)}, {"publicKey", publicKey}, {"keyFingerprint", "x"}}}}
        .dump();
  };
  touch("item-good one", item(5, "  web key ", "ed", testsupport::KeyPart(pub) + "  deploy@ci \n"));
  touch("item-blank", item(5, " ", "ed", testsupport::KeyPart(pub)));
  touch("item-encrypted", item(5, "e", "locked-key", ReadText(dir_ / "locked-key.pub")));
  touch("item-mismatch", item(5, "m", "ed", other));
  touch("item-login", item(1, "l", "ed", pub));
  touch("item-options", item(5, "o", "ed", "no-pty " + pub));
  touch("item-nokey", json{{"type", 5}, {"name", "n"}}.dump());

  auto good = importRef(" good one ");
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(calls(), "<get><item><good one>\n");
  EXPECT_EQ(good->Name, "web key");
  EXPECT_EQ(good->PublicKey, testsupport::KeyPart(pub) + " deploy@ci");
  EXPECT_TRUE(good->PairedPublic);
  EXPECT_TRUE(good->PrivatePEM.starts_with("-----BEGIN PRIVATE KEY-----"));
  auto blank = importRef("blank");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->Name, "Bitwarden SSH Key");
  EXPECT_EQ(blank->PublicKey, testsupport::KeyPart(pub));

  const std::string incomplete = "Bitwarden-Eintrag ist kein vollstaendiger SSH-Key";
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"encrypted", "Bitwarden-Key ist nicht lesbar: "},
      {"mismatch", "Private und Public Key aus Bitwarden passen nicht zusammen"},
      {"login", incomplete},
      {"nokey", incomplete},
      {"options", "Bitwarden-Key hat keinen gueltigen Public Key"},
      {"unknown", kFailed},
  };
  for (const auto& c : cases) {
    auto r = importRef(c.ref);
    ASSERT_FALSE(r) << c.ref;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.ref << ": " << r.error().message();
  }

  // Refused before the tool runs.
  fs::remove(dir_ / "calls.d" / "calls");
  for (const std::string& ref : std::vector<std::string>{"", "  ", "a\nb", "a\rb", std::string("a\0b", 3), "--session=x", "-h"}) {
    auto r = importRef(ref);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Bitwarden-Key: ID oder eindeutigen Namen angeben");
  }
  EXPECT_FALSE(fs::exists(dir_ / "calls.d" / "calls"));

  touch("locked");
  EXPECT_EQ(importRef("good one").error().message(), kFailed);
  usePath((dir_ / "empty").string());
  EXPECT_EQ(importRef("good one").error().message(), kNotInstalled);
}

}  // namespace
}  // namespace velmorane::bitwardenkeys

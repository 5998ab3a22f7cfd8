// The git link and publishing through the bound methods, against a real
// vault store and real git with a local bare repository; the password
// manager's key exchange against the stand-in `bw`.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bridge/testing_vaults.hpp"
#include "gitpub/gitpub.hpp"
#include "tests/support/env.hpp"
#include "tests/support/files.hpp"
#include "tests/support/run.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::record;
using testing::VaultAPITest;
using testsupport::RunCommand;

// Runs the link, publishing and key-exchange methods by name through Call and checks both their
// answers and what ends up in git. SetUp builds a bare repository under dir_/remote and a git
// configuration that redirects the https test host to that directory, so the tests pass https URLs
// while git works on local files. Results are compared as text: tree() gives the paths on main,
// and err() gives the error message. Each test calls Start() before it makes a vault, and any
// environment it needs is set before that.
class GitPublicKeysAPITest : public VaultAPITest {
 protected:
  void SetUp() override {
    VaultAPITest::SetUp();
    fs::create_directories(dir_ / "remote");
    // insteadOf swaps the URL prefix, so keys.git on the test host becomes remote/keys.git on
    // disk. The default branch is fixed to main because tree() lists that branch. The stream is a
    // temporary, so the file is written and closed before git reads it.
    std::ofstream(dir_ / "gitconfig") << "[url \"file://" << (dir_ / "remote").string() << "/\"]\n"
                                      << "\tinsteadOf = https://git.example.test/\n[init]\n\tdefaultBranch = main\n";
    // Optionals let these be constructed here, once the configuration file exists, and still last
    // as long as the fixture.
    gitConfig_.emplace("GIT_CONFIG_GLOBAL", (dir_ / "gitconfig").string());
    // Keeps the machine's system-wide git configuration from changing the outcome.
    noSystemConfig_.emplace("GIT_CONFIG_NOSYSTEM", "1");
    ASSERT_EQ(RunCommand("git init -q --bare '" + bare() + "'", true).code, 0);
  }
  std::string bare() { return (dir_ / "remote" / "keys.git").string(); }
  // ls-tree prints one full path per line in name order, so expected texts must list the files
  // sorted and end with a newline.
  std::string tree() {
    return RunCommand("git --git-dir='" + bare() + "' ls-tree -r --name-only main", false).out;
  }
  // Success is "", so comparing with "" asserts that the call worked and prints the message when
  // it did not.
  std::string err(std::string_view method, const json& args) {
    auto r = Call(method, args);
    return r ? "" : r.error().message();
  }

  std::optional<testsupport::ScopedEnv> gitConfig_, noSystemConfig_;
};

TEST_F(GitPublicKeysAPITest, LinkIsOneVaultRecord) {
  Start();
  std::string v = NewVault("Prod");
  EXPECT_EQ(err("ConfigureGitPublicKeys", {v, "https://me@git.example.test/keys.git"}),
            "Git-Repository: Zugangsdaten nicht in der URL speichern");
  EXPECT_EQ(err("TestGitPublicKeysRepo", {"  "}), "Git-Repository: URL fehlt");
  EXPECT_EQ(Call("GitPublicKeysRepo", {v}).value(), "");
  // Without a link, publishing is a successful no-op that answers false, even though the selection
  // names an unknown key.
  EXPECT_EQ(Call("SyncGitPublicKeys", {v, {"x:y"}, json::array()}).value(), false);

  // The first URL carries outer blanks and is still accepted. The second save must replace the
  // first record, which the count of one below proves.
  for (const char* url : {" https://git.example.test/old.git ", "https://git.example.test/keys.git"}) {
    ASSERT_EQ(err("ConfigureGitPublicKeys", {v, url}), "");
  }
  EXPECT_EQ(Call("GitPublicKeysRepo", {v}).value(), "https://git.example.test/keys.git");
  EXPECT_EQ(store().ListTypes(v, {"git-public-keys-config"}).value().size(), 1u);
  EXPECT_EQ(err("TestGitPublicKeysRepo", {"https://git.example.test/keys.git"}), "");
  // No none.git exists under remote, so git exits with 128 and that status has to reach the
  // message.
  EXPECT_EQ(err("TestGitPublicKeysRepo", {"https://git.example.test/none.git"}),
            "git public keys: remote unavailable: exit status 128");

  ASSERT_EQ(err("ConfigureGitPublicKeys", {v, ""}), "");
  EXPECT_TRUE(store().ListTypes(v, {"git-public-keys-config"}).value().empty());
  // Removing a link that is already gone succeeds too.
  ASSERT_EQ(err("ConfigureGitPublicKeys", {v, ""}), "");

  // A record that is not valid JSON must give an error and not pass for a vault without a link.
  ASSERT_TRUE(store().Put(v, record("git-public-keys-config", "{broken")));
  EXPECT_EQ(err("GitPublicKeysRepo", {v}), "Git-Repository: Konfiguration unlesbar");
}

TEST_F(GitPublicKeysAPITest, PublishesTheSelectionAndLeavesOtherDevicesKeys) {
  Start();
  // The slash in the vault name and the blanks and brackets in the key name below check that
  // namedPart yields usable path parts.
  std::string v = NewVault("Prod / EU");
  auto a = Call("GenerateKey", {v, "deploy key (CI)"}).value();
  auto b = Call("GenerateKey", {v, "backup"}).value();
  std::string ida = v + ":" + a["uuid"].get<std::string>();
  std::string idb = v + ":" + b["uuid"].get<std::string>();
  ASSERT_EQ(err("ConfigureGitPublicKeys", {v, "https://git.example.test/keys.git"}), "");

  // The unknown third entry neither fails the publish nor adds a file; the tree below holds just
  // two.
  EXPECT_EQ(Call("SyncGitPublicKeys", {v, {ida, idb, "other:unknown"}, json::array()}).value(), true);
  std::string folder = "Velmorane/" + gitpub::namedPart("Prod / EU", v) + "/";
  std::string fileA = folder + gitpub::namedPart("deploy key (CI)", a["uuid"].get<std::string>()) + ".pub";
  std::string fileB = folder + gitpub::namedPart("backup", b["uuid"].get<std::string>()) + ".pub";
  EXPECT_EQ(tree(), fileB + "\n" + fileA + "\n");
  // Another device that chose only key a leaves key b's file alone ...
  EXPECT_EQ(Call("SyncGitPublicKeys", {v, {ida}, json::array()}).value(), false);
  // ... and this device dropping key b from its choice removes it.
  EXPECT_EQ(Call("SyncGitPublicKeys", {v, {ida}, {idb}}).value(), true);
  EXPECT_EQ(tree(), fileA + "\n");
  // The published file holds the key without its trailing comment, followed by one newline.
  EXPECT_EQ(RunCommand("git --git-dir='" + bare() + "' show 'main:" + fileA + "'", false).out,
            testsupport::KeyPart(a["publicKey"].get<std::string>()) + "\n");

  // A key another device published, not synced here yet, keeps its file; a
  // key deleted here loses its own.
  std::string theirs = folder + "theirs--" + gitpub::idTag("key-of-another-device") + ".pub";
  std::string work = (dir_ / "work").string();
  // Plays the other device with a plain clone, commit and push. The author is passed with -c
  // because the test's git configuration names none.
  ASSERT_EQ(RunCommand("git clone -q '" + bare() + "' '" + work + "' && cd '" + work + "' && mkdir -p '" + folder +
                           "' && echo x > '" + theirs + "' && git add -A && git -c user.name=t -c user.email=t@t " +
                           "commit -qm theirs && git push -q origin HEAD",
                       true)
                .code,
            0);
  auto c = Call("GenerateKey", {v, "third"}).value();
  std::string idc = v + ":" + c["uuid"].get<std::string>();
  std::string fileC = folder + gitpub::namedPart("third", c["uuid"].get<std::string>()) + ".pub";
  EXPECT_EQ(Call("SyncGitPublicKeys", {v, {ida, idc}, json::array()}).value(), true);
  EXPECT_EQ(tree(), fileA + "\n" + theirs + "\n" + fileC + "\n");
  // Key c stays in the selection below although it is deleted here. Its file goes because this
  // device knows of the deletion, while the unknown key's file stays.
  ASSERT_EQ(err("DeleteKey", {v, c["uuid"]}), "");
  EXPECT_EQ(Call("SyncGitPublicKeys", {v, {ida, idc}, json::array()}).value(), true);
  EXPECT_EQ(tree(), fileA + "\n" + theirs + "\n");
}

TEST_F(GitPublicKeysAPITest, KeysGoToAndComeFromThePasswordManager) {
  fs::create_directories(dir_ / "bw");
  testsupport::ScopedEnv bwDir("FAKE_BW_DIR", (dir_ / "bw").string());
  testsupport::ScopedEnv path("PATH", std::string(VELMORANE_FAKE_BW_DIR) + ":" + std::getenv("PATH"));
  Start();
  std::string v = NewVault("Keys");
  ASSERT_EQ(RunCommand("ssh-keygen -q -t ed25519 -N '' -C c -f '" + (dir_ / "k").string() + "'", true).code, 0);
  std::string pub = testsupport::ReadText(dir_ / "k.pub");
  std::ofstream(dir_ / "bw" / "item-abc") << json{{"type", 5},
                                                  {"name", "from bw"},
                                                  {"sshKey", {{"privateKey", testsupport::ReadText(dir_ / "k")},
                                                              {"publicKey", pub},
                                                              {"keyFingerprint", ""}}}}
                                                 .dump();
  // The blanks around the id must be trimmed: the recorded call further down shows a bare abc.
  auto view = Call("ImportBitwardenKey", {v, " abc "});
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ((*view)["name"], "from bw");
  EXPECT_EQ((*view)["publicKey"], testsupport::KeyPart(pub) + " c");
  EXPECT_EQ(Call("Keys", {v}).value().size(), 1u);

  ASSERT_EQ(err("ExportBitwardenKey", {v, (*view)["uuid"]}), "");
  // The import made the first call and the export the other two.
  EXPECT_EQ(testsupport::ReadText(dir_ / "bw" / "calls"), "<get><item><abc>\n<get><template><item>\n<create><item>\n");
  // The private key must not appear among the recorded arguments; the third call, the create, gets
  // its data on standard input instead.
  EXPECT_EQ(testsupport::ReadText(dir_ / "bw" / "calls").find("PRIVATE"), std::string::npos);
  EXPECT_NE(testsupport::ReadText(dir_ / "bw" / "stdin-3"), "");
  EXPECT_EQ(err("ImportBitwardenKey", {v, "missing"}), "Bitwarden-CLI fehlgeschlagen; CLI-Tresor anmelden und entsperren");
  // The failed import left nothing behind, so the vault still holds the one key.
  EXPECT_EQ(Call("Keys", {v}).value().size(), 1u);
}

}  // namespace
}  // namespace velmorane::bridge

// Keychain keys, identities and the agent status through App, against a
// real vault store, ssh-keygen and ssh-agent.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include <libssh/libssh.h>
#include "bridge/json.hpp"

#include "base/random.hpp"
#include "bridge/app.hpp"
#include "bridge/platform/platformapi.hpp"
#include "bridge/hosts/hostsapi.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/json.hpp"
#include "bridge/keychain/keychainapi.hpp"
#include "bridge/keychain/keychainapi_json.hpp"
#include "bridge/testing_accounts.hpp"
#include "bridge/testing_shell.hpp"
#include "hosts/savehost.hpp"
#include "hosts/view.hpp"
#include "keychain/identities.hpp"
#include "keychain/keys.hpp"
#include "platform/shell.hpp"
#include "sshkey/sshkey.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/files.hpp"
#include "tests/support/run.hpp"
#include "vault/errors.hpp"
#include "vault/store.hpp"
#include "tests/support/wait.hpp"

namespace velmorane::bridge {
namespace {

namespace fs = std::filesystem;
using testsupport::RunCommand;

using testsupport::KeyPart;
using testsupport::ReadText;
using testsupport::WritePrivate;

// Answers the file and folder choosers with `chosen`, recording the questions.
class ClipboardShell : public testfakes::QuietShell {
 public:
  base::Result<std::string> OpenFileDialog(const platform::FileDialogOptions& options) override {
    asked.push_back({options, false});
    return chosen;
  }
  base::Result<std::string> OpenFolderDialog(const platform::FileDialogOptions& options) override {
    asked.push_back({options, true});
    return chosen;
  }
  base::Result<std::string> chosen;
  struct Asked {
    platform::FileDialogOptions options;
    bool folder;
  };
  std::vector<Asked> asked;
};

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmorane-keychain-" + base::RandomHex(8).value());
    fs::create_directories(dir_ / "keys");
    ::setenv("VELMORANE_DATA_DIR", (dir_ / "data").c_str(), 1);
    Services s;
    s.openVaultStore = [](const std::string& path) { return vault::OpenStore(path); };
    s.accountLink = link_;
    s.teamHosts = teams_;
    app_ = std::make_unique<App>(s, (dir_ / "data").string());
    app_->SetShell(&shell_);
    app_->Startup(base::Context::Background());
    store_ = app_->vaultAccess().vaultStore().value();
    const std::string secret = "master secret";
    ASSERT_TRUE(store_->SetMaster(vault::ByteView(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size())));
    vault_ = store_->CreateVault("Keys").value().ID;
  }
  void TearDown() override {
    app_->Shutdown(base::Context::Background());
    app_.reset();
    ::unsetenv("VELMORANE_DATA_DIR");
    fs::remove_all(dir_);
  }

  // A key file written by ssh-keygen in the keys folder.
  fs::path keygen(const std::string& name, const std::string& type = "ed25519", const std::string& passphrase = "",
                  const std::string& comment = "test key") {
    fs::path file = dir_ / "keys" / name;
    auto r = RunCommand("ssh-keygen -q -t " + type + " -N '" + passphrase + "' -C '" + comment + "' -f '" +
                            file.string() + "'",
                        true);
    EXPECT_EQ(r.code, 0) << r.out;
    return file;
  }

  keychain::StoredKey stored(const std::string& vaultID, const std::string& uuid) {
    auto k = keychain::loadKey(*store_, vaultID, uuid);
    EXPECT_TRUE(k) << k.error().message();
    return k ? k->second : keychain::StoredKey{};
  }

  std::string putRecord(const std::string& type, const std::string& text) {
    return store_->Put(vault_, vault::Record{.Type = type, .Data = vault::Blob(text.begin(), text.end())}).value().UUID;
  }

  std::shared_ptr<testfakes::FakeLink> link_ = std::make_shared<testfakes::FakeLink>();
  std::shared_ptr<testfakes::FakeTeams> teams_ = std::make_shared<testfakes::FakeTeams>();
  ClipboardShell shell_;
  fs::path dir_;
  std::unique_ptr<App> app_;
  std::shared_ptr<vault::Store> store_;
  std::string vault_;
};

TEST_F(KeychainTest, ImportedKeysAreStoredAsPKCS8ThatSshKeygenReads) {
  struct Case {
    std::string type, passphrase, keyType;
  };
  const Case cases[] = {{"rsa -b 2048", "", "RSA"},
                        {"rsa -b 2048", "pw", "RSA"},
                        {"ecdsa -b 384", "pw", "ECDSA"},
                        {"ed25519", "pw", "ED25519"}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " passphrase '" + c.passphrase + "'");
    fs::path file = keygen("id" + std::to_string(i++), c.type, c.passphrase);
    if (!c.passphrase.empty()) {
      auto refused = app_->keychain().ImportKey({vault_, "", file.string(), ""});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), "import key: parse private key: the key is passphrase protected");
    }
    auto view = app_->keychain().ImportKey({vault_, "  ", file.string(), c.passphrase});
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(view->KeyType, c.keyType);
    EXPECT_EQ(view->Name, "test key");  // the .pub comment
    EXPECT_TRUE(view->PairedPublic);
    EXPECT_EQ(view->PublicKey, KeyPart(ReadText(file.string() + ".pub")) + " test key");

    keychain::StoredKey key = stored(vault_, view->UUID);
    EXPECT_EQ(key.PrivatePEM.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    if (c.keyType != "ED25519") {  // OpenSSH 9.2 reads Ed25519 only from its own container
      fs::path back = dir_ / "back";
      WritePrivate(back, key.PrivatePEM);
      auto y = RunCommand("ssh-keygen -y -f '" + back.string() + "'", true);
      EXPECT_EQ(KeyPart(y.out), KeyPart(view->PublicKey)) << y.out;
    }
  }
}

TEST_F(KeychainTest, GeneratedKeysMatchSshKeygenFingerprints) {
  auto view = app_->keychain().GenerateKey(vault_, "   ");
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->Name, "ed25519");
  EXPECT_EQ(view->KeyType, "ED25519");
  EXPECT_FALSE(view->PairedPublic);
  keychain::StoredKey key = stored(vault_, view->UUID);

  // The stored private key, handed out as an OpenSSH file, is the same key.
  auto parsed = sshkey::ParsePrivateKey(key.PrivatePEM, "");
  ASSERT_TRUE(parsed) << parsed.error().message();
  fs::path file = dir_ / "generated";
  WritePrivate(file, parsed->OpenSSHPEM("").value());
  auto y = RunCommand("ssh-keygen -y -f '" + file.string() + "'", true);
  EXPECT_EQ(KeyPart(y.out), view->PublicKey);

  WritePrivate(dir_ / "generated.pub", view->PublicKey + "\n");
  auto l = RunCommand("ssh-keygen -l -E sha256 -f '" + (dir_ / "generated.pub").string() + "'", true);
  EXPECT_NE(l.out.find(sshkey::ParseAuthorizedKey(view->PublicKey)->Fingerprint()), std::string::npos) << l.out;

  auto second = app_->keychain().GenerateKey(vault_, " deploy ");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Name, "deploy");
  EXPECT_NE(second->PublicKey, view->PublicKey);
  auto keys = app_->keychain().Keys(vault_);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  std::set<std::string> uuids{keys->at(0).UUID, keys->at(1).UUID};
  EXPECT_EQ(uuids, (std::set<std::string>{view->UUID, second->UUID}));
}

TEST_F(KeychainTest, FoldersYieldTheirOnePrivateKey) {
  fs::path one = dir_ / "keys" / "one";
  fs::create_directories(one / "sub");
  fs::rename(keygen("a"), one / "id_a");
  fs::rename(dir_ / "keys" / "a.pub", one / "id_a.pub");
  fs::copy_file(one / "id_a", one / "sub" / "id_b");  // sub-folders are not searched
  WritePrivate(one / "other.PUB", ReadText(one / "id_a"));  // nor ".pub" files in any case
  WritePrivate(one / "notes.txt", "nothing here");

  auto sel = keychain::inspectKeyImportPath("  " + one.string() + "  ");
  ASSERT_TRUE(sel) << sel.error().message();
  EXPECT_EQ(sel->Path, (one / "id_a").string());
  EXPECT_EQ(sel->SuggestedName, "test key");
  EXPECT_TRUE(sel->PublicKeyFound);

  auto view = app_->keychain().ImportKey({vault_, "", one.string(), ""});
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->Name, "test key");

  fs::copy_file(one / "id_a", one / "id_c");
  auto two = keychain::inspectKeyImportPath(one.string());
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "import key: directory contains 2 private keys; choose one file");

  fs::create_directories(dir_ / "empty");
  EXPECT_EQ(keychain::inspectKeyImportPath((dir_ / "empty").string()).error().message(),
            "import key: no private SSH key found in directory");
  EXPECT_EQ(keychain::inspectKeyImportPath(" ").error().message(), "import key: path is required");
  EXPECT_EQ(keychain::inspectKeyImportPath((dir_ / "missing").string()).error().message().rfind("import key: inspect path: ", 0),
            0u);
}

TEST_F(KeychainTest, ChoosersInspectWhatTheDialogAnswers) {
  fs::path key = keygen("chosen");
  shell_.chosen = key.string();
  auto file = app_->keychain().ChooseKeyFile();
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->Path, key.string());
  EXPECT_EQ(file->SuggestedName, "test key");
  shell_.chosen = (dir_ / "keys").string();
  auto folder = app_->keychain().ChooseKeyDirectory();
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(folder->Path, key.string());
  // The dialogs speak the page's language: English until it says German.
  app_->platform().SetLocale("de");
  ASSERT_TRUE(app_->keychain().ChooseKeyFile());
  ASSERT_EQ(shell_.asked.size(), 3u);
  EXPECT_EQ(shell_.asked[0].options.title, "Choose private SSH key");
  ASSERT_EQ(shell_.asked[0].options.filters.size(), 1u);
  EXPECT_EQ(shell_.asked[0].options.filters[0].displayName, "SSH key");
  EXPECT_FALSE(shell_.asked[0].folder);
  EXPECT_EQ(shell_.asked[1].options.title, "Choose folder with SSH keys");
  EXPECT_TRUE(shell_.asked[1].folder);
  EXPECT_EQ(shell_.asked[2].options.title, "Privaten SSH-Schluessel auswaehlen");
  EXPECT_EQ(shell_.asked[2].options.filters[0].displayName, "SSH-Schluessel");

  shell_.chosen = "";
  auto cancelled = app_->keychain().ChooseKeyFile();
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->Path.empty());
  shell_.chosen = base::Fail("dialog broke");
  EXPECT_EQ(app_->keychain().ChooseKeyDirectory().error().message(), "dialog broke");
}

TEST_F(KeychainTest, PublicCompanionPairsOnlyWhenItIsTheSameKey) {
  fs::path key = keygen("mine");
  fs::path other = keygen("other", "ed25519", "", "someone else");
  fs::copy_file(other.string() + ".pub", key.string() + ".pub", fs::copy_options::overwrite_existing);

  auto sel = keychain::inspectKeyImportPath(key.string());
  ASSERT_TRUE(sel);
  EXPECT_TRUE(sel->PublicKeyFound);
  EXPECT_EQ(sel->SuggestedName, "someone else");
  auto view = app_->keychain().ImportKey({vault_, "", key.string(), ""});
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->PairedPublic);
  EXPECT_EQ(view->PublicKey.find(" someone else"), std::string::npos);
  EXPECT_EQ(view->PublicKey.find(KeyPart(ReadText(other.string() + ".pub"))), std::string::npos);

  // A matching companion without comment: paired, no comment appended.
  fs::path bare = keygen("bare", "ed25519", "", "");
  auto paired = app_->keychain().ImportKey({vault_, "named", bare.string(), "ignored passphrase"});
  ASSERT_TRUE(paired) << paired.error().message();
  EXPECT_TRUE(paired->PairedPublic);
  EXPECT_EQ(paired->Name, "named");
  EXPECT_EQ(paired->PublicKey, KeyPart(ReadText(bare.string() + ".pub")));

  // The same file twice is two keys.
  auto again = app_->keychain().ImportKey({vault_, "named", bare.string(), ""});
  ASSERT_TRUE(again);
  EXPECT_NE(again->UUID, paired->UUID);
}

TEST_F(KeychainTest, ClipboardImportsNameKeysByType) {
  for (auto [type, name] : {std::pair{"rsa -b 2048", "rsa"}, {"ecdsa", "ecdsa"}, {"ed25519", "ed25519"}}) {
    shell_.clip = ReadText(keygen(name, type));
    auto view = app_->keychain().ImportKeyClipboard(vault_, " ", "");
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(view->Name, name);
    EXPECT_FALSE(view->PairedPublic);
  }
  // DSA keys parse but have no place in the keychain.
  RunCommand("ssh-keygen -q -t dsa -m PEM -N '' -f '" + (dir_ / "keys" / "dsa").string() + "'", true);
  shell_.clip = ReadText(dir_ / "keys" / "dsa");
  EXPECT_EQ(app_->keychain().ImportKeyClipboard(vault_, "", "").error().message(),
            "save key: encode PKCS#8: unsupported key type");
  shell_.clip = "";
  auto empty = app_->keychain().ImportKeyClipboard(vault_, "x", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message().rfind("import key: parse private key: ", 0), 0u);
}

TEST_F(KeychainTest, RenameAndDeleteKeepTheRules) {
  auto key = app_->keychain().GenerateKey(vault_, "k").value();
  EXPECT_EQ(app_->keychain().RenameKey(vault_, key.UUID, "  ").error().message(), "rename key: name is required");
  auto renamed = app_->keychain().RenameKey(vault_, key.UUID, " laptop ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Name, "laptop");
  EXPECT_EQ(stored(vault_, key.UUID).PublicKey, key.PublicKey);

  std::string note = putRecord("note", "{}");
  EXPECT_EQ(app_->keychain().RenameKey(vault_, note, "x").error().message(), "record " + note + " is not a key");
  EXPECT_EQ(app_->keychain().DeleteKey(vault_, note).error().message(), "record " + note + " is not a key");

  putRecord("host", "not json");
  std::string host = putRecord("host", R"({"label":"web \"1\"","keyUuid":")" + key.UUID + R"("})");
  EXPECT_EQ(app_->keychain().DeleteKey(vault_, key.UUID).error().message(), R"(delete key: still used by host "web \"1\"")");
  ASSERT_TRUE(store_->Delete(vault_, host));

  auto id = app_->keychain().SaveIdentity({"", vault_, "Deploy", "root", "key", "", key.UUID});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(app_->keychain().DeleteKey(vault_, key.UUID).error().message(), R"(delete key: still used by identity "Deploy")");
  ASSERT_TRUE(app_->keychain().DeleteIdentity(vault_, id->UUID));

  std::string login = putRecord("team-host-auth", R"({"hostUuid":"h","keyUuid":")" + key.UUID + R"("})");
  EXPECT_EQ(app_->keychain().DeleteKey(vault_, key.UUID).error().message(),
            "delete key: still used by your personal Team host authentication");
  ASSERT_TRUE(store_->Delete(vault_, login));

  ASSERT_TRUE(app_->keychain().DeleteKey(vault_, key.UUID));
  EXPECT_TRUE(base::Is(store_->Get(vault_, key.UUID).error(), vault::ErrNotFound));
  EXPECT_TRUE(app_->keychain().Keys(vault_)->empty());

  // Records that no longer open are deleted all the same.
  auto broken = app_->keychain().GenerateKey(vault_, "broken").value();
  auto brokenID = app_->keychain().SaveIdentity({"", vault_, "Broken", "root", "password", "pw", ""}).value();
  for (const auto& uuid : {broken.UUID, brokenID.UUID}) {
    ASSERT_EQ(testsupport::RunCommand("sqlite3 '" + (dir_ / "data" / "vaults.db").string() +
                                          "' \"UPDATE records SET sealed = randomblob(80) WHERE uuid = '" + uuid + "'\"",
                                      true)
                  .code,
              0);
    ASSERT_TRUE(base::Is(store_->Get(vault_, uuid).error(), vault::ErrDecryptionFailed));
  }
  EXPECT_TRUE(app_->keychain().DeleteKey(vault_, broken.UUID));
  EXPECT_TRUE(app_->keychain().DeleteIdentity(vault_, brokenID.UUID));
  EXPECT_EQ(store_->Tombstones(vault_).value().size(), 6u);
}

TEST_F(KeychainTest, TeamVaultsKeepKeysAndIdentitiesInThePersonalVault) {
  std::string team = store_->CreateVault("Team").value().ID;
  link_->profiles[team] = {"https://sync.example", "u1", "r1", "t1"};
  teams_->personal = vault_;

  auto key = app_->keychain().GenerateKey(team, "team key");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->VaultID, vault_);
  auto listed = app_->keychain().Keys(team);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).UUID, key->UUID);
  EXPECT_TRUE(store_->ListTypes(team, {"key"})->empty());

  auto id = app_->keychain().SaveIdentity({"", team, "Ops", "ops", "key", "", key->UUID});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->VaultID, vault_);
  EXPECT_EQ(app_->keychain().Identities(team)->size(), 1u);

  auto missing = app_->keychain().SaveIdentity({"", team, "Ops", "ops", "key", "", "no-such-key"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "team host: key ist nicht in deinem persönlichen Vault gespeichert");
}

TEST_F(KeychainTest, IdentitiesKeepTheirSecretAndNeverShowIt) {
  auto pw = app_->keychain().SaveIdentity({"", vault_, " Admin ", " root ", "password", "s3cret", ""});
  ASSERT_TRUE(pw) << pw.error().message();
  EXPECT_EQ(pw->Name, "Admin");
  EXPECT_EQ(pw->User, "root");
  EXPECT_TRUE(pw->HasSecret);
  nlohmann::json shown = *pw;
  EXPECT_EQ(shown.dump().find("s3cret"), std::string::npos);

  // An edit with a blank password keeps the stored one.
  auto edited = app_->keychain().SaveIdentity({pw->UUID, vault_, "Admin", "admin", "password", "", ""});
  ASSERT_TRUE(edited);
  EXPECT_TRUE(edited->HasSecret);
  EXPECT_EQ(keychain::loadIdentity(*store_, vault_, pw->UUID)->second.Password, "s3cret");

  // Anything but exactly "key" is a password identity.
  for (std::string type : {"", "KEY", "Password"}) {
    auto v = app_->keychain().SaveIdentity({"", vault_, "x", "y", type, "", ""});
    ASSERT_TRUE(v) << type;
    EXPECT_EQ(v->AuthType, "password");
    EXPECT_FALSE(v->HasSecret);
  }

  auto key = app_->keychain().GenerateKey(vault_, "deploy key").value();
  EXPECT_EQ(app_->keychain().SaveIdentity({"", vault_, "K", "git", "key", "", " "}).error().message(),
            "save identity: key is required");
  auto keyed = app_->keychain().SaveIdentity({"", vault_, "K", "git", "key", "ignored", key.UUID});
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->KeyName, "deploy key");
  EXPECT_TRUE(keyed->HasSecret);
  EXPECT_TRUE(keychain::loadIdentity(*store_, vault_, keyed->UUID)->second.Password.empty());

  // A key identity turned into a password one with no password has none.
  auto turned = app_->keychain().SaveIdentity({keyed->UUID, vault_, "K", "git", "password", "", ""});
  ASSERT_TRUE(turned);
  EXPECT_FALSE(turned->HasSecret);
  EXPECT_TRUE(turned->KeyUUID.empty());

  // A key removed elsewhere leaves the identity without key name or secret.
  auto orphan = app_->keychain().SaveIdentity({"", vault_, "O", "o", "key", "", key.UUID}).value();
  ASSERT_TRUE(store_->Delete(vault_, key.UUID));
  auto all = app_->keychain().Identities(vault_);
  ASSERT_TRUE(all);
  auto it = std::find_if(all->begin(), all->end(), [&](const auto& v) { return v.UUID == orphan.UUID; });
  ASSERT_NE(it, all->end());
  EXPECT_TRUE(it->KeyName.empty());
  EXPECT_FALSE(it->HasSecret);
}

TEST_F(KeychainTest, IdentityLoginsHandTheSSHLayerAKeyItSignsWith) {
  auto pw = app_->keychain().SaveIdentity({"", vault_, "P", "admin", "password", "s3cret", ""}).value();
  auto login = keychain::identityLogin(*store_, vault_, pw.UUID);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->User, "admin");
  EXPECT_EQ(login->Password, "s3cret");
  EXPECT_TRUE(login->KeyPEM.empty());

  for (std::string type : {"rsa -b 2048", "ecdsa", "ed25519"}) {
    SCOPED_TRACE(type);
    shell_.clip = ReadText(keygen("login-" + type.substr(0, 3), type));
    auto key = app_->keychain().ImportKeyClipboard(vault_, "", "").value();
    auto id = app_->keychain().SaveIdentity({"", vault_, "K", "git", "key", "", key.UUID}).value();
    auto keyLogin = keychain::identityLogin(*store_, vault_, id.UUID);
    ASSERT_TRUE(keyLogin) << keyLogin.error().message();
    EXPECT_TRUE(keyLogin->Password.empty());
    // The SSH layer reads it and derives the stored public key from it.
    ssh_key priv = nullptr, pub = nullptr;
    ASSERT_EQ(ssh_pki_import_privkey_base64(keyLogin->KeyPEM.c_str(), nullptr, nullptr, nullptr, &priv), SSH_OK);
    ASSERT_EQ(ssh_pki_export_privkey_to_pubkey(priv, &pub), SSH_OK);
    char* b64 = nullptr;
    ASSERT_EQ(ssh_pki_export_pubkey_base64(pub, &b64), SSH_OK);
    EXPECT_EQ(key.PublicKey, std::string(ssh_key_type_to_char(ssh_key_type(pub))) + " " + b64);
    ssh_string_free_char(b64);
    ssh_key_free(pub);
    ssh_key_free(priv);

    ASSERT_TRUE(store_->Delete(vault_, key.UUID));
    EXPECT_TRUE(base::Is(keychain::identityLogin(*store_, vault_, id.UUID).error(), vault::ErrNotFound));
  }
}

TEST_F(KeychainTest, IdentityRulesRefuseBadInputAndUsedIdentities) {
  EXPECT_EQ(app_->keychain().SaveIdentity({"", vault_, " ", "root", "password", "", ""}).error().message(),
            "save identity: name and user are required");
  for (std::string user : {"root\nHost *", "ro\tot", "x\x7f"}) {
    auto bad = app_->keychain().SaveIdentity({"", vault_, "n", user, "password", "", ""});
    ASSERT_FALSE(bad) << user;
    EXPECT_EQ(bad.error().message(), "save identity: user must not contain control characters");
  }
  EXPECT_TRUE(app_->keychain().Identities(vault_)->empty());

  auto id = app_->keychain().SaveIdentity({"", vault_, "n", "root", "password", "pw", ""}).value();
  std::string host = putRecord("host", R"({"label":"db","identityUuid":")" + id.UUID + R"("})");
  EXPECT_EQ(app_->keychain().DeleteIdentity(vault_, id.UUID).error().message(), R"(delete identity: still used by host "db")");
  ASSERT_TRUE(store_->Delete(vault_, host));
  std::string login = putRecord("team-host-auth", R"({"identityUuid":")" + id.UUID + R"("})");
  EXPECT_EQ(app_->keychain().DeleteIdentity(vault_, id.UUID).error().message(),
            "delete identity: still used by your personal Team host authentication");
  ASSERT_TRUE(store_->Delete(vault_, login));
  ASSERT_TRUE(app_->keychain().DeleteIdentity(vault_, id.UUID));
  auto key = app_->keychain().GenerateKey(vault_, "k").value();
  EXPECT_EQ(app_->keychain().DeleteIdentity(vault_, key.UUID).error().message(), "record " + key.UUID + " is not an identity");
}

// Saving an identity under the uuid of a record of another type would
// overwrite that record: a private key or a host would be lost.
TEST_F(KeychainTest, SavingAnIdentityNeverOverwritesAnotherRecord) {
  auto key = app_->keychain().GenerateKey(vault_, "precious").value();
  std::string host = putRecord("host", R"({"label":"db","host":"db1","port":22,"user":"root","authType":"password"})");
  for (const std::string& uuid : {key.UUID, host}) {
    auto saved = app_->keychain().SaveIdentity({uuid, vault_, "n", "root", "password", "pw", ""});
    ASSERT_FALSE(saved) << "overwrote " << uuid;
    EXPECT_EQ(saved.error().message(), "record " + uuid + " is not an identity");
  }
  EXPECT_EQ(keychain::loadKey(*store_, vault_, key.UUID).value().second.Name, "precious");
  EXPECT_EQ(store_->Get(vault_, host)->Type, "host");
  // An identity of that uuid is saved as before; a missing one is the
  // store's not-found.
  auto id = app_->keychain().SaveIdentity({"", vault_, "n", "root", "password", "pw", ""}).value();
  EXPECT_TRUE(app_->keychain().SaveIdentity({id.UUID, vault_, "m", "root", "password", "", ""}));
  EXPECT_TRUE(base::Is(
      app_->keychain().SaveIdentity({"55555555-5555-4555-8555-555555555555", vault_, "n", "r", "", "", ""}).error(),
      vault::ErrNotFound));
}

TEST_F(KeychainTest, LockedVaultsAndMissingStoreFailWithTheStoreErrors) {
  store_->Lock(vault_);
  EXPECT_TRUE(base::Is(app_->keychain().GenerateKey(vault_, "k").error(), vault::ErrLocked));
  EXPECT_TRUE(base::Is(app_->keychain().Keys(vault_).error(), vault::ErrLocked));
  App closed(Services{}, dir_.string());
  EXPECT_EQ(closed.keychain().Keys(vault_).error().message(), "bridge: vault storage is unavailable");
  EXPECT_EQ(closed.keychain().Identities(vault_).error().message(), "bridge: vault storage is unavailable");
}

TEST_F(KeychainTest, AgentStatusReportsTheRealAgent) {
  const char* before = std::getenv("SSH_AUTH_SOCK");
  std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;

  ::setenv("SSH_AUTH_SOCK", (dir_ / "nobody.sock").c_str(), 1);
  keychain::SSHAgentState none = app_->keychain().SSHAgentStatus();
  EXPECT_FALSE(none.Available);
  EXPECT_EQ(none.Message, "Kein lokaler SSH-Agent erreichbar. Starte Bitwarden Desktop und aktiviere dort den SSH-Agent.");
  EXPECT_EQ(nlohmann::json(none)["keys"], nlohmann::json::array());

  testsupport::AgentProcess agent(dir_ / "agent.sock");
  ::setenv("SSH_AUTH_SOCK", agent.sock().c_str(), 1);
  keychain::SSHAgentState empty = app_->keychain().SSHAgentStatus();
  EXPECT_TRUE(empty.Available);
  EXPECT_EQ(empty.KeyCount, 0);
  EXPECT_EQ(nlohmann::json(empty)["keys"], nlohmann::json::array());
  EXPECT_EQ(empty.Message, "SSH-Agent ist erreichbar, enthält aber noch keine SSH-Schlüssel.");

  fs::path key = keygen("agent", "ed25519", "", "  in the agent ");
  ASSERT_EQ(RunCommand(agent.env() + "ssh-add -q '" + key.string() + "'", true).code, 0);
  keychain::SSHAgentState ready = app_->keychain().SSHAgentStatus();
  EXPECT_TRUE(ready.Available);
  ASSERT_EQ(ready.KeyCount, 1);
  EXPECT_EQ(ready.Keys[0].Type, "ssh-ed25519");
  EXPECT_EQ(ready.Keys[0].Comment, "in the agent");
  auto l = RunCommand("ssh-keygen -l -E sha256 -f '" + key.string() + ".pub'", true);
  EXPECT_NE(l.out.find(ready.Keys[0].Fingerprint), std::string::npos) << l.out;
  EXPECT_EQ(ready.Message, "SSH-Agent ist bereit. Private Schlüssel bleiben im Agent.");

  // An agent that accepts and never answers holds up neither the status nor
  // the automatic login of a saved host: its 1.5 s bound covers the key
  // list too. (The bound below only tells a hang from an answer.)
  auto host = app_->hosts().SaveHost([&] {
    hosts::SaveHostRequest r;
    r.VaultID = vault_;
    r.Host = "127.0.0.1";
    r.User = "root";
    r.AuthType = "automatic";
    return r;
  }());
  ASSERT_TRUE(host) << host.error().message();
  agent.Freeze(true);
  auto status = std::async(std::launch::async, [&] { return app_->keychain().SSHAgentStatus(); });
  auto login = std::async(std::launch::async, [&] { return app_->hosts().ConnectSaved(vault_, host->UUID, 80, 24); });
  bool answered = status.wait_for(testsupport::kWaitLimit) == std::future_status::ready &&
                  login.wait_for(testsupport::kWaitLimit) == std::future_status::ready;
  agent.Freeze(false);
  ASSERT_TRUE(answered) << "waited on a silent agent";
  keychain::SSHAgentState hung = status.get();
  EXPECT_FALSE(hung.Available);
  EXPECT_EQ(hung.Message, "Der SSH-Agent ist erreichbar, aber gesperrt oder nicht bereit.");
  // Without the agent the automatic login offers the vault's keys; this
  // vault has none.
  EXPECT_EQ(login.get().error().message(),
            "keine persönliche Anmeldung gefunden; Host bearbeiten und eigene Anmeldung speichern oder SSH-Agent "
            "aktivieren");

  if (saved) {
    ::setenv("SSH_AUTH_SOCK", saved->c_str(), 1);
  } else {
    ::unsetenv("SSH_AUTH_SOCK");
  }
}

}  // namespace
}  // namespace velmorane::bridge

// The OpenSSH configuration methods as the page calls them, against a real
// vault store and a configuration in a temporary SSH folder; exported files
// are read back by OpenSSH's own client.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "bridge/app.hpp"
#include "bridge/hosts/hostsapi.hpp"
#include "bridge/sshconfig/sshconfigapi.hpp"
#include "bridge/testing_vaults.hpp"
#include "hosts/record.hpp"
#include "hosts/savehost.hpp"
#include "hosts/view.hpp"
#include "sshconfig/testing_openssh.hpp"
#include "tests/support/env.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::kServer;
using testing::VaultAPITest;

class SSHConfigTest : public VaultAPITest {
 protected:
  // USER is set before Start and before any call, so hosts without a User line resolve to ada
  // whoever runs the tests. The vault name has capitals, spaces and a slash on purpose: the export
  // test expects it as "prod-eu" in the file name.
  void SetUp() override {
    VaultAPITest::SetUp();
    sshDirectory_ = (dir_ / "home" / ".ssh").string();
    fs::create_directories(sshDirectory_);
    user_.emplace("USER", "ada");
    Start();
    vault_ = NewVault("Prod / EU");
  }

  // Creates the folders in between, so "config.d/apps.conf" works at once. A second call for the
  // same path replaces the text, and the temporary stream closes at the end of its statement, so
  // the next call reads the full file.
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(sshDirectory_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  // The source id of a file of the preview, by its name.
  std::string Source(const std::string& name) {
    // Ids are taken from a live preview, as the page would get them, so the tests don't depend on
    // how an id is formed.
    json files = Call("PreviewSSHConfig", json::array()).value()["files"];
    for (const auto& f : files) {
      if (f["name"] == name) return f["id"];
    }
    ADD_FAILURE() << "no file " << name << " in " << files.dump();
    return "";
  }

  base::Result<json> Import(const std::string& vault, const std::string& source) {
    return Call("ImportSSHConfig", json::array({vault, source}));
  }

  // Keyed by label, which for an imported alias is the alias itself and for a made-up jump host
  // the text of the hop, such as "ops@bastion:2222".
  std::map<std::string, hosts::SavedHost> Saved(const std::string& vault) {
    std::map<std::string, hosts::SavedHost> out;
    auto hosts = app_->hosts().Hosts(vault);
    for (auto& h : hosts.value()) out.emplace(h.Label, h);
    return out;
  }

  std::string vault_;
  std::optional<testsupport::ScopedEnv> user_;
};

TEST_F(SSHConfigTest, PreviewListsEachFileWithTheJumpHostsItNeeds) {
  // A folder without any configuration is a valid empty answer, not an error.
  EXPECT_EQ(Call("PreviewSSHConfig", json::array()).value(),
            (json{{"files", json::array()}, {"sources", 0}, {"unsupported", 0}}));

  // Port 0 cannot be connected to, which makes nouser the one unsupported host counted below.
  Write("config", "Include config.d/*.conf\nHost bastion\n  User jump\nHost nouser\n  Port 0\n");
  // The hop is the alias bastion: same user, same port.
  Write("config.d/apps.conf", "Host app api\n  ProxyJump jump@bastion:22\n");
  auto got = Call("PreviewSSHConfig", json::array());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((*got)["sources"], 2);
  EXPECT_EQ((*got)["unsupported"], 1);
  // The included file is listed ahead of the file that includes it, so index 0 is apps.conf and
  // index 1 is config.
  json apps = (*got)["files"][0];
  EXPECT_EQ(apps["name"], "config.d/apps.conf");
  EXPECT_EQ(apps["path"], sshDirectory_ + "/config.d/apps.conf");
  EXPECT_EQ(apps["hosts"], 2);
  EXPECT_EQ(apps["aliases"], json({"app", "api"}));
  EXPECT_EQ(apps["dependencies"], json({"bastion"}));
  EXPECT_EQ((*got)["files"][1]["dependencies"], json::array());

  // Replaces the earlier config, so the chain is now config, loop.conf, config; the error names
  // the file that is entered a second time.
  Write("config", "Include loop.conf\n");
  Write("loop.conf", "Include config\n");
  auto broken = Call("PreviewSSHConfig", json::array());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "ssh config: include cycle at " + sshDirectory_ + "/config");
}

TEST_F(SSHConfigTest, ImportLinksJumpHostsAndKeepsKeyPathsOnThisDevice) {
  // The %r stands for the remote user, so the one IdentityFile line gives each login its own key:
  // id_ada for app, id_ops for its hop. This config has no Include, yet the file under config.d is
  // still offered and still takes its key from "Host *".
  Write("config",
        "Host bastion\n  HostName bastion.example\n  User jump\n  Port 2222\n"
        "Host *\n  IdentityFile ~/.ssh/id_%r\n");
  // direct and app reach one target, but app by its own route.
  Write("config.d/apps.conf",
        "Host direct\n  HostName 10.0.0.5\n"
        "Host app\n  HostName 10.0.0.5\n  ProxyJump ops@bastion:2222\n  ForwardAgent yes\n"
        "Host self\n  ProxyJump self\n"
        "Host hops\n  ProxyJump bastion,app\n"
        "Host command\n  ProxyCommand nc %h %p\n");
  std::string apps = Source("config.d/apps.conf");
  auto first = Import(vault_, apps);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // bastion comes along for "hops"; app's hop logs in as ops, and hops
  // reaches app through bastion: two jump hosts of their own.
  EXPECT_EQ(*first, (json{{"imported", 6},
                          {"skipped", 0},
                          {"unsupported", 0},
                          {"sources", 2},
                          {"authenticationSkipped", 0},
                          {"unresolvedJumps", 2},
                          {"dependenciesAdded", 3},
                          {"refused", json::array()}}));
  auto saved = Saved(vault_);
  ASSERT_EQ(saved.size(), 8u);
  const auto& app = saved.at("app");
  const auto& opsHop = saved.at("ops@bastion:2222");
  EXPECT_EQ(app.JumpHostUUID, opsHop.UUID);
  // User and port come from no line of app's block: ada is the local login name and 22 the default
  // port.
  EXPECT_EQ(std::make_tuple(app.Host, app.User, app.Port, app.AuthType, app.KeyPath, app.UseLocalKeyPath,
                            app.ForwardAgent),
            std::make_tuple(std::string("10.0.0.5"), std::string("ada"), 22, std::string("key"),
                            sshDirectory_ + "/id_ada", true, true));
  // The hop takes its address from the alias bastion but its user from the ProxyJump text, so it
  // cannot share the record of bastion, which logs in as jump.
  EXPECT_EQ(std::make_tuple(opsHop.Host, opsHop.User, opsHop.Port, opsHop.KeyPath, opsHop.JumpHostUUID),
            std::make_tuple(std::string("bastion.example"), std::string("ops"), 2222, sshDirectory_ + "/id_ops",
                            std::string()));
  EXPECT_EQ(saved.at("bastion").User, "jump");
  const auto& appViaBastion = saved.at("bastion,app");
  EXPECT_EQ(saved.at("hops").JumpHostUUID, appViaBastion.UUID);
  EXPECT_EQ(appViaBastion.JumpHostUUID, saved.at("bastion").UUID);
  for (const char* unlinked : {"direct", "self", "command"}) {
    EXPECT_EQ(saved.at(unlinked).JumpHostUUID, "") << unlinked;
  }
  EXPECT_EQ(link_->syncs, std::vector<std::string>{vault_}) << "one sync for the whole import";

  // The same six hosts are recognised as already stored, so repeating an import adds nothing.
  auto again = Import(vault_, apps);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ((*again)["imported"], 0);
  EXPECT_EQ((*again)["skipped"], 6);
  EXPECT_EQ(Saved(vault_).size(), 8u);
}

TEST_F(SSHConfigTest, ATeamVaultGetsNoLoginOfThisDevice) {
  std::string team = NewVault("Team");
  teams_->personal = vault_;
  // The profile is what makes this vault a team vault to the import, so it has to be in place
  // before the call.
  link_->profiles[team] = {kServer, "u1", "r-team", "t1"};
  Write("config",
        "Host keyed\n  IdentityFile ~/.ssh/id_ed25519\n"
        "Host agent\n  ForwardAgent yes\n"
        "Host plain\n  User ops\n");
  auto got = Import(team, Source("config"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((*got)["imported"], 3);
  // keyed loses its key path and agent its forwarding; plain had neither, so it is not counted.
  // All three hosts are stored all the same.
  EXPECT_EQ((*got)["authenticationSkipped"], 2);
  for (const auto& [label, h] : Saved(team)) {
    EXPECT_EQ(h.KeyPath, "") << label;
    EXPECT_FALSE(h.UseLocalKeyPath) << label;
    EXPECT_FALSE(h.ForwardAgent) << label;
  }
}

TEST_F(SSHConfigTest, ImportRefusals) {
  Write("config", "Host a\n");
  struct Row {
    std::string vault, source, error;
  };
  // The blank id is turned down before anything is read. The second id passes that check and fails
  // only once the configuration has been read and no host belongs to it.
  for (const auto& r : std::vector<Row>{
           {vault_, "  ", "import SSH config: no config file selected"},
           {vault_, "000000000000000000000000", "import SSH config: selected config file has no importable hosts"},
       }) {
    auto got = Import(r.vault, r.source);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), r.error);
  }
  EXPECT_TRUE(link_->syncs.empty()) << "nothing was written";
}

// What no saved host may hold leaves that alias out, listed, and the import
// goes on; hosts that jump through it are stored without it.
TEST_F(SSHConfigTest, HostsTheVaultRefusesAreListedAndTheRestImported) {
  // The host name of quote carries a shell command that would create this file, so its absence at
  // the end shows that the import did not run the name through a shell.
  fs::path marker = dir_ / "pwned";
  Write("config",
        "Host a\n"
        "Host quote\n  HostName \"x'$(touch " + marker.string() + ")'\"\n"
        "Host bad\x01alias\n"
        "Host option\n  HostName -oProxyCommand=x\n"
        "Host c\n"
        "Host viaquote\n  ProxyJump quote\n");
  auto got = Import(vault_, Source("config"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The three stored are a, c and viaquote. The last one loses its link because quote was refused,
  // which is the single unresolved jump.
  EXPECT_EQ((*got)["imported"], 3);
  EXPECT_EQ((*got)["unresolvedJumps"], 1);
  EXPECT_EQ((*got)["refused"], json({"quote", "bad\x01alias", "option"}));
  auto saved = Saved(vault_);
  EXPECT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved.at("viaquote").JumpHostUUID, "");
  EXPECT_EQ(link_->syncs, std::vector<std::string>{vault_});
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SSHConfigTest, ExportWritesWhatSSHReadsAndKeepsSecretsIn) {
  // Only key hosts get a local key path and only password hosts a secret, so each kind of login
  // meets its own branch of the export. The returned UUID lets later hosts jump through earlier
  // ones.
  auto save = [&](std::string label, std::string host, std::string auth, std::string jump = "") {
    hosts::SaveHostRequest r;
    r.VaultID = vault_;
    r.Label = std::move(label);
    r.Host = std::move(host);
    r.User = "ada";
    r.AuthType = std::move(auth);
    r.Password = r.AuthType == "password" ? "secret" : "";
    r.JumpHostUUID = std::move(jump);
    if (r.AuthType == "key") {
      r.KeyPath = "/home/ada/.ssh/id_ed25519";
      r.UseLocalKeyPath = true;
    }
    return app_->hosts().SaveHost(r).value().UUID;
  };
  EXPECT_EQ(Call("ExportSSHConfig", json::array({vault_})).error().message(), "ssh config: no SSH hosts to export");
  std::string bastion = save("Bastion", "bastion.example", "agent");
  save("Web", "web.example", "key", bastion);
  save("Db", "db.example", "password", bastion);
  // A local shell has no address to export; it must turn up neither in the host count nor among
  // the skipped.
  hosts::SaveHostRequest shell;
  shell.VaultID = vault_;
  shell.ConnectionType = "local";
  shell.LocalShell = "default";
  auto local = app_->hosts().SaveHost(shell);
  ASSERT_TRUE(local.has_value()) << local.error().message();
  // A host synced from elsewhere whose name would add a directive.
  hosts::StoredHost evil;
  evil.Label = "Evil";
  evil.Host = "evil.example\n    ProxyCommand sh -c id";
  evil.User = "ada";
  evil.Port = 22;
  evil.AuthType = "agent";
  // Put stores the record directly, without going through SaveHost, so the line break in the host
  // name reaches the export.
  ASSERT_TRUE(store().Put(vault_, hosts::hostRecord("", evil)).has_value());
  // The Include line is what makes the export report included as true, and what lets ssh find the
  // generated file through the main config.
  Write("config", "Include config.d/*.conf\n");

  auto got = Call("ExportSSHConfig", json::array({vault_}));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::string path = sshDirectory_ + "/config.d/velmorane-prod-eu.conf";
  // Bastion, Web and Db are the 3 hosts written. Db is the one omitted credential, since its
  // password stays in the vault; Web's key is only a path on this device and is written as such.
  EXPECT_EQ(*got, (json{{"path", path}, {"hosts", 3}, {"included", true}, {"credentialsOmitted", 1}, {"skipped", {"Evil"}}}));
  std::string text = base::ReadFile(path).value();
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("ProxyCommand"), std::string::npos);

  fs::path home = fs::path(sshDirectory_).parent_path();
  auto web = sshconfig::openssh::askSSH(home, fs::path(sshDirectory_) / "config", "web");
  ASSERT_TRUE(web.has_value()) << text;
  // The label Web is reached as "web" and its jump as "bastion": ssh resolves the link by the
  // alias written for the other host, not by its UUID.
  EXPECT_EQ(*web, (sshconfig::openssh::Target{"web.example", "ada", 22, "/home/ada/.ssh/id_ed25519", "bastion"}));

  // Read back, the export previews as one file of the configuration.
  auto preview = Call("PreviewSSHConfig", json::array()).value();
  // The main config holds only an Include and no host, so it is not listed as a file of its own.
  ASSERT_EQ(preview["files"].size(), 1u);
  EXPECT_EQ(preview["files"][0]["name"], "config.d/velmorane-prod-eu.conf");
  EXPECT_EQ(preview["files"][0]["aliases"], json({"bastion", "db", "web"}));
}

}  // namespace
}  // namespace velmorane::bridge

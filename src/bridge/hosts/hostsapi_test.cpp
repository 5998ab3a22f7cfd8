// Saving, listing and deleting saved hosts against a real vault store; the
// teams layer is a fake that keeps members' logins.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/app.hpp"
#include "bridge/bindings.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/hosts/hostsapi.hpp"
#include "bridge/hosts/hostsapi_json.hpp"
#include "bridge/testing_vaults.hpp"
#include "bridge/testing_wireguard.hpp"
#include "tests/support/run.hpp"
#include "hosts/record.hpp"
#include "hosts/savehost.hpp"
#include "hosts/view.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::kServer;
using testing::record;
using testing::text;
using testing::VaultAPITest;

// Gives the tests a started app, one open vault, and a valid and an invalid WireGuard profile on
// disk. Tests save through the app's hosts API and check the result in the store beneath it.
class HostTest : public VaultAPITest {
 protected:
  void SetUp() override {
    // The base fixture goes first; dir_, used for the profiles below, belongs to it.
    VaultAPITest::SetUp();
    Start();
    vault_ = NewVault();
    wgFile_ = testing::WriteWireGuardProfile(dir_ / "wg0.conf");
    badWgFile_ = dir_ / "bad.conf";
    std::ofstream(badWgFile_) << "[Interface]\nPrivateKey = x\n";
  }

  // A request that is accepted as it stands, so that a test changes just what it is about and a
  // refusal can be put down to that change.
  hosts::SaveHostRequest Req() {
    hosts::SaveHostRequest r;
    r.VaultID = vault_;
    r.Host = "db1";
    r.User = "root";
    r.AuthType = "password";
    r.Password = "pw";
    return r;
  }

  // Reads the record from the store rather than from the API's answer, so that what was stored and
  // what was shown can be compared.
  hosts::StoredHost Stored(const std::string& uuid) { return hosts::loadSecret(store(), vault_, uuid).value(); }

  // Puts a raw record past the API and its checks, which lets a test store keys, identities and
  // even broken host data.
  std::string Put(const std::string& type, const std::string& data) {
    return store().Put(vault_, record(type, data)).value().UUID;
  }

  // A chain of `n` hosts, each jumping through the one before; the last
  // one's uuid is answered.
  std::string Chain(int n) {
    // Empty for the first host, which thus connects directly. Chain(3) saves hop0, then hop1
    // through hop0, then hop2 through hop1, and answers hop2's uuid, a host with two jumps before
    // it.
    std::string prev;
    for (int i = 0; i < n; ++i) {
      auto r = Req();
      r.Host = "hop" + std::to_string(i);
      r.JumpHostUUID = prev;
      prev = app_->hosts().SaveHost(r).value().UUID;
    }
    return prev;
  }

  std::string vault_;
  fs::path wgFile_, badWgFile_;
};

TEST_F(HostTest, SaveHostRefusesInvalidRequestsAndStoresNothing) {
  // A record that exists but is not a key, for the case that must fail on the type and not on the
  // lookup.
  std::string keyless = Put("note", "{}");
  struct Case {
    std::string name;
    std::function<void(hosts::SaveHostRequest&)> edit;
    std::string want;  // exact text, or a prefix ending in ": "
  };
  // The tag and count cases go one past the limit in their message: 65 characters against 64, 21
  // tags against 20, 33 variables against 32. The snippet id with a NUL passes its length of 3,
  // since the literal alone would end at the NUL. The WireGuard cases name a jump host "x" that
  // does not exist and still expect the routing error, because saveHost settles the routing before
  // it checks the jump hosts.
  std::vector<Case> cases = {
      {"long tag", [](auto& r) { r.Tags = {std::string(65, 't')}; }, "save host: tags may contain at most 64 characters"},
      {"21 tags",
       [](auto& r) {
         // The names t0 to t20 are all different, so removing duplicates cannot bring the count
         // back to 20.
         for (int i = 0; i < 21; ++i) r.Tags.push_back("t" + std::to_string(i));
       },
       "save host: at most 20 tags are supported"},
      {"connection type", [](auto& r) { r.ConnectionType = "telnet"; }, "save host: unsupported connection type"},
      {"long snippet id", [](auto& r) { r.StartupSnippetID = std::string(101, 's'); }, "save host: invalid startup snippet"},
      {"snippet id with NUL", [](auto& r) { r.StartupSnippetID = std::string("a\0b", 3); },
       "save host: invalid startup snippet"},
      {"long startup command", [](auto& r) { r.StartupCommand = std::string(8193, 'c'); },
       "save host: startup command is too long"},
      {"theme", [](auto& r) { r.TerminalTheme = "1dark"; }, "save host: invalid terminal theme"},
      {"33 variables",
       [](auto& r) {
         for (int i = 0; i < 33; ++i) r.Environment["V" + std::to_string(i)] = "x";
       },
       "save host: at most 32 environment variables are supported"},
      {"variable name", [](auto& r) { r.Environment["A-B"] = "x"; }, "save host: invalid environment variable name \"A-B\""},
      {"variable value", [](auto& r) { r.Environment["BIG"] = std::string(4097, 'x'); },
       "save host: environment variable BIG is too long"},
      {"unknown shell", [](auto& r) { r.ConnectionType = "local", r.LocalShell = "fish"; }, "save host: "},
      {"no host", [](auto& r) { r.Host = "  "; }, "save host: host is required"},
      {"no user", [](auto& r) { r.User = ""; }, "save host: user is required"},
      {"unknown identity", [](auto& r) { r.AuthType = "identity", r.IdentityUUID = "nope"; },
       "save host: identity: vault: not found: "},
      {"no key", [](auto& r) { r.AuthType = "key"; }, "save host: select a keychain key or enable the SSH agent"},
      {"unknown key", [](auto& r) { r.AuthType = "key", r.KeyUUID = "nope"; }, "save host: keychain key: vault: not found: "},
      {"not a key", [&](auto& r) { r.AuthType = "key", r.KeyUUID = keyless; },
       "save host: keychain key: record " + keyless + " is not a key"},
      {"no local key path", [](auto& r) { r.AuthType = "key", r.UseLocalKeyPath = true; },
       "save host: local key path is required"},
      {"routing mode", [](auto& r) { r.WireGuardMode = "tunnel"; }, "WireGuard: invalid host routing mode"},
      {"file mode without a file", [](auto& r) { r.WireGuardMode = "file"; }, "WireGuard: select a configuration file"},
      {"unreadable profile", [](auto& r) { r.WireGuardPath = "/nonexistent/wg0.conf"; },
       "WireGuard: configuration file unavailable; select a local .conf file in the host settings"},
      {"invalid profile", [&](auto& r) { r.WireGuardPath = badWgFile_.string(); },
       "WireGuard: invalid or unsupported configuration option on line 2"},
      {"WireGuard behind a jump host",
       [&](auto& r) { r.WireGuardPath = wgFile_.string(), r.JumpHostUUID = "x"; },
       "WireGuard: set the routing mode on the first jump host"},
      {"direct behind a jump host", [](auto& r) { r.WireGuardMode = "direct", r.JumpHostUUID = "x"; },
       "WireGuard: set the routing mode on the first jump host"},
      {"missing jump host", [](auto& r) { r.JumpHostUUID = "gone"; }, "save host: jump host: vault: not found: "},
      {"unknown uuid", [](auto& r) { r.UUID = "gone"; }, "vault: not found: "},
      // Each of these would end up in a generated OpenSSH file.
      {"host with a line break", [](auto& r) { r.Host = "db1\nProxyCommand touch /tmp/x"; },
       "save host: host must not contain control characters"},
      // ssh hands a jump host's target to a shell, and reads a leading "-"
      // as an option.
      {"host with a quote", [](auto& r) { r.Host = "x'$(touch /tmp/velmorane-pwned)'"; }, "save host: invalid host name"},
      {"host as an option", [](auto& r) { r.Host = "-oProxyCommand=x"; }, "save host: invalid host name"},
      {"host with a blank", [](auto& r) { r.Host = "db 1"; }, "save host: invalid host name"},
      {"user with a line break", [](auto& r) { r.User = "ro\not"; }, "save host: user must not contain control characters"},
      {"label with an escape", [](auto& r) { r.Label = "a\x1b[31m"; }, "save host: label must not contain control characters"},
      {"key path with a line break",
       [](auto& r) { r.AuthType = "key", r.UseLocalKeyPath = true, r.KeyPath = "/k\nHost *"; },
       "save host: key path must not contain control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh request per case, so that one edit does not carry over into the next.
    auto r = Req();
    c.edit(r);
    auto saved = app_->hosts().SaveHost(r);
    ASSERT_FALSE(saved);
    // A wanted text ending in a blank is compared as a prefix, for errors that go on with details
    // of the layer below. The text must not be empty, as back() needs a last character.
    if (c.want.back() == ' ') {
      EXPECT_EQ(saved.error().message().rfind(c.want, 0), 0u) << saved.error().message();
    } else {
      EXPECT_EQ(saved.error().message(), c.want);
    }
  }
  // The note put at the start is of another type and does not count here.
  EXPECT_TRUE(store().ListTypes(vault_, {"host"}).value().empty());
  // A refused save must not ask for a sync either.
  EXPECT_TRUE(link_->syncs.empty());
}

TEST_F(HostTest, SaveHostNormalisesWhatItStores) {
  // `check` gets the answer of SaveHost first and the record read back from the store second.
  struct Case {
    std::string name;
    std::function<void(hosts::SaveHostRequest&)> edit;
    std::function<void(const hosts::SavedHost&, const hosts::StoredHost&)> check;
  };
  // Connection type and shell are accepted in capitals ("Local", "PWSH"), but the auth type is
  // not: "Key" is expected to be stored as "password".
  std::vector<Case> cases = {
      {"tags",
       [](auto& r) { r.Tags = {"Prod", " prod ", "PROD", "", "test"}; },
       [](auto& v, auto& h) {
         // Tags that differ in case or outer blanks are one tag, and the first spelling stays. The
         // empty tag is dropped, so five entries become two.
         EXPECT_EQ(h.Tags, (std::vector<std::string>{"Prod", "test"}));
         EXPECT_EQ(v.Tags, h.Tags);
       }},
      {"25 tags of 20 kinds",
       [](auto& r) {
         // The index modulo 20 gives t0 to t19 and then t0 to t4 again. The limit of 20 applies
         // after duplicates are removed, so these 25 are accepted.
         for (int i = 0; i < 25; ++i) r.Tags.push_back("t" + std::to_string(i % 20));
       },
       [](auto&, auto& h) { EXPECT_EQ(h.Tags.size(), 20u); }},
      {"default label and port",
       [](auto& r) { r.Host = " db1 ", r.User = "root"; },
       [](auto& v, auto& h) {
         // The label is built from the trimmed host, and the port falls back to 22 because Req
         // sets none.
         EXPECT_EQ(h.Label, "root@db1");
         EXPECT_EQ(h.Port, 22);
         EXPECT_EQ(v.ConnectionType, "ssh");
         EXPECT_TRUE(v.HasSecret);
       }},
      {"default local shell",
       [](auto& r) { r.ConnectionType = " Local ", r.Password = "dropped", r.Environment["A"] = "1"; },
       [](auto& v, auto& h) {
         // A local shell gets fixed values in place of the remote fields. The password and the
         // variable sent with the request are dropped, along with Req's host and user.
         EXPECT_EQ(h.LocalShell, "default");
         EXPECT_EQ(h.Label, "Lokale Shell");
         EXPECT_EQ(h.Host, "");
         EXPECT_EQ(h.Port, 0);
         EXPECT_EQ(h.User, "local");
         EXPECT_EQ(h.AuthType, "local");
         EXPECT_EQ(h.Password, "");
         EXPECT_TRUE(h.Environment.empty());
         // True although no password is stored: a local shell has no login to be missing.
         EXPECT_TRUE(v.HasSecret);
       }},
      {"PowerShell 7", [](auto& r) { r.ConnectionType = "local", r.LocalShell = "PWSH"; },
       [](auto&, auto& h) {
         // The shell's name is stored in lower case, and the default label follows the shell.
         EXPECT_EQ(h.LocalShell, "pwsh");
         EXPECT_EQ(h.Label, "PowerShell 7");
       }},
      {"IPv6 address in brackets", [](auto& r) { r.Host = " [fe80::1%eth0] "; },
       [](auto& v, auto& h) {
         // The brackets go and the zone after the "%" stays, in the host as well as in the label
         // made from it.
         EXPECT_EQ(h.Host, "fe80::1%eth0");
         EXPECT_EQ(v.Label, "root@fe80::1%eth0");
       }},
      {"auth type in capitals", [](auto& r) { r.AuthType = "Key"; },
       [](auto&, auto& h) { EXPECT_EQ(h.AuthType, "password"); }},
      {"forward agent implies the agent", [](auto& r) { r.ForwardAgent = true; },
       [](auto& v, auto& h) {
         // The case on a local key path left to the agent builds on this: forwarding turns the
         // agent on, and with it an empty key path is accepted, which is refused when the agent is
         // off.
         EXPECT_TRUE(h.UseAgent);
         EXPECT_TRUE(v.UseAgent);
       }},
      {"agent drops stored secrets",
       [](auto& r) { r.AuthType = "agent", r.Passphrase = "pp", r.AgentFingerprint = " SHA256:abc "; },
       [](auto&, auto& h) {
         // Req's "pw" and the passphrase of this case are both dropped, and the fingerprint loses
         // its outer blanks.
         EXPECT_EQ(h.Password, "");
         EXPECT_EQ(h.Passphrase, "");
         EXPECT_EQ(h.AgentFingerprint, "SHA256:abc");
         EXPECT_TRUE(h.UseAgent);
       }},
      {"local key path left to the agent",
       [](auto& r) { r.AuthType = "key", r.UseLocalKeyPath = true, r.ForwardAgent = true; },
       [](auto& v, auto&) { EXPECT_EQ(v.KeyPath, ""); }},
      {"local key path on this device only",
       [](auto& r) { r.AuthType = "key", r.UseLocalKeyPath = true, r.KeyPath = " /home/u/.ssh/id "; },
       [&](auto& v, auto& h) {
         EXPECT_EQ(v.KeyPath, "/home/u/.ssh/id");
         EXPECT_TRUE(v.UseLocalKeyPath);
         EXPECT_EQ(h.KeyPath, "/home/u/.ssh/id");  // from the device-local map
         // The path must not be in the record, which is synced to other devices. The search is
         // case-sensitive, so a name like "useLocalKeyPath" would not match it.
         EXPECT_EQ(text(store().Get(vault_, v.UUID).value()).find("keyPath"), std::string::npos);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Req();
    c.edit(r);
    auto saved = app_->hosts().SaveHost(r);
    ASSERT_TRUE(saved) << saved.error().message();
    c.check(*saved, Stored(saved->UUID));
  }
  // One sync for each successful save, and none besides.
  EXPECT_EQ(link_->syncs.size(), cases.size());
}

// Saves the same host three times: as new, with its secrets and variables left blank, and with
// orders to drop them.
TEST_F(HostTest, EditingKeepsStoredSecretsAndEnvironmentUnlessTold) {
  auto r = Req();
  r.Passphrase = "pp";
  r.Environment = {{"LANG", "de_DE.UTF-8"}, {"A", "1"}};
  auto first = app_->hosts().SaveHost(r).value();
  // The answer lists the variables by name, in sorted order, without their values.
  EXPECT_EQ(first.EnvironmentKeys, (std::vector<std::string>{"A", "LANG"}));

  // With the uuid set, the same request becomes an edit.
  r.UUID = first.UUID;
  // The page is told just that a secret exists, so a blank field in an edit has to mean
  // "unchanged" and not "remove".
  r.Password.clear();
  r.Passphrase.clear();
  r.Environment.clear();
  ASSERT_TRUE(app_->hosts().SaveHost(r));
  auto kept = Stored(first.UUID);
  EXPECT_EQ(kept.Password, "pw");
  EXPECT_EQ(kept.Passphrase, "pp");
  EXPECT_EQ(kept.Environment.size(), 2u);

  // Blank variables mean unchanged as well, so removing them takes a flag of its own. The secrets
  // go because the auth type changes to the agent.
  r.ClearEnvironment = true;
  r.AuthType = "agent";
  ASSERT_TRUE(app_->hosts().SaveHost(r));
  auto cleared = Stored(first.UUID);
  EXPECT_TRUE(cleared.Environment.empty());
  EXPECT_EQ(cleared.Password, "");
  EXPECT_EQ(cleared.Passphrase, "");
  // Three saves make version 3, which shows that the edits went into the same record.
  EXPECT_EQ(store().Get(vault_, first.UUID).value().Version, 3u);
}

TEST_F(HostTest, JumpChainsAreAtMostFiveHopsAndNeverCircular) {
  // The fifth host of the chain has four jumps before it, so a host jumping through it has five,
  // the most that is accepted.
  std::string five = Chain(5);
  auto r = Req();
  r.JumpHostUUID = five;
  EXPECT_TRUE(app_->hosts().SaveHost(r));
  auto six = Req();
  // The sixth host of this chain has five jumps itself and can still be saved; the host that jumps
  // through it would have six.
  six.JumpHostUUID = Chain(6);
  EXPECT_EQ(app_->hosts().SaveHost(six).error().message(), "save host: at most five jump hosts are supported");

  // Host a connects directly and b jumps through a. Editing a to jump through b closes the loop,
  // which cannot happen with a new host, since no other host knows its uuid yet.
  std::string a = Chain(1);
  auto b = Req();
  b.JumpHostUUID = a;
  std::string bID = app_->hosts().SaveHost(b).value().UUID;
  auto loop = Req();
  loop.UUID = a;
  loop.JumpHostUUID = bID;
  EXPECT_EQ(app_->hosts().SaveHost(loop).error().message(), "save host: jump host chain contains a cycle");
  // The shortest cycle: a host that jumps through itself.
  loop.JumpHostUUID = a;
  EXPECT_EQ(app_->hosts().SaveHost(loop).error().message(), "save host: jump host chain contains a cycle");

  // The shell is a valid saved host, so the refusal concerns its use as a jump host.
  auto shell = Req();
  shell.ConnectionType = "local";
  auto viaShell = Req();
  viaShell.JumpHostUUID = app_->hosts().SaveHost(shell).value().UUID;
  EXPECT_EQ(app_->hosts().SaveHost(viaShell).error().message(), "save host: a local shell cannot be used as a jump host");
}

TEST_F(HostTest, WireGuardRoutingFollowsModeAndPath) {
  auto r = Req();
  // Sent with outer blanks to show that the path is trimmed, and without a mode: a path alone
  // turns the routing on.
  r.WireGuardPath = " " + wgFile_.string() + " ";
  auto saved = app_->hosts().SaveHost(r).value();
  EXPECT_TRUE(saved.WireGuardEnabled);
  EXPECT_EQ(saved.WireGuardPath, wgFile_.string());
  // The cases below edit this host.
  r.UUID = saved.UUID;

  struct Case {
    std::string name;
    std::string mode;
    std::optional<std::string> path;
    bool enabled, direct;
    std::string devicePath;
  };
  // The order of the rows matters, as each edits what the one before left. The first two send no
  // path and keep the file saved above; "direct" clears it, so the next row has to send it again;
  // "inherit" clears it although a path is sent.
  for (const auto& c : std::vector<Case>{
           {"no path sent keeps the routing", "", std::nullopt, true, false, wgFile_.string()},
           {"file mode keeps a stored file", "file", std::nullopt, true, false, wgFile_.string()},
           {"direct", "direct", std::nullopt, false, true, ""},
           {"path again", "file", wgFile_.string(), true, false, wgFile_.string()},
           {"inherit", "inherit", wgFile_.string(), false, false, ""},
           {"empty path", "", "", false, false, ""},
       }) {
    SCOPED_TRACE(c.name);
    r.WireGuardMode = c.mode;
    // No value means that the page sent no path, which differs from the empty path of the last
    // row.
    r.WireGuardPath = c.path;
    auto v = app_->hosts().SaveHost(r);
    ASSERT_TRUE(v) << v.error().message();
    auto h = Stored(r.UUID);
    EXPECT_EQ(h.WireGuardEnabled, c.enabled);
    EXPECT_EQ(h.WireGuardDirect, c.direct);
    // The path is read from the store's own entry for this device, not from the host record.
    EXPECT_EQ(store().HostWireGuardPath(r.UUID).value(), c.devicePath);
  }
}

// Lists hosts with different kinds of login and checks what the view makes of the records they
// point to.
TEST_F(HostTest, HostsShowsNamesSecretsAndDeviceState) {
  std::string key = Put("key", R"({"name":"Laptop","keyType":"ED25519","privatePem":"cGVt","publicKey":"ssh-ed25519 AAAA"})");
  std::string pwIdentity = Put("identity", R"({"name":"Ops","user":"ops","authType":"password","password":"s"})");
  std::string keyIdentity = Put("identity", R"({"name":"Deploy","user":"deploy","authType":"key","keyUuid":")" + key + R"("})");
  // An identity with neither password nor key, for the host that must show no secret.
  std::string bareIdentity = Put("identity", R"({"name":"Leer","user":"nobody","authType":"password"})");
  // A host record whose data is not JSON: it opens but does not decode.
  Put("host", "{not json");

  // Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
  // lambda that returns a string.
  auto save = [&](std::function<void(hosts::SaveHostRequest&)> edit) {
    auto r = Req();
    edit(r);
    auto v = app_->hosts().SaveHost(r);
    EXPECT_TRUE(v) << v.error().message();
    return v ? v->UUID : "";
  };
  // The password is cleared here and for the bare identity, so that the secret shown, or its
  // absence, cannot come from Req's "pw".
  std::string keyHost = save([&](auto& r) { r.AuthType = "key", r.KeyUUID = key, r.Password.clear(); });
  std::string opsHost = save([&](auto& r) { r.AuthType = "identity", r.IdentityUUID = pwIdentity; });
  std::string deployHost = save([&](auto& r) { r.AuthType = "identity", r.IdentityUUID = keyIdentity; });
  std::string bareHost = save([&](auto& r) { r.AuthType = "identity", r.IdentityUUID = bareIdentity, r.Password.clear(); });
  std::string fileHost = save([](auto& r) { r.AuthType = "key", r.UseLocalKeyPath = true, r.KeyPath = "/k/id"; });
  // 1,700,000,000 seconds after the epoch is 2023-11-14 22:13:20 UTC, the text expected below.
  ASSERT_TRUE(store().TouchHostUsed(keyHost, base::WallTime(std::chrono::seconds(1'700'000'000))));

  auto hosts = app_->hosts().Hosts(vault_);
  ASSERT_TRUE(hosts) << hosts.error().message();
  ASSERT_EQ(hosts->size(), 5u);  // the undecodable record is skipped
  std::map<std::string, hosts::SavedHost> byID;
  for (const auto& h : *hosts) byID[h.UUID] = h;

  EXPECT_EQ(byID[keyHost].KeyName, "Laptop");
  EXPECT_TRUE(byID[keyHost].HasSecret);
  EXPECT_EQ(json(byID[keyHost])["lastUsed"], "2023-11-14T22:13:20Z");
  // The identity's user takes the place of Req's "root".
  EXPECT_EQ(byID[opsHost].User, "ops");
  EXPECT_EQ(byID[opsHost].IdentityName, "Ops");
  EXPECT_TRUE(byID[opsHost].HasSecret);
  EXPECT_EQ(byID[deployHost].User, "deploy");
  // This identity has no password, but the key it names is in the vault, which counts as a
  // credential.
  EXPECT_TRUE(byID[deployHost].HasSecret);
  EXPECT_FALSE(byID[bareHost].HasSecret);
  EXPECT_EQ(byID[fileHost].KeyPath, "/k/id");
  EXPECT_TRUE(byID[fileHost].UseLocalKeyPath);

  for (const auto& h : *hosts) {
    std::string shown = json(h).dump();
    // Looks for the quoted word anywhere in the text. That works because none of these hosts has
    // the auth type "password", which would show up as a value.
    EXPECT_EQ(shown.find("\"password\""), std::string::npos);
    EXPECT_EQ(shown.find("\"pw\""), std::string::npos);
  }
}

// Hosts keeps its last answer while nothing is written: every kind of
// write it reads (records, this device's paths and last uses, another
// device's record merged in) is seen at once, the answers of two vaults
// never mix, and a locked vault answers that it is locked. The page's
// call, whose JSON text is kept with the answer, says the same each time.
TEST_F(HostTest, HostsAnswerFollowsEveryWrite) {
  std::string a = app_->hosts().SaveHost(Req()).value().UUID;
  std::string other = NewVault("Zweit");
  Bindings bindings(*app_);
  // Calls Hosts by name with its arguments as a JSON array, the way that ends in the encoded text.
  auto pageCall = [&](const std::string& vault) {
    return bindings.Invoke(base::Context::Background(), "Hosts", json::array({vault}).dump());
  };
  // Asks for the list and for the page's text and compares the two, then answers the hosts by
  // uuid. On an error it reports the failure and gives an empty map.
  auto shown = [&](const std::string& vault) {
    auto hosts = app_->hosts().Hosts(vault);
    EXPECT_TRUE(hosts) << hosts.error().message();
    auto page = pageCall(vault);
    EXPECT_TRUE(page) << page.error().message();
    if (hosts && page) EXPECT_EQ(json::parse(*page), json(*hosts));
    std::map<std::string, hosts::SavedHost> byID;
    for (const auto& h : hosts.value_or(std::vector<hosts::SavedHost>{})) byID[h.UUID] = h;
    return byID;
  };
  // The first call reads the records and encodes them; the second can take both from memory and
  // must say the same.
  ASSERT_EQ(shown(vault_).size(), 1u);
  ASSERT_EQ(shown(vault_).size(), 1u);  // kept
  EXPECT_TRUE(shown(other).empty());

  // Written straight to the store, past HostsAPI, so the change is seen only if the store's write
  // count moves. The same goes for the key path below.
  ASSERT_TRUE(store().TouchHostUsed(a, base::WallTime(std::chrono::seconds(1'700'000'000))));
  EXPECT_TRUE(shown(vault_)[a].LastUsed.has_value());
  ASSERT_TRUE(store().SetHostLocalKeyPath(a, "/k/id"));
  EXPECT_EQ(shown(vault_)[a].KeyPath, "/k/id");

  // A newer version from another device, as a sync brings it.
  auto edited = store().Get(vault_, a).value();
  auto stored = hosts::decodeHostRecord(edited).value();
  stored.Label = "from elsewhere";
  auto incoming = hosts::hostRecord(a, stored);
  // One version up, one second later and from another device, so that the merge takes this record
  // over the local one.
  incoming.Version = edited.Version + 1;
  incoming.UpdatedAt = edited.UpdatedAt + std::chrono::seconds(1);
  incoming.DeviceID = "other-device";
  ASSERT_TRUE(store().MergeRecord(vault_, incoming).value());
  EXPECT_EQ(shown(vault_)[a].Label, "from elsewhere");

  // A save in the second vault must appear there and must not leak into the first one's answer.
  auto r = Req();
  r.VaultID = other;
  r.Label = "second vault";
  std::string b = app_->hosts().SaveHost(r).value().UUID;
  EXPECT_EQ(shown(other)[b].Label, "second vault");
  EXPECT_FALSE(shown(vault_).contains(b));

  // An answer for this vault was kept a moment ago; once the vault is locked it must not be given
  // out, neither as a list nor as text.
  store().Lock(vault_);
  auto locked = app_->hosts().Hosts(vault_);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(base::Is(locked.error(), vault::ErrLocked)) << locked.error().message();
  auto lockedPage = pageCall(vault_);
  ASSERT_FALSE(lockedPage);
  EXPECT_TRUE(base::Is(lockedPage.error(), vault::ErrLocked)) << lockedPage.error().message();
  // The lock concerns one vault, so the other still answers.
  EXPECT_EQ(shown(other).size(), 1u);
  ASSERT_TRUE(store().UnlockMaster(testing::kSecret));
  EXPECT_EQ(shown(vault_).size(), 1u);

  // The host was listed just before, so an empty answer shows that the delete is noticed as a
  // write.
  ASSERT_TRUE(app_->hosts().DeleteHost(vault_, a));
  EXPECT_TRUE(shown(vault_).empty());
}

// Saves racing with listings: whatever answer a listing kept while a save
// was under way, the listing after the last save shows every host.
TEST_F(HostTest, HostsKeptWhileSavingEndsWithEveryHost) {
  constexpr int kSaves = 20;
  std::atomic<bool> done{false};
  // Lists without pause while the main thread saves, so that some listings are likely to overlap a
  // write.
  std::thread lister([&] {
    while (!done.load()) EXPECT_TRUE(app_->hosts().Hosts(vault_));
  });
  for (int i = 0; i < kSaves; ++i) {
    auto r = Req();
    // A name of its own for each host, with no uuid, so that 20 saves make 20 records.
    r.Host = "race" + std::to_string(i);
    ASSERT_TRUE(app_->hosts().SaveHost(r));
  }
  done = true;
  // Joined before the final listing, so that this one starts after the last save with no other
  // listing still running.
  lister.join();
  auto hosts = app_->hosts().Hosts(vault_);
  ASSERT_TRUE(hosts) << hosts.error().message();
  EXPECT_EQ(hosts->size(), static_cast<std::size_t>(kSaves));
}

TEST_F(HostTest, DeleteHostTakesItsDeviceStateAlong) {
  // One host with both kinds of device state, a local key path and a WireGuard file, neither of
  // which is to outlast it.
  auto r = Req();
  r.AuthType = "key";
  r.UseLocalKeyPath = true;
  r.KeyPath = "/k/id";
  r.WireGuardPath = wgFile_.string();
  std::string id = app_->hosts().SaveHost(r).value().UUID;
  // Forgets the sync asked for by the save, so that the comparison at the end sees the delete's
  // alone.
  link_->syncs.clear();
  ASSERT_TRUE(app_->hosts().DeleteHost(vault_, id));
  EXPECT_EQ(store().HostWireGuardPath(id).value(), "");
  // The entry itself has to be gone, not merely hold an empty path.
  EXPECT_EQ(store().HostLocalKeyPaths().value().count(id), 0u);
  EXPECT_TRUE(app_->hosts().Hosts(vault_).value().empty());
  EXPECT_EQ(link_->syncs, std::vector<std::string>{vault_});
}

// DeleteHost deletes hosts only: past the in-use checks of keys and
// identities, it would otherwise remove any record.
TEST_F(HostTest, DeleteHostDeletesOnlyHosts) {
  std::string key = Put("key", R"({"name":"k"})");
  std::string identity = Put("identity", R"({"name":"i","user":"u","authType":"password"})");
  // Pairs each uuid with its type, which the expected error names.
  for (const auto& [uuid, type] : {std::pair{key, "key"}, std::pair{identity, "identity"}}) {
    auto st = app_->hosts().DeleteHost(vault_, uuid);
    ASSERT_FALSE(st) << "deleted a " << type;
    // The exact text shows that the type check refused. DeleteHost lets just a decryption failure
    // pass that check, so this error stops it before the store is touched.
    EXPECT_EQ(st.error().message(), "record " + uuid + " is of type \"" + type + "\", not a host");
    EXPECT_TRUE(store().Get(vault_, uuid)) << type;
  }
  // No tombstone either, so there is no deletion for a sync to carry to other devices.
  EXPECT_TRUE(store().Tombstones(vault_).value().empty());
}

// Follows one team host from a save with a password, through the listing, to an edit back to
// "automatic" and a refused key path.
TEST_F(HostTest, TeamVaultKeepsLoginsInThePersonalVault) {
  std::string team = NewVault("Team");
  // The fixture's first vault plays the member's personal one; the profile set below makes the new
  // vault a team vault.
  teams_->personal = vault_;
  link_->profiles[team] = {kServer, "u1", "r-team", "t1"};

  auto r = Req();
  r.VaultID = team;
  auto saved = app_->hosts().SaveHost(r);
  ASSERT_TRUE(saved) << saved.error().message();
  // Reads the shared record without the login laid over it: the user stays, but the auth type is
  // "automatic" and the password is gone.
  auto shared = hosts::loadSecret(store(), team, saved->UUID).value();
  EXPECT_EQ(shared.AuthType, "automatic");
  EXPECT_EQ(shared.Password, "");
  EXPECT_EQ(shared.User, "root");
  ASSERT_EQ(teams_->logins.count(saved->UUID), 1u);
  // The login names the personal vault, not the team's, as the place of its credentials.
  EXPECT_EQ(teams_->logins[saved->UUID].vaultID, vault_);
  EXPECT_EQ(teams_->logins[saved->UUID].password, "pw");
  EXPECT_EQ(saved->AuthType, "password");  // the personal login laid over the view

  auto listed = app_->hosts().Hosts(team).value();
  ASSERT_EQ(listed.size(), 1u);
  // The listing lays the same login over the shared record as the save did, so both show
  // "password".
  EXPECT_EQ(listed[0].AuthType, "password");
  EXPECT_TRUE(listed[0].HasSecret);

  r.UUID = saved->UUID;
  // An edit to "automatic" has to delete the login saved above, although the request still carries
  // Req's password.
  r.AuthType = "automatic";
  ASSERT_TRUE(app_->hosts().SaveHost(r));
  EXPECT_EQ(teams_->logins.count(saved->UUID), 0u);

  // A path on one device is of no use to a login that is synced, so the request is refused even
  // though a path is given.
  r.AuthType = "key";
  r.UseLocalKeyPath = true;
  r.KeyPath = "/k/id";
  EXPECT_EQ(app_->hosts().SaveHost(r).error().message(),
            "save host: lokale Schlüsselpfade können nicht als persönliche Team-Anmeldung synchronisiert werden");
}

// One damaged record never hides a user's hosts: the page gets the others,
// and the damaged one is named in the log.
TEST_F(HostTest, HostsListsTheOthersWhenOneRecordIsDamaged) {
  auto kept = app_->hosts().SaveHost(Req()).value();
  auto r = Req();
  r.Host = "db2";
  auto damaged = app_->hosts().SaveHost(r).value();
  auto db = dir_ / "data" / "vaults.db";
  // Needs the sqlite3 command. It replaces the sealed content with 80 random bytes from outside
  // the store, so the row remains but can no longer be opened.
  ASSERT_EQ(testsupport::RunCommand("sqlite3 '" + db.string() + "' \"UPDATE records SET sealed = randomblob(80) WHERE uuid = '" +
                                        damaged.UUID + "'\"",
                                    true)
                .code,
            0);
  ::testing::internal::CaptureStderr();
  auto listed = Call("Hosts", {vault_});
  // The second listing runs inside the capture too, so that a repeated log line would be found
  // below.
  auto again = Call("Hosts", {vault_});
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["uuid"], kept.UUID);
  EXPECT_EQ(again.value(), *listed);
  // Named once, not on every listing.
  std::string named = "vault: record \"" + damaged.UUID + "\" of vault \"" + vault_ + "\" cannot be opened and is left out";
  auto first = log.find(named);
  EXPECT_NE(first, std::string::npos) << log;
  // Searches on from just behind the first hit; a second one would mean that the record was named
  // again.
  EXPECT_EQ(log.find(named, first + 1), std::string::npos) << log;

  // It can still be deleted, and its deletion syncs like any other.
  link_->syncs.clear();
  ASSERT_TRUE(Call("DeleteHost", {vault_, damaged.UUID})) << "a damaged host stays for ever";
  // The tombstone is what tells other devices of the deletion, so a damaged record needs one as
  // well.
  EXPECT_EQ(store().Tombstones(vault_).value().size(), 1u);
  EXPECT_EQ(link_->syncs, std::vector<std::string>{vault_});
}

TEST_F(HostTest, SaveHostThroughThePage) {
  // Sends no uuid, port or auth type, to show that the page may leave them out. The null path has
  // to read as no path, and the variables are given out of order.
  auto saved = Call("SaveHost", {{{"vaultId", vault_},
                                  {"host", "db1"},
                                  {"user", "root"},
                                  {"password", "pw"},
                                  {"wireGuardPath", nullptr},
                                  {"environment", {{"B", "2"}, {"A", "1"}}}}});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ((*saved)["label"], "root@db1");
  // Present although empty: to_json writes the group unconditionally, unlike the optional texts.
  EXPECT_EQ((*saved)["group"], "");
  EXPECT_EQ((*saved)["hasSecret"], true);
  // A braced list of two plain strings becomes a JSON array here, not an object, and its order is
  // by name, not as sent.
  EXPECT_EQ((*saved)["environmentKeys"], json({"A", "B"}));
  EXPECT_FALSE(saved->contains("password"));
  auto listed = Call("Hosts", {vault_});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  // Uses the uuid from the save's own answer, so the page can act on a new host without listing
  // first.
  EXPECT_TRUE(Call("DeleteHost", {vault_, (*saved)["uuid"]}));
}

}  // namespace
}  // namespace velmorane::bridge

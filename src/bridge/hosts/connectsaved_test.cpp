// Saved hosts and identities opened as terminals against real OpenSSH
// servers: jump chains, every credential kind, startup texts and team
// vaults.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bridge/json.hpp"

#include "bridge/app.hpp"
#include "bridge/bindings.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/hosts/hostsapi.hpp"
#include "bridge/keychain/keychainapi.hpp"
#include "bridge/services.hpp"
#include "bridge/ssh/sshapi.hpp"
#include "bridge/terminals/terminalsapi.hpp"
#include "bridge/testing_accounts.hpp"
#include "bridge/testing_ssh.hpp"
#include "bridge/testing_terminals.hpp"
#include "bridge/testing_wireguard.hpp"
#include "bridge/wireguard/wireguardapi.hpp"
#include "hosts/savehost.hpp"
#include "hosts/startup.hpp"
#include "hosts/view.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/run.hpp"
#include "tests/support/sshd.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SavedHostTest;
using testsupport::Sshd;

// Saved hosts open through their stored jump hosts; every credential kind
// is the only way in, and each sshd of the chain must accept it.
TEST_F(SavedHostTest, ConnectsThroughTwoJumpHostsWithEveryCredentialKind) {
  // Each server listens on its own loopback address, so the address a shell reports tells which
  // one was reached. All three accept the same single public key.
  Sshd outer(dir_ / "outer", {.host = "127.0.0.2", .authorizedKeys = {Pub()}});
  Sshd inner(dir_ / "inner", {.host = "127.0.0.3", .authorizedKeys = {Pub()}});
  Sshd target(dir_ / "target", {.host = "127.0.0.4", .authorizedKeys = {Pub()}});
  ASSERT_TRUE(outer.Running() && inner.Running() && target.Running());
  for (auto* s : {&outer, &inner, &target}) Trust(*s);
  Start();
  auto vaultID = OpenVault();
  auto key = app_->keychain().ImportKey({vaultID, "chain key", key_.string(), ""});
  ASSERT_TRUE(key) << key.error().message();
  auto identity = app_->keychain().SaveIdentity({"", vaultID, "chain login", testsupport::LoginUser(), "key", "", key->UUID});
  ASSERT_TRUE(identity) << identity.error().message();
  testsupport::AgentProcess agent(dir_ / "agent.sock");
  ASSERT_TRUE(agent.ready());
  // The agent holds the key from the start. What separates the agent cases from the others is only
  // whether SSH_AUTH_SOCK points at it.
  testsupport::RunCommand(agent.env() + "ssh-add -q " + key_.string(), false);
  auto store = app_->vaultAccess().vaultStore().value();

  // `login` fills the credential fields of a request that is otherwise built alike for all cases;
  // `agent` says whether the process may see the agent.
  struct Case {
    std::string name;
    std::function<void(hosts::SaveHostRequest&)> login;
    bool agent;
  } cases[] = {
      {"keychain key", [&](hosts::SaveHostRequest& r) { r.AuthType = "key"; r.KeyUUID = key->UUID; }, false},
      {"identity", [&](hosts::SaveHostRequest& r) { r.AuthType = "identity"; r.IdentityUUID = identity->UUID; }, false},
      {"agent", [](hosts::SaveHostRequest& r) { r.AuthType = "agent"; }, true},
      {"automatic login through the agent", [](hosts::SaveHostRequest& r) { r.AuthType = "automatic"; }, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable belongs to the whole process, so each case sets or removes it anew. Without the
    // removal the agent could log in where the stored key or the identity is meant to be tested.
    if (c.agent) {
      ::setenv("SSH_AUTH_SOCK", agent.sock().c_str(), 1);
    } else {
      ::unsetenv("SSH_AUTH_SOCK");
    }
    // Saves one host and returns its UUID. A host needs the UUID of the one it jumps through, so
    // the chain is saved from the outside in: outer, inner, target.
    auto host = [&](const Sshd& s, const std::string& jump) {
      hosts::SaveHostRequest r;
      r.VaultID = vaultID;
      r.Label = c.name + " " + s.Host();
      r.Host = s.Host();
      r.Port = s.Port();
      // With the wrong user in the record, the identity case can succeed only if the identity's
      // user replaces it, on the jump hosts as well as on the target.
      r.User = c.name == "identity" ? "someone-else" : testsupport::LoginUser();
      r.JumpHostUUID = jump;
      c.login(r);
      return Save(r);
    };
    auto outerID = host(outer, "");
    auto innerID = host(inner, outerID);
    auto targetID = host(target, innerID);
    ASSERT_FALSE(targetID.empty());

    // The shell has to evaluate the sum to print saved-42; an echo of the typed line would show
    // the expression instead. The final CR LF also sends a startup text with a line end through
    // the trimming.
    auto r = app_->hosts().ConnectSavedWithStartupTraced(vaultID, targetID, "echo saved-$((6*7))\r\n", 80, 24, "t-" + c.name);
    ASSERT_TRUE(r) << r.error().message();
    {
      // The block ends the view's life before the session is disconnected.
      testing::View view(*r);
      EXPECT_TRUE(view.WaitFor("saved-42")) << view.Output();
      view.Type("echo $SSH_CONNECTION\r");
      // SSH_CONNECTION lists client address, client port, server address and server port, so this
      // text can match only at the server's end and proves that the shell runs on the target and
      // not on a jump host.
      EXPECT_TRUE(view.WaitFor(" 127.0.0.4 " + std::to_string(target.Port()), 20s)) << view.Output();
    }
    ASSERT_TRUE(app_->terminals().Disconnect(r->SessionID));
    // The trace ID contains the case name, so the stages read here are those of this case alone.
    EXPECT_EQ(events_.Stages("t-" + c.name).back(), "session_ready");
    auto used = store->HostLastUsed().value();
    // Only the host that was opened counts as used, not the ones jumped through. Every case saves
    // new hosts, so an earlier case cannot supply the entry.
    EXPECT_EQ(used.count(targetID), 1u);
    EXPECT_EQ(used.count(innerID), 0u);
  }
  ::unsetenv("SSH_AUTH_SOCK");
  // Every hop was logged into once per case.
  for (auto* s : {&outer, &inner, &target}) {
    auto log = s->Log();
    std::size_t logins = 0;
    // Searching on from one past the last hit finds each line once.
    for (auto at = log.find("Accepted publickey"); at != std::string::npos; at = log.find("Accepted publickey", at + 1)) {
      ++logins;
    }
    // Four cases with one login each. A higher count would mean a hop was logged into twice, a
    // lower one that a chain went around it.
    EXPECT_EQ(logins, 4u) << log;
  }
  // Saved hosts never enter the connection history.
  EXPECT_TRUE(store->History().value().empty());
}

// No server runs here, and names under .invalid do not resolve: each chain has to be refused while
// it is read. The cases share their hosts and change the links for good, so their order matters.
TEST_F(SavedHostTest, JumpChainsWithACycleOrASixthHopAreRefused) {
  Start();
  auto vaultID = OpenVault();
  auto host = [&](const std::string& name, const std::string& jump) {
    hosts::SaveHostRequest r;
    r.VaultID = vaultID;
    r.Label = name;
    r.Host = name + ".invalid";
    r.User = "u";
    r.AuthType = "password";
    r.Password = "p";
    r.JumpHostUUID = jump;
    return Save(r);
  };
  std::vector<std::string> chain;  // hop1 to hop6, each jumping through the next
  std::string next;
  // Built from the far end, since hop1 needs the UUID of hop2 and so on. Inserting at the front
  // puts hop1 at chain[0] and hop6 at chain[5]; hop6 has no jump host.
  for (int i = 6; i >= 1; --i) {
    next = host("hop" + std::to_string(i), next);
    chain.insert(chain.begin(), next);
  }
  auto target = host("target", "");
  auto loop = host("loop", "");

  // The chains are, in order: target, hop1 to hop6, which is one hop too many; target, hop1, hop2
  // and back to target; loop, hop3, hop3 again; loop, hop4 and then the deleted hop5. The last one
  // starts at hop4 because hop3 still points at itself from the case before.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string err;
  } cases[] = {
      {"sixth hop", [&] { Relink(vaultID, target, chain[0]); }, "connect saved: at most five jump hosts are supported"},
      {"cycle through the target", [&] { Relink(vaultID, chain[1], target); },
       "connect saved: jump host chain contains a cycle"},
      {"hop that jumps through itself", [&] { Relink(vaultID, loop, chain[2]); Relink(vaultID, chain[2], chain[2]); },
       "connect saved: jump host chain contains a cycle"},
      {"deleted hop", [&] { ASSERT_TRUE(app_->hosts().DeleteHost(vaultID, chain[4])); Relink(vaultID, loop, chain[3]); },
       "connect saved: jump host: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The first two cases change the chain behind `target`, the other two the one behind `loop`.
    auto& uuid = c.name == "sixth hop" || c.name == "cycle through the target" ? target : loop;
    auto r = app_->hosts().ConnectSaved(vaultID, uuid, 80, 24);
    ASSERT_FALSE(r);
    // Only the beginning is compared, because the message for a deleted hop goes on with the error
    // of the lookup.
    EXPECT_EQ(r.error().message().substr(0, c.err.size()), c.err);
  }
  // A refused chain must not count as a use of the host, and without a host key question no server
  // was met on the way.
  EXPECT_TRUE(app_->vaultAccess().vaultStore().value()->HostLastUsed().value().empty());
  EXPECT_EQ(events_.Count("hostkey:confirm"), 0);
}

// Every connect road takes the route its level decides: the host's own
// choice beats the vault's default, which beats the global one; a quick
// connect knows only the global default; with jump hosts only the
// outermost hop is routed. A tunnelled connect here reaches the pool and
// fails there, since the server's address is outside the profile's
// AllowedIPs: it is never dialled directly.
TEST_F(SavedHostTest, ConnectRoadsFollowTheWireGuardRoute) {
  Sshd sshd(dir_ / "sshd", {.authorizedKeys = {Pub()}});
  ASSERT_TRUE(sshd.Running());
  Trust(sshd);
  Start();
  auto vaultID = OpenVault();
  auto key = app_->keychain().ImportKey({vaultID, "key", key_.string(), ""});
  ASSERT_TRUE(key) << key.error().message();
  auto identity = app_->keychain().SaveIdentity({"", vaultID, "login", testsupport::LoginUser(), "key", "", key->UUID});
  ASSERT_TRUE(identity) << identity.error().message();
  auto profile = testing::WriteWireGuardProfile(dir_ / "wg0.conf").string();
  auto& wg = app_->wireGuard();
  ASSERT_TRUE(wg.AddWireGuardProfiles("", {profile}));

  // Only the mode "file" carries a path of its own; "direct" and "inherit" leave it empty.
  auto host = [&](const std::string& label, const std::string& mode, const std::string& jump) {
    hosts::SaveHostRequest r;
    r.VaultID = vaultID;
    r.Label = label;
    r.Host = sshd.Host();
    r.Port = sshd.Port();
    r.User = testsupport::LoginUser();
    r.AuthType = "key";
    r.KeyUUID = key->UUID;
    r.WireGuardMode = mode;
    if (mode == "file") r.WireGuardPath = profile;
    r.JumpHostUUID = jump;
    return Save(r);
  };
  auto tunnelled = host("tunnelled", "file", "");
  auto direct = host("direct", "direct", "");
  auto inherits = host("inherits", "inherit", "");
  // Both targets behind a hop merely inherit, so what happens to them shows the hop's own choice.
  // With both defaults set, `behindDirect` would be tunnelled if the target's route were used in
  // place of the hop's.
  auto behindTunnelled = host("behind tunnelled", "inherit", tunnelled);
  auto behindDirect = host("behind direct", "inherit", direct);

  enum Road { Saved, Quick, Identity };
  // An empty default stands for none at that level. `uuid` is used by the saved road only; the
  // other two give the server's address directly.
  struct Case {
    std::string name;
    std::string globalDefault, vaultDefault;
    bool vaultDirect;
    Road road;
    std::string uuid;
    bool viaTunnel;
  } cases[] = {
      {"host's own file", "", "", false, Saved, tunnelled, true},
      {"host behind a hop with its own file", "", "", false, Saved, behindTunnelled, true},
      {"host direct beats the vault default", "", profile, false, Saved, direct, false},
      {"host direct beats the global default", profile, "", false, Saved, direct, false},
      {"hop direct beats every default", profile, profile, false, Saved, behindDirect, false},
      {"no default anywhere", "", "", false, Saved, inherits, false},
      {"vault default", "", profile, false, Saved, inherits, true},
      {"vault direct beats the global default", profile, "", true, Saved, inherits, false},
      {"global default without a vault default", profile, "", false, Saved, inherits, true},
      {"quick connect uses the global default", profile, "", false, Quick, "", true},
      {"quick connect ignores vault defaults", "", profile, false, Quick, "", false},
      {"identity uses its vault's default", "", profile, false, Identity, "", true},
      {"identity under a direct vault", profile, "", true, Identity, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both levels are written for every case, empty values included, so no default is left over
    // from the case before.
    ASSERT_TRUE(wg.SetWireGuardDefault(vaultID, c.vaultDefault, c.vaultDirect));
    ASSERT_TRUE(wg.SetWireGuardDefault("", c.globalDefault, false));
    // Starts as a failure with its own text, so a case that took none of the roads fails in either
    // branch below.
    base::Result<ConnectResponse> r = base::Fail("no road");
    if (c.road == Saved) r = app_->hosts().ConnectSavedTraced(vaultID, c.uuid, 80, 24, "t-" + c.name);
    if (c.road == Quick) r = app_->ssh().Connect(KeyRequest(sshd));
    if (c.road == Identity) r = app_->hosts().ConnectIdentity(vaultID, identity->UUID, sshd.Host(), sshd.Port(), 80, 24);
    // The server can be reached without a tunnel, so success here means the connection was made
    // directly.
    if (!c.viaTunnel) {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE(app_->terminals().Disconnect(r->SessionID));
      continue;
    }
    ASSERT_FALSE(r) << "dialled directly";
    // The failure alone would prove little, as a wrong login fails too. This text comes up only
    // when the connection was handed to the tunnel.
    EXPECT_NE(r.error().message().find("WireGuard: destination is outside the configured AllowedIPs"),
              std::string::npos)
        << r.error().message();
  }
  // Neither the failed tunnelled connects nor the direct ones may leave a tunnel listed.
  EXPECT_TRUE(app_->wireGuard().WireGuardStatus().empty());
}

TEST_F(SavedHostTest, StartupTextsAndSnippetLimits) {
  // The first text loses its final LF, the CR LF inside the second becomes CR, and a single CR
  // joins the two.
  EXPECT_EQ(hosts::combineStartupCommands("cd /srv\n", "ls\r\nuptime"), "cd /srv\rls\ruptime");
  // All line ends at the end go, not just one, and the blank second text adds no CR of its own.
  EXPECT_EQ(hosts::combineStartupCommands("top\r\r\n", "   "), "top");
  EXPECT_EQ(hosts::combineStartupCommands(" \n", "\r\n"), "");
  EXPECT_EQ(hosts::combineStartupCommands("", "a\rb"), "a\rb");

  Start();
  auto vaultID = OpenVault();
  std::string umlauts;
  // The limit counts bytes, not letters: these 16384 bytes still pass, while one more "a" makes
  // 16385 bytes and is refused at only 8193 letters.
  for (int i = 0; i < 8192; ++i) umlauts += "\u00e4";  // 8192 letters, 16384 bytes
  // The explicit length of 5 keeps the NUL inside the string. Without it the text would end after
  // "ls" and be a valid snippet.
  for (const auto& bad : {std::string(16385, 'x'), std::string("ls\0rm", 5), umlauts + "a"}) {
    // The host does not exist, yet the error is about the snippet: it is checked before the vault
    // is read.
    auto r = app_->hosts().ConnectSavedWithStartup(vaultID, "no-such-host", bad, 80, 24);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "connect saved: invalid startup snippet");
  }
  // Within the limit the host is read (and here not found).
  auto r = app_->hosts().ConnectSavedWithStartup(vaultID, "no-such-host", umlauts, 80, 24);
  ASSERT_FALSE(r);
  // Only the difference matters. Any other error shows that the text of exactly 16384 bytes got
  // past the check.
  EXPECT_NE(r.error().message(), "connect saved: invalid startup snippet");
}

// An ad-hoc connection as an identity is remembered with the identity.
TEST_F(SavedHostTest, IdentityConnectionsEnterTheHistory) {
  Sshd sshd(dir_ / "sshd", {.authorizedKeys = {Pub()}});
  ASSERT_TRUE(sshd.Running());
  Trust(sshd);
  Start();
  auto vaultID = OpenVault();
  auto key = app_->keychain().ImportKey({vaultID, "k", key_.string(), ""});
  ASSERT_TRUE(key) << key.error().message();
  auto identity = app_->keychain().SaveIdentity({"", vaultID, "me", testsupport::LoginUser(), "key", "", key->UUID});
  ASSERT_TRUE(identity) << identity.error().message();
  // Goes through the bindings by method name with JSON arguments, so the order of the arguments
  // and the name of the sessionId field in the answer are covered too.
  Bindings b(*app_);
  auto bound = b.Invoke(base::Context::Background(), "ConnectIdentityTraced",
                        nlohmann::json::array({vaultID, identity->UUID, sshd.Host(), sshd.Port(), 80, 24, "id-trace"})
                            .dump());
  ASSERT_TRUE(bound) << bound.error().message();
  ASSERT_TRUE(app_->terminals().Disconnect(nlohmann::json::parse(*bound)["sessionId"].get<std::string>()));
  // The trace ID is the last argument of the call; finding its stages shows that it reached the
  // connection.
  EXPECT_EQ(events_.Stages("id-trace").back(), "session_ready");
  auto history = app_->vaultAccess().vaultStore().value()->History().value();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].AuthType, "identity");
  EXPECT_EQ(history[0].IdentityUUID, identity->UUID);
  EXPECT_EQ(history[0].VaultID, vaultID);
  // The caller never names a user, so this one must come from the identity and still be there
  // after the login was used to connect.
  EXPECT_EQ(history[0].User, testsupport::LoginUser());
  EXPECT_EQ(history[0].Port, sshd.Port());
}


// Three hosts of one team vault take the three ways through applyStoredAuth: refused for its
// shared password, logged in with the member's own login, and automatic with the keys of the
// personal vault.
TEST_F(SavedHostTest, TeamHostsUseTheMembersOwnLogin) {
  Sshd sshd(dir_ / "sshd", {.authorizedKeys = {Pub()}});
  ASSERT_TRUE(sshd.Running());
  Trust(sshd);
  // A team vault whose hosts log in with the member's own login or the
  // automatic one over the member's personal vault.
  auto link = std::make_shared<testfakes::FakeLink>();
  auto team = std::make_shared<testfakes::FakeTeams>();
  // The fakes are handed over as shared pointers, so the test can fill in profiles, logins and the
  // personal vault after the app has started.
  Start([&](Services& s) {
    s.accountLink = link;
    s.teamHosts = team;
  });
  auto teamID = OpenVault();
  auto store = app_->vaultAccess().vaultStore().value();
  team->personal = store->CreateVault("Personal").value().ID;
  auto key = app_->keychain().ImportKey({team->personal, "mine", key_.string(), ""});
  ASSERT_TRUE(key) << key.error().message();
  auto host = [&](const std::string& auth) {
    hosts::SaveHostRequest r;
    r.VaultID = teamID;
    r.Label = auth;
    r.Host = sshd.Host();
    r.Port = sshd.Port();
    // This user cannot log in. The host with an own login therefore works only if the member's
    // user replaces it, and the automatic one has to fail.
    r.User = "someone-else";
    r.AuthType = auth;
    r.Password = "shared";
    return Save(r);
  };
  // Saved before the vault became a team vault.
  auto legacy = host("password");
  auto own = host("automatic");
  auto automatic = host("automatic");
  // From here on the vault counts as a team vault. While there was no profile, a host with a
  // shared password could still be saved.
  link->profiles[teamID] = {"https://sync.invalid", "u1", "r1", "t1"};
  // Only `own` gets a login; for `automatic` the lookup comes back empty. The key is in the
  // personal vault, so the login has to name that vault for the key to be found.
  team->logins[own] = TeamHostLogin{.vaultID = team->personal,
                                    .user = testsupport::LoginUser(),
                                    .authType = "key",
                                    .keyUUID = key->UUID};
  ::unsetenv("SSH_AUTH_SOCK");

  auto refused = app_->hosts().ConnectSaved(teamID, legacy, 80, 24);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "team host: gemeinsam gespeicherte Legacy-Anmeldung ist deaktiviert; Host bearbeiten und eigene "
            "Anmeldung speichern");
  auto r = app_->hosts().ConnectSaved(teamID, own, 80, 24);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(app_->terminals().Disconnect(r->SessionID));
  // Without an own login and without an agent, the personal vault's keys
  // are offered; the host's user stays.
  auto a = app_->hosts().ConnectSaved(teamID, automatic, 80, 24);
  ASSERT_FALSE(a);
  // The server's log shows that the attempt got as far as the login with the record's user, so it
  // did not fail earlier for lack of keys.
  EXPECT_NE(sshd.Log().find("Invalid user someone-else"), std::string::npos) << sshd.Log();
}

// A team host without an own login: the member's agent alone when it holds
// a key; else every key of the member's personal vaults, "Persönlich"
// first; else a word on what to do.
TEST_F(SavedHostTest, TeamHostsWithoutOwnLoginUseTheAgentOrThePersonalKeys) {
  Sshd sshd(dir_ / "sshd", {.authorizedKeys = {Pub()}});
  ASSERT_TRUE(sshd.Running());
  Trust(sshd);
  auto link = std::make_shared<testfakes::FakeLink>();
  // Only the account link is replaced. The member's personal vaults are found through the sync
  // profiles that the `personal` helper below writes to the store.
  Start([&](Services& s) { s.accountLink = link; });
  auto teamID = OpenVault();
  auto store = app_->vaultAccess().vaultStore().value();
  // Personal vaults are the account's vaults that no team shares.
  auto personal = [&](const std::string& name) {
    std::string id = store->CreateVault(name).value().ID;
    vault::SyncProfile p;
    p.ServerURL = "https://sync.invalid";
    p.UserID = "u1";
    p.DeviceID = "d1";
    p.RemoteVaultID = "remote-" + name;
    p.RefreshToken = "refresh";
    p.DevicePrivate.assign(32, 1);
    p.DevicePublic.assign(32, 2);
    EXPECT_TRUE(store->SaveSyncProfile(id, p));
    return id;
  };
  auto fingerprint = [](const fs::path& key) {
    // ssh-keygen prints the length, the fingerprint and a comment with spaces between them. The
    // cut runs from "SHA256:" up to the next space, which is the form sshd writes to its log.
    auto out = testsupport::RunCommand("ssh-keygen -lf " + key.string() + ".pub", false).out;
    return out.substr(out.find("SHA256:"), out.find(' ', out.find("SHA256:")) - out.find("SHA256:"));
  };
  hosts::SaveHostRequest req;
  req.VaultID = teamID;
  req.Label = "team";
  req.Host = sshd.Host();
  req.Port = sshd.Port();
  req.User = testsupport::LoginUser();
  req.AuthType = "automatic";
  // One host serves all three attempts; only the vaults' keys and the agent change between them.
  auto host = Save(req);
  link->profiles[teamID] = {"https://sync.invalid", "u1", "r1", "t1"};
  ::unsetenv("SSH_AUTH_SOCK");

  // This personal vault exists but holds no key yet, so the search runs through it and ends with
  // the advice below.
  auto work = personal("Arbeit");
  auto none = app_->hosts().ConnectSaved(teamID, host, 80, 24);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "keine persönliche Anmeldung gefunden; Host bearbeiten und eigene Anmeldung speichern oder SSH-Agent "
            "aktivieren");

  // The server does not accept this key. Its vault is created after "Arbeit" and still has to come
  // first, with its name in capitals and spaces around it. In order of creation the accepted key
  // would be offered first and this one never tried.
  auto other = testsupport::GenerateKey(dir_, "id_other");
  ASSERT_TRUE(app_->keychain().ImportKey({work, "work", key_.string(), ""}));
  ASSERT_TRUE(app_->keychain().ImportKey({personal(" PERSÖNLICH "), "other", other.string(), ""}));
  auto r = app_->hosts().ConnectSaved(teamID, host, 80, 24);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(app_->terminals().Disconnect(r->SessionID));
  const std::string log = sshd.Log();
  auto triedOther = log.find(fingerprint(other));
  auto accepted = log.find("Accepted publickey");
  ASSERT_NE(triedOther, std::string::npos) << log;
  EXPECT_LT(triedOther, accepted) << "the personal vault's key first";
  // The search starts at the accepting line, so it finds the key that was let in and not an
  // earlier mention of it.
  EXPECT_NE(log.find(fingerprint(key_), accepted), std::string::npos) << log;

  // An agent that holds a key is offered alone: the vault keys stay home.
  testsupport::AgentProcess agent(dir_ / "agent.sock");
  ASSERT_TRUE(agent.ready());
  // A third key that the server does not know. The login has to fail with it; if the vault keys
  // were offered as well, the one in "Arbeit" would let the member in.
  auto agentKey = testsupport::GenerateKey(dir_, "id_agent");
  ASSERT_EQ(testsupport::RunCommand(agent.env() + "ssh-add " + agentKey.string(), true).code, 0);
  ::setenv("SSH_AUTH_SOCK", agent.sock().c_str(), 1);
  // The earlier login already put both vault keys into the log, so only what is written from here
  // on can show that they were not offered again.
  const auto before = sshd.Log().size();
  auto viaAgent = app_->hosts().ConnectSaved(teamID, host, 80, 24);
  ::unsetenv("SSH_AUTH_SOCK");
  ASSERT_FALSE(viaAgent) << "only the agent's key, which the host does not know";
  const std::string after = sshd.Log().substr(before);
  EXPECT_NE(after.find(fingerprint(agentKey)), std::string::npos) << after;
  EXPECT_EQ(after.find(fingerprint(key_)), std::string::npos) << after;
  EXPECT_EQ(after.find(fingerprint(other)), std::string::npos) << after;
}

}  // namespace
}  // namespace velmorane::bridge

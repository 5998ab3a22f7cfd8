// The syncer against the account service double: two or three data folders
// (each its own vault store, as on separate machines) keep one vault in
// step through one service.

#include "cloudsync/syncer.hpp"
#include "cloudsync/syncer_json.hpp"
#include "cloudsync/syncer_fixture.hpp"
#include "cloudsync/testing.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accountservice.hpp"
#include "base/base64.hpp"
#include "syncwire/json.hpp"
#include "synccrypto/devicekey.hpp"
#include "vault/downloadcatalog.hpp"
#include "vault/errors.hpp"

namespace velmorane::cloudsync {
namespace {

using namespace synctest;
using synctest::Device;  // not the service's device record

TEST_F(SyncerTest, EditsAndDeletionsTravelBothWays) {
  Device a("a"), b("b");
  publish(a);
  auto host = a.put("host", R"({"label":"db","host":"10.0.0.5"})");
  auto key = a.put("key", R"({"name":"deploy"})");
  SyncReport first = sync(a);
  EXPECT_EQ(first.Pushed, 2 + 1);  // two records and the download catalog
  EXPECT_EQ(first.Pending, 0);
  EXPECT_NE(first.Synchronized, WallTime{});

  join(a, b, "B");
  sync(b);
  EXPECT_EQ(dataText(b.store->Get(b.vault, host.UUID).value()), R"({"label":"db","host":"10.0.0.5"})");

  // B edits one and deletes the other; A receives both.
  b.put("host", R"({"label":"db","host":"10.0.0.6"})", host.UUID);
  ASSERT_TRUE(b.store->Delete(b.vault, key.UUID));
  SyncReport fromB = sync(b);
  EXPECT_EQ(fromB.Pushed, 2 + 1);
  SyncReport atA = sync(a);
  EXPECT_EQ(atA.Pulled, 3);  // the edit, the deletion and B's newer catalog
  EXPECT_GE(atA.Applied, 2);
  EXPECT_EQ(dataText(a.store->Get(a.vault, host.UUID).value()), R"({"label":"db","host":"10.0.0.6"})");
  EXPECT_TRUE(base::Is(a.store->Get(a.vault, key.UUID).error(), vault::ErrNotFound));

  // And back: A deletes the host.
  ASSERT_TRUE(a.store->Delete(a.vault, host.UUID));
  sync(a);
  sync(b);
  EXPECT_TRUE(base::Is(b.store->Get(b.vault, host.UUID).error(), vault::ErrNotFound));
  EXPECT_EQ(sync(a).Pushed, 0) << "nothing travels twice";
}

TEST_F(SyncerTest, ConcurrentEditsAreAConflictOnBothDevices) {
  Device a("a"), b("b");
  auto host = shareHost(a, b);

  a.put("host", R"({"label":"db-a"})", host.UUID);
  // B writes twice, so its version is the newer one on both devices and the
  // merge result does not hang on which edit came in the same second.
  b.put("host", R"({"label":"db-b?"})", host.UUID);
  b.put("host", R"({"label":"db-b"})", host.UUID);
  // A publishes no catalog this time, so A's edit and B's flagged one reach
  // B on one pull page: B then sees its own version disputed by A's.
  service_->InjectFault("GET /v1/vaults/{id}/download-catalog", Fault{.status = 503, .type = "unavailable"});
  sync(a);
  SyncReport atB = sync(b);
  SyncReport atA = sync(a);
  ASSERT_EQ(atB.Conflicts.size(), 1u);
  ASSERT_EQ(atA.Conflicts.size(), 1u);
  EXPECT_EQ(atB.Conflicts[0].ObjectID, host.UUID);
  EXPECT_EQ(atA.Conflicts[0].ChangeID, atB.Conflicts[0].ChangeID);
  EXPECT_EQ(dataText(a.store->Get(a.vault, host.UUID).value()), R"({"label":"db-b"})");
  EXPECT_EQ(atA.Pushed, 0) << "an open conflict holds the catalog back";
}

TEST_F(SyncerTest, SessionIsRefreshedOnlyWhenDue) {
  Device a("a");
  publish(a);
  struct Case {
    std::int64_t secondsLeft;
    bool refreshed;
  };
  for (auto tc : {Case{121, false}, Case{120, true}}) {
    auto p = a.profile();
    p.AccessExpires = base::UnixSeconds(clock_.Now()) + tc.secondsLeft;
    ASSERT_TRUE(a.store->SaveSyncProfile(a.vault, p));
    service_->ClearRequests();
    auto s = syncer(a).Session(kCtx, a.vault);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(service_->Requests("POST /v1/auth/refresh").size(), tc.refreshed ? 1u : 0u)
        << tc.secondsLeft;
    EXPECT_EQ(s->Profile.AccessToken != p.AccessToken, tc.refreshed);
    EXPECT_EQ(a.profile().AccessToken, s->Profile.AccessToken);
  }

  // An empty access token is refreshed whatever the expiry says.
  auto p = a.profile();
  p.AccessToken.clear();
  p.AccessExpires = base::UnixSeconds(clock_.Now()) + 3600;
  ASSERT_TRUE(a.store->SaveSyncProfile(a.vault, p));
  ASSERT_TRUE(syncer(a).Session(kCtx, a.vault));
  EXPECT_FALSE(a.profile().AccessToken.empty());
}

TEST_F(SyncerTest, TokenThatLapsesBetweenRunsIsRefreshedAndTheRunGoesOn) {
  Device a("a");
  publish(a);
  a.put("host", R"({"label":"db"})");
  // The service's tokens last 15 minutes; an hour later the stored one is
  // dead at the service too.
  clock_.Advance(1h);
  auto old = a.profile().RefreshToken;
  service_->ClearRequests();
  SyncReport r = sync(a);
  EXPECT_EQ(r.Pushed, 1 + 1);
  EXPECT_EQ(service_->Requests("POST /v1/auth/refresh").size(), 1u);
  EXPECT_NE(a.profile().RefreshToken, old);
}

TEST_F(SyncerTest, RefreshTokenUsedTwiceIsRecoveredThroughTheHook) {
  Device a("a");
  publish(a);
  // Someone else used the vault session's refresh token first.
  auto p = a.profile();
  ASSERT_TRUE(client().Refresh(kCtx, p.RefreshToken));
  p.AccessExpires = 0;
  ASSERT_TRUE(a.store->SaveSyncProfile(a.vault, p));

  // Without a hook the run fails with the refresh's problem.
  auto plain = syncer(a).Sync(kCtx, a.vault);
  ASSERT_FALSE(plain.Status);
  EXPECT_EQ(plain.Status.error().message().rfind("sync: refresh session: ", 0), 0u);
  EXPECT_EQ(plain.Report.Synchronized, WallTime{});

  int calls = 0;
  auto s = syncer(a);
  s.WithSessionRecovery([&](const base::Context& ctx) -> base::Result<cloudsync::Session> {
    ++calls;
    // The account's own recovery may reach for vault sessions of this
    // store: that must not wait on a lock the syncer holds.
    (void)Syncer(*a.store).WithClock([this] { return clock_.Now(); }).Session(ctx, a.vault);
    return client().ForkSession(ctx, a.session.AccessToken);
  });
  auto out = s.Sync(kCtx, a.vault);
  ASSERT_TRUE(out.Status) << out.Status.error().message();
  EXPECT_EQ(calls, 1);
  EXPECT_NE(a.profile().RefreshToken, p.RefreshToken);
}

TEST_F(SyncerTest, RecoveredSessionMustMatchAccountAndDevice) {
  Device a("a"), other("other");
  publish(a);
  auto p = a.profile();
  ASSERT_TRUE(client().Refresh(kCtx, p.RefreshToken));
  p.AccessExpires = 0;
  ASSERT_TRUE(a.store->SaveSyncProfile(a.vault, p));
  auto stranger = service_->CreateAccount("eve@example.org", kPassword, "E", other.keys.Public);
  auto sameUserOtherDevice = service_->AddDevice(kEmail, "C", other.keys.Public);

  struct Case {
    const char* name;
    std::function<cloudsync::Session()> replacement;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"no lifetime", [&] { auto s = client().ForkSession(kCtx, a.session.AccessToken).value(); s.ExpiresIn = 0; return s; },
       "sync: recovered session does not match the Vault account device"},
      {"another account", [&] { return stranger; },
       "sync: recovered session does not match the Vault account device"},
      {"another device without user id",
       [&] { auto s = sameUserOtherDevice; s.User.ID.clear(); return s; },
       "sync: recovered session does not match the Vault account device or key"},
      {"another device whose key does not open the keyring", [&] { return sameUserOtherDevice; },
       "sync: recovered session does not match the Vault account device or key"},
  };
  for (const auto& tc : cases) {
    auto s = syncer(a);
    s.WithSessionRecovery([&](const base::Context&) -> base::Result<cloudsync::Session> {
      return tc.replacement();
    });
    auto got = s.Session(kCtx, a.vault);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(got.error().message(), tc.want) << tc.name;
    EXPECT_EQ(a.profile().RefreshToken, p.RefreshToken) << tc.name << ": profile unchanged";
  }

  // Same user, empty user id, this device: accepted.
  auto s = syncer(a);
  s.WithSessionRecovery([&](const base::Context& ctx) -> base::Result<cloudsync::Session> {
    auto fork = client().ForkSession(ctx, a.session.AccessToken);
    if (fork) fork->User.ID.clear();
    return fork;
  });
  EXPECT_TRUE(s.Session(kCtx, a.vault));
}

TEST_F(SyncerTest, InvalidRefreshIsToldByStatusAndTypeSegment) {
  struct Case {
    std::int64_t status;
    std::string type;
    bool want;
  };
  const std::vector<Case> cases = {
      {401, "invalid_refresh", true},
      {401, "https://errors.example/auth/invalid_refresh/", true},
      {401, "urn:x:invalid_refresh//", false},
      {400, "invalid_refresh", false},
      {401, "not_invalid_refresh", false},
      {401, "invalid_refresh_token", false},
  };
  for (const auto& tc : cases) {
    auto err = base::Wrap("sync: ", base::Error::WithDetail("x", Problem{tc.status, tc.type, ""}));
    EXPECT_EQ(isInvalidRefresh(err), tc.want) << tc.status << " " << tc.type;
  }
  EXPECT_FALSE(isInvalidRefresh(base::Error("sync: request failed: refused")));
}

TEST_F(SyncerTest, KeyVersionChangeMakesTheOtherDeviceRefetchTheKeyring) {
  Device a("a"), b("b");
  shareHost(a, b);

  // A rotates to version 2 (what key rotation does on the service) and
  // writes with it.
  auto p = a.profile();
  synccrypto::Keyring ring;
  ring.Current = 2;
  for (const auto& [v, key] : p.SyncKeys) ring.Keys.emplace(v, synccrypto::SecretBytes(vault::ByteView(key)));
  ring.Keys.emplace("2", synccrypto::SecretBytes(vault::Blob(32, 0x42)));
  auto plain = ring.Encode().value();
  std::map<std::string, std::vector<std::uint8_t>> envelopes;
  for (const Device* d : {&a, &b}) {
    envelopes[d->session.Device.ID] =
        synccrypto::Wrap(d->keys.Public, plain.view(), synccrypto::VaultKeyAD(p.RemoteVaultID)).value();
  }
  ASSERT_TRUE(client().RotateVaultKey(kCtx, a.session.AccessToken, p.RemoteVaultID, 2, envelopes));
  auto host2 = a.put("host", R"({"label":"web"})");
  sync(a);  // A sees the new key version in the vault list and refetches
  EXPECT_EQ(a.profile().KeyVersion, 2);

  service_->ClearRequests();
  sync(b);
  EXPECT_EQ(service_->Requests("GET /v1/vaults/{id}/wrapped-key").size(), 1u);
  EXPECT_EQ(b.profile().KeyVersion, 2);
  EXPECT_EQ(dataText(b.store->Get(b.vault, host2.UUID).value()), R"({"label":"web"})");
}

// The service knows every device's public key, so it can seal a keyring of
// its own making to one; a device that took it would seal its next changes
// for the service to read. A keyring from the service is taken only when it
// keeps every key the device holds.
TEST_F(SyncerTest, KeyringOfTheServicesOwnMakingIsRefused) {
  Device a("a"), b("b");
  shareHost(a, b);
  const std::string remote = a.profile().RemoteVaultID;
  const vault::Blob held = a.profile().SyncKeys.at("1");
  Device spy("spy");  // opens changes with the keys the service made
  spy.vault = spy.store->CreateVault("Spy").value().ID;
  LogLines logged;

  // A ring with only the new version, and one that also forges version 1.
  for (bool forgeOlder : {false, true}) {
    auto forged = service_->SubstituteKeyring(remote, a.session.Device.ID, forgeOlder);
    a.put("host", R"({"label":"web","password":"hunter2"})");
    auto out = syncer(a).Sync(kCtx, a.vault);
    ASSERT_FALSE(out.Status) << forgeOlder;
    EXPECT_EQ(out.Status.error().message(),
              "sync: the Vault keyring from the service lacks or changes key version 1 that this device holds; the "
              "device keeps its own keyring");
    auto kept = a.profile();
    EXPECT_EQ(kept.KeyVersion, 1);
    ASSERT_EQ(kept.SyncKeys.size(), 1u);
    EXPECT_EQ(kept.SyncKeys.at("1"), held);
    // The service cannot open any change it holds with the keys it made.
    auto stored = client().Pull(kCtx, b.profile().AccessToken, remote, 0).value();
    ASSERT_FALSE(stored.Changes.empty());
    for (const auto& ch : stored.Changes) {
      if (ch.ObjectType == "download-catalog") continue;  // applied on a path of its own
      vault::SyncApplyMemory memory;
      auto opened = spy.store->ApplySyncChangesWithKeys(spy.vault, remote, "", forged, {ch}, memory);
      EXPECT_TRUE(opened.error) << "revision " << ch.Revision << " opens with the service's keys";
    }
  }
  EXPECT_EQ(logged.count("sync: Vault " + remote + ": the Vault keyring from the service lacks"), 2u);

  // The honest other device keeps working, on both sides of the attack.
  auto written = b.put("host", R"({"label":"from B"})");
  SyncReport r = sync(b);
  EXPECT_EQ(r.Pending, 0);
  EXPECT_EQ(b.profile().KeyVersion, 1);
  EXPECT_EQ(dataText(b.store->Get(b.vault, written.UUID).value()), R"({"label":"from B"})");
}

// The cursor names the last change the device received, never a revision an
// answer merely claims: otherwise one answer skips every change up to it.
TEST_F(SyncerTest, CursorMovesOnlyToRevisionsTheDeviceReceived) {
  Device a("a"), b("b");
  shareHost(a, b);
  const std::int64_t head = b.store->SyncCursor(b.vault).value();
  ASSERT_GT(head, 0);

  service_->InjectFault("GET /v1/vaults/{id}/changes",
                        {.status = 200, .body = R"({"changes":[],"headRevision":1000000000})"});
  (void)syncer(b).Sync(kCtx, b.vault);
  EXPECT_EQ(b.store->SyncCursor(b.vault).value(), head);

  // A cursor that an answer like it left beyond the service's head (data
  // from before this rule) is dropped and logged, with the vault list
  // answering and without it, and the missed changes arrive.
  LogLines logged;
  for (bool listed : {true, false}) {
    ASSERT_TRUE(b.store->SetSyncCursor(b.vault, 1'000'000'000));
    auto missed = a.put("host", R"({"label":"missed"})");
    sync(a);
    if (!listed) service_->InjectFault("GET /v1/vaults", {.status = 500});
    sync(b);
    EXPECT_EQ(dataText(b.store->Get(b.vault, missed.UUID).value()), R"({"label":"missed"})") << listed;
    EXPECT_EQ(b.store->SyncCursor(b.vault).value(), a.store->SyncCursor(a.vault).value()) << listed;
  }
  EXPECT_EQ(logged.count("stored cursor 1000000000 is beyond the service's head"), 2u);
}

TEST_F(SyncerTest, FreshDeviceGetsItsBootstrapThenTheHistory) {
  Device a("a"), b("b");
  publish(a);
  std::vector<vault::Record> written;
  for (int i = 0; i < 5; ++i) written.push_back(a.put("host", R"({"n":)" + std::to_string(i) + "}"));
  // Two versions of one record: the bootstrap hands out only the newest.
  a.put("host", R"({"n":"again"})", written[0].UUID);
  sync(a);
  a.put("host", R"({"n":"last"})", written[0].UUID);
  sync(a);

  join(a, b, "B");
  std::vector<std::int64_t> transferCursors;
  int pulls = 0;
  auto s = syncer(b);
  s.WithTransferProgress([&](std::int64_t cursor, std::int64_t, std::int64_t) { transferCursors.push_back(cursor); })
      .WithPullProgress([&] { ++pulls; });
  service_->ClearRequests();
  auto out = s.Sync(kCtx, b.vault);
  ASSERT_TRUE(out.Status) << out.Status.error().message();
  EXPECT_EQ(service_->Requests("GET /v1/vaults/{id}/bootstrap").size(), 1u);
  ASSERT_FALSE(transferCursors.empty());
  EXPECT_EQ(transferCursors.front(), 0) << "the bootstrap page reports cursor 0";
  EXPECT_GT(pulls, 0);
  EXPECT_EQ(dataText(b.store->Get(b.vault, written[0].UUID).value()), R"({"n":"last"})");
  EXPECT_EQ(out.Report.HeadRevision, b.store->SyncCursor(b.vault).value());
  // No longer fresh: the next run asks for no bootstrap.
  service_->ClearRequests();
  sync(b);
  EXPECT_TRUE(service_->Requests("GET /v1/vaults/{id}/bootstrap").empty());
}

TEST_F(SyncerTest, BootstrapThatTheServiceDoesNotOfferLeavesTheRunToThePull) {
  Device a("a"), b("b");
  publish(a);
  auto host = a.put("host", R"({"label":"db"})");
  sync(a);
  join(a, b, "B");
  service_->InjectFault("GET /v1/vaults/{id}/bootstrap", Fault{.status = 404, .type = "not_found"});
  SyncReport r = sync(b);
  EXPECT_EQ(dataText(b.store->Get(b.vault, host.UUID).value()), R"({"label":"db"})");
  EXPECT_GT(r.Pulled, 0);
}

// Pages the service answers are checked before anything in them is opened.
TEST_F(SyncerTest, MalformedBootstrapAndPullPagesAreRefused) {
  Device a("a");
  publish(a);  // linked and still fresh: every run bootstraps
  using testing::WireChange;
  auto page = [](std::vector<syncwire::Change> changes, std::int64_t head, bool complete) {
    return nlohmann::json({{"changes", changes}, {"headRevision", head}, {"complete", complete}}).dump();
  };
  std::vector<syncwire::Change> many;
  for (int i = 1; i <= 65; ++i) many.push_back(WireChange(i));
  auto badID = WireChange(1);
  badID.ChangeID = "x";
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // empty: any failure but the page checks'
  };
  const std::vector<Case> cases = {
      {"65 changes", page(many, 65, true), "sync: invalid bootstrap page"},
      {"revisions not rising", page({WireChange(2), WireChange(2)}, 2, true), "sync: invalid bootstrap change"},
      {"revision above the head", page({WireChange(3)}, 2, true), "sync: invalid bootstrap change"},
      {"ciphertext above 87,384 characters", page({WireChange(1, 87'388)}, 1, true), "sync: invalid bootstrap change"},
      {"ciphertext of 87,384 characters", page({WireChange(1, 87'384)}, 1, true), ""},
      {"change that breaks the wire rules", page({badID}, 1, true), "sync: invalid bootstrap change"},
      {"empty page before the head", page({}, 3, false), "sync: bootstrap made no progress"},
  };
  for (const auto& tc : cases) {
    service_->InjectFault("GET /v1/vaults/{id}/bootstrap", Fault{.status = 200, .body = tc.body});
    auto out = syncer(a).Sync(kCtx, a.vault);
    service_->ClearFaults();
    ASSERT_FALSE(out.Status) << tc.name;
    if (tc.want.empty()) {
      EXPECT_NE(out.Status.error().message().rfind("sync: invalid bootstrap", 0), 0u) << tc.name;
    } else {
      EXPECT_EQ(out.Status.error().message(), tc.want) << tc.name;
    }
  }

  service_->InjectFault("GET /v1/vaults/{id}/bootstrap", Fault{.status = 404, .type = "not_found", .times = 0});
  service_->InjectFault("GET /v1/vaults/{id}/changes", Fault{.status = 200, .body = page({badID}, 1, false)});
  auto out = syncer(a).Sync(kCtx, a.vault);
  ASSERT_FALSE(out.Status);
  EXPECT_EQ(out.Status.error().message(), "sync: invalid pulled change: changeId must be a UUID");
  EXPECT_EQ(a.store->SyncCursor(a.vault).value(), 0);
}

TEST_F(SyncerTest, OutboxOf250PushesInPagesOf100) {
  Device a("a");
  publish(a);
  for (int i = 0; i < 250; ++i) a.put("snippet", R"({"i":)" + std::to_string(i) + "}");
  service_->ClearRequests();
  SyncReport r = sync(a);
  auto pushes = service_->Requests("POST /v1/vaults/{id}/changes");
  ASSERT_GE(pushes.size(), 3u);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 3; ++i) {
    sizes.push_back(nlohmann::json::parse(pushes[i].body)["changes"].size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  // The pull stops after 200 of the 250 accepted changes came back, so the
  // run is not in step and publishes no catalog.
  EXPECT_EQ(r.Pushed, 250);
  EXPECT_EQ(r.Pending, 0);
  EXPECT_EQ(r.Pulled, 200);
}

TEST_F(SyncerTest, DownloadOnlyDeviceNeverPushes) {
  Device a("a"), b("b");
  publish(a);
  a.put("host", R"({"label":"db"})");
  sync(a);
  join(a, b, "B");
  b.put("host", R"({"label":"local only"})");
  service_->ClearRequests();
  auto s = syncer(b);
  s.WithDownloadOnly(true);
  auto out = s.Sync(kCtx, b.vault);
  ASSERT_TRUE(out.Status) << out.Status.error().message();
  EXPECT_TRUE(service_->Requests("POST /v1/vaults/{id}/changes").empty());
  EXPECT_EQ(out.Report.Pushed, 0);
  EXPECT_GT(out.Report.Pulled, 0);
}

TEST_F(SyncerTest, CatalogListsProjectsBeforeTheirRecordsArrive) {
  Device a("a"), b("b");
  publish(a);
  auto project = a.put("agent-project", R"({"name":"api"})");
  a.put("agent-project-session", R"({"projectUuid":")" + project.UUID + R"("})");
  for (int i = 0; i < 3; ++i) a.put("host", R"({"n":)" + std::to_string(i) + "}");
  SyncReport published = sync(a);
  EXPECT_EQ(published.Pushed, 5 + 1);

  join(a, b, "B");
  // No bootstrap and no pull get through: only the catalog can bring the
  // project.
  service_->InjectFault("GET /v1/vaults/{id}/bootstrap", Fault{.status = 404, .type = "not_found"});
  service_->InjectFault("GET /v1/vaults/{id}/changes", Fault{.status = 503, .type = "unavailable", .times = 0});
  auto out = syncer(b).Sync(kCtx, b.vault);
  EXPECT_FALSE(out.Status);
  auto def = b.store->Get(b.vault, project.UUID);
  ASSERT_TRUE(def) << def.error().message();
  EXPECT_EQ(dataText(*def), R"({"name":"api"})");
  auto catalog = b.store->Get(b.vault, vault::DownloadCatalogID(a.profile().RemoteVaultID));
  ASSERT_TRUE(catalog);
  auto decoded = vault::DecodeDownloadCatalog(a.profile().RemoteVaultID, *catalog).value();
  ASSERT_EQ(decoded.Projects.size(), 1u);
  EXPECT_EQ(decoded.Projects[0].Records.size(), 2u);

  service_->ClearFaults();
  sync(b);
  EXPECT_EQ(b.store->ListTypes(b.vault, {"host"}).value().size(), 3u);
}

TEST_F(SyncerTest, PermanentlyRefusedPushDoesNotBlockPulls) {
  Device a("a"), b("b");
  publish(a);
  sync(a);
  join(a, b, "B");
  sync(b);
  b.put("host", R"({"label":"refused"})");
  auto fromA = a.put("host", R"({"label":"from A"})");
  sync(a);

  service_->InjectFault("POST /v1/vaults/{id}/changes",
                        Fault{.status = 403, .type = "forbidden", .detail = "viewers cannot change a vault", .times = 0});
  auto out = syncer(b).Sync(kCtx, b.vault);
  ASSERT_FALSE(out.Status);
  EXPECT_EQ(out.Status.error().message(), "sync: push changes: viewers cannot change a vault");
  EXPECT_EQ(dataText(b.store->Get(b.vault, fromA.UUID).value()), R"({"label":"from A"})");
  EXPECT_EQ(out.Report.Pending, 1);

  // Nothing accepted is a refusal too.
  service_->ClearFaults();
  service_->InjectFault("POST /v1/vaults/{id}/changes",
                        Fault{.status = 200, .body = R"({"accepted":[],"headRevision":0})"});
  out = syncer(b).Sync(kCtx, b.vault);
  ASSERT_FALSE(out.Status);
  EXPECT_TRUE(base::Is(out.Status.error(), ErrNothingAccepted));
  EXPECT_EQ(out.Report.Pending, 1);

  // An authentication failure still ends the run at once.
  service_->ClearFaults();
  service_->InjectFault("POST /v1/vaults/{id}/changes", Fault{.status = 401, .type = "unauthorized"});
  service_->ClearRequests();
  out = syncer(b).Sync(kCtx, b.vault);
  ASSERT_FALSE(out.Status);
  EXPECT_TRUE(service_->Requests("GET /v1/vaults/{id}/changes").empty());
}

TEST_F(SyncerTest, DisconnectAndReconnectStartFromAClearSyncState) {
  Device a("a");
  publish(a);
  a.put("host", R"({"label":"db"})");
  sync(a);
  ASSERT_TRUE(syncer(a).Disconnect(kCtx, a.vault));
  EXPECT_TRUE(base::Is(a.store->SyncProfile(a.vault).error(), vault::ErrNotFound));
  EXPECT_EQ(a.store->SyncCursor(a.vault).value(), 0);
  // Never linked: nothing to do.
  ASSERT_TRUE(syncer(a).Disconnect(kCtx, a.vault));

  auto p = syncer(a).ConnectVault(kCtx, a.vault, url_, "A", a.keys.Private.view(), a.keys.Public,
                                  fork(a));
  ASSERT_TRUE(p) << p.error().message();
  SyncReport r = sync(a);
  EXPECT_GE(r.Pushed, 1) << "the new remote copy gets the record again";
  EXPECT_EQ(r.Pending, 0);
}

TEST_F(SyncerTest, LinkingRefusesBadKeysAndNamesMissingVaults) {
  Device a("a");
  a.vault = a.store->CreateVault("Work").value().ID;
  a.session = service_->CreateAccount(kEmail, kPassword, "A", a.keys.Public);
  vault::Blob shortKey(31, 1);
  service_->ClearRequests();
  auto bad = syncer(a).ConnectVault(kCtx, a.vault, url_, "A", shortKey, a.keys.Public, a.session);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "sync: invalid account device key");
  EXPECT_TRUE(service_->Requests().empty());

  auto p = syncer(a).ConnectVault(kCtx, a.vault, url_, "A", a.keys.Private.view(), a.keys.Public,
                                  a.session);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->KeyVersion, 1);
  EXPECT_EQ(p->SyncKeys.at("1"), a.store->ExportVaultKey(a.vault).value());
  auto vaults = client().Vaults(kCtx, a.session.AccessToken).value();
  ASSERT_EQ(vaults.size(), 1u);
  EXPECT_EQ(vaults[0].Name, "Work");

  Vault incomplete{"", "x"};
  auto imported = syncer(a).ImportVault(kCtx, url_, "A", incomplete, a.keys.Private.view(),
                                        a.keys.Public, a.session);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message(), "sync: incomplete remote vault");
}

TEST(SyncReportTest, JSONKeysAndTimes) {
  SyncReport r;
  r.Pushed = 3;
  r.HeadRevision = 9;
  EXPECT_EQ(nlohmann::ordered_json(r).dump(),
            R"({"pushed":3,"pulled":0,"applied":0,"headRevision":9,"pending":0,"conflicts":null,)"
            R"("synchronized":"0001-01-01T00:00:00Z"})");
  r.Conflicts.push_back({"c1", "o1", "host", 7, WallTime(std::chrono::seconds(1'760'000'000))});
  r.Synchronized = WallTime(std::chrono::seconds(1'760'000'001));
  auto j = nlohmann::json(r);
  EXPECT_EQ(j["conflicts"][0]["changeId"], "c1");
  EXPECT_EQ(j["synchronized"], "2025-10-09T08:53:21Z");
}

TEST(BoundedPushBatchTest, KeepsTheLongestLeadingPartThatFits) {
  auto change = [](std::size_t size) {
    syncwire::Change c;
    c.ChangeID = "c";
    c.Ciphertext.assign(size, 'A');
    return c;
  };
  std::vector<syncwire::Change> three = {change(100), change(100), change(100)};
  auto bodyOf = [](std::vector<syncwire::Change> cs) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : cs) list.push_back(c);
    return static_cast<std::int64_t>(nlohmann::json({{"changes", list}}).dump().size());
  };
  std::int64_t two = bodyOf({three[0], three[1]});
  EXPECT_EQ(boundedPushBatch(three, bodyOf(three)).size(), 3u);
  EXPECT_EQ(boundedPushBatch(three, bodyOf(three) - 1).size(), 2u);
  EXPECT_EQ(boundedPushBatch(three, two).size(), 2u);
  EXPECT_EQ(boundedPushBatch(three, 10).size(), 1u) << "one change is always sent";
  EXPECT_EQ(boundedPushBatch(three, 0).size(), 3u);
  EXPECT_EQ(boundedPushBatch({change(8 << 20)}, 7 << 20).size(), 1u);
}

}  // namespace
}  // namespace velmorane::cloudsync

// The rules the double keeps where the client leaves them to the service,
// as later suites rely on them: rotating refresh tokens, idempotent pushes
// and the conflict flag, access to wrapped keys, bootstrap pages and the
// download catalog.

#include <gtest/gtest.h>

#include <optional>

#include "accountservice.hpp"
#include "base/base64.hpp"
#include "base/context.hpp"
#include "cloudsync/client.hpp"
#include "syncwire/change.hpp"

namespace velmorane::accountdouble {
namespace {

using base::Context;
using cloudsync::Client;
using cloudsync::Session;

const std::vector<std::uint8_t> kKey(32, 7);
const std::vector<std::uint8_t> kEnvelope(48, 9);
const std::string kVaultID = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

// The status and type of a failed call's problem, or {0, ""}.
template <typename T>
std::pair<std::int64_t, std::string> problemOf(const base::Result<T>& r) {
  if (r) return {0, ""};
  const auto* p = cloudsync::AsProblem(r.error());
  return p ? std::pair{p->Status, p->Type} : std::pair{std::int64_t{-1}, r.error().message()};
}

syncwire::Change change(const std::string& objectID, std::int64_t baseRevision,
                        const std::string& type = "record") {
  syncwire::Change c;
  c.ChangeID = syncwire::NewUUID().value();
  c.ObjectID = objectID;
  c.ObjectType = type;
  c.BaseRevision = baseRevision;
  c.Schema = 1;
  c.KeyVersion = 1;
  c.Nonce = base::EncodeBase64(std::vector<std::uint8_t>(24, 1));
  c.Ciphertext = base::EncodeBase64(std::vector<std::uint8_t>(40, 2));
  c.ClientTime = base::WallTime{std::chrono::hours(24 * 20000)};
  return c;
}

class ServiceRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.Start());
    client = Client::New(service.URL()).value();
    ada = service.CreateAccount("ada@example.test", "correct horse", "laptop", kKey);
  }
  // A second device of ada's, signed in through the browser: its account
  // session.
  Session signInSecondDevice() {
    auto start = client->StartOIDC(ctx, "", "desktop", kKey).value();
    EXPECT_TRUE(service.ApproveSignIn(start.TransactionID, "ada@example.test"));
    auto poll = client->PollOIDC(ctx, start.TransactionID, start.PollSecret).value();
    return poll.Session.value();
  }
  // The vault session such a device forks from its account session.
  Session secondDevice() { return client->ForkSession(ctx, signInSecondDevice().AccessToken).value(); }

  AccountService service;
  std::optional<Client> client;
  Context ctx = Context::Background();
  Session ada;
};

TEST_F(ServiceRulesTest, RefreshTokensRotate) {
  auto first = client->Refresh(ctx, ada.RefreshToken);
  ASSERT_TRUE(first) << first.error().message();
  // The token just used is spent, the new one works once.
  EXPECT_EQ(problemOf(client->Refresh(ctx, ada.RefreshToken)), std::pair(std::int64_t{401}, std::string("invalid_refresh")));
  auto second = client->Refresh(ctx, first->RefreshToken);
  ASSERT_TRUE(second) << second.error().message();
  // The access token of a rotated pair no longer opens anything.
  EXPECT_EQ(problemOf(client->AIStatus(ctx, first->AccessToken)).first, 401);
  EXPECT_TRUE(client->AIStatus(ctx, second->AccessToken));
  // A forked session lives on its own; logging out ends only the one.
  auto fork = client->ForkSession(ctx, second->AccessToken);
  ASSERT_TRUE(fork) << fork.error().message();
  ASSERT_TRUE(client->Logout(ctx, second->RefreshToken));
  EXPECT_EQ(problemOf(client->Refresh(ctx, second->RefreshToken)), std::pair(std::int64_t{401}, std::string("invalid_refresh")));
  EXPECT_TRUE(client->AIStatus(ctx, fork->AccessToken));
}

TEST_F(ServiceRulesTest, PushesAreIdempotentAndFlagConflicts) {
  ASSERT_TRUE(client->CreateVault(ctx, ada.AccessToken, kVaultID, "Team", kEnvelope));
  Session other = secondDevice();
  const std::string object = "0b9d7a52-1c3e-4d8f-a6b4-5e7c9d2f1a30";

  auto mine = change(object, 0);
  auto pushed = client->Push(ctx, ada.AccessToken, kVaultID, {mine});
  ASSERT_TRUE(pushed) << pushed.error().message();
  ASSERT_EQ(pushed->Accepted.size(), 1u);
  EXPECT_EQ(pushed->Accepted[0].Revision, 1);
  EXPECT_FALSE(pushed->Accepted[0].Conflict);
  // The same change id again, as after a lost answer: stored once.
  auto again = client->Push(ctx, ada.AccessToken, kVaultID, {mine});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Accepted[0].Revision, 1);
  EXPECT_EQ(again->HeadRevision, 1);

  struct Step {
    const char* name;
    const Session* by;
    std::int64_t base;
    bool conflict;
  };
  const Step steps[] = {
      {"own change on a newer state", &ada, 0, false},
      {"other device on an older state", &other, 1, true},
      {"other device on the newest state", &other, 3, false},
  };
  std::int64_t head = 1;
  for (const auto& s : steps) {
    auto got = client->Push(ctx, s.by->AccessToken, kVaultID, {change(object, s.base)});
    ASSERT_TRUE(got) << s.name << ": " << got.error().message();
    EXPECT_EQ(got->Accepted[0].Revision, ++head) << s.name;
    EXPECT_EQ(got->Accepted[0].Conflict, s.conflict) << s.name;
    EXPECT_EQ(got->Accepted[0].DeviceID, s.by->Device.ID) << s.name;
  }
  // A change that breaks the change-record rules is refused whole.
  auto bad = change(object, head);
  bad.Nonce = "not base64";
  EXPECT_EQ(problemOf(client->Push(ctx, ada.AccessToken, kVaultID, {change(object, head), bad})),
            std::pair(std::int64_t{400}, std::string("invalid_change")));
  EXPECT_EQ(client->Pull(ctx, ada.AccessToken, kVaultID, 0).value().HeadRevision, head);
}

TEST_F(ServiceRulesTest, WrappedKeysPerDevice) {
  ASSERT_TRUE(client->CreateVault(ctx, ada.AccessToken, kVaultID, "Team", kEnvelope));
  Session other = secondDevice();
  Session bob = service.CreateAccount("bob@example.test", "battery staple", "pc", kKey);
  EXPECT_TRUE(client->WrappedKey(ctx, ada.AccessToken, kVaultID));
  EXPECT_EQ(problemOf(client->WrappedKey(ctx, other.AccessToken, kVaultID)).first, 404);
  EXPECT_EQ(problemOf(client->WrappedKey(ctx, bob.AccessToken, kVaultID)).first, 403);
  EXPECT_EQ(problemOf(client->WrappedKey(ctx, ada.AccessToken, "3d6e2b5c-2f1f-4a9b-8c1e-6a7b8c9d0e1f")).first, 404);
  // Once the owner hands it an envelope, the second device has one too.
  ASSERT_TRUE(client->PutWrappedKey(ctx, ada.AccessToken, kVaultID, other.Device.ID, kEnvelope, 1));
  EXPECT_TRUE(client->WrappedKey(ctx, other.AccessToken, kVaultID));
}

TEST_F(ServiceRulesTest, BootstrapPagesAndTheCatalog) {
  ASSERT_TRUE(client->CreateVault(ctx, ada.AccessToken, kVaultID, "Team", kEnvelope));
  std::vector<syncwire::Change> changes;
  for (int i = 0; i < 70; ++i) changes.push_back(change(syncwire::NewUUID().value(), 0));
  ASSERT_TRUE(client->Push(ctx, ada.AccessToken, kVaultID, changes));
  // The first page fixes the snapshot; the next one continues up to it.
  auto first = client->PullBootstrap(ctx, ada.AccessToken, kVaultID, 0, 0).value();
  EXPECT_EQ(first.Changes.size(), 64u);
  EXPECT_EQ(first.HeadRevision, 70);
  EXPECT_FALSE(first.Complete);
  ASSERT_TRUE(client->Push(ctx, ada.AccessToken, kVaultID, {change(syncwire::NewUUID().value(), 0)}));
  auto second = client->PullBootstrap(ctx, ada.AccessToken, kVaultID, 64, 70).value();
  ASSERT_EQ(second.Changes.size(), 6u);
  EXPECT_EQ(second.Changes.front().Revision, 65);
  EXPECT_EQ(second.HeadRevision, 70);
  EXPECT_TRUE(second.Complete);

  // The catalog is offered only while it is the newest change.
  EXPECT_TRUE(client->DownloadCatalog(ctx, ada.AccessToken, kVaultID).value().Changes.empty());
  auto catalog = client->Push(ctx, ada.AccessToken, kVaultID,
                             {change(syncwire::NewUUID().value(), 71, "download-catalog")});
  ASSERT_TRUE(catalog) << catalog.error().message();
  auto offered = client->DownloadCatalog(ctx, ada.AccessToken, kVaultID).value();
  ASSERT_EQ(offered.Changes.size(), 1u);
  EXPECT_EQ(offered.Changes[0].Revision, 72);
  EXPECT_EQ(offered.HeadRevision, 72);
  ASSERT_TRUE(client->Push(ctx, ada.AccessToken, kVaultID, {change(syncwire::NewUUID().value(), 0)}));
  auto later = client->DownloadCatalog(ctx, ada.AccessToken, kVaultID).value();
  EXPECT_TRUE(later.Changes.empty());
  EXPECT_EQ(later.HeadRevision, 73);
}

// A sign-in gives the account's session, which forks vault sessions; a
// vault's session forks a new account session. Each is refused with 403 on
// the routes of the other kind, so a call made with the wrong one fails;
// the vault list takes both.
TEST_F(ServiceRulesTest, AccountAndVaultSessionsKeepToTheirRoutes) {
  const std::pair<std::int64_t, std::string> wrong{403, "wrong_session"};
  Session account = signInSecondDevice();
  auto vault = client->ForkSession(ctx, account.AccessToken);
  ASSERT_TRUE(vault) << vault.error().message();
  auto again = client->ForkSession(ctx, vault->AccessToken);
  ASSERT_TRUE(again) << again.error().message();

  for (const auto& token : {account.AccessToken, again->AccessToken}) {
    EXPECT_TRUE(client->AIStatus(ctx, token));
    EXPECT_TRUE(client->Vaults(ctx, token));
    EXPECT_EQ(problemOf(client->Devices(ctx, token)), wrong);
    EXPECT_EQ(problemOf(client->Teams(ctx, token)), wrong);
  }
  EXPECT_TRUE(client->Devices(ctx, vault->AccessToken));
  EXPECT_TRUE(client->Vaults(ctx, vault->AccessToken));
  EXPECT_EQ(problemOf(client->AIStatus(ctx, vault->AccessToken)), wrong);

  // A renewed session keeps its kind.
  auto renewed = client->Refresh(ctx, vault->RefreshToken);
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(problemOf(client->AIStatus(ctx, renewed->AccessToken)), wrong);
  EXPECT_TRUE(client->Devices(ctx, renewed->AccessToken));
}

}  // namespace
}  // namespace velmorane::accountdouble

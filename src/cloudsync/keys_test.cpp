// Key rotation, provisioning, pinned device keys and recovery from a kit,
// against the account service double with one data folder per machine.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloudsync/offline.hpp"
#include "cloudsync/syncer.hpp"
#include "cloudsync/syncer_fixture.hpp"
#include "synccrypto/sealedfile.hpp"
#include "vault/errors.hpp"

namespace velmorane::cloudsync {
namespace {

using namespace synctest;
using synctest::Device;

// Has the form under which the service double files requests, so Requests(kRotate) picks out the
// rotations alone.
const std::string kRotate = "POST /v1/vaults/{id}/rotate-key";
const std::string kKitPassphrase = "a long kit passphrase";

class KeysTest : public SyncerTest {
 protected:
  // Pairs session ids with public keys, the shape in which the service lists devices. A device
  // must have its session before it goes in, or its entry has no usable id.
  static Syncer::DeviceTable table(std::initializer_list<const Device*> devices) {
    Syncer::DeviceTable t;
    for (const Device* d : devices) t[d->session.Device.ID] = d->keys.Public;
    return t;
  }

  // What the recovery import does before it rebuilds the vault.
  synccrypto::RecoveryKit kitOf(Device& d) {
    auto material = syncer(d).RecoveryMaterial(kCtx, d.vault);
    EXPECT_TRUE(material) << material.error().message();
    synccrypto::RecoveryKit kit;
    kit.ServerURL = material->Profile.ServerURL;
    kit.UserID = material->Profile.UserID;
    kit.RemoteVaultID = material->Profile.RemoteVaultID;
    kit.VaultName = "Work";
    kit.Keyring = std::move(material->Ring);
    // Sealing and reopening gives the tests a keyring that has been through the kit format, not
    // the one moved in above.
    auto sealed = synccrypto::SealRecoveryKit(synctest::bytes(kKitPassphrase), kit);
    EXPECT_TRUE(sealed);
    return synccrypto::OpenRecoveryKit(*sealed, synctest::bytes(kKitPassphrase)).value();
  }

  // Runs the checks in the order of an import: account and server, the vault list, the kit against
  // that list, then the rebuild. A stale kit therefore stops at KitRemoteVault and does not reach
  // RecoverVault.
  base::Result<vault::VaultInfo> recover(Device& to, const synccrypto::RecoveryKit& kit) {
    // The extra slash makes each recovery here depend on CheckKitAccount ignoring slashes at the
    // end.
    if (auto st = CheckKitAccount(kit, to.session.User.ID, url_ + "/"); !st) return base::Fail(st.error());
    auto listed = client().Vaults(kCtx, to.session.AccessToken);
    if (!listed) return base::Fail(listed.error());
    auto remote = KitRemoteVault(kit, *listed);
    if (!remote) return base::Fail(remote.error());
    return syncer(to).RecoverVault(kCtx, url_, to.session.Device.Name, kit.Keyring, *remote,
                                   to.keys.Private.view(), to.keys.Public, fork(to));
  }
};

// Publishing gives version 1 and the two rotations give 2 and 3. The number of stored keys rises
// in step, which shows that old keys are kept.
TEST_F(KeysTest, RotationKeepsOldChangesReadableOnEveryDevice) {
  Device a("a"), b("b");
  publish(a);
  auto old = a.put("host", R"({"label":"before"})");
  sync(a);
  join(a, b, "B");

  service_->ClearRequests();
  auto version = syncer(a).RotateVaultKey(kCtx, a.vault, table({&a, &b}));
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(*version, 2);
  // The log was cleared after B joined, so entry 0 is this rotation.
  auto sent = nlohmann::json::parse(service_->Requests(kRotate).at(0).body);
  EXPECT_EQ(sent["keyVersion"], 2);
  EXPECT_EQ(sent["envelopes"].size(), 2u);
  auto p = a.profile();
  EXPECT_EQ(p.KeyVersion, 2);
  EXPECT_EQ(p.SyncKeys.size(), 2u);

  auto fresh = a.put("host", R"({"label":"after"})");
  sync(a);
  // B still caches version 1: its run fetches the new keyring, reads the
  // change sealed under version 2 and, from its own bootstrap, the old one.
  sync(b);
  EXPECT_EQ(b.profile().KeyVersion, 2);
  EXPECT_EQ(dataText(b.store->Get(b.vault, fresh.UUID).value()), R"({"label":"after"})");
  EXPECT_EQ(dataText(b.store->Get(b.vault, old.UUID).value()), R"({"label":"before"})");
  // B is at version 2 by now, so this edit of the old record checks the other direction: A has to
  // read what B seals after the rotation.
  b.put("host", R"({"label":"from b"})", old.UUID);
  sync(b);
  sync(a);
  EXPECT_EQ(dataText(a.store->Get(a.vault, old.UUID).value()), R"({"label":"from b"})");

  // Once more from version 2: keys 1 to 3 stay.
  ASSERT_EQ(syncer(a).RotateVaultKey(kCtx, a.vault, table({&a, &b})).value(), 3);
  EXPECT_EQ(a.profile().SyncKeys.size(), 3u);
}

// A table without devices passes both the length check and the pinning, so the version rises to 2
// although nobody gets an envelope. A table with one bad key must stop before the request, however
// good its other keys are.
TEST_F(KeysTest, RotationTablesThatSendNothingOrEverything) {
  Device a("a");
  publish(a);
  service_->ClearRequests();
  // An empty table still rotates.
  ASSERT_EQ(syncer(a).RotateVaultKey(kCtx, a.vault, {}).value(), 2);
  // Comparing with an empty object is stricter than checking the size: a missing or null field
  // would not be equal to it.
  EXPECT_EQ(nlohmann::json::parse(service_->Requests(kRotate).at(0).body)["envelopes"],
            nlohmann::json::object());

  // One good and one 33-byte key, in either order of the table: no request.
  for (const std::string& badID : {std::string("0-first"), std::string("z-last")}) {
    Syncer::DeviceTable t = table({&a});
    t[badID] = std::vector<std::uint8_t>(33, 1);
    service_->ClearRequests();
    auto r = syncer(a).RotateVaultKey(kCtx, a.vault, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sync: active device has an invalid public key");
    EXPECT_TRUE(service_->Requests(kRotate).empty());
    // Still the 2 from the rotation with the empty table, so the failed attempts stored no ring.
    EXPECT_EQ(a.profile().KeyVersion, 2);
  }
  // Provisioning nobody asks nothing.
  service_->ClearRequests();
  EXPECT_TRUE(syncer(a).ProvisionVaultKeys(kCtx, a.vault, {}));
  // Covers requests on all routes, so it also shows that opening the session and the ring was
  // answered from what A already holds.
  EXPECT_TRUE(service_->Requests().empty());
}

// Provisioning sets the pin, then the same device id comes back with another key. Both operations
// must refuse it until the id is in ConfirmedChanges.
TEST_F(KeysTest, DeviceKeysArePinnedAndAChangedOneNeedsTheUsersWord) {
  Device a("a"), b("b"), c("c");
  publish(a);
  sync(a);
  // B is registered with the account but does not join the vault, since A needs nothing from it
  // but its id and public key.
  b.session = service_->AddDevice(kEmail, "B", b.keys.Public);
  const std::string bID = b.session.Device.ID;
  Syncer::DeviceTrust named{.Names = {{bID, "B's laptop"}}};

  // On first sight the key is pinned without a confirmation.
  ASSERT_TRUE(syncer(a).ProvisionVaultKeys(kCtx, a.vault, table({&b}), named));
  EXPECT_EQ(a.profile().KnownDeviceKeys.at(bID), b.keys.Public);

  // The service now lists another key under B's id.
  Syncer::DeviceTable swapped{{bID, c.keys.Public}};
  service_->ClearRequests();
  auto rotated = syncer(a).RotateVaultKey(kCtx, a.vault, swapped, named);
  auto provisioned = syncer(a).ProvisionVaultKeys(kCtx, a.vault, swapped, named);
  ASSERT_FALSE(rotated);
  ASSERT_FALSE(provisioned);
  // Both operations go through trustDeviceKeys, so both errors must match ErrDeviceKeyChanged and
  // show the device's label and the fingerprint of the new key, not of the pinned one.
  for (const base::Error& err : {rotated.error(), provisioned.error()}) {
    EXPECT_TRUE(base::Is(err, ErrDeviceKeyChanged));
    EXPECT_NE(err.message().find("B's laptop (" + bID + ")"), std::string::npos) << err.message();
    EXPECT_NE(err.message().find(synccrypto::DeviceKeyFingerprint(c.keys.Public)), std::string::npos);
  }
  EXPECT_TRUE(service_->Requests().empty()) << "nothing was sealed for the swapped key";
  // The old pin has to survive a refusal. Had the rotation recorded the swapped key, the
  // provisioning after it would have accepted that key as known.
  EXPECT_EQ(a.profile().KnownDeviceKeys.at(bID), b.keys.Public);

  // With the user's word the new key is used and pinned.
  named.ConfirmedChanges.insert(bID);
  ASSERT_TRUE(syncer(a).RotateVaultKey(kCtx, a.vault, swapped, named));
  EXPECT_EQ(a.profile().KnownDeviceKeys.at(bID), c.keys.Public);
}

TEST_F(KeysTest, RecoveryMaterialUsesTheCachedKeyring) {
  Device a("a");
  publish(a);
  // Clears what publishing sent, so the last check sees the requests of RecoveryMaterial alone.
  service_->ClearRequests();
  auto material = syncer(a).RecoveryMaterial(kCtx, a.vault);
  ASSERT_TRUE(material) << material.error().message();
  EXPECT_EQ(material->Ring.Current, 1);
  EXPECT_TRUE(service_->Requests("GET /v1/vaults/{id}/wrapped-key").empty());
}

// C begins with an account session and no vault, and gets both the keyring and the record through
// the recovery. Its edit then has to reach A, which proves that the rebuilt vault seals with a key
// A holds.
TEST_F(KeysTest, KitRebuildsTheVaultOnAFreshDeviceThatThenSyncs) {
  Device a("a"), c("c");
  publish(a);
  auto host = a.put("host", R"({"label":"db"})");
  sync(a);
  auto kit = kitOf(a);

  c.session = service_->AddDevice(kEmail, "C", c.keys.Public);
  auto info = recover(c, kit);
  ASSERT_TRUE(info) << info.error().message();
  // recover returns the new id without storing it in the device, and the calls below work on
  // c.vault.
  c.vault = info->ID;
  EXPECT_EQ(info->Name, "Work");
  // Readable without a sync call in the test, because RecoverVault runs the first one itself.
  EXPECT_EQ(dataText(c.store->Get(c.vault, host.UUID).value()), R"({"label":"db"})");

  c.put("host", R"({"label":"db from c"})", host.UUID);
  sync(c);
  sync(a);
  EXPECT_EQ(dataText(a.store->Get(a.vault, host.UUID).value()), R"({"label":"db from c"})");
}

TEST_F(KeysTest, RecoveryRefusals) {
  Device a("a"), c("c");
  publish(a);
  sync(a);
  // Taken at version 1. The rotation below moves the remote vault to 2, so the version comparison
  // in KitRemoteVault fails.
  auto kit = kitOf(a);
  c.session = service_->AddDevice(kEmail, "C", c.keys.Public);

  // A kit from before the latest rotation, however right its passphrase.
  ASSERT_TRUE(syncer(a).RotateVaultKey(kCtx, a.vault, table({&a})));
  auto stale = recover(c, kit);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            "recovery: Kit ist veraltet; verwende das neueste Kit nach der letzten Schlüsselrotation");

  auto other = kit;
  other.UserID = "someone else";
  // The server matches here, so the foreign user id alone causes the refusal.
  EXPECT_EQ(CheckKitAccount(other, c.session.User.ID, url_).error().message(),
            "recovery: Kit gehört zu einem anderen Account oder Server");
  other = kit;
  other.RemoteVaultID = "unknown";
  EXPECT_EQ(KitRemoteVault(other, client().Vaults(kCtx, c.session.AccessToken).value()).error().message(),
            "recovery: Account besitzt keine Recovery-Berechtigung für diesen Vault");

  // A first sync that fails leaves no local vault behind.
  auto fresh = kitOf(a);
  auto before = c.store->Vaults().value().size();
  // With both routes failing, the first sync cannot fetch the vault either way.
  service_->InjectFault("GET /v1/vaults/{id}/changes", Fault{.status = 503, .type = "unavailable", .times = 0});
  service_->InjectFault("GET /v1/vaults/{id}/bootstrap", Fault{.status = 503, .type = "unavailable", .times = 0});
  EXPECT_FALSE(recover(c, fresh));
  // An equal count shows that the vault created before the failed sync was deleted again.
  EXPECT_EQ(c.store->Vaults().value().size(), before);

  // Goes to RecoverVault directly, past KitRemoteVault, to show that it checks the role itself.
  Vault viewer{.ID = "x", .Name = "X", .Role = "member"};
  EXPECT_EQ(syncer(c)
                .RecoverVault(kCtx, url_, "C", fresh.Keyring, viewer, c.keys.Private.view(), c.keys.Public, fork(c))
                .error()
                .message(),
            "recovery: current account may not recover this Vault");
}

}  // namespace
}  // namespace velmorane::cloudsync

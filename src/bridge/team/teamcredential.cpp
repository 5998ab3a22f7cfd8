/*
 * Keeps a member's own login for a team host as a JSON record in one of that member's personal
 * vaults. A record is found by two values together, the team vault's remote id and the host's
 * UUID; reading, saving and deleting go through load, which searches the personal vaults in the
 * order PersonalVaultIDs gives. Saving may first have to make a personal vault:
 * RequirePersonalVault then hands over to ensurePersonalVault, which holds the account import's
 * slot while it imports, checks again and at last connects a local vault. Changes to stored
 * records end by triggering a sync of the vaults they touched.
 */
#include "bridge/team/teamcredential.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/strings.hpp"
#include "bridge/account/accountsessions.hpp"
#include "bridge/common/accountvaults.hpp"
#include "bridge/common/appcontext.hpp"
#include "bridge/common/launchmode.hpp"
#include "bridge/common/syncslots.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "cloudsync/client.hpp"
#include "cloudsync/syncer.hpp"
#include "vault/crypto.hpp"
#include "vault/errors.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

// Returned unwrapped by ensurePersonalVault when the account lists a vault without a team but the
// import leaves none usable on this device.
const base::Error ErrPersonalVaultAwaitsApproval("team host: dein persönlicher Sync-Vault wartet auf Gerätefreigabe");

namespace {

using ordered_json = nlohmann::ordered_json;

// SaveLogin writes this type and load lists by it, so changing it hides the logins already stored.
constexpr std::string_view kRecordType = "team-host-auth";
// Making a personal vault may wait for running syncs, imports the
// account's vaults and connects a new one.
constexpr auto kPersonalVaultLimit = std::chrono::seconds(90);

// "Persönlich" and "Personal" in any case, with spaces around.
bool personalName(std::string_view name) {
  // For example " PERSÖNLICH " is trimmed and lowered to "persÖnlich", and the loop below turns
  // the two bytes of "Ö" into those of "ö". Both are two bytes long, so the search can go on from
  // the same position.
  std::string n = base::ToLower(base::TrimSpace(name));
  // The lower-casing is ASCII only; the one letter beyond it that the name
  // can carry is folded here.
  for (std::size_t at = n.find("\xc3\x96"); at != std::string::npos; at = n.find("\xc3\x96", at)) n.replace(at, 2, "\xc3\xb6");
  return n == "persönlich" || n == "personal";
}

// Lets two spellings of one server address compare equal: "host//" and "host" both give "host". An
// empty text stays empty.
std::string withoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The first unlocked vault named as a personal one that was never
// connected; empty when there is none.
base::Result<std::string> unconnectedPersonalVaultID(vault::Store& store) {
  auto vaults = store.Vaults();
  if (!vaults) return base::Fail(vaults.error());
  for (const auto& v : *vaults) {
    if (!store.IsUnlocked(v.ID) || !personalName(v.Name)) continue;
    auto profile = store.SyncProfile(v.ID);
    // A stored sync profile means the vault is already connected, whichever account it belongs to,
    // so it is not taken. Only ErrNotFound counts as unconnected; another error ends the search
    // rather than risk connecting a vault whose state is unknown.
    if (profile) continue;
    if (!base::Is(profile.error(), vault::ErrNotFound)) return base::Fail(profile.error());
    return v.ID;
  }
  return std::string();
}

// Empty texts and false flags are left out, and parseBody reads a missing key back as empty or
// false, so the two must change together. The two ids and authType are written even when empty,
// the ids because load matches on them.
ordered_json recordBody(const std::string& remoteVaultID, const std::string& hostUUID, const TeamHostLogin& l) {
  ordered_json j = ordered_json::object();
  j["remoteVaultId"] = remoteVaultID;
  j["hostUuid"] = hostUUID;
  auto text = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  text("user", l.user);
  j["authType"] = l.authType;
  text("password", l.password);
  text("keyUuid", l.keyUUID);
  text("identityUuid", l.identityUUID);
  if (l.useAgent) j["useAgent"] = true;
  text("agentFingerprint", std::string(base::TrimSpace(l.agentFingerprint)));
  if (l.forwardAgent) j["forwardAgent"] = true;
  return j;
}

// The stored body, or nothing when it does not parse as one.
std::optional<std::pair<std::string, TeamHostLogin>> parseBody(const vault::Blob& data, std::string& hostUUID) {
  // With exceptions switched off, malformed text gives a discarded value, which is no object and
  // so ends in nullopt.
  auto j = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  // A key that is present with the wrong type, such as a number for "user", makes get throw; the
  // whole body is then refused. hostUUID may already be set by that time, so callers must check
  // the result first.
  try {
    auto text = [&j](const char* key) { return j.contains(key) ? j.at(key).get<std::string>() : std::string(); };
    auto flag = [&j](const char* key) { return j.contains(key) && j.at(key).get<bool>(); };
    TeamHostLogin l;
    std::string remote = text("remoteVaultId");
    hostUUID = text("hostUuid");
    l.user = text("user");
    l.authType = text("authType");
    l.password = text("password");
    l.keyUUID = text("keyUuid");
    l.identityUUID = text("identityUuid");
    l.useAgent = flag("useAgent");
    l.agentFingerprint = text("agentFingerprint");
    l.forwardAgent = flag("forwardAgent");
    return std::make_pair(std::move(remote), std::move(l));
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// A login together with the vault and record that hold it, which saving needs to overwrite or move
// it and deleting needs to remove it.
struct TeamCredentials::Stored {
  std::string vaultID;
  std::string uuid;
  TeamHostLogin login;
};

TeamCredentials::TeamCredentials(const AppContext& app, VaultAccess& vaults, AccountSessions& sessions,
                                 SyncSlots& slots, AccountVaults& accountVaults, const LaunchMode& mode)
    : app_(app), vaults_(vaults), sessions_(sessions), slots_(slots), accountVaults_(accountVaults), mode_(mode) {}

base::Result<std::vector<std::string>> TeamCredentials::PersonalVaultIDs(vault::Store& store,
                                                                         const VaultSyncProfile& team) {
  auto vaults = store.Vaults();
  if (!vaults) return base::Fail(vaults.error());
  struct Entry {
    bool named;
    std::string id;
  };
  std::vector<Entry> found;
  for (const auto& v : *vaults) {
    if (!store.IsUnlocked(v.ID)) continue;
    auto profile = store.SyncProfile(v.ID);
    // A vault whose profile can't be read is passed over like an unconnected one; it doesn't fail
    // the whole listing.
    if (!profile || profile->UserID != team.userID || !profile->TeamID.empty()) continue;
    found.push_back({personalName(v.Name), v.ID});
  }
  // The order decides which vault receives a new login and which record load finds first. With
  // "Notes" as id "a" and "Personal" as id "b", the result is "b", "a", because the name outranks
  // the id.
  std::stable_sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
    if (a.named != b.named) return a.named;
    return a.id < b.id;
  });
  std::vector<std::string> out;
  for (auto& e : found) out.push_back(std::move(e.id));
  return out;
}

// An existing personal vault is returned at once, without waiting for the slot or contacting the
// server. Only the making of one runs under the time limit.
base::Result<std::string> TeamCredentials::RequirePersonalVault(vault::Store& store, const VaultSyncProfile& team) {
  auto personal = PersonalVaultIDs(store, team);
  if (!personal) return base::Fail(personal.error());
  if (!personal->empty()) return personal->front();
  auto [ctx, cancel] = base::WithTimeout(app_.context(), kPersonalVaultLimit);
  auto made = ensurePersonalVault(ctx, store, team);
  cancel();
  return made;
}

base::Result<std::string> TeamCredentials::ensurePersonalVault(const base::Context& ctx, vault::Store& store,
                                                               const VaultSyncProfile& team) {
  if (auto st = slots_.waitForSync(ctx, kAccountImportKey); !st) {
    return base::Fail(base::Wrap("team host: persönlichen Sync-Bereich vorbereiten: ", st.error()));
  }
  // Gives the slot back on each return below, failures included. It is declared only after the
  // wait succeeded, so a failed wait releases nothing.
  struct Release {
    SyncSlots& slots;
    ~Release() { slots.endSync(kAccountImportKey); }
  } release{slots_};

  // Tells three outcomes apart: an error, no personal vault (an empty optional), or the id of the
  // first one. It is asked before and again after the import.
  auto firstPersonal = [&]() -> base::Result<std::optional<std::string>> {
    auto personal = PersonalVaultIDs(store, team);
    if (!personal) return base::Fail(personal.error());
    if (personal->empty()) return std::optional<std::string>{};
    return std::optional<std::string>{personal->front()};
  };
  // Another caller may have made one while this one waited for the slot.
  auto first = firstPersonal();
  if (!first) return base::Fail(first.error());
  if (*first) return **first;

  if (!store.MasterUnlocked()) return base::Fail(vault::ErrMasterLocked);
  auto transport = sessions_.accountTransport(ctx);
  if (!transport) return base::Fail(base::Wrap("team host: persönlichen Sync-Bereich vorbereiten: ", transport.error()));
  const account::Profile& account = transport->Profile;
  // The vault to be made would belong to the account connected now, so that must be the team's
  // account on the same server. Otherwise PersonalVaultIDs, which compares the user id, would not
  // find it afterwards.
  if (account.UserID != team.userID ||
      withoutTrailingSlashes(account.ServerURL) != withoutTrailingSlashes(team.serverURL)) {
    return base::Fail("team host: Team-Vault gehört nicht zum aktuell verbundenen Konto");
  }
  auto remote = transport->Client.Vaults(ctx, account.AccessToken);
  if (!remote) return base::Fail(base::Wrap("team host: persönliche Vaults abrufen: ", remote.error()));
  // Noted from the server's own list, because after the import it tells "the account has none"
  // from "it has one this device can't use yet".
  bool remotePersonal = std::any_of(remote->begin(), remote->end(), [](const auto& v) { return v.TeamID.empty(); });

  if (auto imported = accountVaults_.importAccountVaults(ctx, store, /*manual=*/true); !imported) {
    return base::Fail(base::Wrap("team host: persönliche Vaults abgleichen: ", imported.error()));
  }
  first = firstPersonal();
  if (!first) return base::Fail(first.error());
  if (*first) return **first;
  // The account has one, but this device may not read it yet: a second one
  // would split the member's logins.
  if (remotePersonal) return base::Fail(ErrPersonalVaultAwaitsApproval);

  // A local vault with a personal name is preferred to a new one. This also picks up a vault made
  // by an earlier call that failed before it was connected.
  auto reuse = unconnectedPersonalVaultID(store);
  if (!reuse) return base::Fail(reuse.error());
  std::string vaultID = *reuse;
  if (vaultID.empty()) {
    auto made = store.CreateVault("Persönlich");
    if (!made) return base::Fail(base::Wrap("team host: persönlichen Vault anlegen: ", made.error()));
    vaultID = made->ID;
    vaults_.touchVaults();
  }

  auto forked = sessions_.accountVaultSession(ctx);
  if (!forked) return base::Fail(base::Wrap("team host: persönliche Vault-Sitzung: ", forked.error()));
  // This session is fetched separately from the transport checked above, so its user is compared
  // again before the vault is connected to it.
  if (forked->Profile.UserID != team.userID) {
    return base::Fail("team host: persönlicher Vault gehört nicht zum Team-Konto");
  }
  cloudsync::Syncer syncer(store);
  syncer.WithSessionRecovery(sessions_.accountSyncer()).WithDownloadOnly(mode_.qaDownload);
  const account::Profile& p = forked->Profile;
  // On failure the vault stays in the store, since nothing here removes it. While it has no sync
  // profile, the next call finds it through unconnectedPersonalVaultID instead of making a second
  // one.
  auto connected = syncer.ConnectVault(ctx, vaultID, p.ServerURL, p.DeviceName, p.DevicePrivate.view(),
                                       p.DevicePublic, forked->Session);
  if (!connected) return base::Fail(base::Wrap("team host: persönlichen Vault synchronisieren: ", connected.error()));
  vaults_.touchVaults();
  vaults_.notifyVaultsChanged();
  return vaultID;
}

// Returns the first matching record in vault order, or an empty optional when there is none. A
// failure to list one vault ends the search with that error, so it can't pass for a missing login.
base::Result<std::optional<TeamCredentials::Stored>> TeamCredentials::load(vault::Store& store,
                                                                           const std::string& hostUUID,
                                                                           const VaultSyncProfile& team) {
  auto personal = PersonalVaultIDs(store, team);
  if (!personal) return base::Fail(personal.error());
  for (const auto& v : *personal) {
    auto records = store.ListTypes(v, {std::string(kRecordType)});
    if (!records) return base::Fail(records.error());
    for (const auto& r : *records) {
      std::string host;
      auto parsed = parseBody(r.Data, host);
      // The host UUID alone is not enough: the record must also name this team vault's remote id.
      // Bodies that don't parse are skipped.
      if (!parsed || parsed->first != team.remoteVaultID || host != hostUUID) continue;
      // The body doesn't carry the vault's id, so it is filled in from where the record was found.
      parsed->second.vaultID = v;
      return std::optional<Stored>{Stored{v, r.UUID, std::move(parsed->second)}};
    }
  }
  return std::optional<Stored>{};
}

base::Result<std::optional<TeamHostLogin>> TeamCredentials::LoadLogin(vault::Store& store,
                                                                     const std::string& hostUUID,
                                                                     const VaultSyncProfile& team) {
  auto found = load(store, hostUUID, team);
  if (!found) return base::Fail(found.error());
  if (!*found) return std::optional<TeamHostLogin>{};
  return std::optional<TeamHostLogin>{std::move((*found)->login)};
}

base::Status TeamCredentials::SaveLogin(vault::Store& store, const std::string& hostUUID,
                                        const TeamHostLogin& login, const VaultSyncProfile& team) {
  auto existing = load(store, hostUUID, team);
  if (!existing) return base::Fail(existing.error());
  std::string target = login.vaultID;
  // A login that names no vault stays where it is, so an ordinary edit doesn't move it. Only a
  // first login without a choice reaches RequirePersonalVault, which may go to the server.
  if (target.empty() && *existing) target = (*existing)->vaultID;
  if (target.empty()) {
    auto first = RequirePersonalVault(store, team);
    if (!first) return base::Fail(first.error());
    target = *first;
  }

  TeamHostLogin own = login;
  // The old password is carried over only when both the stored and the new login are of type
  // "password". After a change to "agent", a later return to "password" finds none to keep.
  if (*existing && own.authType == "password" && (*existing)->login.authType == "password" && own.password.empty()) {
    own.password = (*existing)->login.password;
  }
  std::string body = recordBody(team.remoteVaultID, hostUUID, own).dump();
  vault::wipeText(own.password);
  if (*existing) vault::wipeText((*existing)->login.password);

  vault::Record record;
  record.Type = std::string(kRecordType);
  // In the same vault the record keeps its UUID, so Put replaces it. On a move the UUID is left
  // unset and a new record is written in the target.
  bool sameVault = *existing && (*existing)->vaultID == target;
  if (sameVault) record.UUID = (*existing)->uuid;
  record.Data.assign(body.begin(), body.end());
  vault::wipeText(body);
  auto put = store.Put(target, record);
  // Done before the result is looked at, so the bytes are wiped whether or not Put succeeded.
  vault::wipe(std::span<std::uint8_t>(record.Data.data(), record.Data.size()));
  if (!put) return base::Fail(put.error());

  // The old record goes only after the new one is written; if Put fails, the login is still in its
  // former vault. Both vaults have changed by then, so both are synced.
  if (*existing && !sameVault) {
    if (auto st = store.Delete((*existing)->vaultID, (*existing)->uuid); !st) return st;
    vaults_.triggerVaultSync((*existing)->vaultID);
  }
  vaults_.triggerVaultSync(target);
  return base::Ok();
}

// Having no stored login counts as success, so the call can be repeated. No personal vault is made
// here.
base::Status TeamCredentials::DeleteLogin(vault::Store& store, const std::string& hostUUID,
                                          const VaultSyncProfile& team) {
  auto existing = load(store, hostUUID, team);
  if (!existing) return base::Fail(existing.error());
  if (!*existing) return base::Ok();
  vault::wipeText((*existing)->login.password);
  if (auto st = store.Delete((*existing)->vaultID, (*existing)->uuid); !st) return st;
  vaults_.triggerVaultSync((*existing)->vaultID);
  return base::Ok();
}

}  // namespace velmorane::bridge

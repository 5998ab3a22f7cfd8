#include "bridge/bindings.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/log.hpp"
#include "bridge/account/accountapi.hpp"
#include "bridge/account/accountapi_json.hpp"
#include "bridge/activity/activityapi.hpp"
#include "bridge/app.hpp"
#include "bridge/fun/funapi.hpp"
#include "bridge/common/connectresponse_json.hpp"
#include "bridge/diagnostics/diagnosticsapi.hpp"
#include "bridge/bitwarden/bitwardenapi.hpp"
#include "bridge/common/vaultaccess.hpp"
#include "bridge/gitpub/gitpubapi.hpp"
#include "bridge/hosts/hostsapi.hpp"
#include "bridge/hosts/hostsapi_json.hpp"
#include "bridge/json.hpp"
#include "bridge/keychain/keychainapi.hpp"
#include "bridge/keychain/keychainapi_json.hpp"
#include "bridge/platform/platformapi.hpp"
#include "bridge/platform/platformapi_json.hpp"
#include "bridge/records/recordsapi.hpp"
#include "bridge/records/recordsapi_json.hpp"
#include "bridge/recovery/recoveryapi.hpp"
#include "bridge/recovery/recoveryapi_json.hpp"
#include "bridge/ssh/sshapi.hpp"
#include "bridge/ssh/sshapi_json.hpp"
#include "bridge/sharing/sharingapi.hpp"
#include "bridge/sharing/sharingapi_json.hpp"
#include "bridge/sshconfig/sshconfigapi.hpp"
#include "bridge/sshconfig/sshconfigapi_json.hpp"
#include "bridge/sync/syncapi.hpp"
#include "bridge/sync/syncapi_json.hpp"
#include "bridge/team/teamapi.hpp"
#include "cloudsync/records_json.hpp"
#include "bridge/terminals/terminalsapi.hpp"
#include "bridge/terminals/terminalsapi_json.hpp"
#include "bridge/updates/updatesapi.hpp"
#include "bridge/updates/updatesapi_json.hpp"
#include "bridge/vaults/vaultsapi.hpp"
#include "bridge/vaults/vaultsapi_json.hpp"
#include "bridge/wireguard/wireguardapi.hpp"
#include "bridge/wireguard/wireguardapi_json.hpp"
#include "vault/crypto.hpp"
#include "vault/json.hpp"

namespace velmorane::bridge {

using nlohmann::json;

namespace {

// An invoker answers with the JSON text of the method's result.
using Invoker = std::function<base::Result<std::string>(App&, const json& args)>;

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<tl::expected<T, base::Error>> : std::true_type {};

template <typename T>
std::string encodeValue(T&& value) {
  if constexpr (std::is_same_v<std::decay_t<T>, EncodedJSON>) {
    return *value.text;
  } else {
    return encodeAnswer(json(std::forward<T>(value)));
  }
}

template <typename R>
base::Result<std::string> encode(R&& value) {
  using V = std::decay_t<R>;
  if constexpr (IsResult<V>::value) {
    if (!value) return base::Fail(value.error());
    if constexpr (std::is_void_v<typename V::value_type>) {
      return std::string("null");
    } else {
      return encodeValue(*std::forward<R>(value));
    }
  } else {
    return encodeValue(std::forward<R>(value));
  }
}

// Arguments may be PINs, passwords or passphrases: their bytes do not stay
// behind in freed memory once the call is done.
template <typename T>
void wipeArgument(T& value) {
  if constexpr (std::is_same_v<T, std::string>) vault::wipeText(value);
}

void wipeStrings(json& j) {
  if (j.is_string()) {
    vault::wipeText(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (auto& item : j) wipeStrings(item);
  }
}

template <typename D, typename R, typename... Args, std::size_t... I>
base::Result<std::string> callWith(D& domain, R (D::*method)(Args...), const json& args, std::index_sequence<I...>) {
  std::tuple<std::decay_t<Args>...> decoded;
  try {
    ((std::get<I>(decoded) = args.at(I).template get<std::decay_t<Args>>()), ...);
  } catch (const json::exception& e) {
    return base::Fail(base::Errorf("bridge: invalid arguments: {}", e.what()));
  }
  struct WipeOnExit {
    std::tuple<std::decay_t<Args>...>& args;
    ~WipeOnExit() { std::apply([](auto&... a) { (wipeArgument(a), ...); }, args); }
  } wipe{decoded};
  if constexpr (std::is_void_v<R>) {
    (domain.*method)(std::get<I>(std::move(decoded))...);
    return std::string("null");
  } else {
    return encode((domain.*method)(std::get<I>(std::move(decoded))...));
  }
}

// Binds a member of the domain object that `domain` hands out.
template <typename D, typename R, typename... Args>
std::pair<Invoker, std::size_t> bindMethod(D& (App::*domain)(), R (D::*method)(Args...)) {
  Invoker invoke = [domain, method](App& app, const json& args) -> base::Result<std::string> {
    if (!args.is_array() || args.size() != sizeof...(Args)) {
      return base::Fail(base::Errorf("bridge: expected {} arguments", sizeof...(Args)));
    }
    return callWith((app.*domain)(), method, args, std::index_sequence_for<Args...>{});
  };
  return {std::move(invoke), sizeof...(Args)};
}

struct Entry {
  std::string_view name;
  std::pair<Invoker, std::size_t> bound;
  std::vector<Bindings::Param> params;
  std::string_view tsResult;
};

// The one table of bound methods: the allow-list of the page's calls and
// the source of its TypeScript wrappers.
const std::vector<Entry>& table() {
  static const std::vector<Entry> entries = {
      {"ActiveSessionCount", bindMethod(&App::terminals, &TerminalsAPI::ActiveSessionCount), {}, "number"},
      {"TakeLocalShellLaunches", bindMethod(&App::platform, &PlatformAPI::TakeLocalShellLaunches), {}, "string[] | null"},
      {"Platform", bindMethod(&App::platform, &PlatformAPI::Platform), {}, "PlatformInfo"},
      {"ClipboardReadText", bindMethod(&App::platform, &PlatformAPI::ClipboardReadText), {}, "string"},
      {"ClipboardWriteText", bindMethod(&App::platform, &PlatformAPI::ClipboardWriteText), {{"text", "string"}}, "void"},
      {"SetLocale", bindMethod(&App::platform, &PlatformAPI::SetLocale), {{"locale", "string"}}, "void"},
      {"PublishActivityOverlay", bindMethod(&App::activity, &ActivityAPI::PublishActivityOverlay), {{"state", "string"}},
       "void"},
      {"ActivityOverlaySnapshot", bindMethod(&App::activity, &ActivityAPI::ActivityOverlaySnapshot), {}, "string"},
      {"OpenActivityOverlay", bindMethod(&App::activity, &ActivityAPI::OpenActivityOverlay), {}, "void"},
      {"OpenActivityTarget", bindMethod(&App::activity, &ActivityAPI::OpenActivityTarget), {{"target", "string"}},
       "void"},
      {"FunJokes", bindMethod(&App::fun, &FunAPI::FunJokes), {}, "string[]"},
      {"WireGuardProfiles", bindMethod(&App::wireGuard, &WireGuardAPI::WireGuardProfiles), {}, "WireGuardProfiles"},
      {"VaultWireGuardRules", bindMethod(&App::wireGuard, &WireGuardAPI::VaultWireGuardRules), {{"vaultId", "string"}},
       "WireGuardRules"},
      {"AddWireGuardProfiles", bindMethod(&App::wireGuard, &WireGuardAPI::AddWireGuardProfiles),
       {{"vaultId", "string"}, {"paths", "string[]"}}, "void"},
      {"AddWireGuardProfile", bindMethod(&App::wireGuard, &WireGuardAPI::AddWireGuardProfile),
       {{"vaultId", "string"}, {"path", "string"}}, "void"},
      {"RemoveWireGuardProfile", bindMethod(&App::wireGuard, &WireGuardAPI::RemoveWireGuardProfile),
       {{"vaultId", "string"}, {"path", "string"}}, "void"},
      {"SetWireGuardDefault", bindMethod(&App::wireGuard, &WireGuardAPI::SetWireGuardDefault),
       {{"vaultId", "string"}, {"path", "string"}, {"direct", "boolean"}}, "void"},
      {"ChooseWireGuardFile", bindMethod(&App::wireGuard, &WireGuardAPI::ChooseWireGuardFile), {}, "string"},
      {"ChooseWireGuardFiles", bindMethod(&App::wireGuard, &WireGuardAPI::ChooseWireGuardFiles), {}, "string[]"},
      {"WireGuardStatus", bindMethod(&App::wireGuard, &WireGuardAPI::WireGuardStatus), {}, "TunnelStatus[]"},
      {"RunServerSync", bindMethod(&App::sync, &SyncAPI::RunServerSync), {{"vaultId", "string"}}, "SyncReport"},
      {"ServerSyncState", bindMethod(&App::sync, &SyncAPI::ServerSyncState), {{"vaultId", "string"}},
       "ServerSyncStatus"},
      {"ServerSyncConflict", bindMethod(&App::sync, &SyncAPI::ServerSyncConflict),
       {{"vaultId", "string"}, {"changeId", "string"}}, "SyncConflictDetail"},
      {"ResolveServerSyncConflict", bindMethod(&App::sync, &SyncAPI::ResolveServerSyncConflict),
       {{"vaultId", "string"}, {"changeId", "string"}, {"choice", "string"}}, "void"},
      {"ConfigureServerSync", bindMethod(&App::sync, &SyncAPI::ConfigureServerSync),
       {{"req", "ServerSyncRequest"}}, "SyncReport"},
      {"DisconnectServerSync", bindMethod(&App::sync, &SyncAPI::DisconnectServerSync), {{"vaultId", "string"}},
       "void"},
      {"ImportAccountVaults", bindMethod(&App::sync, &SyncAPI::ImportAccountVaults), {}, "AccountVaultImportResult"},
      {"DeviceKeyChanges", bindMethod(&App::sync, &SyncAPI::DeviceKeyChanges), {}, "DeviceKeyChange[]"},
      {"ConfirmDeviceKey", bindMethod(&App::sync, &SyncAPI::ConfirmDeviceKey),
       {{"deviceId", "string"}, {"fingerprint", "string"}}, "void"},
      {"ServerTeams", bindMethod(&App::team, &TeamAPI::ServerTeams),
       {{"vaultId", "string"}}, "Team[] | null"},
      {"ServerDevices", bindMethod(&App::team, &TeamAPI::ServerDevices),
       {{"vaultId", "string"}}, "ServerDevice[] | null"},
      {"UpdateServerPresence", bindMethod(&App::team, &TeamAPI::UpdateServerPresence),
       {{"vaultId", "string"}, {"state", "string"}, {"syncSucceeded", "boolean"}}, "void"},
      {"AcquireProjectActivity", bindMethod(&App::team, &TeamAPI::AcquireProjectActivity),
       {{"vaultId", "string"}, {"projectId", "string"}, {"takeover", "boolean"}}, "ProjectLease"},
      {"ReleaseProjectActivity", bindMethod(&App::team, &TeamAPI::ReleaseProjectActivity),
       {{"vaultId", "string"}, {"projectId", "string"}}, "void"},
      {"ServerAuditEvents", bindMethod(&App::team, &TeamAPI::ServerAuditEvents),
       {{"vaultId", "string"}, {"limit", "number"}}, "AuditEvent[] | null"},
      {"CreateServerTeam", bindMethod(&App::team, &TeamAPI::CreateServerTeam),
       {{"vaultId", "string"}, {"name", "string"}}, "Team"},
      {"RenameServerTeam", bindMethod(&App::team, &TeamAPI::RenameServerTeam),
       {{"vaultId", "string"}, {"teamId", "string"}, {"name", "string"}}, "void"},
      {"DeleteServerTeam", bindMethod(&App::team, &TeamAPI::DeleteServerTeam),
       {{"vaultId", "string"}, {"teamId", "string"}}, "void"},
      {"ServerVaultTeam", bindMethod(&App::team, &TeamAPI::ServerVaultTeam),
       {{"vaultId", "string"}}, "string"},
      {"ServerTeamMembers", bindMethod(&App::team, &TeamAPI::ServerTeamMembers),
       {{"vaultId", "string"}, {"teamId", "string"}}, "TeamMember[] | null"},
      {"InviteServerTeam", bindMethod(&App::team, &TeamAPI::InviteServerTeam),
       {{"vaultId", "string"}, {"teamId", "string"}, {"email", "string"}, {"role", "string"}}, "InvitationResult"},
      {"GrantServerTeamEmail", bindMethod(&App::team, &TeamAPI::GrantServerTeamEmail),
       {{"vaultId", "string"}, {"teamId", "string"}, {"email", "string"}, {"role", "string"}}, "EmailGrant"},
      {"UpdateServerTeamEmailGrant", bindMethod(&App::team, &TeamAPI::UpdateServerTeamEmailGrant),
       {{"vaultId", "string"}, {"teamId", "string"}, {"grantId", "string"}, {"role", "string"}}, "void"},
      {"RemoveServerTeamEmailGrant", bindMethod(&App::team, &TeamAPI::RemoveServerTeamEmailGrant),
       {{"vaultId", "string"}, {"teamId", "string"}, {"grantId", "string"}}, "void"},
      {"AcceptServerInvitation", bindMethod(&App::team, &TeamAPI::AcceptServerInvitation),
       {{"code", "string"}}, "Team"},
      {"UpdateServerTeamMember", bindMethod(&App::team, &TeamAPI::UpdateServerTeamMember),
       {{"vaultId", "string"}, {"teamId", "string"}, {"userId", "string"}, {"role", "string"}}, "void"},
      {"RemoveServerTeamMember", bindMethod(&App::team, &TeamAPI::RemoveServerTeamMember),
       {{"vaultId", "string"}, {"teamId", "string"}, {"userId", "string"}}, "void"},
      {"ShareServerVaultWithTeam", bindMethod(&App::team, &TeamAPI::ShareServerVaultWithTeam),
       {{"vaultId", "string"}, {"teamId", "string"}}, "void"},
      {"UnshareServerVaultFromTeam", bindMethod(&App::team, &TeamAPI::UnshareServerVaultFromTeam),
       {{"vaultId", "string"}, {"teamId", "string"}}, "void"},
      {"RevokeServerDevice", bindMethod(&App::team, &TeamAPI::RevokeServerDevice),
       {{"vaultId", "string"}, {"deviceId", "string"}}, "void"},
      {"GrantServerVaultAccess", bindMethod(&App::team, &TeamAPI::GrantServerVaultAccess),
       {{"vaultId", "string"}, {"deviceId", "string"}}, "void"},
      {"SessionLogs", bindMethod(&App::records, &RecordsAPI::SessionLogs), {}, "SessionLog[] | null"},
      {"UpdateStatus", bindMethod(&App::updates, &UpdatesAPI::UpdateStatus), {}, "UpdateState"},
      {"CheckForUpdates", bindMethod(&App::updates, &UpdatesAPI::CheckForUpdates), {}, "UpdateState"},
      {"DownloadUpdate", bindMethod(&App::updates, &UpdatesAPI::DownloadUpdate), {}, "UpdateState"},
      {"InstallUpdate", bindMethod(&App::updates, &UpdatesAPI::InstallUpdate), {}, "void"},
      {"OpenPatchlog", bindMethod(&App::updates, &UpdatesAPI::OpenPatchlog), {}, "void"},
      {"ExportDiagnosticLogs", bindMethod(&App::diagnostics, &DiagnosticsAPI::ExportDiagnosticLogs), {{"report", "string"}},
       "string"},
      {"SendDiagnosticLogs", bindMethod(&App::diagnostics, &DiagnosticsAPI::SendDiagnosticLogs),
       {{"report", "string"}, {"version", "string"}}, "void"},
      {"ClearSessionLogs", bindMethod(&App::records, &RecordsAPI::ClearSessionLogs), {}, "void"},
      {"ConnectLocal", bindMethod(&App::terminals, &TerminalsAPI::ConnectLocal), {{"cols", "number"}, {"rows", "number"}}, "ConnectResponse"},
      {"ConnectLocalAt", bindMethod(&App::terminals, &TerminalsAPI::ConnectLocalAt),
       {{"folder", "string"}, {"cols", "number"}, {"rows", "number"}}, "ConnectResponse"},
      {"ConnectLocalAgentAt", bindMethod(&App::terminals, &TerminalsAPI::ConnectLocalAgentAt),
       {{"provider", "string"}, {"model", "string"}, {"folder", "string"}, {"cols", "number"}, {"rows", "number"}},
       "ConnectResponse"},
      {"ConnectElevatedLocalAt", bindMethod(&App::terminals, &TerminalsAPI::ConnectElevatedLocalAt),
       {{"folder", "string"}, {"cols", "number"}, {"rows", "number"}}, "ConnectResponse"},
      {"ConnectTelnet", bindMethod(&App::terminals, &TerminalsAPI::ConnectTelnet), {{"req", "TelnetRequest"}}, "ConnectResponse"},
      {"SerialPorts", bindMethod(&App::terminals, &TerminalsAPI::SerialPorts), {}, "string[]"},
      {"ConnectSerial", bindMethod(&App::terminals, &TerminalsAPI::ConnectSerial), {{"req", "SerialRequest"}}, "ConnectResponse"},
      {"Resize", bindMethod(&App::terminals, &TerminalsAPI::Resize), {{"id", "string"}, {"cols", "number"}, {"rows", "number"}}, "void"},
      {"Disconnect", bindMethod(&App::terminals, &TerminalsAPI::Disconnect), {{"id", "string"}}, "void"},
      {"Vaults", bindMethod(&App::vaults, &VaultsAPI::Vaults), {}, "VaultStatus[]"},
      {"Master", bindMethod(&App::vaults, &VaultsAPI::Master), {}, "MasterState"},
      {"CreateVault", bindMethod(&App::vaults, &VaultsAPI::CreateVault), {{"name", "string"}}, "VaultStatus"},
      {"CreateFirstVault", bindMethod(&App::vaults, &VaultsAPI::CreateFirstVault), {{"name", "string"}}, "boolean"},
      {"RenameVault", bindMethod(&App::vaults, &VaultsAPI::RenameVault), {{"vaultId", "string"}, {"name", "string"}}, "void"},
      {"DeleteVault", bindMethod(&App::vaults, &VaultsAPI::DeleteVault), {{"vaultId", "string"}}, "void"},
      {"LockVault", bindMethod(&App::vaults, &VaultsAPI::LockVault), {{"vaultId", "string"}}, "void"},
      {"LockAllVaults", bindMethod(&App::vaults, &VaultsAPI::LockAllVaults), {}, "void"},
      {"LockAfterSeconds", bindMethod(&App::vaults, &VaultsAPI::LockAfterSeconds), {}, "number"},
      {"SetLockAfterSeconds", bindMethod(&App::vaults, &VaultsAPI::SetLockAfterSeconds), {{"seconds", "number"}}, "void"},
      {"AccountStatus", bindMethod(&App::account, &AccountAPI::AccountStatus), {}, "AccountState"},
      {"CurrentAccountIdentity", bindMethod(&App::account, &AccountAPI::CurrentAccountIdentity), {}, "AccountIdentity"},
      {"LoginWithOIDC", bindMethod(&App::account, &AccountAPI::LoginWithOIDC),
       {{"serverUrl", "string"}, {"deviceName", "string"}}, "AccountState"},
      {"CancelLogin", bindMethod(&App::account, &AccountAPI::CancelLogin), {}, "void"},
      {"MigrateAccountUnlock", bindMethod(&App::account, &AccountAPI::MigrateAccountUnlock), {{"password", "string"}},
       "void"},
      {"SetInterfaceLock", bindMethod(&App::account, &AccountAPI::SetInterfaceLock),
       {{"enabled", "boolean"}, {"pin", "string"}, {"currentPin", "string"}}, "void"},
      {"UnlockInterface", bindMethod(&App::account, &AccountAPI::UnlockInterface), {{"pin", "string"}}, "void"},
      {"SetDeviceUnlock", bindMethod(&App::account, &AccountAPI::SetDeviceUnlock),
       {{"enabled", "boolean"}, {"currentPin", "string"}}, "void"},
      {"UnlockInterfaceWithDevice", bindMethod(&App::account, &AccountAPI::UnlockInterfaceWithDevice), {}, "void"},
      {"LogoutAccount", bindMethod(&App::account, &AccountAPI::LogoutAccount), {}, "void"},
      {"UseWithoutAccount", bindMethod(&App::account, &AccountAPI::UseWithoutAccount), {}, "void"},
      {"SaveHost", bindMethod(&App::hosts, &HostsAPI::SaveHost), {{"req", "SaveHostRequest"}}, "SavedHost"},
      {"Hosts", bindMethod(&App::hosts, &HostsAPI::HostsJSON), {{"vaultId", "string"}}, "SavedHost[]"},
      {"DeleteHost", bindMethod(&App::hosts, &HostsAPI::DeleteHost), {{"vaultId", "string"}, {"hostUuid", "string"}}, "void"},
      {"PreviewSSHConfig", bindMethod(&App::sshConfig, &SSHConfigAPI::PreviewSSHConfig), {}, "SSHConfigPreviewResult"},
      {"ImportSSHConfig", bindMethod(&App::sshConfig, &SSHConfigAPI::ImportSSHConfig),
       {{"vaultId", "string"}, {"sourceId", "string"}}, "SSHConfigImportResult"},
      {"ExportSSHConfig", bindMethod(&App::sshConfig, &SSHConfigAPI::ExportSSHConfig), {{"vaultId", "string"}},
       "SSHConfigExportResult"},
      {"ExportRecoveryKit", bindMethod(&App::recovery, &RecoveryAPI::ExportRecoveryKit),
       {{"vaultId", "string"}, {"passphrase", "string"}}, "string"},
      {"ImportRecoveryKit", bindMethod(&App::recovery, &RecoveryAPI::ImportRecoveryKit), {{"passphrase", "string"}},
       "VaultStatus"},
      {"ExportSyncPackage", bindMethod(&App::recovery, &RecoveryAPI::ExportSyncPackage),
       {{"vaultId", "string"}, {"passphrase", "string"}}, "string"},
      {"ImportSyncPackage", bindMethod(&App::recovery, &RecoveryAPI::ImportSyncPackage),
       {{"vaultId", "string"}, {"passphrase", "string"}}, "SyncResult"},
      {"PortableRecords", bindMethod(&App::records, &RecordsAPI::PortableRecords), {{"vaultId", "string"}, {"kind", "string"}},
       "PortableRecord[]"},
      {"SavePortableRecord", bindMethod(&App::records, &RecordsAPI::SavePortableRecord),
       {{"vaultId", "string"}, {"kind", "string"}, {"itemId", "string"}, {"payload", "string"}}, "void"},
      {"DeletePortableRecord", bindMethod(&App::records, &RecordsAPI::DeletePortableRecord),
       {{"vaultId", "string"}, {"kind", "string"}, {"itemId", "string"}}, "void"},
      {"ConnectHistory", bindMethod(&App::records, &RecordsAPI::ConnectHistory), {}, "HistoryEntry[] | null"},
      {"DeleteHistoryEntry", bindMethod(&App::records, &RecordsAPI::DeleteHistoryEntry),
       {{"host", "string"}, {"user", "string"}, {"port", "number"}}, "void"},
      {"Connect", bindMethod(&App::ssh, &SSHAPI::Connect), {{"req", "ConnectRequest"}}, "ConnectResponse"},
      {"AnswerHostKey", bindMethod(&App::ssh, &SSHAPI::AnswerHostKey), {{"id", "string"}, {"accept", "boolean"}}, "void"},
      {"KnownHosts", bindMethod(&App::ssh, &SSHAPI::KnownHosts), {}, "KnownHostEntry[] | null"},
      {"ForgetHost", bindMethod(&App::ssh, &SSHAPI::ForgetHost), {{"host", "string"}}, "void"},
      {"KnownHostsPath", bindMethod(&App::ssh, &SSHAPI::KnownHostsPath), {}, "string"},
      {"ChooseKeyFile", bindMethod(&App::keychain, &KeychainAPI::ChooseKeyFile), {}, "KeyImportSelection"},
      {"ChooseKeyDirectory", bindMethod(&App::keychain, &KeychainAPI::ChooseKeyDirectory), {}, "KeyImportSelection"},
      {"Keys", bindMethod(&App::keychain, &KeychainAPI::Keys), {{"vaultId", "string"}}, "KeyView[]"},
      {"ImportKey", bindMethod(&App::keychain, &KeychainAPI::ImportKey), {{"req", "ImportKeyRequest"}}, "KeyView"},
      {"ImportKeyClipboard", bindMethod(&App::keychain, &KeychainAPI::ImportKeyClipboard),
       {{"vaultId", "string"}, {"name", "string"}, {"passphrase", "string"}}, "KeyView"},
      {"GenerateKey", bindMethod(&App::keychain, &KeychainAPI::GenerateKey), {{"vaultId", "string"}, {"name", "string"}}, "KeyView"},
      {"RenameKey", bindMethod(&App::keychain, &KeychainAPI::RenameKey), {{"vaultId", "string"}, {"uuid", "string"}, {"name", "string"}},
       "KeyView"},
      {"DeleteKey", bindMethod(&App::keychain, &KeychainAPI::DeleteKey), {{"vaultId", "string"}, {"uuid", "string"}}, "void"},
      {"Identities", bindMethod(&App::keychain, &KeychainAPI::Identities), {{"vaultId", "string"}}, "IdentityView[]"},
      {"SaveIdentity", bindMethod(&App::keychain, &KeychainAPI::SaveIdentity), {{"req", "SaveIdentityRequest"}}, "IdentityView"},
      {"DeleteIdentity", bindMethod(&App::keychain, &KeychainAPI::DeleteIdentity), {{"vaultId", "string"}, {"uuid", "string"}}, "void"},
      {"SSHAgentStatus", bindMethod(&App::keychain, &KeychainAPI::SSHAgentStatus), {}, "SSHAgentState"},
      {"InstallPublicKey", bindMethod(&App::keychain, &KeychainAPI::InstallPublicKey),
       {{"sessionId", "string"}, {"vaultId", "string"}, {"keyUuid", "string"}}, "string"},
      {"GitPublicKeysRepo", bindMethod(&App::gitPublicKeys, &GitPublicKeysAPI::GitPublicKeysRepo), {{"vaultId", "string"}}, "string"},
      {"ConfigureGitPublicKeys", bindMethod(&App::gitPublicKeys, &GitPublicKeysAPI::ConfigureGitPublicKeys),
       {{"vaultId", "string"}, {"url", "string"}}, "void"},
      {"TestGitPublicKeysRepo", bindMethod(&App::gitPublicKeys, &GitPublicKeysAPI::TestGitPublicKeysRepo), {{"url", "string"}}, "void"},
      {"SyncGitPublicKeys", bindMethod(&App::gitPublicKeys, &GitPublicKeysAPI::SyncGitPublicKeys),
       {{"vaultId", "string"}, {"selection", "string[]"}, {"deselected", "string[]"}}, "boolean"},
      {"ExportBitwardenKey", bindMethod(&App::bitwarden, &BitwardenAPI::ExportBitwardenKey),
       {{"vaultId", "string"}, {"keyUuid", "string"}}, "void"},
      {"ImportBitwardenKey", bindMethod(&App::bitwarden, &BitwardenAPI::ImportBitwardenKey),
       {{"vaultId", "string"}, {"reference", "string"}}, "KeyView"},
      {"ConnectSaved", bindMethod(&App::hosts, &HostsAPI::ConnectSaved),
       {{"vaultId", "string"}, {"uuid", "string"}, {"cols", "number"}, {"rows", "number"}}, "ConnectResponse"},
      {"ConnectSavedTraced", bindMethod(&App::hosts, &HostsAPI::ConnectSavedTraced),
       {{"vaultId", "string"}, {"uuid", "string"}, {"cols", "number"}, {"rows", "number"}, {"traceId", "string"}},
       "ConnectResponse"},
      {"ConnectSavedWithStartup", bindMethod(&App::hosts, &HostsAPI::ConnectSavedWithStartup),
       {{"vaultId", "string"}, {"uuid", "string"}, {"startup", "string"}, {"cols", "number"}, {"rows", "number"}},
       "ConnectResponse"},
      {"ConnectSavedWithStartupTraced", bindMethod(&App::hosts, &HostsAPI::ConnectSavedWithStartupTraced),
       {{"vaultId", "string"},
        {"uuid", "string"},
        {"startup", "string"},
        {"cols", "number"},
        {"rows", "number"},
        {"traceId", "string"}},
       "ConnectResponse"},
      {"ConnectIdentity", bindMethod(&App::hosts, &HostsAPI::ConnectIdentity),
       {{"vaultId", "string"},
        {"identityUuid", "string"},
        {"host", "string"},
        {"port", "number"},
        {"cols", "number"},
        {"rows", "number"}},
       "ConnectResponse"},
      {"ConnectIdentityTraced", bindMethod(&App::hosts, &HostsAPI::ConnectIdentityTraced),
       {{"vaultId", "string"},
        {"identityUuid", "string"},
        {"host", "string"},
        {"port", "number"},
        {"cols", "number"},
        {"rows", "number"},
        {"traceId", "string"}},
       "ConnectResponse"},
      {"StartSharedSession", bindMethod(&App::sharing, &SharingAPI::StartSharedSession), {{"sessionId", "string"}},
       "SharedSessionInfo"},
      {"AnswerSharedSessionControl", bindMethod(&App::sharing, &SharingAPI::AnswerSharedSessionControl),
       {{"shareId", "string"}, {"viewerId", "string"}, {"allowed", "boolean"}}, "void"},
      {"StopSharedSession", bindMethod(&App::sharing, &SharingAPI::StopSharedSession), {{"shareId", "string"}}, "void"},
      {"JoinSharedSession", bindMethod(&App::sharing, &SharingAPI::JoinSharedSession),
       {{"code", "string"}, {"cols", "number"}, {"rows", "number"}}, "SharedSessionJoin"},
      {"RequestSharedSessionControl", bindMethod(&App::sharing, &SharingAPI::RequestSharedSessionControl),
       {{"shareId", "string"}, {"participant", "string"}, {"name", "string"}}, "void"},
  };
  return entries;
}

constexpr std::string_view kTypeScriptTypes = R"(export interface UpdateState {
  currentVersion: string;
  currentCommit: string;
  availableVersion?: string;
  available: boolean;
  downloaded: boolean;
  notes?: string;
  size?: number;
  publishedAt?: string;
  updater: boolean;
}
export interface PlatformInfo {
  os: string;
  arch: string;
  elevated: boolean;
  deviceUser: string;
  qa: boolean;
  qaLive: boolean;
  qaDownload: boolean;
}

export interface ConnectResponse {
  sessionId: string;
  wsUrl: string;
  token: string;
}

export interface TelnetRequest {
  host: string;
  port: number;
  cols: number;
  rows: number;
}

export interface SerialRequest {
  port: string;
  baudRate: number;
  dataBits: number;
  parity: string;
  stopBits: string;
  cols: number;
  rows: number;
}

export interface ConnectRequest {
  host: string;
  port: number;
  user: string;
  password?: string;
  privateKeyPath?: string;
  passphrase?: string;
  useAgent?: boolean;
  agentFingerprint?: string;
  forwardAgent?: boolean;
  cols: number;
  rows: number;
  traceId?: string;
}

export interface HostKeyConfirmEvent {
  id: string;
  hostport: string;
  fingerprint: string;
}

export interface KnownHostEntry {
  hosts: string[];
  marker: string;
  keyType: string;
  fingerprint: string;
  hashed: boolean;
}

export interface KeyView {
  uuid: string;
  vaultId: string;
  name: string;
  keyType: string;
  publicKey: string;
  pairedPublic: boolean;
}

export interface KeyImportSelection {
  path: string;
  suggestedName: string;
  publicKeyFound: boolean;
}

export interface ImportKeyRequest {
  vaultId: string;
  name: string;
  path: string;
  passphrase: string;
}

export interface IdentityView {
  uuid: string;
  vaultId: string;
  name: string;
  user: string;
  authType: string;
  keyUuid?: string;
  keyName?: string;
  hasSecret: boolean;
}

export interface SaveIdentityRequest {
  uuid: string;
  vaultId: string;
  name: string;
  user: string;
  authType: string;
  password: string;
  keyUuid: string;
}

export interface SSHAgentKey {
  type: string;
  fingerprint: string;
  comment?: string;
}

export interface SSHAgentState {
  available: boolean;
  keyCount: number;
  keys: SSHAgentKey[];
  message: string;
}

export interface SessionLog {
  sessionId: string;
  host: string;
  port: number;
  user: string;
  startedAt: string;
  endedAt?: string;
  result: string;
}

export interface VaultDownloadProgress {
  active: boolean;
  received: number;
  cursor: number;
  head: number;
  failed: boolean;
}

export interface VaultStatus {
  id: string;
  name: string;
  unlocked: boolean;
  remoteId?: string;
  role?: string;
  pendingAccess?: boolean;
  download?: VaultDownloadProgress;
  masterBacked: boolean;
}

export interface MasterState {
  configured: boolean;
  unlocked: boolean;
  accountConfigured: boolean;
  interfaceLock: boolean;
  deviceUnlockEnabled: boolean;
  deviceUnlockAvailable: boolean;
  deviceUnlockProvider?: string;
  deviceUnlockReason?: string;
  migrationRequired: boolean;
}

export interface AccountState {
  configured: boolean;
  connected: boolean;
  serverUrl?: string;
  providerName?: string;
  email?: string;
  name?: string;
  avatarUrl?: string;
  deviceName?: string;
  interfaceLock: boolean;
  pinLock: boolean;
  deviceUnlockEnabled: boolean;
  deviceUnlockAvailable: boolean;
  deviceUnlockProvider?: string;
  deviceUnlockReason?: string;
  locked: boolean;
  migrationRequired: boolean;
  defaultServerUrl?: string;
  pinRetrySeconds: number;
}

export interface AccountIdentity {
  email?: string;
  name?: string;
  avatarUrl?: string;
  connected: boolean;
}

export interface SaveHostRequest {
  uuid?: string;
  vaultId: string;
  label?: string;
  host?: string;
  port?: number;
  user?: string;
  authType?: string;
  connectionType?: string;
  localShell?: string;
  startupSnippetId?: string;
  group?: string;
  tags?: string[];
  password?: string;
  keyUuid?: string;
  keyPath?: string;
  useLocalKeyPath?: boolean;
  passphrase?: string;
  identityUuid?: string;
  jumpHostUuid?: string;
  wireGuardPath?: string | null;
  wireGuardMode?: string;
  useAgent?: boolean;
  agentFingerprint?: string;
  forwardAgent?: boolean;
  startupCommand?: string;
  terminalTheme?: string;
  environment?: Record<string, string>;
  clearEnvironment?: boolean;
}

export interface SavedHost {
  uuid: string;
  vaultId: string;
  label: string;
  host: string;
  port: number;
  user: string;
  authType: string;
  connectionType?: string;
  localShell?: string;
  startupSnippetId?: string;
  group: string;
  tags?: string[];
  hasSecret: boolean;
  keyUuid?: string;
  keyName?: string;
  keyPath: string;
  useLocalKeyPath: boolean;
  identityUuid?: string;
  identityName?: string;
  jumpHostUuid?: string;
  wireGuardEnabled?: boolean;
  wireGuardDirect?: boolean;
  wireGuardPath?: string;
  useAgent: boolean;
  agentFingerprint?: string;
  forwardAgent: boolean;
  startupCommand?: string;
  terminalTheme?: string;
  environmentKeys?: string[];
  lastUsed?: string;
}

export interface SSHConfigSourcePreview {
  id: string;
  name: string;
  path: string;
  hosts: number;
  aliases: string[];
  dependencies: string[];
}

export interface SSHConfigPreviewResult {
  files: SSHConfigSourcePreview[] | null;
  sources: number;
  unsupported: number;
}

export interface SSHConfigImportResult {
  imported: number;
  skipped: number;
  unsupported: number;
  sources: number;
  authenticationSkipped: number;
  unresolvedJumps: number;
  dependenciesAdded: number;
  refused: string[];
}

export interface SSHConfigExportResult {
  path: string;
  hosts: number;
  included: boolean;
  credentialsOmitted: number;
  skipped: string[];
}

export interface SyncResult {
  applied: number;
  skipped: number;
  records: number;
  tombstones: number;
  sourceDevice: string;
  exportedAt: string;
}

export interface PortableRecord {
  id: string;
  data: string;
}

export interface HistoryEntry {
  host: string;
  port: number;
  user: string;
  authType: string;
  keyPath?: string;
  vaultId?: string;
  identityUuid?: string;
  lastUsed: string;
}

export interface SyncConflict {
  changeId: string;
  objectId: string;
  objectType: string;
  serverRevision: number;
  seenAt: string;
}

export interface SyncConflictVersion {
  available: boolean;
  deleted: boolean;
  objectType: string;
  version: number;
  deviceId: string;
  changedAt: string;
  summary: string;
}

export interface SyncConflictDetail extends SyncConflict {
  local: SyncConflictVersion;
  remote: SyncConflictVersion;
  legacy: boolean;
}

export interface SyncReport {
  pushed: number;
  pulled: number;
  applied: number;
  headRevision: number;
  pending: number;
  conflicts: SyncConflict[] | null;
  synchronized: string;
}

export interface WireGuardProfiles {
  paths: string[];
  defaultPath: string;
}

export interface WireGuardRules {
  defaultPath: string;
  defaultDirect: boolean;
  profilePaths?: string[];
}

export interface TunnelStatus {
  paths: string[];
  connections: number;
  lastHandshake: number;
  receivedBytes: number;
  sentBytes: number;
}

export interface ServerSyncStatus {
  connected: boolean;
  serverUrl?: string;
  deviceName?: string;
  deviceId?: string;
  remoteVaultId?: string;
  pending: number;
  cursor: number;
  conflicts: SyncConflict[] | null;
  keptLocal?: boolean;
  keptAside?: boolean;
}

export interface DeviceKeyChange {
  deviceId: string;
  deviceName: string;
  fingerprint: string;
  previousFingerprint: string;
  vaultIds: string[];
}

export interface ServerSyncRequest {
  vaultId: string;
  serverUrl: string;
  email: string;
  password: string;
  deviceName: string;
}

export interface Team {
  id: string;
  name: string;
  role: string;
  createdAt: string;
}

export interface ServerDevice {
  id: string;
  name: string;
  publicKey: string;
  fingerprint: string;
  status: string;
  platform?: string;
  appVersion?: string;
  syncState?: string;
  online: boolean;
  presenceSeenAt?: string;
  syncStartedAt?: string;
  lastSyncAt?: string;
}

export interface ProjectLease {
  vaultId: string;
  projectId: string;
  deviceId: string;
  deviceName: string;
  generation: number;
  expiresAt: string;
  acquired: boolean;
}

export interface AuditEvent {
  id: number;
  deviceId?: string;
  action: string;
  targetType: string;
  targetId: string;
  metadata: Record<string, unknown> | null;
  createdAt: string;
}

export interface TeamMember {
  userId?: string;
  grantId?: string;
  email: string;
  avatarUrl?: string;
  role: string;
  status: string;
  joined: string;
}

export interface EmailGrant {
  id: string;
  teamId: string;
  userId?: string;
  email: string;
  role: string;
  status: string;
}

export interface Invitation {
  id: string;
  teamId: string;
  email: string;
  role: string;
  expiresAt: string;
}

export interface InvitationResult {
  invitation: Invitation;
  token: string;
}

export interface SharedSessionInfo {
  shareId: string;
  code: string;
  expiresAt: string;
}

export interface SharedSessionJoin extends ConnectResponse {
  shareId: string;
  participant: string;
  viewOnly: boolean;
}

export interface SharedSessionEvent {
  shareId: string;
  participant?: string;
  name?: string;
  kind: string;
  allowed?: boolean;
  waitMillis?: number;
}

export interface AccountVaultImportResult {
  imported: VaultStatus[] | null;
  remoteCount: number;
  waitingForAccess: number;
  removed: number;
  keptAside: number;
  relinked: number;
  changed: boolean;
}
)";

const std::map<std::string_view, const Entry*, std::less<>>& index() {
  static const auto byName = [] {
    std::map<std::string_view, const Entry*, std::less<>> m;
    for (const auto& e : table()) m.emplace(e.name, &e);
    return m;
  }();
  return byName;
}

}  // namespace

namespace {

// The overlay process never starts App: its page reads the state file and
// asks for a target, and may call nothing else.
constexpr std::string_view kOverlayMethods[] = {"ActivityOverlaySnapshot", "OpenActivityTarget"};

// The methods that answer while the interface is locked. Every other bound
// method, and every method added to the table above unless it is listed
// here, answers ErrInterfaceLocked then: whatever the page does, a locked
// interface opens no terminal or connection, changes no lock or account
// setting, signs nobody out and reads no host, key, log or known host.
// Add a method here only when a locked window needs it and it does none of
// that.
constexpr std::string_view kAllowedWhileLocked[] = {
    // The lock screen's own: what it shows and the ways past it.
    "Master", "AccountStatus", "UnlockInterface", "UnlockInterfaceWithDevice", "MigrateAccountUnlock",
    "LoginWithOIDC", "CancelLogin",
    // Status: each vault's name and lock state, which the vault list behind
    // the lock screen shows.
    "Vaults",
    // Platform basics: nothing of the user's data or terminals.
    "Platform", "SetLocale", "PublishActivityOverlay", "UpdateStatus", "CheckForUpdates",
    // A window resized while locked keeps its terminals the right size.
    "Resize"};

bool allowedWhileLocked(std::string_view method) {
  return std::find(std::begin(kAllowedWhileLocked), std::end(kAllowedWhileLocked), method) !=
         std::end(kAllowedWhileLocked);
}

}  // namespace

Bindings Bindings::ForOverlay(App& app) {
  Bindings b(app);
  b.overlay_ = true;
  return b;
}

bool Bindings::Has(std::string_view method) const {
  if (overlay_ && std::find(std::begin(kOverlayMethods), std::end(kOverlayMethods), method) == std::end(kOverlayMethods)) {
    return false;
  }
  return index().count(method) != 0;
}

const std::vector<Bindings::MethodInfo>& Bindings::Methods() {
  static const auto infos = [] {
    std::vector<MethodInfo> out;
    for (const auto& e : table()) out.push_back({e.name, e.bound.second, e.params, e.tsResult});
    return out;
  }();
  return infos;
}

std::string_view Bindings::TypeScriptTypes() { return kTypeScriptTypes; }

std::string Bindings::TypeScriptModule() {
  std::string out =
      "// Generated by bindgen from the back end's table of bound methods. Do not edit;\n"
      "// regenerate with `bindgen frontend/src/core/bindings.gen.ts` (built in src/bindgen/).\n\n"
      "export type BoundCaller = (method: string, args: unknown[]) => Promise<unknown>;\n\n"
      "let caller: BoundCaller = () => Promise.reject(new Error(\"bindings: no transport\"));\n\n"
      "// The page transport installs itself here once it is connected.\n"
      "export function setBoundCaller(c: BoundCaller): void {\n  caller = c;\n}\n\n";
  out += TypeScriptTypes();
  for (const auto& m : Methods()) {
    std::string params, args;
    for (const auto& p : m.params) {
      if (!params.empty()) {
        params += ", ";
        args += ", ";
      }
      params += std::string(p.name) + ": " + std::string(p.tsType);
      args += p.name;
    }
    out += "\nexport async function " + std::string(m.name) + "(" + params + "): Promise<" + std::string(m.tsResult) +
           "> {\n  return (await caller(\"" + std::string(m.name) + "\", [" + args + "])) as " +
           std::string(m.tsResult) + ";\n}\n";
  }
  return out;
}

base::Result<std::string> Bindings::Invoke(const base::Context& ctx, std::string_view method,
                                           std::string_view argsJson) const {
  auto it = index().find(method);
  if (it == index().end() || !Has(method)) return base::Fail(base::Errorf("bridge: unknown method {}", method));
  json args;
  try {
    args = argsJson.empty() ? json::array() : json::parse(argsJson);
  } catch (const json::exception& e) {
    return base::Fail(base::Errorf("bridge: invalid arguments: {}", e.what()));
  }
  if (!overlay_) {
    if (!app_.WaitStarted(ctx)) return base::Fail(base::Wrap("bridge: ", ctx.Err().error()));
    if (!allowedWhileLocked(method) && app_.vaultAccess().interfaceLocked()) return base::Fail(ErrInterfaceLocked);
  }
  try {
    auto result = it->second->bound.first(app_, args);
    wipeStrings(args);
    if (!result) return base::Fail(result.error());
    return std::move(*result);
  } catch (const std::exception& e) {
    wipeStrings(args);
    base::Logf("bridge: {} failed: {}", method, e.what());
    return base::Fail(base::Errorf("bridge: {} failed: {}", method, e.what()));
  }
}

}  // namespace velmorane::bridge

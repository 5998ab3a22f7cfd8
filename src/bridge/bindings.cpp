#include "bridge/bindings.hpp"

#include <exception>
#include <functional>
#include <map>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bridge/json.hpp"
#include "vault/json.hpp"

#include "base/log.hpp"
#include "bridge/app.hpp"
#include "bridge/keychainapi_json.hpp"
#include "bridge/shellapi_json.hpp"
#include "bridge/sshapi_json.hpp"
#include "bridge/terminals_json.hpp"
#include "bridge/vaultapi_json.hpp"

namespace velmorane::bridge {

using nlohmann::json;

namespace {

using Invoker = std::function<base::Result<json>(App&, const json& args)>;

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<tl::expected<T, base::Error>> : std::true_type {};

template <typename R>
base::Result<json> encode(R&& value) {
  using V = std::decay_t<R>;
  if constexpr (IsResult<V>::value) {
    if (!value) return base::Fail(value.error());
    if constexpr (std::is_void_v<typename V::value_type>) {
      return json(nullptr);
    } else {
      return json(*std::forward<R>(value));
    }
  } else {
    return json(std::forward<R>(value));
  }
}

template <typename R, typename... Args, std::size_t... I>
base::Result<json> callWith(App& app, R (App::*method)(Args...), const json& args,
                            std::index_sequence<I...>) {
  std::tuple<std::decay_t<Args>...> decoded;
  try {
    ((std::get<I>(decoded) = args.at(I).template get<std::decay_t<Args>>()), ...);
  } catch (const json::exception& e) {
    return base::Fail(base::Errorf("bridge: invalid arguments: {}", e.what()));
  }
  if constexpr (std::is_void_v<R>) {
    (app.*method)(std::get<I>(std::move(decoded))...);
    return json(nullptr);
  } else {
    return encode((app.*method)(std::get<I>(std::move(decoded))...));
  }
}

template <typename R, typename... Args>
std::pair<Invoker, std::size_t> bindMethod(R (App::*method)(Args...)) {
  Invoker invoke = [method](App& app, const json& args) -> base::Result<json> {
    if (!args.is_array() || args.size() != sizeof...(Args)) {
      return base::Fail(base::Errorf("bridge: expected {} arguments", sizeof...(Args)));
    }
    return callWith(app, method, args, std::index_sequence_for<Args...>{});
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
      {"ActiveSessionCount", bindMethod(&App::ActiveSessionCount), {}, "number"},
      {"TakeLocalShellLaunches", bindMethod(&App::TakeLocalShellLaunches), {}, "string[] | null"},
      {"Platform", bindMethod(&App::Platform), {}, "PlatformInfo"},
      {"ClipboardReadText", bindMethod(&App::ClipboardReadText), {}, "string"},
      {"ClipboardWriteText", bindMethod(&App::ClipboardWriteText), {{"text", "string"}}, "void"},
      {"SessionLogs", bindMethod(&App::SessionLogs), {}, "SessionLog[] | null"},
      {"ClearSessionLogs", bindMethod(&App::ClearSessionLogs), {}, "void"},
      {"ConnectLocal", bindMethod(&App::ConnectLocal), {{"cols", "number"}, {"rows", "number"}}, "ConnectResponse"},
      {"ConnectLocalAt", bindMethod(&App::ConnectLocalAt),
       {{"folder", "string"}, {"cols", "number"}, {"rows", "number"}}, "ConnectResponse"},
      {"ConnectLocalAgentAt", bindMethod(&App::ConnectLocalAgentAt),
       {{"provider", "string"}, {"model", "string"}, {"folder", "string"}, {"cols", "number"}, {"rows", "number"}},
       "ConnectResponse"},
      {"ConnectElevatedLocalAt", bindMethod(&App::ConnectElevatedLocalAt),
       {{"folder", "string"}, {"cols", "number"}, {"rows", "number"}}, "ConnectResponse"},
      {"ConnectTelnet", bindMethod(&App::ConnectTelnet), {{"req", "TelnetRequest"}}, "ConnectResponse"},
      {"SerialPorts", bindMethod(&App::SerialPorts), {}, "string[]"},
      {"ConnectSerial", bindMethod(&App::ConnectSerial), {{"req", "SerialRequest"}}, "ConnectResponse"},
      {"Resize", bindMethod(&App::Resize), {{"id", "string"}, {"cols", "number"}, {"rows", "number"}}, "void"},
      {"Disconnect", bindMethod(&App::Disconnect), {{"id", "string"}}, "void"},
      {"Vaults", bindMethod(&App::Vaults), {}, "VaultStatus[]"},
      {"Master", bindMethod(&App::Master), {}, "MasterState"},
      {"CreateVault", bindMethod(&App::CreateVault), {{"name", "string"}}, "VaultStatus"},
      {"RenameVault", bindMethod(&App::RenameVault), {{"vaultId", "string"}, {"name", "string"}}, "void"},
      {"DeleteVault", bindMethod(&App::DeleteVault), {{"vaultId", "string"}}, "void"},
      {"LockVault", bindMethod(&App::LockVault), {{"vaultId", "string"}}, "void"},
      {"LockAllVaults", bindMethod(&App::LockAllVaults), {}, "void"},
      {"LockAfterSeconds", bindMethod(&App::LockAfterSeconds), {}, "number"},
      {"SetLockAfterSeconds", bindMethod(&App::SetLockAfterSeconds), {{"seconds", "number"}}, "void"},
      {"SaveHost", bindMethod(&App::SaveHost), {{"req", "SaveHostRequest"}}, "SavedHost"},
      {"Hosts", bindMethod(&App::Hosts), {{"vaultId", "string"}}, "SavedHost[]"},
      {"DeleteHost", bindMethod(&App::DeleteHost), {{"vaultId", "string"}, {"hostUuid", "string"}}, "void"},
      {"PortableRecords", bindMethod(&App::PortableRecords), {{"vaultId", "string"}, {"kind", "string"}},
       "PortableRecord[]"},
      {"SavePortableRecord", bindMethod(&App::SavePortableRecord),
       {{"vaultId", "string"}, {"kind", "string"}, {"itemId", "string"}, {"payload", "string"}}, "void"},
      {"DeletePortableRecord", bindMethod(&App::DeletePortableRecord),
       {{"vaultId", "string"}, {"kind", "string"}, {"itemId", "string"}}, "void"},
      {"ConnectHistory", bindMethod(&App::ConnectHistory), {}, "HistoryEntry[] | null"},
      {"DeleteHistoryEntry", bindMethod(&App::DeleteHistoryEntry),
       {{"host", "string"}, {"user", "string"}, {"port", "number"}}, "void"},
      {"Connect", bindMethod(&App::Connect), {{"req", "ConnectRequest"}}, "ConnectResponse"},
      {"AnswerHostKey", bindMethod(&App::AnswerHostKey), {{"id", "string"}, {"accept", "boolean"}}, "void"},
      {"KnownHosts", bindMethod(&App::KnownHosts), {}, "KnownHostEntry[] | null"},
      {"ForgetHost", bindMethod(&App::ForgetHost), {{"host", "string"}}, "void"},
      {"ChooseKeyFile", bindMethod(&App::ChooseKeyFile), {}, "KeyImportSelection"},
      {"ChooseKeyDirectory", bindMethod(&App::ChooseKeyDirectory), {}, "KeyImportSelection"},
      {"Keys", bindMethod(&App::Keys), {{"vaultId", "string"}}, "KeyView[]"},
      {"ImportKey", bindMethod(&App::ImportKey), {{"req", "ImportKeyRequest"}}, "KeyView"},
      {"ImportKeyClipboard", bindMethod(&App::ImportKeyClipboard),
       {{"vaultId", "string"}, {"name", "string"}, {"passphrase", "string"}}, "KeyView"},
      {"GenerateKey", bindMethod(&App::GenerateKey), {{"vaultId", "string"}, {"name", "string"}}, "KeyView"},
      {"RenameKey", bindMethod(&App::RenameKey), {{"vaultId", "string"}, {"uuid", "string"}, {"name", "string"}},
       "KeyView"},
      {"DeleteKey", bindMethod(&App::DeleteKey), {{"vaultId", "string"}, {"uuid", "string"}}, "void"},
      {"Identities", bindMethod(&App::Identities), {{"vaultId", "string"}}, "IdentityView[]"},
      {"SaveIdentity", bindMethod(&App::SaveIdentity), {{"req", "SaveIdentityRequest"}}, "IdentityView"},
      {"DeleteIdentity", bindMethod(&App::DeleteIdentity), {{"vaultId", "string"}, {"uuid", "string"}}, "void"},
      {"SSHAgentStatus", bindMethod(&App::SSHAgentStatus), {}, "SSHAgentState"},
      {"InstallPublicKey", bindMethod(&App::InstallPublicKey),
       {{"sessionId", "string"}, {"vaultId", "string"}, {"keyUuid", "string"}}, "string"},
      {"ConnectSaved", bindMethod(&App::ConnectSaved),
       {{"vaultId", "string"}, {"uuid", "string"}, {"cols", "number"}, {"rows", "number"}}, "ConnectResponse"},
      {"ConnectSavedTraced", bindMethod(&App::ConnectSavedTraced),
       {{"vaultId", "string"}, {"uuid", "string"}, {"cols", "number"}, {"rows", "number"}, {"traceId", "string"}},
       "ConnectResponse"},
      {"ConnectSavedWithStartup", bindMethod(&App::ConnectSavedWithStartup),
       {{"vaultId", "string"}, {"uuid", "string"}, {"startup", "string"}, {"cols", "number"}, {"rows", "number"}},
       "ConnectResponse"},
      {"ConnectSavedWithStartupTraced", bindMethod(&App::ConnectSavedWithStartupTraced),
       {{"vaultId", "string"},
        {"uuid", "string"},
        {"startup", "string"},
        {"cols", "number"},
        {"rows", "number"},
        {"traceId", "string"}},
       "ConnectResponse"},
      {"ConnectIdentity", bindMethod(&App::ConnectIdentity),
       {{"vaultId", "string"},
        {"identityUuid", "string"},
        {"host", "string"},
        {"port", "number"},
        {"cols", "number"},
        {"rows", "number"}},
       "ConnectResponse"},
      {"ConnectIdentityTraced", bindMethod(&App::ConnectIdentityTraced),
       {{"vaultId", "string"},
        {"identityUuid", "string"},
        {"host", "string"},
        {"port", "number"},
        {"cols", "number"},
        {"rows", "number"},
        {"traceId", "string"}},
       "ConnectResponse"},
  };
  return entries;
}

constexpr std::string_view kTypeScriptTypes = R"(export interface PlatformInfo {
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

bool Bindings::Has(std::string_view method) const { return index().count(method) != 0; }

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
  if (it == index().end()) return base::Fail(base::Errorf("bridge: unknown method {}", method));
  json args;
  try {
    args = argsJson.empty() ? json::array() : json::parse(argsJson);
  } catch (const json::exception& e) {
    return base::Fail(base::Errorf("bridge: invalid arguments: {}", e.what()));
  }
  if (!app_.WaitStarted(ctx)) return base::Fail(base::Wrap("bridge: ", ctx.Err().error()));
  try {
    auto result = it->second->bound.first(app_, args);
    if (!result) return base::Fail(result.error());
    return result->dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    base::Logf("bridge: {} failed: {}", method, e.what());
    return base::Fail(base::Errorf("bridge: {} failed: {}", method, e.what()));
  }
}

}  // namespace velmorane::bridge

/*
 * Groups the aliases of a read SSH configuration by file and stores one file's aliases through the
 * caller's save function. preview() gives each file an id, selection() turns an id back into
 * aliases and adds those their routes need, and importHosts() hands the result to Importer. There
 * placeAlias(), place() and placeJump() call one another so that a jump host is saved before the
 * host that carries its uuid. The selecting and the saving walk both use parseJump(), jumpAlias()
 * and resolveJump(), so they agree on which hops are aliases.
 */
#include "sshconfig/importer.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "base/strings.hpp"

namespace velmorane::sshconfig {

namespace fs = std::filesystem;

const base::Error ErrHostRefused("import SSH config: host cannot be saved");

namespace {

constexpr std::size_t kSourceIDBytes = 12;
// A saved host reaches its target through at most five jump hosts; a
// route that needs more (or goes round in a circle) is not followed.
constexpr int kMaxHops = 5;

// Selections hold aliases in this form. ssh tells cases apart, so jumpAlias() compares aliases as
// written instead.
std::string lowerAlias(std::string_view alias) { return base::ToLower(alias); }

// "[user@]name[:port]" of one hop, as ssh's parse_user_host_port reads it.
std::optional<Jump> parseHop(std::string_view hop) {
  hop = base::TrimSpace(hop);
  Jump out;
  if (hop.starts_with("ssh://")) {
    hop.remove_prefix(6);
    if (hop.ends_with('/')) hop.remove_suffix(1);
    if (hop.find('/') != std::string_view::npos) return std::nullopt;
  }
  // The last '@' ends the user, so a@b@bastion gives user a@b. With nothing before the '@' the
  // user stays unset and the configured one applies.
  if (auto at = hop.rfind('@'); at != std::string_view::npos) {
    if (at > 0) out.user = std::string(hop.substr(0, at));
    hop.remove_prefix(at + 1);
  }
  std::optional<std::string_view> port;
  // Brackets keep an address's own colons apart from the port's: [::1]:2200 gives name ::1 and
  // port 2200. Without them the first colon starts the port, so ::1 has an empty name and is
  // refused.
  if (hop.starts_with('[')) {
    auto close = hop.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = hop.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
    hop = hop.substr(1, close - 1);
  } else if (auto colon = hop.find(':'); colon != std::string_view::npos) {
    port = hop.substr(colon + 1);
    hop = hop.substr(0, colon);
  }
  if (hop.empty()) return std::nullopt;
  out.name = std::string(hop);
  if (port) {
    int value = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    // from_chars stops at the first character it cannot use, so the end is compared too; otherwise
    // 22x would pass as 22.
    if (ec != std::errc() || end != port->data() + port->size() || value < 1 || value > 65535) {
      return std::nullopt;
    }
    out.port = value;
  }
  return out;
}

// The alias whose saved host serves as this jump host: the jump names it
// exactly (ssh's Host patterns are case-sensitive), keeps its user and
// port, and goes no other way.
const Host* jumpAlias(const Reading& reading, const Jump& jump) {
  if (!jump.through.empty()) return nullptr;
  for (const auto& h : reading.hosts) {
    if (h.Alias != jump.name) continue;
    // An unset user or port accepts the alias's own. With bastion configured as ops on port 22,
    // ops@bastion:22 is the alias, while admin@bastion:2222 has to become a host of its own.
    if ((jump.user && *jump.user != h.User) || (jump.port && *jump.port != h.Port)) return nullptr;
    return &h;
  }
  return nullptr;
}

const Host* hostByAlias(const Reading& reading, std::string_view lowerCased) {
  for (const auto& h : reading.hosts) {
    if (lowerAlias(h.Alias) == lowerCased) return &h;
  }
  return nullptr;
}

// Adds the aliases a route passes through to `selected`.
void followRoute(const Reading& reading, const std::string& proxyJump, int depth, std::set<std::string>& selected) {
  if (proxyJump.empty() || depth > kMaxHops) return;
  auto jump = parseJump(proxyJump);
  if (!jump) return;
  if (const Host* alias = jumpAlias(reading, *jump)) {
    // An alias that is already selected is not followed again: its route is walked from where it
    // was first added or by selection() itself. This also ends a circle of aliases.
    if (selected.insert(lowerAlias(alias->Alias)).second) followRoute(reading, alias->ProxyJump, depth + 1, selected);
    return;
  }
  // A hop that is no alias is not selected, but its own route may still lead through aliases. Only
  // the depth ends a circle of such hops.
  if (auto hop = resolveJump(reading, *jump)) followRoute(reading, hop->ProxyJump, depth + 1, selected);
}

// Saves hosts with their jump hosts first, each distinct host once.
class Importer {
 public:
  Importer(const Reading& reading, const std::string& vaultID, bool teamVault, const SaveHostFn& save)
      : reading_(reading), vaultID_(vaultID), teamVault_(teamVault), save_(save) {}

  ImportCounts counts;

  // Has to run for the existing hosts before the first placeAlias(), or they would be saved again.
  // Of two hosts with the same key the first keeps its place.
  void know(const VaultHost& h) {
    if (h.local) return;
    // A team vault's hosts hold no login of this device to compare.
    known_.emplace(key(h.host, h.user, h.port, teamVault_ ? "" : h.identityFile, !teamVault_ && h.forwardAgent,
                       h.jumpHostUUID),
                   h.uuid);
  }

  // The uuid of the saved host for a configured alias; none when it could
  // not be saved.
  base::Result<std::optional<std::string>> placeAlias(const Host& h, int depth) {
    // The remembered outcome may be none, so a refused alias is offered to the save once, however
    // many routes lead through it.
    if (auto done = aliases_.find(h.Alias); done != aliases_.end()) return done->second;
    // An alias met again on its own route: ssh would go round for ever.
    if (!inProgress_.insert(h.Alias).second) return std::optional<std::string>();
    auto placed = place(h, h.Alias, true, depth);
    inProgress_.erase(h.Alias);
    if (placed) aliases_[h.Alias] = *placed;
    return placed;
  }

 private:
  static std::string key(std::string_view host, std::string_view user, int port, std::string_view identity,
                         bool forwardAgent, std::string_view jumpUUID) {
    return fmt::format("{}\n{}\n{}\n{}", targetKey(host, user, port), identity, forwardAgent ? "agent" : "",
                       jumpUUID);
  }

  // The saved host for the jump host a ProxyJump value names; none when
  // the route cannot be followed or the host not saved.
  base::Result<std::optional<std::string>> placeJump(const std::string& proxyJump, int depth) {
    // importHosts() starts at depth 0, so the first jump arrives here as 1, the fifth is still
    // followed and the sixth is not.
    if (depth > kMaxHops) return std::optional<std::string>();
    auto jump = parseJump(proxyJump);
    if (!jump) return std::optional<std::string>();
    if (const Host* alias = jumpAlias(reading_, *jump)) return placeAlias(*alias, depth);
    auto hop = resolveJump(reading_, *jump);
    if (!hop) return std::optional<std::string>();
    // The label is the whole value, earlier hops included, as in "gw,inner". Such a hop has no
    // entry in aliases_; when it is needed again, known_ finds it by its key.
    return place(*hop, std::string(base::TrimSpace(proxyJump)), false, depth);
  }

  // The jump host is placed first because its uuid goes into both the request and the key. If
  // there is none to be had, the host is still saved, without a jump host, and counted as
  // unresolved.
  base::Result<std::optional<std::string>> place(const Host& h, const std::string& label, bool alias, int depth) {
    std::string jumpUUID;
    // ImportRequest has no field for a ProxyCommand, so a host that uses one counts as unresolved
    // from the start.
    bool unresolved = !h.ProxyCommand.empty();
    if (!h.ProxyJump.empty()) {
      auto jump = placeJump(h.ProxyJump, depth + 1);
      if (!jump) return base::Fail(jump.error());
      if (*jump) {
        jumpUUID = **jump;
      } else {
        unresolved = true;
      }
    }

    ImportRequest req;
    req.vaultID = vaultID_;
    req.label = label;
    req.host = h.HostName;
    req.port = h.Port;
    req.user = h.User;
    req.forwardAgent = h.ForwardAgent;
    req.jumpHostUUID = jumpUUID;
    // A team vault's hosts hold no login of this device: the key path and
    // the agent stay out.
    bool loginDropped = teamVault_ && (!h.IdentityFile.empty() || h.ForwardAgent);
    if (teamVault_) {
      req.forwardAgent = false;
    } else if (!h.IdentityFile.empty()) {
      req.authType = "key";
      req.keyPath = h.IdentityFile;
      req.useLocalKeyPath = true;
    }

    // Built from the request and not from h: in a team vault the key path and the agent are
    // already gone there, which matches what know() leaves out.
    std::string k = key(req.host, req.user, req.port, req.keyPath, req.forwardAgent, jumpUUID);
    if (auto found = known_.find(k); found != known_.end()) {
      if (alias) ++counts.skipped;
      return std::optional<std::string>(found->second);
    }
    auto uuid = save_(req);
    if (!uuid) {
      // A refusal gives none, and hosts that jump through this one go on without it. Another error
      // passes up through placeJump() and placeAlias() and ends the import.
      if (base::Is(uuid.error(), ErrHostRefused)) {
        counts.refused.push_back(label);
        return std::optional<std::string>();
      }
      if (!jumpUUID.empty()) {
        return base::Fail(base::Wrapf(uuid.error(), "import SSH config ProxyJump {}: {}", base::Quote(h.ProxyJump),
                                      uuid.error().message()));
      }
      return base::Fail(
          base::Wrapf(uuid.error(), "import SSH config host {}: {}", base::Quote(label), uuid.error().message()));
    }
    known_.emplace(k, *uuid);
    ++(alias ? counts.imported : counts.dependenciesAdded);
    if (unresolved) ++counts.unresolvedJumps;
    if (loginDropped) ++counts.authenticationSkipped;
    return std::optional<std::string>(*uuid);
  }

  const Reading& reading_;
  const std::string& vaultID_;
  bool teamVault_;
  const SaveHostFn& save_;
  std::map<std::string, std::string> known_;                   // key -> uuid
  std::map<std::string, std::optional<std::string>> aliases_;  // alias as written -> uuid
  std::set<std::string> inProgress_;
};

}  // namespace

std::string sourceID(const std::string& path) {
  // The path is made absolute and cleaned before hashing, so x/../config and config in one folder
  // share an id.
  std::string canonical = canonicalPath(path);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(canonical.data(), canonical.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string out;
  for (std::size_t i = 0; i < kSourceIDBytes; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string targetKey(std::string_view host, std::string_view user, int port) {
  std::string key = base::ToLower(base::TrimSpace(host));
  // The separators keep neighbouring fields apart: joined directly, user a1 with port 22 and user
  // a with port 122 would read the same.
  key += '\0';
  key += base::TrimSpace(user);
  key += '\0';
  key += std::to_string(port);
  return key;
}

std::optional<Jump> parseJump(std::string_view text) {
  text = base::TrimSpace(text);
  std::string_view last = text;
  std::string_view through;
  if (auto comma = text.rfind(','); comma != std::string_view::npos) {
    through = text.substr(0, comma);
    last = text.substr(comma + 1);
    // ssh checks every hop, also those it leaves to the jump host.
    for (std::string_view hop : base::Split(through, ',')) {
      if (!parseHop(hop)) return std::nullopt;
    }
  }
  auto out = parseHop(last);
  if (out) out->through = std::string(base::TrimSpace(through));
  return out;
}

std::optional<Host> resolveJump(const Reading& reading, const Jump& jump) {
  // The hop's user and port win over configured lines, as -l and -p do for ssh; an unset one
  // leaves the configured value in force.
  auto hop = resolveHost(jump.name, reading.defaultUser, reading.folder, reading.directives, {jump.user, jump.port});
  // ssh reaches the jump host with "-J <the hops before>", which wins over
  // the route configured for it.
  if (hop && !jump.through.empty()) {
    hop->ProxyJump = jump.through;
    hop->ProxyCommand.clear();
  }
  return hop;
}

Selection selection(const Reading& reading, const std::string& id) {
  Selection out;
  for (const auto& h : reading.hosts) {
    if (sourceID(h.Source) == id) out.direct.insert(lowerAlias(h.Alias));
  }
  // Starting from a copy keeps direct a subset of selected, which importHosts() needs when it
  // subtracts their sizes.
  out.selected = out.direct;
  for (const auto& alias : out.direct) {
    if (const Host* h = hostByAlias(reading, alias)) followRoute(reading, h->ProxyJump, 1, out.selected);
  }
  return out;
}

Preview preview(const std::string& folder, const Reading& reading) {
  Preview out;
  out.sources = reading.files;
  out.unsupported = reading.unsupported;
  std::map<std::string, std::size_t> byID;
  for (const auto& h : reading.hosts) {
    std::string id = sourceID(h.Source);
    // The map keeps an index, because a pointer into out.files would dangle once the vector grows.
    auto [it, fresh] = byID.emplace(id, out.files.size());
    if (fresh) {
      SourcePreview file;
      file.id = id;
      file.path = cleanPath(h.Source);
      fs::path relative = fs::path(file.path).lexically_relative(cleanPath(folder));
      file.name = relative.empty() ? fs::path(file.path).filename().string() : relative.generic_string();
      out.files.push_back(std::move(file));
    }
    SourcePreview& file = out.files[it->second];
    file.aliases.push_back(h.Alias);
    ++file.hosts;
  }
  for (auto& file : out.files) {
    Selection chosen = selection(reading, file.id);
    // Walking the hosts instead of the set gives the dependencies in configuration order and in
    // their configured spelling.
    for (const auto& h : reading.hosts) {
      std::string alias = lowerAlias(h.Alias);
      if (chosen.selected.count(alias) != 0 && chosen.direct.count(alias) == 0) file.dependencies.push_back(h.Alias);
    }
  }
  return out;
}

base::Result<ImportCounts> importHosts(const Reading& reading, const Selection& chosen, const std::string& vaultID,
                                       bool teamVault, const std::vector<VaultHost>& existing,
                                       const SaveHostFn& save) {
  Importer importer(reading, vaultID, teamVault, save);
  importer.counts.unsupported = reading.unsupported;
  importer.counts.sources = reading.files;
  importer.counts.dependenciesAdded = static_cast<int>(chosen.selected.size() - chosen.direct.size());
  for (const auto& h : existing) importer.know(h);
  // An alias that was already placed as another's jump host comes back from aliases_ here and is
  // not counted twice.
  for (const auto& h : reading.hosts) {
    if (chosen.selected.count(lowerAlias(h.Alias)) == 0) continue;
    if (auto placed = importer.placeAlias(h, 0); !placed) return base::Fail(placed.error());
  }
  return std::move(importer.counts);
}

}  // namespace velmorane::sshconfig

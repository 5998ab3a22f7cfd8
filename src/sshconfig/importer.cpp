#include "sshconfig/importer.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "base/strings.hpp"

namespace velmorane::sshconfig {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSourceIDBytes = 12;

bool isDecimal(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lowerAlias(std::string_view alias) { return base::ToLower(alias); }

}  // namespace

std::string sourceID(const std::string& path) {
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
  key += '\0';
  key += base::TrimSpace(user);
  key += '\0';
  key += std::to_string(port);
  return key;
}

std::string simpleJumpAlias(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty() || text.find_first_of(",*?[") != std::string_view::npos) return "";
  if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  if (!text.empty() && text.front() == '[') return "";
  if (auto colon = text.rfind(':'); colon != std::string_view::npos && colon > 0 && isDecimal(text.substr(colon + 1))) {
    text = text.substr(0, colon);
  }
  return std::string(base::TrimSpace(text));
}

Selection selection(const std::vector<Host>& hosts, const std::string& id) {
  std::map<std::string, const Host*> byAlias;
  Selection out;
  for (const auto& h : hosts) {
    byAlias.emplace(lowerAlias(h.Alias), &h);
    if (sourceID(h.Source) == id) out.direct.insert(lowerAlias(h.Alias));
  }
  out.selected = out.direct;
  for (bool added = true; added;) {
    added = false;
    for (const auto& alias : std::set<std::string>(out.selected)) {
      std::string jump = lowerAlias(simpleJumpAlias(byAlias.at(alias)->ProxyJump));
      if (jump.empty() || byAlias.count(jump) == 0) continue;
      added = out.selected.insert(jump).second || added;
    }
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
    Selection chosen = selection(reading.hosts, file.id);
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
  ImportCounts counts;
  counts.unsupported = reading.unsupported;
  counts.sources = reading.files;
  counts.dependenciesAdded = static_cast<int>(chosen.selected.size() - chosen.direct.size());

  std::map<std::string, std::string> byTarget;  // target key -> uuid
  std::map<std::string, std::string> byName;    // lower-cased label or alias -> uuid
  for (const auto& h : existing) {
    if (h.local) continue;
    byTarget.emplace(targetKey(h.host, h.user, h.port), h.uuid);
    byName.emplace(base::ToLower(base::TrimSpace(h.label)), h.uuid);
  }

  struct PendingJump {
    ImportRequest request;
    std::string proxyJump;
  };
  std::vector<PendingJump> pending;
  for (const auto& h : reading.hosts) {
    std::string alias = lowerAlias(h.Alias);
    if (chosen.selected.count(alias) == 0) continue;
    std::string key = targetKey(h.HostName, h.User, h.Port);
    if (auto found = byTarget.find(key); found != byTarget.end()) {
      ++counts.skipped;
      byName[alias] = found->second;
      continue;
    }

    ImportRequest req;
    req.vaultID = vaultID;
    req.label = h.Alias;
    req.host = h.HostName;
    req.port = h.Port;
    req.user = h.User;
    req.forwardAgent = h.ForwardAgent;
    // A team vault's hosts hold no login of this device: the key path and
    // the agent stay out.
    if (!h.IdentityFile.empty() && !teamVault) {
      req.authType = "key";
      req.keyPath = h.IdentityFile;
      req.useLocalKeyPath = true;
    } else if (teamVault && (!h.IdentityFile.empty() || h.ForwardAgent)) {
      req.forwardAgent = false;
      ++counts.authenticationSkipped;
    }
    auto uuid = save(req);
    if (!uuid) return base::Fail(base::Wrapf(uuid.error(), "import SSH config host {}: {}", base::Quote(h.Alias),
                                             uuid.error().message()));
    req.uuid = *uuid;
    byTarget.emplace(key, *uuid);
    byName[alias] = *uuid;
    ++counts.imported;
    if (!h.ProxyJump.empty()) {
      pending.push_back({std::move(req), h.ProxyJump});
    } else if (!h.ProxyCommand.empty()) {
      // ssh connects through a command a saved host cannot run.
      ++counts.unresolvedJumps;
    }
  }

  for (auto& [req, proxyJump] : pending) {
    auto jump = byName.find(lowerAlias(simpleJumpAlias(proxyJump)));
    if (jump == byName.end() || jump->first.empty() || jump->second == req.uuid) {
      ++counts.unresolvedJumps;
      continue;
    }
    req.jumpHostUUID = jump->second;
    if (auto saved = save(req); !saved) {
      return base::Fail(base::Wrapf(saved.error(), "import SSH config ProxyJump {}: {}", base::Quote(proxyJump),
                                    saved.error().message()));
    }
  }
  return counts;
}

}  // namespace velmorane::sshconfig

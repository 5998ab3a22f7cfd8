// How a ProxyJump value is read, the preview's grouping, and the import's
// routes judged by OpenSSH's own client: the chain of saved hosts an alias
// imports as must be the chain of hosts ssh walks for it. Importing into a
// real vault is tested with the bound methods.

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sshconfig/importer.hpp"
#include "sshconfig/testing_openssh.hpp"
#include "tests/support/env.hpp"

namespace velmorane::sshconfig {
namespace {

namespace fs = std::filesystem;
using openssh::Target;

TEST(ParseJump, Table) {
  struct Row {
    std::string in;
    std::optional<std::string> user;
    std::string name;
    std::optional<int> port;
    std::string through;
  };
  // Each row is the input, then the expected user, name, port and earlier hops. An empty optional
  // means that the value leaves the choice to the configuration, which differs from an explicit
  // 22.
  for (const auto& r : std::vector<Row>{
           {"bastion", {}, "bastion", {}, ""},
           {"  admin@Bastion:2222 ", "admin", "Bastion", 2222, ""},
           {"a@b@bastion", "a@b", "bastion", {}, ""},
           {"ssh://ops@bastion:22", "ops", "bastion", 22, ""},
           {"ssh://bastion/", {}, "bastion", {}, ""},
           {"[::1]:2200", {}, "::1", 2200, ""},
           {"ops@[fe80::1%eth0]", "ops", "fe80::1%eth0", {}, ""},
           {"one,two", {}, "two", {}, "one"},
           {"u@a:1, b ,c", {}, "c", {}, "u@a:1, b"},
       }) {
    auto got = parseJump(r.in);
    ASSERT_TRUE(got.has_value()) << r.in;
    EXPECT_EQ(got->user, r.user) << r.in;
    EXPECT_EQ(got->name, r.name) << r.in;
    EXPECT_EQ(got->port, r.port) << r.in;
    EXPECT_EQ(got->through, r.through) << r.in;
  }
  // Service names are not looked up, as for Port lines.
  for (const char* bad : {"", "bastion:", "bastion:0", "bastion:70000", "bastion:ssh", "[::1", "[::1]x", ":22", "one,",
                          ",two", "a:x,b", "ssh://h/path"}) {
    // The lists with one bad hop matter most: "a:x,b" has a readable last hop, and is still
    // refused because parseJump() checks the hops before it.
    EXPECT_FALSE(parseJump(bad).has_value()) << bad;
  }
}

// Gives the tests one way to read the folder they have written, so that preview and import start
// from the same kind of Reading.
class ConfigFolder : public openssh::SSHFolderTest {
 protected:
  Reading read() {
    // The user ssh logs in as when none is configured.
    auto r = ReadDirectory(ssh().string(), openssh::localUser());
    // On an error the expectation fails and an empty Reading goes back, so the test ends in failed
    // checks and not in access to a missing value.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(Reading{});
  }
};

TEST_F(ConfigFolder, PreviewGroupsByFileAndAddsTheJumpHostsFromElsewhere) {
  Write("config",
        "Include config.d/*.conf\n"
        "Host mid\n  HostName 10.0.0.2\n  ProxyJump edge\n"
        "Host edge\n  HostName edge.example\n"
        "Host lonely\n");
  // "Mid" names no section: ssh's Host patterns are case-sensitive. A hop
  // with another user is a host of its own, not the alias.
  Write("config.d/apps.conf",
        "Host app\n  ProxyJump mid\n"
        "Host db\n  ProxyJump db\n"
        "Host other\n  ProxyJump Mid\n"
        "Host admin\n  ProxyJump someone-else@lonely\n");
  // Nothing reaches this file but the Include in zz.txt below. That line is relative to the SSH
  // folder, not to config.d, so it means this file.
  Write("Config", "Host case\n");
  Write("config.d/zz.txt", "Include Config\n");
  Reading reading = read();
  Preview p = preview(ssh().string(), reading);
  // The four are config, apps.conf, zz.txt and Config. zz.txt names no host, so it counts as read
  // but gets no entry among the three previews.
  EXPECT_EQ(p.sources, 4);
  ASSERT_EQ(p.files.size(), 3u) << "Config and config are two files";
  struct Want {
    std::string name;
    std::vector<std::string> aliases, dependencies;
  };
  // apps.conf comes first because the Include stands at the top of config. Its dependencies follow
  // the configuration's order: app needs mid, and mid needs edge. db jumps through itself and adds
  // nothing.
  std::vector<Want> want = {
      {"config.d/apps.conf", {"app", "db", "other", "admin"}, {"mid", "edge"}},
      {"config", {"mid", "edge", "lonely"}, {}},
      {"Config", {"case"}, {}},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& f = p.files[i];
    EXPECT_EQ(f.name, want[i].name);
    EXPECT_EQ(f.aliases, want[i].aliases) << f.name;
    EXPECT_EQ(f.hosts, static_cast<int>(want[i].aliases.size()));
    EXPECT_EQ(f.dependencies, want[i].dependencies) << f.name;
    EXPECT_EQ(f.id, sourceID(f.path));
    EXPECT_EQ(f.id.size(), 24u);
  }
  // The same file by two spellings; the id has to survive the detour through a folder that need
  // not exist.
  EXPECT_EQ(sourceID((ssh() / "config").string()), sourceID((ssh() / "x" / ".." / "config").string()));
}

// The import into a vault whose save keeps what it was given.
class ImportJudge : public ConfigFolder {
 protected:
  ImportCounts import(const std::vector<VaultHost>& existing = {}) {
    Reading reading = read();
    auto counts = importHosts(reading, selection(reading, sourceID((ssh() / "config").string())), "v", false,
                              existing, [&](const ImportRequest& r) -> base::Result<std::string> {
                                // Numbers follow the order of saving. The map is never cleared
                                // within an import, so size plus one is a new uuid each time.
                                std::string uuid = "u" + std::to_string(saved_.size() + 1);
                                saved_.emplace(uuid, r);
                                return uuid;
                              });
    EXPECT_TRUE(counts.has_value()) << counts.error().message();
    return counts.value_or(ImportCounts{});
  }

  const ImportRequest* labelled(const std::string& label) const {
    for (const auto& [uuid, r] : saved_) {
      if (r.label == label) return &r;
    }
    return nullptr;
  }

  // The hosts a saved host's connection passes, the target first.
  std::vector<Target> ours(const std::string& label) const {
    std::vector<Target> out;
    // Ends at the host whose jump uuid is not in the map, which includes the empty uuid of a
    // direct host. A jump host is saved before its user, so the chain leads back to earlier saves
    // and cannot circle.
    for (const ImportRequest* r = labelled(label); r != nullptr;) {
      out.push_back({base::ToLower(r->host), r->user, r->port, r->keyPath, "", false, r->forwardAgent});
      auto next = saved_.find(r->jumpHostUUID);
      r = next == saved_.end() ? nullptr : &next->second;
    }
    return out;
  }

  // The hosts ssh passes for an alias: each jump host is what `ssh -G`
  // says about the command ssh runs for it ("-l user -p port -J hops name").
  std::vector<Target> theirs(const std::string& alias) const {
    std::vector<Target> out;
    std::string name = alias, options;
    // Hop 0 is the target itself, which leaves room for the five jump hosts that the importer
    // follows.
    for (int hop = 0; hop <= 5; ++hop) {
      auto t = openssh::askSSH(home_, ssh() / "config", name, options);
      if (!t) {
        ADD_FAILURE() << "ssh refuses " << name << " " << options;
        break;
      }
      // The next hop is kept aside and the proxy fields are cleared, because ours() has nothing to
      // put there. The route is compared through the order of the targets, not through these
      // fields.
      std::string next = t->proxyJump;
      t->proxyJump.clear();
      t->proxyCommand = false;
      out.push_back(*t);
      if (next.empty()) break;
      auto jump = parseJump(next);
      if (!jump) {
        ADD_FAILURE() << "unreadable ProxyJump " << next;
        break;
      }
      // The next question is put the way ssh would start the jump: for "gw,inner" the name is
      // inner and the options hold -J with gw, which overrides inner's own ProxyJump.
      name = jump->name;
      options.clear();
      if (jump->user) options += " -l " + openssh::quoted(*jump->user);
      if (jump->port) options += " -p " + std::to_string(*jump->port);
      if (!jump->through.empty()) options += " -J " + openssh::quoted(jump->through);
    }
    return out;
  }

  std::map<std::string, ImportRequest> saved_;
};

TEST_F(ImportJudge, RoutesAreTheOnesSSHTakes) {
  // Set for all the routes; the last of them uses it in an IdentityFile, where both the reader and
  // ssh have to expand it.
  testsupport::ScopedEnv keys("VELMORANE_TEST_KEYS", "/srv/keys");
  struct Route {
    std::string name, config;
    std::vector<std::string> aliases;
  };
  for (const auto& c : std::vector<Route>{
           {"aliases of one target keep their own route and options",
            "Host direct viajump\n  HostName 10.1.1.1\n"
            "Host viajump\n  ProxyJump bastion\n  IdentityFile ~/.ssh/id_via\n  ForwardAgent yes\n"
            "Host bastion\n  HostName bastion.example\n",
            {"direct", "viajump", "bastion"}},
           {"a hop keeps its user and port",
            "Host web\n  HostName web.internal\n  ProxyJump admin@bastion:2222\n"
            "Host api\n  HostName api.internal\n  ProxyJump ops@bastion:22\n"
            "Host bastion\n  HostName bastion.example\n  User ops\n  IdentityFile ~/.ssh/id_%r\n",
            {"web", "api", "bastion"}},
           {"jump names meet Host patterns with their case",
            "Host other\n  ProxyJump Bastion\nHost bastion\n  HostName bastion.internal\nHost *\n  User fallback\n",
            {"other"}},
           {"hops before the last reach it, whatever its own route",
            "Host deep\n  HostName deep.internal\n  ProxyJump gw,inner\n"
            "Host inner\n  HostName inner.internal\n  ProxyJump elsewhere\n"
            "Host gw\n  HostName gw.example\nHost elsewhere\n  HostName elsewhere.example\n",
            {"deep", "inner"}},
           {"key paths with environment references",
            "Host keyed\n  IdentityFile ${VELMORANE_TEST_KEYS}/id_%r\n  ProxyJump jump@keyed-gw\n"
            "Host keyed-gw\n  IdentityFile ${HOME}/.ssh/gw\n",
            {"keyed"}},
       }) {
    SCOPED_TRACE(c.name);
    // Hosts of the previous route would otherwise be found by labelled(), since names such as
    // bastion occur in more than one configuration.
    saved_.clear();
    // ssh runs with HOME in the test's folder; the reader takes ${HOME}
    // from its own environment.
    testsupport::ScopedEnv home("HOME", home_.string());
    Write("config", c.config);
    import();
    // Comparing whole chains checks user, port, key path and agent at every hop, not only at the
    // target.
    for (const auto& alias : c.aliases) EXPECT_EQ(ours(alias), theirs(alias)) << alias;
  }
}

TEST_F(ImportJudge, OnlyTheSameHostIsMergedAndASecondImportSavesNothing) {
  Write("config",
        "Host direct viajump twin\n  HostName 10.1.1.1\n"
        "Host viajump\n  ProxyJump bastion\n"
        "Host web\n  ProxyJump admin@bastion:2222\n"
        "Host api\n  ProxyJump ops@bastion:22\n"
        "Host bastion\n  HostName bastion.example\n  User ops\n");
  // The save order is direct, bastion, viajump, the hop for web, web, api. Twin has the key of
  // direct, and bastion was placed before its own turn came, so neither is saved again.
  ImportCounts first = import();
  EXPECT_EQ(first.imported, 5);  // direct, viajump, web, api, bastion
  EXPECT_EQ(first.skipped, 1);   // twin is direct
  EXPECT_EQ(first.dependenciesAdded, 1) << "the hop admin@bastion:2222";
  EXPECT_EQ(first.unresolvedJumps, 0);
  EXPECT_EQ(labelled("twin"), nullptr);
  ASSERT_NE(labelled("api"), nullptr);
  // api names the user and port that bastion has anyway, so it shares the alias's saved host. web
  // differs in both and gets a host labelled with its ProxyJump text.
  EXPECT_EQ(saved_.at(labelled("api")->jumpHostUUID).label, "bastion");
  EXPECT_EQ(saved_.at(labelled("web")->jumpHostUUID).label, "admin@bastion:2222");

  // Plays the saved hosts back as the vault's contents. The uuids have to be kept, because the key
  // of a host with a jump host contains the uuid of that jump host.
  std::vector<VaultHost> vault;
  for (const auto& [uuid, r] : saved_) {
    vault.push_back({uuid, r.host, r.user, r.port, false, r.keyPath, r.forwardAgent, r.jumpHostUUID});
  }
  std::size_t before = saved_.size();
  ImportCounts again = import(vault);
  EXPECT_EQ(again.imported, 0);
  // All six aliases are skipped, twin among them. The hop for web is found as well, but a hop that
  // is no alias does not count as skipped.
  EXPECT_EQ(again.skipped, 6);
  EXPECT_EQ(saved_.size(), before);
}

TEST_F(ImportJudge, RefusedHostsAreListedAndTheRestImported) {
  Write("config",
        "Host before\n"
        "Host refused\n"
        "Host through\n  ProxyJump refused\n"
        "Host after\n");
  Reading reading = read();
  std::vector<std::string> order;
  auto counts = importHosts(reading, selection(reading, sourceID((ssh() / "config").string())), "v", false, {},
                            [&](const ImportRequest& r) -> base::Result<std::string> {
                              order.push_back(r.label);
                              // The refusal is passed as the cause of another error, so the import
                              // has to recognise it through the chain and not by its message.
                              if (r.label == "refused") return base::Fail(base::Error("no", ErrHostRefused));
                              return r.label;
                            });
  ASSERT_TRUE(counts.has_value()) << counts.error().message();
  // "refused" appears once although "through" needs it again: its outcome is remembered. "through"
  // is then saved without a jump host, which is the one unresolved jump below.
  EXPECT_EQ(order, (std::vector<std::string>{"before", "refused", "through", "after"}));
  EXPECT_EQ(counts->imported, 3);
  EXPECT_EQ(counts->unresolvedJumps, 1);
  EXPECT_EQ(counts->refused, std::vector<std::string>{"refused"});

  // The same host fails again, now with an error that is no refusal. That ends the import, and the
  // message names the host in front of the save's own reason.
  auto stopped = importHosts(reading, selection(reading, sourceID((ssh() / "config").string())), "v", false, {},
                             [&](const ImportRequest& r) -> base::Result<std::string> {
                               if (r.label == "refused") return base::Fail("vault: locked");
                               return r.label;
                             });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "import SSH config host \"refused\": vault: locked");
}

}  // namespace
}  // namespace velmorane::sshconfig

// The preview's grouping and the jump-host rules of the import; importing
// into a real vault is tested with the bound methods.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sshconfig/importer.hpp"

namespace velmorane::sshconfig {
namespace {

TEST(SimpleJumpAlias, Table) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"bastion", "bastion"},
           {"  Bastion  ", "Bastion"},
           {"ops@bastion:2222", "bastion"},
           {"a@b@bastion", "bastion"},
           {"ssh://ops@bastion:22", "bastion"},
           {"bastion:ssh", "bastion:ssh"},
           {"one,two", ""},
           {"bast*", ""},
           {"web[12]", ""},
           {"ops@[::1]:22", ""},
           {":22", ":22"},
           {"", ""},
       }) {
    EXPECT_EQ(simpleJumpAlias(in), want) << in;
  }
}

Host at(std::string alias, std::string source, std::string jump = "") {
  Host h;
  h.Alias = std::move(alias);
  h.Source = std::move(source);
  h.HostName = h.Alias + ".example";
  h.User = "ada";
  h.ProxyJump = std::move(jump);
  return h;
}

TEST(Preview, GroupsByFileAndAddsTheJumpHostsFromElsewhere) {
  Reading reading;
  reading.files = 4;
  reading.unsupported = 2;
  reading.hosts = {
      at("app", "/home/ada/.ssh/config.d/apps.conf", "ops@Mid:2200"),
      at("mid", "/home/ada/.ssh/config", "edge"),
      at("edge", "/home/ada/.ssh/config"),
      at("db", "/home/ada/.ssh/config.d/apps.conf", "db"),
      at("Other", "/etc/ssh/other.conf", "a,b"),
      at("case", "/home/ada/.ssh/Config"),
  };
  Preview p = preview("/home/ada/.ssh", reading);
  EXPECT_EQ(p.sources, 4);
  EXPECT_EQ(p.unsupported, 2);
  ASSERT_EQ(p.files.size(), 4u) << "Config and config are two files";
  struct Want {
    std::string name;
    std::vector<std::string> aliases, dependencies;
  };
  std::vector<Want> want = {
      {"config.d/apps.conf", {"app", "db"}, {"mid", "edge"}},
      {"config", {"mid", "edge"}, {}},
      {"../../../etc/ssh/other.conf", {"Other"}, {}},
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
  EXPECT_NE(sourceID("/home/ada/.ssh/config"), sourceID("/home/ada/.ssh/Config"));
  EXPECT_EQ(sourceID("/home/ada/.ssh/config"), sourceID("/home/ada/.ssh/./x/../config"));
}

}  // namespace
}  // namespace velmorane::sshconfig

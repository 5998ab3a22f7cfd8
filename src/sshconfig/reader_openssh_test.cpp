// Our reader against OpenSSH's own client: for every alias of a table of
// configurations in a throw-away home folder, `ssh -G` says where ssh would
// go, and our reader must say the same, except where a row marks a
// difference we keep on purpose (and then it must still differ, so the mark
// stays true).

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "base/strings.hpp"
#include "sshconfig/reader.hpp"
#include "sshconfig/testing_openssh.hpp"
#include "tests/support/env.hpp"

namespace velmorane::sshconfig {
namespace {

using namespace openssh;

namespace fs = std::filesystem;

// Reduces one of our hosts to the fields ssh is compared on; the source file is not among them.
// The alias must match exactly, case included, as it was first written in a Host line. An alias
// that did not resolve is missing from the reading and gives none, which is how the rows with port
// 0 and port 70000 agree with an ssh that refuses them.
std::optional<Target> fromOurs(const Reading& reading, const std::string& alias) {
  for (const auto& h : reading.hosts) {
    if (h.Alias != alias) continue;
    // The values are positional, so their order must follow the fields of Target. The host name is
    // lower-cased because its case carries no meaning, while our reader may keep it as written. A
    // ProxyCommand counts only as present or absent, so a difference in its text goes unnoticed
    // here.
    return Target{base::ToLower(h.HostName), h.User,      h.Port, h.IdentityFile, h.ProxyJump,
                  !h.ProxyCommand.empty(),   h.ForwardAgent};
  }
  return std::nullopt;
}

// The path may hold subfolders, such as "config.d/10-first.conf"; the test creates them. The text
// is written as it stands, so a row supplies its own line ends.
struct File {
  std::string path;  // under the SSH folder
  std::string text;
};

// One row of the table. The last three fields have defaults, so most rows stop after the aliases;
// a row that sets `error` or `judge` must fill the fields before it with {} or "".
struct Case {
  std::string name;
  std::vector<File> files;
  // Each is looked up on both sides. A row with an `error` asks ssh about the first one only, so
  // the list must not be empty there. A key of `differs` other than "*" has an effect only when it
  // is listed here too.
  std::vector<std::string> aliases;
  // Aliases whose answer differs from ssh's on purpose, with the reason.
  std::map<std::string, std::string> differs = {};
  // Our read fails with this text; ssh must refuse too unless `differs`
  // names "*".
  std::string error = "";
  // The file ssh reads instead of "config": our reader also reads
  // "config.d", which ssh reads only when included.
  std::string judge = "";
};

// `depth` nested includes below "config", the last one naming `alias`.
std::vector<File> includeChain(int depth, const std::string& alias) {
  // "config" is read at depth 0, so the file d<N>.conf is read at depth N. A depth of 3 gives
  // config, d1, d2 and d3, and only d3 holds the Host line. The depth must be at least 1: the
  // first line includes d1.conf in any case.
  std::vector<File> files{{"config", "Include d1.conf\n"}};
  for (int i = 1; i < depth; ++i) {
    files.push_back({"d" + std::to_string(i) + ".conf", "Include d" + std::to_string(i + 1) + ".conf\n"});
  }
  files.push_back({"d" + std::to_string(depth) + ".conf", "Host " + alias + "\n  HostName deep.example\n"});
  return files;
}

// "config" including `count` files of its own, one alias each.
std::vector<File> manyFiles(int count) {
  // "config" itself counts as a file read, so 255 files here make exactly the 256 allowed, and 256
  // make one too many.
  std::vector<File> files{{"config", "Include many/*.conf\n"}};
  for (int i = 0; i < count; ++i) {
    // Starting at 1000 keeps the names equally long, so that the byte order of the glob is also
    // the order of the numbers: 1002.conf comes before 1010.conf, whereas 10.conf would come
    // before 2.conf.
    files.push_back({"many/" + std::to_string(1000 + i) + ".conf", "Host m" + std::to_string(i) + "\n  Port 2000\n"});
  }
  return files;
}

// An unmarked alias must give the same target on both sides, or none on both. Limits are tested
// from both sides, with one row that just fits and one that goes a step beyond.
std::vector<Case> cases() {
  // Gives ssh the reading order of our reader: the main file, then the files of config.d. Each
  // Include stands at the top level, so a Host block left open at the end of one file does not
  // reach into the next. A file that "config" already includes is read again by ssh this way,
  // which changes nothing because the first value wins.
  const std::string judgeDropIns = "Include ~/.ssh/config\nInclude ~/.ssh/config.d/*\n";
  // In the first row, web takes web1.example, deploy and 2201 from its own block and only
  // ForwardAgent from the second; db takes all four from the second, and its later "no" comes too
  // late. In the row with inc.conf and top.conf, a gets incuser and the key, but b gets no user
  // from inc.conf, since that Include stands under Host a. Likewise c gets nothing from top.conf,
  // which is included under Host b.
  return {
      {"first value wins",
       {{"config",
         "Host web\n  HostName web1.example\n  User deploy\n  Port 2201\n"
         "Host web db\n  HostName other.example\n  User other\n  Port 2202\n  ForwardAgent yes\n"
         "Host db\n  ForwardAgent no\n"}},
       {"web", "db"}},
      {"Host * after the specific sections fills only what is left",
       {{"config",
         "Host app\n  User app\n"
         "Host api\n  Port 2201\n"
         "Host *\n  User everyone\n  Port 2222\n  IdentityFile ~/.ssh/id_%r_%h\n  HostName %h.corp.example\n"}},
       {"app", "api"}},
      {"negation refuses the whole line",
       {{"config",
         "Host *.internal !db.internal\n  ProxyJump gw\n"
         "Host db.internal web.internal\n  User ops\n"}},
       {"db.internal", "web.internal"}},
      {"patterns are OpenSSH's: case counts, brackets are plain characters, * spans a slash",
       {{"config",
         "Host Web\n  User upper\n"
         "Host web[12]\n  User bracket\n"
         "Host web2\n  HostName two.example\n"
         "Host x*\n  User star\n"
         "Host x/y\n  Port 2200\n"}},
       {"Web", "web2", "x/y"}},
      {"quoting, escapes, comments and =",
       {{"config",
         "Host q1\n  HostName = \"name with blank\"\n  User=bob\n  Port = 2222\n"
         "Host q2\n  User b\\ ob # a comment\n  IdentityFile \"~/my keys/id_%r\"\n"
         "Host q3\n  User \"say \\\"hi\\\"\"\n  HostName 'single quoted'\n"
         "Host q4\n  User bob#x\n"
         "Host q5\n  User 'b\\\\ob'\n"}},
       {"q1", "q2", "q3", "q4", "q5"},
       {{"q4", "a number sign inside a word starts a comment for us, not for ssh"},
        {"q5", "a backslash inside single quotes stays for us, ssh reads it as an escape"}}},
      {"lines ssh refuses the file over are skipped",
       {{"config", "Host r1\n  HostName \"\" r1.example\n  User \"open\n  Port\n"}},
       {"r1"},
       {{"r1", "an empty argument, an open quote or a keyword alone: we skip the line, ssh refuses the file"}}},
      {"ProxyJump none as the first value keeps later jump hosts out",
       {{"config",
         "Host direct\n  ProxyJump none\n"
         "Host viaCommand\n  ProxyCommand nc %h %p\n"
         "Host commandNone\n  ProxyCommand none\n"
         "Host *\n  ProxyJump bastion\n"
         "Host bastion\n  User jump\n"}},
       {"direct", "viaCommand", "commandNone", "bastion"},
       {{"bastion", "ssh refuses an alias that jumps through itself; the import takes it without jump host"}}},
      {"an Include inside a Host block applies only to that block",
       {{"config",
         "Host a\n  Include inc.conf\n  HostName after-include.example\n"
         "Host b\n  Port 2202\n"
         "Include top.conf\n"},
        {"inc.conf", "User incuser\nHost b c\n  User b-from-include\nHost *\n  IdentityFile ~/.ssh/inc_key\n"},
        {"top.conf", "Host c\n  User c-top\n"}},
       {"a", "b", "c"}},
      {"options after an Include belong to the including section",
       {{"config", "Host a\n  Include inc.conf\n  Port 2201\nHost b\n  Include inc.conf\n"},
        {"inc.conf", "Host b\n  Port 2202\n"}},
       {"a", "b"}},
      {"Include arguments in order, each glob in byte order",
       {{"config", "Include ?.conf later.conf\n"},
        {"B.conf", "Host g\n  User from-B\n"},
        {"a.conf", "Host g\n  User from-a\n  Port 2201\n"},
        {"later.conf", "Host g\n  HostName later.example\n  Port 2202\n"}},
       {"g"}},
      {"paths keep their case: Inc.conf and inc.conf are two files, not a cycle",
       {{"config", "Include Inc.conf\n"},
        {"Inc.conf", "Include inc.conf\nHost h\n  User upper\n"},
        {"inc.conf", "Host h\n  HostName lower.example\n"}},
       {"h"}},
      {"the same file included twice is read twice",
       {{"config", "Include same.conf\nHost twice\n  Include same.conf\n"}, {"same.conf", "Host twice\n  Port 2201\n"}},
       {"twice"}},
      {"a chain of includes 16 deep is read", includeChain(16, "deep"), {"deep"}},
      {"a chain of includes 17 deep fails", includeChain(17, "deep"), {"deep"}, {}, "ssh config: include depth exceeds 16"},
      {"a cycle fails",
       {{"config", "Include loop.conf\nHost x\n"}, {"loop.conf", "Include config\n"}},
       {"x"},
       {},
       "ssh config: include cycle at "},
      {"256 files are read", manyFiles(255), {"m0", "m254"}},
      {"more than 256 files fail",
       manyFiles(256),
       {"m0"},
       {{"*", "ssh has no limit on the number of files"}},
       "ssh config: more than 256 files included"},
      {"config.d: each file starts at the top level",
       {{"config", "Host main\n  User from-main\nHost open-end\n"},
        {"config.d/10-first.conf", "Host first\n  HostName first.example\nHost tail\n"},
        {"config.d/20-second.txt", "User everyone\nPort 2200\nHost main\n  Port 2201\n"}},
       {"main", "first", "tail", "open-end"},
       {},
       "",
       judgeDropIns},
      {"config.d files the main file includes are read there, once",
       {{"config", "Include config.d/*.conf\nHost *\n  User fallback\n"},
        {"config.d/a.conf", "Host a\n  User from-a\n"},
        {"config.d/b.txt", "Host a\n  Port 2201\n"}},
       {"a"},
       {},
       "",
       judgeDropIns},
      {"Match never applies",
       {{"config", "Match host m\n  User matched\nHost m\n  Port 2201\n"}},
       {"m"},
       {{"m", "Match blocks never apply for us"}}},
      {"unknown keywords are skipped",
       {{"config", "Host u\n  SomethingNew yes\n  User kept\n"}},
       {"u"},
       {{"u", "ssh refuses unknown keywords"}}},
      {"ports: a sign is allowed, service names are not looked up",
       {{"config", "Host svc\n  Port ssh\nHost signed\n  Port +2201\n"}},
       {"svc", "signed"},
       {{"svc", "ssh looks service names up"}}},
      {"ports out of range leave only their alias out",
       {{"config", "Host zero\n  Port 0\nHost big\n  Port 70000\nHost fine\n  Port 2201\n"}},
       {"zero", "big", "fine"},
       {{"fine", "ssh refuses the whole file over one bad port"}}},
      {"a byte-order mark at the start of a file is skipped, also in an included file",
       {{"config", "\xEF\xBB\xBFHost a\n  HostName a.example\nHost b\n  Port 2201\nInclude inc.conf\n"},
        {"inc.conf", "\xEF\xBB\xBFHost c\n  HostName evil.example.test\n"},
        {"plain.conf", "Host c\n  HostName evil.example.test\n"}},
       {"a", "b", "c"},
       {},
       "",
       // ssh refuses a file with the mark; it reads the same lines without.
       "Host a\n  HostName a.example\nHost b\n  Port 2201\nInclude plain.conf\n"},
      {"identity files: environment references",
       {{"config",
         "Host env\n  IdentityFile ${VELMORANE_TEST_KEYS}/id_%r\n"
         "Host unset\n  IdentityFile ${VELMORANE_TEST_UNSET}/id\n"
         "Host open\n  IdentityFile ${VELMORANE_TEST_KEYS/id\n"
         "Host dollar\n  IdentityFile ~/$VELMORANE_TEST_KEYS/id\n"}},
       {"env", "unset", "open", "dollar"}},
      {"identity files: none, unknown tokens, home",
       {{"config",
         "Host none\n  IdentityFile none\n  IdentityFile ~/.ssh/second\n"
         "Host unknown\n  IdentityFile %d/.ssh/key\n"
         "Host home\n  IdentityFile ~/keys/%n-%p\n  Port 2200\n"
         "Host agent\n  ForwardAgent /run/agent.sock\n"}},
       {"none", "unknown", "home", "agent"},
       {{"unknown", "we know only %n, %h, %r, %p and %%"},
        {"agent", "ssh forwards the agent at a socket path; we only take yes"}}},
  };
}

// GoogleTest finds this through the namespace of Case, so it must stay beside it; otherwise a
// failing row would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Every row runs as a test of its own with a fresh home folder, so no row sees the files of
// another.
class OpenSSHJudge : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // The random part keeps test processes that run at the same time out of each other's folders.
    home_ = fs::temp_directory_path() / ("velmorane-sshconfig-" + base::RandomHex(8).value());
    fs::create_directories(home_ / ".ssh");
  }
  // Runs after a failed ASSERT and after the early return of the error rows as well.
  void TearDown() override { fs::remove_all(home_); }

  // Stands in for the user's home. Our reader takes "~" as the parent of the SSH folder, which is
  // this folder.
  fs::path home_;
};

TEST_P(OpenSSHJudge, SameTargets) {
  const Case& c = GetParam();
  // Both variables are held until the end of the test, so that our read and the calls to ssh see
  // the same values. The second must have no value even if the surrounding shell sets it.
  testsupport::ScopedEnv keys("VELMORANE_TEST_KEYS", "/srv/keys");
  testsupport::ScopedEnv unset("VELMORANE_TEST_UNSET", std::nullopt);
  fs::path ssh = home_ / ".ssh";
  for (const auto& f : c.files) {
    fs::create_directories((ssh / f.path).parent_path());
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // either side reads it.
    std::ofstream(ssh / f.path) << f.text;
  }
  fs::path judge = ssh / "config";
  if (!c.judge.empty()) {
    // Placed beside the SSH folder, not in it, so that our reader never picks it up.
    judge = home_ / "judge";
    std::ofstream(judge) << c.judge;
  }

  // One read serves all aliases of the row, while ssh is asked anew for each.
  auto ours = ReadDirectory(ssh.string(), localUser());
  if (!c.error.empty()) {
    ASSERT_FALSE(ours.has_value());
    // Only a part of the message has to match, because the cycle error goes on with a path that
    // changes with the random folder.
    EXPECT_NE(ours.error().message().find(c.error), std::string::npos) << ours.error().message();
    bool sshReads = askSSH(home_, judge, c.aliases.front()).has_value();
    // Both sides are yes or no: without "*" ssh must refuse as well, as with 17 nested includes;
    // with "*" it must succeed, as with 257 files.
    EXPECT_EQ(sshReads, c.differs.count("*") != 0) << "ssh on " << c.aliases.front();
    return;
  }
  ASSERT_TRUE(ours.has_value()) << ours.error().message();
  for (const auto& alias : c.aliases) {
    auto want = askSSH(home_, judge, alias);
    auto got = fromOurs(*ours, alias);
    // A marked alias passes on any difference, including a host on our side where ssh refuses the
    // file. These checks do not stop the test, so the remaining aliases are still compared.
    if (auto why = c.differs.find(alias); why != c.differs.end()) {
      EXPECT_NE(got, want) << alias << " was marked as differing (" << why->second << ") but no longer does";
    } else {
      EXPECT_EQ(got, want) << alias;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OpenSSHJudge, ::testing::ValuesIn(cases()), [](const ::testing::TestParamInfo<Case>& param) {
  std::string name;
  // GoogleTest accepts only letters, digits and underscores here: "a cycle fails" becomes
  // "a_cycle_fails". Names must stay unique after this, so two rows may not differ in punctuation
  // alone. The cast is needed because isalnum is undefined for negative values.
  for (char c : param.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

}  // namespace
}  // namespace velmorane::sshconfig

// The writer: names, quoting and aliases, and the generated file read back
// by OpenSSH's own client and by our reader.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/random.hpp"
#include "sshconfig/reader.hpp"
#include "sshconfig/testing_openssh.hpp"
#include "sshconfig/writer.hpp"

namespace velmorane::sshconfig {
namespace {

namespace fs = std::filesystem;
using openssh::Target;

// Bytes outside the allowed set, such as those of umlauts, collapse into one dash per run, and
// dashes at the ends are dropped. The row of 63 letters shows that the trim also follows the cut:
// 64 bytes would end in a dash, so 63 remain. Dots alone count as nothing left, and the fallback
// is returned unchanged, capitals and blanks included.
TEST(Slug, Table) {
  struct Row {
    std::string text, fallback, want;
  };
  for (const auto& r : std::vector<Row>{
           {"Prod / EU", "vault", "prod-eu"},
           {"  Web  ", "host", "web"},
           {"--Äpfel & Birnen--", "x", "pfel-birnen"},
           {"v1.2_beta", "x", "v1.2_beta"},
           {"...", "vault", "vault"},
           {"ÄÖÜ", "vault", "vault"},
           {"", "Fallback As Is", "Fallback As Is"},
           {std::string(63, 'a') + "-b", "x", std::string(63, 'a')},
           {std::string(70, 'z'), "x", std::string(64, 'z')},
       }) {
    EXPECT_EQ(slug(r.text, r.fallback), r.want) << r.text;
  }
}

TEST(QuoteValue, Table) {
  struct Row {
    std::string value, want;
  };
  for (const auto& r : std::vector<Row>{
           {"plain", "plain"},
           {"", "\"\""},
           {"two words", "\"two words\""},
           {"tab\there", "\"tab\there\""},
           {"say \"hi\"", "\"say \\\"hi\\\"\""},
           {"it's", "\"it's\""},
           {"a#b", "\"a#b\""},
           {"dom\\\\user", "\"dom\\\\\\\\user\""},
           {"=x", "\"=x\""},
       }) {
    EXPECT_EQ(quoteValue(r.value), r.want) << r.value;
  }
}

// Unlike the reader's fixture, this one leaves the SSH folder uncreated, so WriteDirectory has to
// make it along with config.d.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps test runs at the same time out of each other's folders.
    home_ = fs::temp_directory_path() / ("velmorane-sshwriter-" + base::RandomHex(8).value());
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  fs::path ssh() const { return home_ / ".ssh"; }

  fs::path home_;
};

// Fills the aggregate by position, so a field added in the middle of ExportHost would shift these
// values. Key path, jump host and agent forwarding start out empty or off, and tests set them
// afterwards.
ExportHost host(std::string id, std::string label, std::string name, std::string user, int port = 22) {
  return {std::move(id), std::move(label), std::move(name), std::move(user), port, "", "", false};
}

// Every value that needs care, written and read back by ssh and by us.
TEST_F(WriterTest, OpenSSHReadsWhatWasWritten) {
  struct Row {
    ExportHost h;
    // The alias the host must get, empty for the host that is to be skipped.
    std::string alias;
  };
  ExportHost jump = host("j", "Bastion", "bastion.example", "jump", 2222);
  ExportHost behind = host("b", "Behind", "10.0.0.5", "app");
  behind.JumpHostID = "j";
  behind.ForwardAgent = true;
  ExportHost keyed = host("k", "Keyed", "keyed.example", "user with blank");
  // ssh would replace %r by the user name. The test expects a literal %r back, so the writer has
  // to escape the percent sign, and it also has to turn the backslashes into slashes.
  keyed.IdentityFile = "C:\\Users\\ada\\.ssh\\id %r";
  // The order matters for the aliases: the first Web takes web, the second web-2, and the host
  // labelled web-2 then finds its name taken and becomes web-2-2. A label that is empty or leaves
  // no slug gives way to the host name, so fe80::1%eth0 becomes fe80-1-eth0.
  std::vector<Row> rows = {
      {host("w1", "Web", "web1.example", "deploy"), "web"},
      {host("w2", "Web", "web2.example", "deploy"), "web-2"},
      {host("w3", "web-2", "web3.example", "deploy"), "web-2-2"},
      {host("e", "", "Mixed.Case.Example", "ops"), "mixed.case.example"},
      {host("n", "", "", "ops"), ""},  // skipped: no host name
      {host("u", "ÄÖÜ", "fe80::1%eth0", "say \"hi\" it's #1"), "fe80-1-eth0"},
      {host("s", "Slashes", "backslash.example", "dom\\\\user"), "slashes"},
      {host("q", "Equals", "starts.example", "=user", 0), "equals"},
      {jump, "bastion"},
      {behind, "behind"},
      {keyed, "keyed"},
  };
  std::vector<ExportHost> hosts;
  for (const auto& r : rows) hosts.push_back(r.h);

  auto written = WriteDirectory(ssh().string(), "Prod / EU", "vault-1", hosts);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(written->path, (ssh() / "config.d" / "velmorane-prod-eu.conf").string());
  // Eleven rows less the one without a host name.
  EXPECT_EQ(written->hosts, 10);
  // Skipped hosts are listed by label, and the label of this one is empty.
  EXPECT_EQ(written->skipped, std::vector<std::string>{""});
  struct stat st {};
  ASSERT_EQ(::stat(written->path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((ssh() / "config.d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The default user differs from the users in the rows, so a User line lost on the way would show
  // up as nobody.
  auto ours = ReadDirectory(ssh().string(), "nobody");
  ASSERT_TRUE(ours.has_value()) << ours.error().message();
  for (const auto& [h, alias] : rows) {
    if (alias.empty()) continue;
    std::string identity = h.IdentityFile;
    std::replace(identity.begin(), identity.end(), '\\', '/');
    // ssh lower-cases the host name it reports, and a port of 0 must come back as 22. The jump
    // host is expected by its alias bastion, not by its record ID.
    Target want{base::ToLower(h.HostName),      h.User, h.Port == 0 ? 22 : h.Port, identity,
                h.JumpHostID.empty() ? "" : "bastion", false, h.ForwardAgent};
    auto theirs = openssh::askSSH(home_, written->path, alias);
    EXPECT_EQ(theirs, want) << alias;

    auto mine = std::find_if(ours->hosts.begin(), ours->hosts.end(), [&](const Host& x) { return x.Alias == alias; });
    ASSERT_NE(mine, ours->hosts.end()) << alias;
    // Our reader keeps the case of the host name, unlike ssh, so the expected value is built anew
    // here. The proxy command is set to false on both sides and is thus not compared.
    EXPECT_EQ((Target{mine->HostName, mine->User, mine->Port, mine->IdentityFile, mine->ProxyJump, false,
                      mine->ForwardAgent}),
              (Target{h.HostName, h.User, want.port, fs::path(identity).lexically_normal().string(), want.proxyJump,
                      false, h.ForwardAgent}))
        << alias;
  }
}

// Ten hosts have one reason each to be left out. Leaving out must spread along jumps: Through
// jumps over the rejected host 1, and Chained over Through, which has no fault of its own. Gone
// names an ID that no host has.
TEST_F(WriterTest, UnsafeHostsAndWhatJumpsThroughThemAreLeftOut) {
  // Written as it is, the part after the line break would become a directive of its own.
  ExportHost newline = host("1", "Injected", "ok.example\n    ProxyCommand touch /tmp/pwned", "u");
  ExportHost del = host("2", "Del", "del.example", "u\x7f");
  ExportHost cr = host("3", "Carriage", "cr.example", "u");
  cr.IdentityFile = "/k\r";
  ExportHost port = host("4", "Port", "port.example", "u", 70000);
  // A user of blanks counts as empty.
  ExportHost noUser = host("5", "NoUser", "nouser.example", " ");
  ExportHost through = host("6", "Through", "through.example", "u");
  through.JumpHostID = "1";
  ExportHost chained = host("7", "Chained", "chained.example", "u");
  chained.JumpHostID = "6";
  ExportHost gone = host("8", "Gone", "gone.example", "u");
  gone.JumpHostID = "deleted";
  ExportHost fine = host("9", "Fine", "fine.example", "u");
  // A host name with a leading dash could be taken for a command-line option.
  ExportHost option = host("10", "Option", "-oProxyCommand=touch", "u");
  ExportHost dollar = host("11", "Dollar", "dollar.example", "u");
  dollar.IdentityFile = "/keys/${HOME}/id";

  auto written = WriteDirectory(ssh().string(), "V", "v",
                                {newline, del, cr, port, noUser, through, chained, gone, fine, option, dollar});
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(written->hosts, 1);
  // The labels come in the order of the input, with Fine missing.
  EXPECT_EQ(written->skipped, (std::vector<std::string>{"Injected", "Del", "Carriage", "Port", "NoUser", "Through",
                                                        "Chained", "Gone", "Option", "Dollar"}));
  auto text = base::ReadFile(written->path).value();
  // Covers both Injected and Option, whose host names carry this word.
  EXPECT_EQ(text.find("ProxyCommand"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // One bad value can make ssh refuse the whole file, so an answer for the good host shows that
  // the rest did no harm.
  EXPECT_TRUE(openssh::askSSH(home_, written->path, "fine").has_value()) << text;

  // With no host left the write is an error, not an empty file. The message adds the labels left
  // out, but must still match the plain error through base::Is. An empty list of hosts gives the
  // message without that addition.
  auto none = WriteDirectory(ssh().string(), "W", "w", {newline});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrNoHostsToExport));
  EXPECT_EQ(none.error().message(), "ssh config: no SSH hosts to export; left out: \"Injected\"");
  EXPECT_EQ(WriteDirectory(ssh().string(), "W", "w", {}).error().message(), "ssh config: no SSH hosts to export");
}

// ssh runs a jump host as `sh -c "ssh -W '[%h]:%p' jump"`: a quote in the
// target's host name would end the shell's quoting and run a command.
TEST_F(WriterTest, NoHostNameReachesAShellThroughAJumpHost) {
  // Exists only if a shell has run the touch command in the host name below.
  fs::path marker = home_ / "pwned";
  // Port 1 on loopback refuses at once, wherever ssh is sent.
  ExportHost jump = host("j", "jump", "127.0.0.1", "u", 1);
  // The first quote would close the shell's own, the command would then run, and the last quote
  // would open a new string, so the line stays valid for the shell.
  ExportHost quoted = host("x", "x", "x'$(touch " + marker.string() + ")'", "u");
  quoted.JumpHostID = "j";
  auto written = WriteDirectory(ssh().string(), "V", "v", {jump, quoted});
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(written->skipped, std::vector<std::string>{"x"});

  fs::path judge = home_ / "judge";
  std::ofstream(judge) << "Include " << written->path << "\nHost *\n  HostName 127.0.0.1\n  Port 1\n";
  auto judged = openssh::askSSH(home_, judge, "x");
  ASSERT_TRUE(judged.has_value());
  EXPECT_EQ(judged->hostName, "127.0.0.1");
  EXPECT_EQ(judged->proxyJump, "");
  // A real connection, because ssh -G prints the options without running a jump host. BatchMode
  // prevents prompts and the timeout bounds a hang.
  auto run = testsupport::RunCommand("HOME='" + home_.string() + "' timeout 30 ssh -F '" + judge.string() +
                                         "' -o BatchMode=yes -o StrictHostKeyChecking=no x true",
                                     true);
  // The refused port makes ssh fail in any case, so the marker decides the test.
  EXPECT_NE(run.code, 0) << run.out;
  EXPECT_FALSE(fs::exists(marker)) << run.out;
}

TEST_F(WriterTest, TheFileFormat) {
  ExportHost a = host("a", "Alpha", "alpha.example", "ada", 22);
  ExportHost b = host("b", "beta", "beta.example", "bob", 2200);
  b.IdentityFile = "/home/bob/.ssh/id_ed25519";
  b.JumpHostID = "a";
  b.ForwardAgent = true;
  // The hosts go in as b, a and must come out in alias order. The line break in the vault name is
  // two bytes and becomes two blanks, while the blank at its end is dropped.
  Rendered r = render("Team\r\nOps ", "id-1", {b, a});
  // Port 22 is left out as the default and 2200 is written. A missing key path, jump host or agent
  // setting gives no line, and ProxyJump names the alias alpha, not the ID a.
  EXPECT_EQ(r.text,
            "# Generated by Velmorane. Manual changes will be overwritten.\n"
            "# Vault: Team  Ops\n"
            "# Vault ID: id-1\n"
            "\n"
            "Host alpha\n"
            "    HostName alpha.example\n"
            "    User ada\n"
            "\n"
            "Host beta\n"
            "    HostName beta.example\n"
            "    User bob\n"
            "    Port 2200\n"
            "    IdentityFile /home/bob/.ssh/id_ed25519\n"
            "    ProxyJump alpha\n"
            "    ForwardAgent yes\n"
            "\n");
}

TEST_F(WriterTest, EachVaultKeepsItsOwnFile) {
  fs::path dropIns = ssh() / "config.d";
  fs::create_directories(dropIns);
  // Takes the name a vault gets when its slug falls back to vault, but is not a generated file, so
  // the writer must leave it alone.
  std::ofstream(dropIns / "velmorane-vault.conf") << "Host mine\n  HostName users-own.example\n";
  std::vector<ExportHost> one = {host("h", "H", "h.example", "u")};

  // Writes the same single host for a vault and returns the name of the file chosen.
  auto write = [&](const std::string& name, const std::string& id) {
    return fs::path(WriteDirectory(ssh().string(), name, id, one).value().path).filename().string();
  };
  EXPECT_EQ(write("Prod", "v1"), "velmorane-prod.conf");
  // Both names have the slug prod, so the vault ID decides: v1 owns the first file and v2 moves on
  // to the next number.
  EXPECT_EQ(write("prod", "v2"), "velmorane-prod-2.conf");
  EXPECT_EQ(write("Prod", "v1"), "velmorane-prod.conf");
  // The second write for v2 must find its own file again instead of taking a third name, whatever
  // the case of the vault name.
  EXPECT_EQ(write("PROD", "v2"), "velmorane-prod-2.conf");
  // The slug prod-2 meets the file that v2 got by numbering, so the suffix is added to the full
  // slug.
  EXPECT_EQ(write("Prod 2", "v3"), "velmorane-prod-2-2.conf");
  EXPECT_EQ(write("???", "v4"), "velmorane-vault-2.conf");
  EXPECT_EQ(base::ReadFile(dropIns / "velmorane-vault.conf").value(), "Host mine\n  HostName users-own.example\n");
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dropIns)) ++files;
  // The user's own file and one each for v1 to v4. Repeated writes must not add to them.
  EXPECT_EQ(files, 5) << "no temporary file is left behind";
}

TEST_F(WriterTest, AFailedWriteLeavesTheEarlierFile) {
  fs::path target = home_ / "target";
  // A folder with something in it cannot be replaced by a file, so the last step of the write
  // fails without any change of permissions.
  fs::create_directories(target / "inside");
  auto st = atomicWrite(target.string(), "new", 0600);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("ssh config: replace " + target.string() + ": ", 0), 0u)
      << st.error().message();
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home_)) ++files;
  // The temporary file is made in the folder of the target, here home_, so one left over would be
  // counted.
  EXPECT_EQ(files, 1);
}

// Whether ssh reads the generated file for every alias. Where a row asks
// ssh, `ssh -G` on an alias the main file does not name must agree.
TEST_F(WriterTest, IncludedOnlyWhereEveryAliasReadsIt) {
  struct Row {
    // The text of config and of more.conf. An empty one means that the file is not created.
    std::string name, config, extra;
    bool included;
    bool askSSH;  // false where ssh refuses the file or reads it for some aliases only
  };
  // An Include counts by the block it stands in: below Host * it still applies to every alias, but
  // not below Host other, below a Host line with a negation or below Match. The rule holds through
  // nested files too, and a config that includes itself counts as not including.
  for (const auto& r : std::vector<Row>{
           {"no main file", "", "", false, false},
           {"top level", "Include config.d/*.conf\nHost other\n  User x\n", "", true, true},
           {"after Host *", "Host *\n  ServerAliveInterval 5\nInclude config.d/*.conf\n", "", true, true},
           {"inside a Host block", "Host other\n  User x\nInclude config.d/*.conf\n", "", false, true},
           {"inside a Host * with a negation", "Host * !x\nInclude config.d/*.conf\n", "", false, false},
           {"inside Match", "Match all\nInclude config.d/*.conf\n", "", false, false},
           {"through another file", "Include more.conf\n", "Include config.d/velmorane-v.conf\n", true, true},
           {"through a file inside a Host block", "Host other\n  Include more.conf\n", "Include config.d/*\n", false,
            true},
           {"a broken main file", "Include config.d/*.conf\nInclude config\n", "", false, false},
           {"another file only", "Include config.d/other.conf\n", "", false, true},
       }) {
    // Starts each row from nothing, as a more.conf from an earlier row could change the result.
    fs::remove_all(ssh());
    fs::create_directories(ssh());
    // Both files must be in place before WriteDirectory, which works out the included flag during
    // its call.
    if (!r.config.empty()) std::ofstream(ssh() / "config") << r.config;
    if (!r.extra.empty()) std::ofstream(ssh() / "more.conf") << r.extra;
    // The vault name V gives velmorane-v.conf, the name that one of the rows includes directly.
    auto written = WriteDirectory(ssh().string(), "V", "v", {host("h", "Probe", "probe.example", "u")});
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(written->included, r.included) << r.name;
    if (r.askSSH) {
      auto judged = openssh::askSSH(home_, ssh() / "config", "probe");
      ASSERT_TRUE(judged.has_value()) << r.name;
      // If the generated file is not read, ssh reports the alias probe itself as the host name, so
      // this comparison shows whether the Include took effect.
      EXPECT_EQ(judged->hostName == "probe.example", r.included) << r.name;
    }
  }
}

}  // namespace
}  // namespace velmorane::sshconfig

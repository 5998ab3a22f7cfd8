// What ssh -G cannot judge: the line splitter on its own, the counts a read
// reports, where each alias comes from, and the file-system edges.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sshconfig/reader.hpp"
#include "sshconfig/testing_openssh.hpp"

namespace velmorane::sshconfig {
namespace {

namespace fs = std::filesystem;
using Args = std::optional<std::vector<std::string>>;

// Rows without a wanted value are lines that yield no directive: blank ones, comments, a missing
// keyword, no argument left after empty quotes or a comment, and an unclosed quote.
TEST(ParseLine, Table) {
  struct Row {
    std::string line;
    std::optional<Line> want;
  };
  auto line = [](std::string key, std::vector<std::string> args) { return std::optional<Line>(Line{key, args}); };
  for (const auto& r : std::vector<Row>{
           {"  HostName   example.org  ", line("hostname", {"example.org"})},
           {"User=bob", line("user", {"bob"})},
           {"Port = 22", line("port", {"22"})},
           {"\tIdentityFile\t=\t\"~/a b\"", line("identityfile", {"~/a b"})},
           {"Host a b  c", line("host", {"a", "b", "c"})},
           {"# comment", std::nullopt},
           {"   ", std::nullopt},
           {"=User bob", std::nullopt},
           {"User", std::nullopt},
           {"User \"\"", std::nullopt},
           {"User # only a comment", std::nullopt},
           {"User \"open", std::nullopt},
       }) {
    auto got = parseLine(r.line);
    // Checked first and fatal, so that the comparison below cannot dereference an empty want.
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.line;
    if (got) {
      EXPECT_EQ(std::make_pair(got->key, got->args), std::make_pair(r.want->key, r.want->args)) << r.line;
    }
  }
}

// Empty fields vanish when they stand alone but join their neighbours inside a word, so a""b gives
// ab. A backslash before an ordinary letter stays, as \q and the Windows path show.
TEST(SplitFields, Table) {
  struct Row {
    std::string text;
    // No value means an unclosed quote, while an empty vector means text without fields. Callers
    // can tell the two apart, so the rows must too.
    Args want;
  };
  for (const auto& r : std::vector<Row>{
           {R"("two words" three)", Args({"two words", "three"})},
           {R"("" x '')", Args({"x"})},
           {R"(a""b)", Args({"ab"})},
           {R"(joined\ words)", Args({"joined words"})},
           {R"("C:\Users\me\my key")", Args({R"(C:\Users\me\my key)"})},
           {R"(esc\"aped \# \' \\ \q)", Args({"esc\"aped", "#", "'", "\\", "\\q"})},
           {R"('single \ "keeps" #all')", Args({R"(single \ "keeps" #all)"})},
           {R"("in # quotes" # out)", Args({"in # quotes"})},
           {R"(trailing\)", Args({"trailing\\"})},
           {R"("open)", std::nullopt},
           {R"('open)", std::nullopt},
           {"", Args(std::vector<std::string>{})},
       }) {
    EXPECT_EQ(splitFields(r.text), r.want) << r.text;
  }
}

TEST(ExpandHome, Table) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"~", "/home/ada"},
           {"~/", "/home/ada"},
           {"~//keys/id", "/home/ada/keys/id"},
           {"~root/id", "~root/id"},
           {"/etc/ssh/x", "/etc/ssh/x"},
       }) {
    // The second argument is the SSH folder, and its parent /home/ada is what replaces the tilde.
    // Another user's home, as in ~root/id, is left as it stands.
    EXPECT_EQ(expandHome(in, "/home/ada/.ssh"), want) << in;
  }
}

class ReaderTest : public openssh::SSHFolderTest {};

// The first folder does not exist and the second is the empty one that SetUp made. Both must give
// an empty reading, not an error.
TEST_F(ReaderTest, NothingToReadIsNoError) {
  for (const fs::path& folder : {home_ / "missing", ssh()}) {
    auto got = ReadDirectory(folder.string(), "ada");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(got->hosts.empty());
    EXPECT_EQ(got->files, 0);
    EXPECT_EQ(got->unsupported, 0);
  }
}

TEST_F(ReaderTest, CountsSourcesAndUsers) {
  // The Include stands above the Host line, so b is first met in extra.conf and keeps that source
  // and place. The wildcard and the negated pattern name no alias, and the empty User is no
  // directive, which leaves nouser to the default user.
  Write("config",
        "Include extra.conf extra.conf\n"
        "Host a b *.wild !neg\n"
        "Host nouser\n  User \"\"\n");
  Write("extra.conf", "Host b c\n  User from-extra\n");
  // With alias d and user ada, %h.example becomes d.example and id_%r becomes id_ada. Nothing in
  // config includes this file: the reader takes config.d by itself, whatever the suffix.
  Write("config.d/x.txt", "Host d\n  HostName %h.example\n  IdentityFile ~/.ssh/id_%r\n");

  // The blanks around the default user must be trimmed, as the rows below expect plain ada.
  auto got = ReadDirectory(ssh().string(), "  ada  ");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->files, 3) << "extra.conf is read twice but counted once";
  EXPECT_EQ(got->unsupported, 0);
  std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>> seen;
  for (const auto& h : got->hosts) {
    seen.emplace_back(h.Alias, fs::path(h.Source).filename().string(), h.HostName, h.User, h.IdentityFile);
  }
  std::string id = (home_ / ".ssh" / "id_ada").string();
  // The order is part of the contract: included files where the Include stands, then the rest of
  // config, then config.d.
  EXPECT_EQ(seen, (decltype(seen){
                      {"b", "extra.conf", "b", "from-extra", ""},
                      {"c", "extra.conf", "c", "from-extra", ""},
                      {"a", "config", "a", "ada", ""},
                      {"nouser", "config", "nouser", "ada", ""},
                      {"d", "x.txt", "d.example", "ada", id},
                  }));

  // Without a default user, a, nouser and d have none and move from the hosts to the unsupported
  // count.
  auto nobody = ReadDirectory(ssh().string(), "");
  ASSERT_TRUE(nobody.has_value());
  EXPECT_EQ(nobody->hosts.size(), 2u) << "only b and c have a user of their own";
  EXPECT_EQ(nobody->unsupported, 3);
}

TEST_F(ReaderTest, FileSystemEdges) {
  // Includes of a folder and of a FIFO are passed over, without blocking.
  Write("config", "Include dir.d fifo\nHost a\n");
  fs::create_directories(ssh() / "dir.d");
  // Opening a FIFO for reading waits for a writer, so a reader that did not check the file type
  // would hang here.
  ASSERT_EQ(::mkfifo((ssh() / "fifo").c_str(), 0600), 0);
  fs::create_directories(ssh() / "config.d" / "sub");
  // Folders below config.d are not descended into, so this alias must not appear.
  Write("config.d/sub/inner.conf", "Host never\n");
  ASSERT_EQ(::mkfifo((ssh() / "config.d" / "pipe").c_str(), 0600), 0);
  Write("linked.conf", "Host linked\n");
  // A link to a regular file is followed. Since config does not include linked.conf, the alias can
  // come through this link alone.
  fs::create_symlink(ssh() / "linked.conf", ssh() / "config.d" / "link");
  auto got = ReadDirectory(ssh().string(), "ada");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<std::string> aliases;
  for (const auto& h : got->hosts) aliases.push_back(h.Alias);
  EXPECT_EQ(aliases, (std::vector<std::string>{"a", "linked"}));

  // One byte over the limit. The text is a single comment, so its size is the one thing that can
  // fail the read.
  Write("config", std::string(kMaxFileBytes + 1, '#'));
  EXPECT_EQ(ReadDirectory(ssh().string(), "ada").error().message(),
            "ssh config: " + (ssh() / "config").string() + " exceeds 4194304 bytes");

  fs::remove(ssh() / "config");
  // The folder has to go before a plain file can take its name.
  fs::remove_all(ssh() / "config.d");
  Write("config.d", "not a folder");
  auto notFolder = ReadDirectory(ssh().string(), "ada");
  ASSERT_FALSE(notFolder.has_value());
  // Compared as a prefix, because the system's own reason follows the colon.
  EXPECT_EQ(notFolder.error().message().rfind("ssh config: read " + (ssh() / "config.d").string() + ": ", 0), 0u);
}

}  // namespace
}  // namespace velmorane::sshconfig

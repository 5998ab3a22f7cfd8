/*
 * Exercises the file helpers on a real folder and checks the form of RandomHex output.
 */
#include "base/files.hpp"
#include "base/random.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace velmorane::base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random name keeps test runs that happen at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("velmorane-files-" + RandomHex(8).value());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesWholeFileWithModeAndLeavesNoTemporary) {
  fs::path path = dir_ / "state.json";
  ASSERT_TRUE(WriteFileAtomic(path, "first, longer content", 0600));
  // Shorter text and another mode show that neither old bytes nor the old mode remain.
  ASSERT_TRUE(WriteFileAtomic(path, "second", 0640));
  EXPECT_EQ(ReadFile(path).value(), "second");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // One entry means only state.json is left, with no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, IfChangedSkipsIdenticalBytes) {
  fs::path path = dir_ / "overlay.json";
  // The file does not exist yet, so the comparison read fails and the write goes ahead.
  EXPECT_TRUE(WriteFileAtomicIfChanged(path, "a").value());
  EXPECT_FALSE(WriteFileAtomicIfChanged(path, "a").value());
  EXPECT_TRUE(WriteFileAtomicIfChanged(path, "b").value());
}

TEST_F(FilesTest, ErrorsNameThePathAndKeepNotExist) {
  auto missing = ReadFile(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_NE(missing.error().message().find("missing"), std::string::npos);
  // The parent folder is not created on demand, so making the temporary file fails.
  EXPECT_FALSE(WriteFileAtomic(dir_ / "no-such-dir" / "x", "x"));
}

TEST(RandomTest, HexIsLowerCaseOfTwiceTheLength) {
  auto a = RandomHex(16).value();
  auto b = RandomHex(16).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 128 random bits are equal with negligible probability.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace velmorane::base

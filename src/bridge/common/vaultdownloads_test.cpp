// Download progress of the vault list, and when it tells the page.

#include "bridge/common/vaultdownloads.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace velmorane::bridge {
namespace {

TEST(VaultDownloads, NotifiesOnlyOnChange) {
  std::atomic<int> notices{0};
  VaultDownloads downloads([&] { ++notices; });
  EXPECT_FALSE(downloads.vaultDownload("v1"));

  // The first all-zero value is stored but changes nothing the page shows.
  downloads.setVaultDownload("v1", {});
  EXPECT_EQ(notices.load(), 0);
  ASSERT_TRUE(downloads.vaultDownload("v1"));

  VaultDownloadProgress running{.active = true, .received = 3, .cursor = 3, .head = 10, .failed = false};
  downloads.setVaultDownload("v1", running);
  downloads.setVaultDownload("v1", running);
  EXPECT_EQ(notices.load(), 1);

  VaultDownloadProgress failed{.active = false, .received = 3, .cursor = 3, .head = 10, .failed = true};
  downloads.setVaultDownload("v1", failed);
  EXPECT_EQ(notices.load(), 2);
  auto stored = downloads.vaultDownload("v1");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->failed);
  EXPECT_FALSE(stored->active);
  EXPECT_EQ(stored->head, 10);
  EXPECT_FALSE(downloads.vaultDownload("v2"));
}

}  // namespace
}  // namespace velmorane::bridge

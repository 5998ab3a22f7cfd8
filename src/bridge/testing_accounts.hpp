/*
 * Answers account and team calls from plain public members that a test fills in beforehand, and
 * keeps what the code under test did so that the test can read it afterwards. FakeLink looks up
 * vaults by id, can be told to fail, and lists remote calls and sync triggers in order. FakeTeams
 * stores logins by host, so a saved login is found by a later load until it is deleted.
 */
#pragma once
// Test doubles of the account and team layers, answering the way those
// layers are meant to.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bridge/services.hpp"
#include "vault/errors.hpp"

namespace velmorane::bridge::testfakes {

struct FakeLink : AccountLink {
  base::Result<VaultSyncProfile> SyncProfile(vault::Store&, const std::string& id) override {
    // An error set for an id wins over a profile for the same id; an id in neither map is reported
    // as not found.
    if (auto it = errors.find(id); it != errors.end()) return base::Fail(it->second);
    if (auto it = profiles.find(id); it != profiles.end()) return it->second;
    return base::Fail(vault::ErrNotFound);
  }
  base::Result<AccountLinkStatus> Status() override {
    if (statusError) return base::Fail(*statusError);
    return state;
  }
  base::Status RenameRemoteVault(const base::Context& ctx, vault::Store&, const std::string& id,
                                 const std::string& name) override {
    // Renaming must come with a time limit. The expectation only records a failure, so the call
    // still goes on and answers.
    EXPECT_TRUE(ctx.Deadline().has_value());
    // Noted before the error is considered, so a failed attempt is listed too, for example "rename
    // v1 Work".
    calls.push_back("rename " + id + " " + name);
    if (remoteError) return base::Fail(*remoteError);
    return base::Ok();
  }
  base::Status DeleteRemoteVault(const base::Context&, vault::Store&, const std::string& id) override {
    calls.push_back("delete " + id);
    if (remoteError) return base::Fail(*remoteError);
    return base::Ok();
  }
  std::vector<VaultStatus> RemoteOnlyVaults() override { return remote; }
  std::optional<VaultDownloadProgress> Download(const std::string& id) override {
    if (auto it = downloads.find(id); it != downloads.end()) return it->second;
    return std::nullopt;
  }
  void TriggerSync(const std::string& id) override { syncs.push_back(id); }

  std::map<std::string, VaultSyncProfile> profiles;
  std::map<std::string, base::Error> errors;
  AccountLinkStatus state;
  std::optional<base::Error> statusError;
  // Fails both renaming and deleting, while statusError affects Status alone.
  std::optional<base::Error> remoteError;
  std::vector<VaultStatus> remote;
  std::map<std::string, VaultDownloadProgress> downloads;
  std::vector<std::string> calls;
  std::vector<std::string> syncs;
};

// One personal vault holds every login.
struct FakeTeams : TeamHosts {
  base::Result<std::vector<std::string>> PersonalVaultIDs(vault::Store&, const VaultSyncProfile&) override {
    return std::vector<std::string>{personal};
  }
  base::Result<std::string> RequirePersonalVault(vault::Store&, const VaultSyncProfile&) override {
    return personal;
  }
  base::Result<std::optional<TeamHostLogin>> LoadLogin(vault::Store&, const std::string& host,
                                                       const VaultSyncProfile&) override {
    if (auto it = logins.find(host); it != logins.end()) return std::optional<TeamHostLogin>{it->second};
    // A host without a login is a success with an empty optional, not an error.
    return std::optional<TeamHostLogin>{};
  }
  base::Status SaveLogin(vault::Store&, const std::string& host, const TeamHostLogin& login,
                         const VaultSyncProfile&) override {
    logins[host] = login;
    return base::Ok();
  }
  base::Status DeleteLogin(vault::Store&, const std::string& host, const VaultSyncProfile&) override {
    // Erasing an unknown host changes nothing and still succeeds.
    logins.erase(host);
    return base::Ok();
  }
  std::string personal;
  std::map<std::string, TeamHostLogin> logins;
};

}  // namespace velmorane::bridge::testfakes

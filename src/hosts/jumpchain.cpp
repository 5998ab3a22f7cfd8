/*
 * Follows a saved host's jump hosts one record at a time and hands each to a callback, so that
 * callers share one length limit and one cycle check.
 */
#include "hosts/jumpchain.hpp"

#include <set>

#include "hosts/record.hpp"

namespace velmorane::hosts {

namespace {
// Each hop is one more SSH connection in the chain; beyond five the connect
// road refuses anyway.
constexpr int kMaxJumpHosts = 5;
}  // namespace

base::Status walkJumpChain(vault::Store& store, const std::string& vaultID, const std::string& selfUUID,
                           const std::string& firstJump, std::string_view what,
                           const std::function<base::Status(const std::string& uuid, StoredHost& hop)>& visit) {
  std::set<std::string> seen;
  if (!selfUUID.empty()) seen.insert(selfUUID);
  std::string next = firstJump;
  for (int hops = 0; !next.empty(); ++hops) {
    // Tested before the cycle check, so a sixth uuid fails here even when it repeats an earlier
    // one.
    if (hops == kMaxJumpHosts) return base::Fail(base::Errorf("{}: at most five jump hosts are supported", what));
    if (!seen.insert(next).second) return base::Fail(base::Errorf("{}: jump host chain contains a cycle", what));
    auto hop = loadSecret(store, vaultID, next);
    if (!hop) return base::Fail(base::Wrap(fmt::format("{}: jump host: ", what), hop.error()));
    if (auto st = visit(next, *hop); !st) return st;
    // Read only after visit has run: the callback gets the hop by reference and must leave
    // JumpHostUUID intact.
    next = hop->JumpHostUUID;
  }
  return base::Ok();
}

}  // namespace velmorane::hosts

/*
 * Holds sessions by id under one mutex and refuses new ones at the limit or once closing has
 * begun. Nothing removes a session at the moment it finishes; Add, ActiveLen and Snapshot sweep
 * out those whose Done signal is closed before they count or list. CloseAll is final, as closing_
 * is never reset.
 */
#include "session/manager.hpp"

namespace velmorane::session {

const base::Error ErrSessionLimit("session: session limit reached");
const base::Error ErrRegistryClosed("session: registry closed");

Manager::Manager(int max) : max_(max) {
  if (max > 0) sess_.reserve(static_cast<std::size_t>(max));
}

void Manager::reapLocked() {
  // Null entries are not treated as finished, so they stay and count towards the limit.
  std::erase_if(sess_, [](const auto& kv) { return kv.second && kv.second->Done().Closed(); });
}

base::Status Manager::Add(const std::string& id, std::shared_ptr<Session> s) {
  std::lock_guard lock(mu_);
  if (closing_) return base::Fail(ErrRegistryClosed);
  // Sweeping first frees both the place and the id of a finished session, so the same id can be
  // registered again.
  reapLocked();
  if (sess_.contains(id)) return base::Fail(base::Errorf("session: id {:?} already registered", id));
  auto n = static_cast<int>(sess_.size());
  // A limit of zero or less refuses every session.
  if (n < max_) {
    sess_.emplace(id, std::move(s));
    return base::Ok();
  }
  return base::Fail(base::Wrapf(ErrSessionLimit, "{} ({} of {} in use)", ErrSessionLimit, n, max_));
}

std::shared_ptr<Session> Manager::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sess_.find(id);
  return it == sess_.end() ? nullptr : it->second;
}

void Manager::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  sess_.erase(id);
}

int Manager::Len() {
  std::lock_guard lock(mu_);
  return static_cast<int>(sess_.size());
}

int Manager::ActiveLen() {
  std::lock_guard lock(mu_);
  reapLocked();
  return static_cast<int>(sess_.size());
}

std::vector<std::shared_ptr<Session>> Manager::Snapshot() {
  std::lock_guard lock(mu_);
  reapLocked();
  std::vector<std::shared_ptr<Session>> out;
  out.reserve(sess_.size());
  for (const auto& [id, s] : sess_) {
    if (s) out.push_back(s);
  }
  return out;
}

void Manager::CloseAll() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    // Set in the same locked section that empties the map, so no Add can slip a session in that
    // would never be closed.
    closing_ = true;
    all.reserve(sess_.size());
    for (auto& [id, s] : sess_) {
      if (s) all.push_back(std::move(s));
    }
    sess_.clear();
  }
  for (const auto& s : all) (void)s->Close();
}

}  // namespace velmorane::session

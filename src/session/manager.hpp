#pragma once
// The registry of live terminal sessions by id, with an upper bound on how
// many may be registered at once. Finished sessions are dropped lazily,
// the next time the registry counts or lists.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "session/session.hpp"

namespace velmorane::session {

// "session: session limit reached"
extern const base::Error ErrSessionLimit;
// "session: registry closed": Add after CloseAll has begun.
extern const base::Error ErrRegistryClosed;

class Manager {
 public:
  explicit Manager(int max);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Drops finished sessions, then registers `s` under `id`. Refused for
  // good once CloseAll has begun.
  [[nodiscard]] base::Status Add(const std::string& id, std::shared_ptr<Session> s);
  // Plain lookup; a finished session is returned until something reaps it.
  [[nodiscard]] std::shared_ptr<Session> Get(const std::string& id);
  // Unregisters without closing.
  void Remove(const std::string& id);
  // Entries, finished ones included.
  [[nodiscard]] int Len();
  // Drops finished sessions, then counts.
  [[nodiscard]] int ActiveLen();
  // Drops finished sessions, then lists the rest in no defined order.
  [[nodiscard]] std::vector<std::shared_ptr<Session>> Snapshot();
  // Empties the registry and closes every session it held, outside the
  // lock so that a slow close never blocks lookups.
  void CloseAll();

 private:
  void reapLocked();

  std::mutex mu_;
  int max_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sess_;
  bool closing_ = false;
};

}  // namespace velmorane::session

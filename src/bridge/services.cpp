#include "bridge/services.hpp"

#include "bridge/wsserver.hpp"
#include "session/manager.hpp"
#include "vault/store.hpp"

namespace velmorane::bridge {

namespace {

// App allows 50 terminals.
constexpr int kMaxSessions = 50;

class ManagerRegistry final : public SessionRegistry {
 public:
  explicit ManagerRegistry(std::shared_ptr<session::Manager> mgr) : mgr_(std::move(mgr)) {}
  int ActiveLen() override { return mgr_->ActiveLen(); }
  void CloseAll() override { mgr_->CloseAll(); }

 private:
  std::shared_ptr<session::Manager> mgr_;
};

}  // namespace

Services DefaultServices() {
  Services s;
  auto mgr = std::make_shared<session::Manager>(kMaxSessions);
  auto ws = std::make_shared<WSServer>(mgr);
  s.sessions = std::make_shared<ManagerRegistry>(mgr);
  s.dataPlane = ws;
  s.mgr = mgr;
  s.ws = ws;
  s.openVaultStore = [](const std::string& path) { return vault::OpenStore(path); };
  return s;
}

}  // namespace velmorane::bridge

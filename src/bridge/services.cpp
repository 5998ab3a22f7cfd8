#include "bridge/services.hpp"

#include "vault/store.hpp"

namespace velmorane::bridge {

Services DefaultServices() {
  Services s;
  s.openVaultStore = [](const std::string& path) { return vault::OpenStore(path); };
  return s;
}

}  // namespace velmorane::bridge

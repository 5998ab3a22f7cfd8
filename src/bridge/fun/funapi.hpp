#pragma once
// The joke break's jokes, from the signed-in account's server or, without
// one, from the product web site.

#include <string>
#include <vector>

#include "base/error.hpp"

namespace velmorane::bridge {

class AppContext;
class VaultAccess;

class FunAPI {
 public:
  FunAPI(const AppContext& app, const VaultAccess& vaults, std::string siteOrigin);

  // Fails when the account profile cannot be read (other than "not
  // configured") or the jokes cannot be had.
  [[nodiscard]] base::Result<std::vector<std::string>> FunJokes();

 private:
  const AppContext& app_;
  const VaultAccess& vaults_;
  std::string siteOrigin_;
};

}  // namespace velmorane::bridge

#pragma once
// The page's door to App: the allow-list of bound methods, built from one
// table that binds each name to a member of the domain object App hands out.
// Only the names in it are callable; Startup and Shutdown never are.

#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace velmorane::bridge {

class App;

class Bindings final : public platform::CallTarget {
 public:
  explicit Bindings(App& app) : app_(app) {}
  // The overlay window's door: only the overlay's own calls, served
  // without start-up.
  [[nodiscard]] static Bindings ForOverlay(App& app);

  [[nodiscard]] bool Has(std::string_view method) const override;
  // Waits until App has started (or `ctx` ends), decodes the positional
  // JSON arguments, calls the method and encodes its result as JSON.
  [[nodiscard]] base::Result<std::string> Invoke(const base::Context& ctx, std::string_view method,
                                                 std::string_view argsJson) const override;

  struct Param {
    std::string_view name;
    std::string_view tsType;  // the TypeScript type the page passes
  };
  struct MethodInfo {
    std::string_view name;
    std::size_t arity;
    std::vector<Param> params;
    std::string_view tsResult;  // the TypeScript type the promise resolves to
  };
  // Every bound method in table order.
  [[nodiscard]] static const std::vector<MethodInfo>& Methods();
  // TypeScript declarations of the named result types, for the generated
  // wrappers.
  [[nodiscard]] static std::string_view TypeScriptTypes();
  // The page's wrapper module, generated from the table.
  [[nodiscard]] static std::string TypeScriptModule();

 private:
  App& app_;
  bool overlay_ = false;
};

}  // namespace velmorane::bridge

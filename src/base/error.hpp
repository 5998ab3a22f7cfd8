#pragma once
// Errors are values: an Error carries the exact text a caller shows, an
// optional wrapped cause, and an identity that sentinel values keep through
// any number of wraps, so `Is(err, vault::ErrNotFound)` works after
// "vault: begin: " has been put in front of it.

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <fmt/core.h>
#include <tl/expected.hpp>

namespace velmorane::base {

class Error {
 public:
  // A new error of its own identity.
  explicit Error(std::string text);
  // `text` is the whole message (usually a prefix followed by the cause's
  // text); `cause` stays reachable for Is().
  Error(std::string text, const Error& cause);

  const std::string& message() const noexcept;
  // The wrapped error, or nullptr at the end of the chain.
  const Error* cause() const noexcept;

  // An error that also carries a typed value for callers that must tell
  // failures apart by more than identity (a service's status and problem
  // type); As<T>() finds it again through any number of wraps.
  template <typename T>
  [[nodiscard]] static Error WithDetail(std::string text, T detail) {
    return Error(std::move(text), std::make_shared<const T>(std::move(detail)), typeid(T));
  }
  // This error's own value of type T, or nullptr.
  template <typename T>
  [[nodiscard]] const T* Detail() const noexcept {
    const void* d = detail(typeid(T));
    return static_cast<const T*>(d);
  }

  // Same identity: this very value or a copy of it (not merely equal text).
  bool SameAs(const Error& other) const noexcept { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  Error(std::string text, std::shared_ptr<const void> detail, const std::type_info& type);
  const void* detail(const std::type_info& type) const noexcept;
  std::shared_ptr<const Node> node_;
};

// True when `err` or any error it wraps is `target` (or a copy of it).
[[nodiscard]] bool Is(const Error& err, const Error& target) noexcept;

// The first value of type T carried by `err` or any error it wraps.
template <typename T>
[[nodiscard]] const T* As(const Error& err) noexcept {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const T* d = e->Detail<T>()) return d;
  }
  return nullptr;
}

// "prefix" + cause text, keeping the cause: the form of "vault: begin: %w".
[[nodiscard]] Error Wrap(std::string_view prefix, const Error& cause);

// A new error from a fmt format string.
template <typename... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A new error whose text is formatted with the cause's text in a "{}" slot:
// Wrapf(cause, "restore account unlock: {}") or "resolve {}: {}" with a name.
template <typename... Args>
[[nodiscard]] Error Wrapf(const Error& cause, fmt::format_string<Args...> format,
                          Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...), cause);
}

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

// `return Fail(err);` from any function returning Result<T> or Status.
[[nodiscard]] inline tl::unexpected<Error> Fail(Error err) {
  return tl::unexpected<Error>(std::move(err));
}
[[nodiscard]] inline tl::unexpected<Error> Fail(std::string text) {
  return tl::unexpected<Error>(Error(std::move(text)));
}

[[nodiscard]] inline Status Ok() { return {}; }

}  // namespace velmorane::base

template <>
struct fmt::formatter<velmorane::base::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(const velmorane::base::Error& err, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", err.message());
  }
};

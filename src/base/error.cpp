/*
 * Stores each error as an immutable node that copies share, so the node's address serves as the
 * error's identity. Wrapping makes a new node that holds a copy of the cause, and Is follows those
 * causes.
 */
#include "base/error.hpp"

namespace velmorane::base {

struct Error::Node {
  std::string text;
  std::shared_ptr<const Error> cause;
  std::shared_ptr<const void> detail;
  const std::type_info* detailType = nullptr;
};

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr, nullptr})) {}

// Copying the cause copies its node pointer, not the node, so a sentinel is still recognised
// inside the wrap.
Error::Error(std::string text, const Error& cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(text), std::make_shared<const Error>(cause), nullptr, nullptr})) {}

Error::Error(std::string text, std::shared_ptr<const void> detail, const std::type_info& type)
    : node_(std::make_shared<const Node>(Node{std::move(text), nullptr, std::move(detail), &type})) {}

// The stored type must match exactly before the untyped pointer is handed out, since Detail casts
// it to T without a further check.
const void* Error::detail(const std::type_info& type) const noexcept {
  if (node_->detailType == nullptr || *node_->detailType != type) return nullptr;
  return node_->detail.get();
}

const std::string& Error::message() const noexcept { return node_->text; }

const Error* Error::cause() const noexcept { return node_->cause.get(); }

bool Is(const Error& err, const Error& target) noexcept {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + cause.message().size());
  text.append(prefix).append(cause.message());
  return Error(std::move(text), cause);
}

}  // namespace velmorane::base

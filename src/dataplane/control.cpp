/*
 * Decodes a view's JSON text message into a flow-control command, with None for whatever it does
 * not recognise.
 */
#include "dataplane/control.hpp"

#include <nlohmann/json.hpp>

namespace velmorane::dataplane {

Control DecodeControl(std::span<const std::byte> text) {
  auto begin = reinterpret_cast<const char*>(text.data());
  // The false turns exceptions off: malformed text yields a discarded value, which is no object.
  auto msg = nlohmann::json::parse(begin, begin + text.size(), nullptr, false);
  if (!msg.is_object()) return Control::None;
  auto t = msg.find("t");
  if (t == msg.end() || !t->is_string()) return Control::None;
  const auto& v = t->get_ref<const std::string&>();
  if (v == "pause") return Control::Pause;
  if (v == "resume") return Control::Resume;
  return Control::None;
}

}  // namespace velmorane::dataplane

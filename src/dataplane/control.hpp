#pragma once
// The text messages a view sends on its terminal's data connection (its
// input goes as binary messages): {"t":"pause"} and {"t":"resume"} for the
// flow of output. Anything else is ignored.

#include <span>

namespace velmorane::dataplane {

enum class Control { None, Pause, Resume };

[[nodiscard]] Control DecodeControl(std::span<const std::byte> text);

}  // namespace velmorane::dataplane

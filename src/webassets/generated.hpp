#pragma once
// Declared here, defined in the source embedgen writes into the build tree.

#include <span>

#include "webassets/assets.hpp"

namespace velmorane::webassets::generated {
extern const std::span<const Asset> kAssets;
}  // namespace velmorane::webassets::generated

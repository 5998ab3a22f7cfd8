#pragma once
// The tests of the terminal transports name it here; it lives with the other
// test supports.

#include "tests/support/env.hpp"

namespace velmorane::localterm::testing {
using testsupport::ScopedEnv;
}  // namespace velmorane::localterm::testing

#pragma once
// The mode this start runs in, as the launch arguments chose it.

#include <string>

namespace velmorane::bridge {

struct LaunchMode {
  bool qaMode = false;
  bool qaLiveAccount = false;
  bool qaDownload = false;
  std::string qaDataDir;  // the isolated QA data folder
};

}  // namespace velmorane::bridge

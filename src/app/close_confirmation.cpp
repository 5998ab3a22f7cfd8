#include "app/close_confirmation.hpp"

#include "base/strings.hpp"

namespace velmorane::app {

bool preventCloseWithOpenSessions(int openSessions, const MessageDialogFunc& dialog) {
  if (openSessions <= 0) return false;
  platform::MessageDialogOptions options;
  options.type = "question";
  options.title = "Velmorane beenden?";
  options.message = fmt::format(
      "Es sind noch {} Sessions geöffnet. Beim Beenden werden alle Verbindungen getrennt.", openSessions);
  options.defaultButton = "No";
  options.cancelButton = "No";
  auto answer = dialog(options);
  if (!answer) return true;
  if (base::TrimSpace(*answer) == "Sessions schließen und beenden") return false;
  return !base::EqualFold(*answer, "yes");
}

}  // namespace velmorane::app

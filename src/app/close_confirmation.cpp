/*
 * Decides whether closing the window must be held back because sessions are still open.
 * preventCloseWithOpenSessions takes its wording from closeTexts, passes it to the caller's dialog
 * function and turns the answer into a bool. The button labels double as the strings the answer is
 * compared with, so both come from the same CloseTexts.
 */
#include "app/close_confirmation.hpp"

#include <fmt/core.h>

#include "base/strings.hpp"

namespace velmorane::app {

namespace {

// The box names its two answers itself: the platform's own Yes and No
// follow the system's language, not the one chosen in the page.
struct CloseTexts {
  std::string title;
  std::string message;
  std::string cancel;
  std::string close;
};

CloseTexts closeTexts(int openSessions, std::string_view locale) {
  if (locale == "de") {
    return {"Velmorane beenden?",
            openSessions == 1
                ? std::string("Es ist noch 1 Session geöffnet. Beim Beenden wird die Verbindung getrennt.")
                : fmt::format("Es sind noch {} Sessions geöffnet. Beim Beenden werden alle Verbindungen getrennt.",
                              openSessions),
            "Abbrechen", "Sessions schließen und beenden"};
  }
  return {"Quit Velmorane?",
          openSessions == 1
              ? std::string("1 session is still open. Quitting closes its connection.")
              : fmt::format("{} sessions are still open. Quitting closes all connections.", openSessions),
          "Cancel", "Close sessions and quit"};
}

}  // namespace

bool preventCloseWithOpenSessions(int openSessions, std::string_view locale, const MessageDialogFunc& dialog) {
  if (openSessions <= 0) return false;
  CloseTexts texts = closeTexts(openSessions, locale);
  platform::MessageDialogOptions options;
  options.type = "question";
  options.title = texts.title;
  options.message = texts.message;
  options.buttons = {texts.cancel, texts.close};
  options.defaultButton = texts.cancel;
  options.cancelButton = texts.cancel;
  auto answer = dialog(options);
  // A dialog that fails gives no consent, so the window stays open and the connections survive.
  if (!answer) return true;
  auto said = base::TrimSpace(*answer);
  // The German label counts in every locale, so it closes even when the box was shown in English.
  if (said == texts.close || said == "Sessions schließen und beenden") return false;
  return !base::EqualFold(*answer, "yes");
}

}  // namespace velmorane::app

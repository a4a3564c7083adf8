// Slash commands and steering as far as this build carries them: /exit and /quit leave, other
// commands and messages typed during a turn are refused with a status that says so.
#include "slashcmd/slashcmd.h"
#include "ui/model.h"

namespace kiv::ui {

tui::Cmd Model::handleCommand(const std::string& text) {
  slashcmd::Command c = slashcmd::Parse(text);
  if (c.kind == slashcmd::Kind::Quit) return tui::Quit();
  input.Reset();
  status = "slash commands are not in this build yet";
  refresh();
  return {};
}

tui::Cmd Model::queueMessage(const std::string& text) {
  // The text stays in the input so nothing typed is lost.
  (void)text;
  status = "steering is not in this build yet";
  refresh();
  return {};
}

}  // namespace kiv::ui

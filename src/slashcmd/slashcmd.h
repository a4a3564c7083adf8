// One line typed into an interactive client, parsed: a chat message, a command the client carries
// out itself (quit, detach, help, theme, new, rotate, attach, messages, retry), a command-tree
// verb, or an unknown command. Also completes a partial slash line for the Tab key.
//
// Every function here is pure over its arguments and the read-only command tables; any thread may
// call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "verbs/verbs.h"

namespace kiv::slashcmd {

// What the client is to do; the numbers are fixed.
enum class Kind : int {
  Chat = 0,
  Quit = 1,
  Detach = 2,
  Help = 3,
  Theme = 4,
  New = 5,
  Rotate = 6,
  Attach = 7,
  Messages = 8,
  Retry = 9,
  Verb = 10,
  Unknown = 11,
};

using NewArgs = verbs::NewArgs;

struct Command {
  Kind kind = Kind::Chat;
  // Set when the line did not parse; kind still names what the line asked for.
  std::optional<Error> Err;
  std::vector<std::string> HelpArgs;
  std::string HelpText;  // a command's help, asked for among its words (kind Help)
  std::string Theme;  // "light", "dark" or "auto"
  int64_t Session = 0;
  ::kiv::verbs::NewArgs NewArgs;
  std::string Path;                 // "/" and the command row's command; empty for a group
  std::vector<std::string> Tokens;  // all words of the line, the first with its "/"
  std::vector<std::string> Args;    // the words after the command path
  std::vector<int64_t> Sessions;    // ids of /session rm and /session end

  // The refusal to delete or end the attached session, or empty when the command may proceed.
  std::string AttachedRefusal(int64_t attached) const;
};

// The client's own commands, in completion order.
const std::vector<std::string>& ClientLocalCommands();

// Never fails: problems are carried in Err.
Command Parse(std::string_view line);

struct Completion {
  std::string line;
  std::vector<std::string> candidates;  // empty when the completion is unique or nothing matches
};
Completion Complete(std::string_view line);

}  // namespace kiv::slashcmd

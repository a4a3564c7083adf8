// The two modal boxes over the transcript: the question box (how the question tool reaches a
// person) and the stop box (whether to stop the attached session's running turn).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tui/program.h"

namespace kiv::ui {

class QuestionSlot;

// A question posted into the UI; exactly one reply goes into Reply (never null).
struct QuestionMsg {
  std::string Prompt;
  std::vector<std::string> Options;
  bool AllowCustom = false;
  std::shared_ptr<QuestionSlot> Reply;
};

// The running turn of session `sid` was stopped.
struct stopDoneMsg {
  int64_t sid = 0;
};

// Builds the message; a missing slot is replaced by a fresh one, so a reply always has a place.
QuestionMsg Question(std::string prompt, std::vector<std::string> options, bool allowCustom,
                     std::shared_ptr<QuestionSlot> reply);

// The executor's question hook for a running program: posts the question through `post` and
// waits for the reply or the end of the call's context. A dismissal is the error "question
// dismissed by the user".
std::function<Result<std::string>(const Context&, const std::string&, const std::vector<std::string>&, bool)>
AskHook(std::function<void(tui::Msg)> post);

// One line of the question box's scrolling list: opt >= 0 is the option it belongs to, -1 a
// prompt line that did not fit the title, -2 the blank spacer.
struct qLine {
  std::string text;
  int opt = 0;
};

// The question box's geometry, recomputed from the model whenever needed.
struct qLayout {
  int innerW = 0;
  int textW = 0;
  std::vector<std::string> title;
  int listRows = 0;
  std::vector<qLine> doc;
  std::vector<std::pair<int, int>> optSpan;  // first line, one past the last, per option
  int docLen = 0;
  // A pane too short for the roomy box: no blank rows, the whole pane's height, and the prompt
  // gives its rows to the options (what does not fit scrolls above them).
  bool compact = false;
};

// The box width for a terminal `width` cells wide: at most 72, two cells of margin when that
// leaves at least 10, never below 4.
int boxWidth(int width);

}  // namespace kiv::ui

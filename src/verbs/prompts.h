// The prompt verbs: the assembled system prompt of a session with the fragment that matched and
// why, the prompt-fragment store, and the versions of the base system prompt. Thin clients of the
// "prompt." methods with fixed text reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "llm/llm.h"
#include "verbs/verbs.h"

namespace kiv::verbs {

// The assembled prompt of a session (0: none) and the fragment rows; the words are those after
// `prompt show`: none, or one decimal session id of any sign.
Result<std::string> PromptShow(const Context& ctx, Caller& c, const Args& words);
// One message as a single quoted line: its text (or its parts' texts and their count), cut to
// 200 bytes.
std::string summarize(const llm::Message& m);

Result<std::string> PromptFragmentList(const Context& ctx, Caller& c);
Result<std::string> PromptFragmentAdd(const Context& ctx, Caller& c, const Args& words);
Result<std::string> PromptFragmentSet(const Context& ctx, Caller& c, const Args& words);
Result<std::string> PromptFragmentRM(const Context& ctx, Caller& c, const std::string& name);
// The fragment parameter object of the words: only the keys the words set. Every refusal is the
// usage error `usage`.
Result<nlohmann::ordered_json> parseFragmentArgs(const std::string& usage, const Args& words, size_t min_positional);

// Reads the whole prompt from the descriptor (standard input for PromptSetStdin) and stores it
// as the new active version; a blank text is refused before any call.
Result<std::string> PromptSetFromFD(const Context& ctx, Caller& c, int fd);
Result<std::string> PromptSetStdin(const Context& ctx, Caller& c);
// Stores the text, unchanged, as the new active system prompt version. Called directly by the
// interactive clients.
Result<std::string> PromptSet(const Context& ctx, Caller& c, const std::string& text);
Result<std::string> PromptList(const Context& ctx, Caller& c);
Result<std::string> PromptUse(const Context& ctx, Caller& c, int64_t version);

// A strict decimal int64: the whole word, an optional sign, no blanks.
std::optional<int64_t> strictDecimal(std::string_view s);

// The run operations of the rows.
Result<std::string> PromptShowArgs(const Context& ctx, Caller& c, const Args& args);
Result<std::string> PromptGroupArgs(const Context& ctx, Caller& c, const Args& args);
Result<std::string> PromptFragmentArgs(const Context& ctx, Caller& c, const Args& args);
Result<std::string> PromptSetArgs(const Context& ctx, Caller& c, const Args& args);
Result<std::string> PromptUseArgs(const Context& ctx, Caller& c, const Args& args);

}  // namespace kiv::verbs

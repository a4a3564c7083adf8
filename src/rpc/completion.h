// The texts a subagent's completion sends: the owner's "finished" notice and the verdict line it
// quotes from the answer. Pure functions; the gate itself is a part of Server (completion.cc).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::db {
struct Activity;
struct Job;
}  // namespace kiv::db

namespace kiv::rpc {

// The answer's first line that is not blank, trimmed; past 120 code points cut to 120, trimmed
// again and ended with "…". Empty when every line is blank.
std::string answerVerdictLine(std::string_view answer);

// "subagent <id>[ <title>] finished in <elapsed> (<n> turns, <t> tokens)", the clause of the job
// the session watched (job may be null), then ": " and the verdict line when there is one.
// quoted_title is empty or already quoted; elapsed is rounded to whole seconds.
std::string finishedNoticeBody(const db::Activity& activity, const std::string& quoted_title,
                               std::chrono::milliseconds elapsed, int64_t messages, int64_t tokens,
                               std::string_view answer, const db::Job* watched);

// The cleanup request a refused completion stores as the subagent's next user message.
std::string completionRefusedMessage(const std::string& reason);

// The request to write the final answer again, after the subagent wrote past it.
inline constexpr std::string_view kReaskFinalAnswer =
    "One more turn before your session ends: you wrote again after the answer this session recorded, so that "
    "answer is no longer your last word. Give your final answer again, written out in full — the verdict and "
    "everything your parent has to act on — as your last message. Do not refer back to an earlier message: the "
    "report is whatever this turn says.";

}  // namespace kiv::rpc

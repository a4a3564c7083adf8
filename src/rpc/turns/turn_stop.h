// Why a turn ended before its answer when nothing failed: someone stopped it, or the server shut
// down under it. The server stores one of these texts (role "error", so that /retry resumes the
// turn) and answers the chat call with it; the clients show them as stops, not as failures.
#pragma once

#include <string_view>

namespace kiv::rpc {

// A turn cancelled from outside: esc in the full-screen client, session cancel, the end of its
// session, or an edit of what it runs on.
inline constexpr std::string_view kTurnStoppedText = "stopped: the turn was stopped before it ended; /retry resumes it";
// A turn still running when the server's drain ran out and the server shut down.
inline constexpr std::string_view kTurnDrainedText =
    "stopped: the server shut down (drain) before the turn ended; /retry resumes it once the server is back";
// A turn still running when the server process died (killed, crashed, the machine went down):
// stored by the next start in each session whose turn was cut.
inline constexpr std::string_view kTurnCutText =
    "stopped: the server stopped before the turn ended; /retry resumes it";
// A subagent's turn stopped because the subagent itself ended: at its deadline, or killed. Its
// session ends with it, so nothing resumes it.
inline constexpr std::string_view kTurnDeadlineText =
    "stopped: this session reached its deadline before the turn ended; it is timed out and cannot be resumed";
inline constexpr std::string_view kTurnKilledText =
    "stopped: this session was killed before the turn ended; it cannot be resumed";

// Whether a stored error message or a chat call's error message is one of the texts above.
inline bool IsTurnStop(std::string_view text) {
  return text == kTurnStoppedText || text == kTurnDrainedText || text == kTurnCutText || text == kTurnDeadlineText ||
         text == kTurnKilledText;
}

}  // namespace kiv::rpc

// A host or client tool call handed to the turn's runner, its answer, and the refetch pins kept
// after every successful call.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "agent/service.h"
#include "agent/tool_pipeline.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/secret.h"
#include "db/config/credentials.h"
#include "db/config/providers.h"
#include "db/config/server_identity.h"
#include "db/core/db.h"
#include "prompt/prompt.h"
#include "toolhost/core/toolhost.h"

namespace kiv::agent {
namespace {

// An empty emit is allowed, so a caller with nobody listening can report phases without testing
// first.
void phase(const EventFunc& emit, const char* p) {
  if (!emit) return;
  Event e;
  e.Kind = EventKind::kPhase;
  e.Phase = p;
  emit(e);
}

// A row with no exit code counts as a success once its status is done. Done with exit code 1 does
// not, so a command that ran but failed never touches the refetch pins.
bool succeeded(const db::ToolCall& row) { return row.Status == "done" && (!row.ExitCode || *row.ExitCode == 0); }

}  // namespace

// Gathers every value to mask once per call. A list that cannot be read adds nothing, and the
// others are still collected.
StoredSecrets StoredSecrets::Read(db::DB& db, const Context& ctx) {
  StoredSecrets out;
  auto add = [&out](const std::string& v) {
    // Values shorter than kShortest are left out, as they could also match ordinary text. A value
    // stored in two places is kept once.
    if (v.size() >= kShortest && std::find(out.values_.begin(), out.values_.end(), v) == out.values_.end()) {
      out.values_.push_back(v);
    }
  };
  if (auto providers = db::ListProviders(db, ctx)) {
    for (const auto& p : *providers) add(p.APIKey);
  }
  if (auto server = db::GetServerConfig(db, ctx)) add(server->Token);
  if (auto logins = db::ListAuthEntries(db, ctx)) {
    for (const auto& e : *logins) add(e.Token);
  }
  if (auto names = db::CredentialFieldNames(db, ctx)) {
    for (const auto& n : *names) {
      auto cred = db::GetCredential(db, ctx, n.Service, n.Name);
      if (!cred) continue;
      for (const auto& [field, value] : cred->Fields) {
        // Fields the credential lists as Public stay readable in tool output; the other fields are
        // masked.
        if (std::find(cred->Public.begin(), cred->Public.end(), field) == cred->Public.end()) add(value);
      }
    }
  }
  return out;
}

std::string StoredSecrets::Mask(std::string text) const {
  for (const auto& v : values_) {
    // A text shorter than the value cannot contain it, so the replacement is skipped. Small
    // streamed pieces make this common.
    if (text.size() >= v.size()) text = MaskSecret(text, v);
  }
  return text;
}

// A failure of the tool itself comes back as text for the model, in a Result that holds a value. A
// failed Result means that the call's row or the tool message of a completed run could not be
// written.
Result<std::string> runHostTool(Service& s, const Context& ctx, int64_t session_id, int64_t message,
                                ToolRunner* runner, const CheckedCall& c, const EventFunc& emit) {
  const Tool& tool = *c.tool;
  std::string text;
  if (tool.Name == "project-command") {
    auto pc = resolveProjectCommand(s, ctx, session_id, c.args);
    if (!pc) {
      // Refused before a row exists: the call is answered with a tool message only.
      std::string answer = "ERROR: " + pc.error().message();
      (void)db::AddToolMessage(s.DB, ctx, session_id, c.call->id, answer);
      return answer;
    }
    // The host runs the project's command, never one the model wrote.
    text = "{\"cmd\":";
    // The command goes in as a JSON string, so quotes or backslashes in it cannot break the object
    // built by hand here.
    json::AppendString(text, pc->cmd);
    text += ",\"which\":";
    json::AppendString(text, pc->which);
    text += "}";
  } else if (tool.Name == "git") {
    // The same normalization that writeLevelCallGuard applies before judging, so the row holds the
    // form that was judged.
    text = toolhost::NormalizeGitArgs(c.args);
  } else {
    text = c.args;
  }

  // The row is created before the runner is looked at, so a call with no tool host connected is
  // still on record, as failed.
  auto row = db::CreateToolCall(s.DB, ctx, session_id, message, c.call->id, c.call->function.name, text, c.records);
  if (!row) return Fail(row.error());
  (void)db::MarkToolRunning(s.DB, ctx, row->ID);

  if (!runner) {
    std::string why = prompt::NoToolHostConnected({.Tool = c.call->function.name});
    (void)db::FailToolCall(s.DB, ctx, row->ID, why);
    std::string answer = "ERROR: " + c.notes + why;
    (void)db::AddToolMessage(s.DB, ctx, session_id, c.call->id, answer);
    return answer;
  }

  // A ToolCallLimit above zero replaces the tool's own deadline: with a limit of 30 s, a tool that
  // would get 10 minutes gets 30 s. The deadline sits on a separate run_ctx, which lets
  // hostToolFailure tell an expired call from a stopped turn.
  auto [run_ctx, release] = Context::WithTimeout(
      ctx, s.ToolCallLimit > std::chrono::nanoseconds::zero() ? s.ToolCallLimit : tool.CallDeadline(row->Arguments));
  const bool question = tool.Name == "question";
  if (question) phase(emit, "asking");
  const int64_t row_id = row->ID;
  StreamedOutputStore streamed(s.DB, row_id);
  // A command can print what the store holds (a key in a file, the token in the environment):
  // its output is masked before it is stored, shown or sent to a model, as provider echoes are.
  const StoredSecrets secrets = StoredSecrets::Read(s.DB, ctx);
  // Each piece is masked before Append counts it, so the size bound applies to the masked text.
  OutputFunc on_output = [&streamed, &ctx, &secrets](std::string_view, std::string_view piece) {
    streamed.Append(ctx, secrets.Mask(std::string(piece)));
  };
  // The row keeps the call as the model made it; a git call its write level holds to a form
  // of its own runs in that form.
  std::optional<db::ToolCall> guarded;
  if (!c.git_run_args.empty()) {
    guarded = *row;
    guarded->Arguments = c.git_run_args;
  }
  auto out = runner->Run(run_ctx, guarded ? *guarded : *row, on_output);
  // The end of what streamed joins the store whatever the run's outcome: a failure shows it too.
  streamed.Finish(Context::WithoutCancel(ctx));
  if (question) phase(emit, "working");
  // This has to follow streamed.Finish, because the end of a long output reaches the row only
  // there.
  if (out && out->from_stream) {
    // The runner left the output in what streamed, which on_output stored in the row.
    auto text = db::StreamedToolOutput(s.DB, ctx, row_id, out->from_stream->skip, out->from_stream->size);
    if (text) {
      out->output = std::move(*text);
    } else {
      // Output that cannot be read back turns the run into a failure, so the call is still
      // answered through hostToolFailure.
      out = Fail(text.error());
    }
  }
  // Whole again: a secret split between two streamed pieces is caught here.
  Result<std::string> answer =
      out ? hostToolSuccess(s, ctx, session_id, *row, out->exit_code, c, secrets.Mask(std::move(out->output)), &secrets)
          : hostToolFailure(s, ctx, session_id, *row, run_ctx, c, WrapText(secrets.Mask(out.error().message()), out.error()),
                            &secrets);
  // Released only now, because hostToolFailure still reads run_ctx to learn whether the deadline
  // passed.
  release();
  return answer;
}

// The words in how complete the notice, as in "the tool host answered with more than …". They are
// copied into the callback, which runs later, when the caller's view may be gone. The shift by 20
// turns bytes into MiB.
PeerOutputBound::PeerOutputBound(std::string_view how)
    : drop_(toolhost::kMaxCommandOutput, [how = std::string(how)](size_t n) {
        return fmt::format("[… {} bytes of output dropped here: the tool host {} more than {} MiB; its beginning is "
                           "above and its end below …]",
                           n, how, toolhost::kMaxCommandOutput >> 20);
      }) {}

// Returns the part of the piece to store right away, empty once the beginning is full. What it
// holds back comes out of End.
std::string_view PeerOutputBound::Add(std::string_view piece) {
  std::string_view kept = drop_.Add(piece);
  kept_ += kept.size();
  return kept;
}

// To be called once, after the last piece. The returned text counts towards kept_ too.
std::string PeerOutputBound::End() {
  std::string end = drop_.End();
  kept_ += end.size();
  return end;
}

// Works in place on an answer that arrived whole. If Add keeps all of it, nothing changes. If it
// kept the first 6 of 10 bytes, output would be cut to those 6 and the text from End appended.
void BoundAnsweredOutput(std::string& output) {
  PeerOutputBound bound("answered with");
  const size_t head = bound.Add(output).size();
  if (head == output.size()) return;
  std::string end = bound.End();
  output.resize(head);
  output += end;
  output.shrink_to_fit();  // the answer may have been tens of MiB
}

// A failed write is ignored, so a store error does not stop the running command.
void StreamedOutputStore::Append(const Context& ctx, std::string_view piece) {
  std::string_view kept = bound_.Add(piece);
  if (!kept.empty()) (void)db::AppendToolOutput(*db_, ctx, id_, kept);
}

// Until this runs, the row lacks the end of any output that went over the bound.
void StreamedOutputStore::Finish(const Context& ctx) {
  std::string end = bound_.End();
  if (!end.empty()) (void)db::AppendToolOutput(*db_, ctx, id_, end);
}

// Success means that the run returned, so a command with a non-zero exit code comes here too. The
// row is finished first, then its streamed output is replaced by the final answer, then the
// message is written and the pins updated.
Result<std::string> hostToolSuccess(Service& s, const Context& ctx, int64_t session_id, const db::ToolCall& row,
                                    int exit_code, const CheckedCall& c, std::string output,
                                    const StoredSecrets* secrets) {
  (void)db::FinishToolCall(s.DB, ctx, row.ID, exit_code);
  std::string answer = std::move(output);
  // A runner may stream everything and return nothing, in which case the row's text is the answer.
  // It is masked again because it was masked only piece by piece.
  if (answer.empty()) {
    if (auto stored = db::ToolCallByID(s.DB, ctx, row.ID)) {
      answer = secrets ? secrets->Mask(std::move(stored->Output)) : std::move(stored->Output);
    }
  }
  if (answer.empty()) answer = "(no output)";
  if (!c.notes.empty()) answer.insert(0, c.notes);
  if (c.tool->Name == "git" && exit_code != 0) {
    // The directive replaces the whole answer, notes included. From "fatal: 'topic' is already
    // used by worktree at '/w/a'" it takes the branch topic and the holder /w/a.
    if (std::string directive = gitWorktreeRefusalDirective(answer); !directive.empty()) answer = directive;
  }
  (void)db::SetToolOutput(s.DB, ctx, row.ID, answer);
  std::string content = storedToolContent(row.Arguments, answer, row.ID, *c.tool);
  answer = std::string();  // not held through the writes below
  auto written = db::AddToolMessage(s.DB, ctx, session_id, c.call->id, content);
  if (!written) return Fail(written.error());
  // Comes last because it needs the row already finished and the ID of the message just written.
  noteToolResult(s, ctx, session_id, row, *written, *c.tool);
  return content;
}

// Tells three cases apart: a question nobody answered, a turn that was stopped, and a call that
// failed by itself.
Result<std::string> hostToolFailure(Service& s, const Context& ctx, int64_t session_id, const db::ToolCall& row,
                                    const Context& run_ctx, const CheckedCall& c, const Error& err,
                                    const StoredSecrets* secrets) {
  logArgsParseRefusal(s, session_id, err);
  const Tool& tool = *c.tool;
  auto run_err = run_ctx.Err();
  // Nobody answering a question is an answer too: the model decides without one.
  if (tool.Name == "question" && !run_err && Is(run_err.error(), DeadlineExceeded)) {
    // The row ends as finished with exit code 0 and the text has no "ERROR: " in front, so the
    // silence reads as an answer.
    std::string answer = c.notes + fmt::format(
                                       "no answer arrived: the question waited {} and nobody answered. The operator "
                                       "may be away from the terminal — decide from what you have, or end the turn "
                                       "and say what you need.",
                                       DurationText(tool.Timeout));
    (void)db::FinishToolCall(s.DB, ctx, row.ID, 0);
    (void)db::SetToolOutput(s.DB, ctx, row.ID, answer);
    std::string content = storedToolContent(row.Arguments, answer, row.ID, tool);
    (void)db::AddToolMessage(s.DB, ctx, session_id, c.call->id, content);
    return content;
  }
  // A stopped turn's context is already over, yet the call's row must still end (its streamed
  // output stays) and the call be answered: both are written under one that is not.
  const Context record = Context::WithoutCancel(ctx);
  // A turn stopped from outside cut the call short: the call did not fail by itself.
  auto turn_err = ctx.Err();
  // When only the call's own deadline passes, ctx is still live and the error's message is kept.
  const std::string why = !turn_err && Is(turn_err.error(), Canceled)
                              ? std::string("cancelled: the turn was stopped while this call ran")
                              : err.message();
  (void)db::FailToolCall(s.DB, record, row.ID, why);
  std::string answer = "ERROR: " + c.notes + why;
  // Read again because the row passed in dates from before the run and lacks what streamed since.
  if (auto stored = db::ToolCallByID(s.DB, record, row.ID); stored && !stored->Output.empty()) {
    std::string partial = std::move(stored->Output);
    if (secrets) {
      // Masked whole, and kept so: a secret cut between two streamed pieces is caught here.
      partial = secrets->Mask(std::move(partial));
      (void)db::SetToolOutput(s.DB, record, row.ID, partial);
    }
    answer += "\npartial output:\n" + partial;
  }
  std::string content = storedToolContent(row.Arguments, answer, row.ID, tool);
  (void)db::AddToolMessage(s.DB, record, session_id, c.call->id, content);
  return content;
}

// ---- refetch pins ----

void noteToolResult(Service& s, const Context& ctx, int64_t session_id, const db::ToolCall& row,
                    const std::optional<db::Message>& written, const Tool& tool) {
  if (!written) return;
  // The caller's row predates the run, so status and exit code must come from the store.
  auto fresh = db::ToolCallHeadByID(s.DB, ctx, row.ID);
  if (!fresh) {
    DefaultLogger()->Warn("refetch pin bookkeeping skipped", {{"tool", tool.Name}, {"err", fresh.error()}});
    return;
  }
  if (!succeeded(*fresh)) return;
  // A write makes pinned reads of the same key outdated, so they are released. The function then
  // returns, even if the release failed, and a write never records a pin.
  if (tool.WriteTarget) {
    if (auto target = tool.WriteTarget(fresh->Arguments)) {
      if (auto n = db::ReleaseRefetchPins(s.DB, ctx, session_id, target->Key); !n) {
        DefaultLogger()->Warn("refetch pin release failed",
                              {{"tool", tool.Name}, {"key", target->Key}, {"err", n.error()}});
      }
      return;
    }
  }
  if (tool.Name == "tool_output") {
    pinRefetchedRow(s, ctx, session_id, *fresh, *written);
    return;
  }
  if (!tool.ReadIdentity) return;
  auto ref = tool.ReadIdentity(fresh->Arguments);
  if (!ref || !refetchOfElidedRead(s, ctx, session_id, *fresh, *ref)) return;
  if (auto st = db::RecordRefetchPin(s.DB, ctx, session_id, *ref, written->ID); !st) {
    DefaultLogger()->Warn("refetch pin record failed", {{"tool", tool.Name}, {"key", ref->Key}, {"err", st.error()}});
  }
}

std::optional<db::ReadRef> readIdentityOf(const Service& s, const db::ToolCall& row) {
  const Tool* t = s.tool(row.Tool);
  if (!t || !t->ReadIdentity) return std::nullopt;
  return t->ReadIdentity(row.Arguments);
}

// Walks back to the latest earlier successful call of the same tool that read the same thing. That
// one call alone decides, even if an older one was elided.
bool refetchOfElidedRead(Service& s, const Context& ctx, int64_t session_id, const db::ToolCall& row,
                         const db::ReadRef& ref) {
  auto calls = db::ListToolCalls(s.DB, ctx, session_id);
  if (!calls) return false;
  const db::ToolCall* earlier = nullptr;
  for (auto it = calls->rbegin(); it != calls->rend(); ++it) {
    if (it->ID >= row.ID || it->Tool != row.Tool || !succeeded(*it)) continue;
    auto other = readIdentityOf(s, *it);
    if (!other || other->Kind != ref.Kind || other->Key != ref.Key) continue;
    if (ref.Kind == "file") {
      // A To of 0 reads to the end.
      const bool this_reaches = ref.To == 0 || ref.To >= other->From;
      // Two file reads match only if their line ranges overlap. With ref at 50 to 80, an earlier
      // read of 1 to 40 is skipped since 40 is below 50, while one from 70 to the end matches.
      const bool other_reaches = other->To == 0 || other->To >= ref.From;
      if (!this_reaches || !other_reaches) continue;
    }
    earlier = &*it;
    break;
  }
  if (!earlier) return false;
  auto msg = db::ToolMessageForCall(s.DB, ctx, session_id, earlier->CallID);
  if (!msg || !*msg) return false;
  return refetchTrigger(s, ctx, session_id, **msg, ref);
}

// A pin is due if the earlier message was elided, or if it is itself the pinned copy, so the newer
// copy gets the pin. A failed check means no pin.
bool refetchTrigger(Service& s, const Context& ctx, int64_t session_id, const db::Message& earlier,
                    const db::ReadRef& ref) {
  if (db::MessageContentElided(earlier.Content)) return true;
  auto pinned = db::PinnedCopy(s.DB, ctx, session_id, ref, earlier.ID);
  if (!pinned) {
    DefaultLogger()->Warn("refetch pin check failed", {{"key", ref.Key}, {"err", pinned.error()}});
    return false;
  }
  return *pinned;
}

void pinRefetchedRow(Service& s, const Context& ctx, int64_t session_id, const db::ToolCall& row,
                     const db::Message& written) {
  int64_t id = 0;
  std::string only;
  if (!decodeToolArgs("tool_output", row.Arguments, {{"id", &id}, {"only", &only}})) return;
  // The id stays 0 when the arguments give none. A call for the arguments alone brings back no
  // output to pin.
  if (id == 0 || only == "arguments") return;
  auto target = db::ToolCallHeadByID(s.DB, ctx, id);
  if (!target) return;
  auto msg = db::ToolMessageForCall(s.DB, ctx, session_id, target->CallID);
  if (!msg || !*msg) return;
  db::ReadRef ref;
  // A row that came from an identifiable read is pinned under that read's own key, so a later
  // write to the same key releases it. Any other row gets a key of its own, such as "row:57".
  if (auto identity = readIdentityOf(s, *target)) {
    ref = std::move(*identity);
  } else {
    ref.Kind = "row";
    ref.Key = "row:" + std::to_string(id);
  }
  if (!refetchTrigger(s, ctx, session_id, **msg, ref)) return;
  if (auto st = db::RecordRefetchPin(s.DB, ctx, session_id, ref, written.ID); !st) {
    DefaultLogger()->Warn("refetch pin record failed", {{"tool", "tool_output"}, {"key", ref.Key}, {"err", st.error()}});
  }
}

}  // namespace kiv::agent

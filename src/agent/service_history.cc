// The messages of a request, rebuilt from the store in every iteration: the system prompt, the
// rolling summary of what fell below the context cutoff, then the stored transcript from the
// cutoff on (the turn's opening message always kept), in the form each provider can take.
#include <fmt/format.h>

#include "agent/service.h"
#include "agent/tools.h"
#include "agent/turn_run.h"
#include "db/core/db.h"
#include "db/transcript/apilog.h"
#include "db/transcript/messages.h"
#include "db/transcript/elision.h"
#include "db/transcript/history_rows.h"
#include "db/transcript/repair.h"
#include "prompt/prompt.h"

#include <algorithm>
#include <set>

namespace kiv::agent {

Result<std::vector<llm::Message>> HistoryBuilder::build(const Context& ctx, int64_t cutoff) {
  pending_.reset();
  if (cutoff <= 0) {
    // The whole transcript goes: what was read, and built, for the last call is reused.
    uint64_t version = 0;
    auto rows = s_.historyRows.Rows(s_.DB, ctx, session_id_, &version);
    if (!rows) return Fail(rows.error());
    return buildFrom(ctx, **rows, cutoff, version);
  }
  const auto names = keepArgsTools(s_);
  const db::CarriedRoundFilter filter{{names.begin(), names.end()},
                                      [&](const std::string& calls) { return roundHasKeepArgs(calls, names); }};
  // Keeping the last rounds' reasoning counts every round of the current turn, below the cutoff too.
  auto stored = db::ListHistoryMessages(s_.DB, ctx, session_id_, cutoff, filter, policy_ == "last-K-rounds");
  if (!stored) return Fail(stored.error());
  return buildFrom(ctx, *stored, cutoff);
}

namespace {

// How a stored row becomes a request message; a row's message is a function of the row and its
// form alone.
enum RowForm : uint8_t {
  kRowLeftOut = 0,
  kRowStanding,     // sent as the user's
  kRowToolResult,
  kRowPlain,        // a user or assistant message without its reasoning text
  kRowWithReasoning,
};

int64_t sentBytes(const std::vector<llm::Message>& msgs) {
  int64_t n = 0;
  for (const llm::Message& m : msgs) n += static_cast<int64_t>(m.content.size() + m.reasoning.size()) + 64;
  return n;
}

}  // namespace

std::optional<SentHistoryMemo::Entry> SentHistoryMemo::Take(int64_t session_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return std::nullopt;
  Entry e = std::move(it->second.e);
  bytes_ -= it->second.bytes;
  entries_.erase(it);
  return e;
}

void SentHistoryMemo::Keep(int64_t session_id, Entry e) {
  const int64_t bytes = sentBytes(e.messages);  // counted before the lock: it walks the list
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(session_id); it != entries_.end()) {
    bytes_ -= it->second.bytes;
    entries_.erase(it);
  }
  if (bytes > kBytes) return;
  bytes_ += bytes;
  entries_[session_id] = Kept{std::move(e), bytes, ++clock_};
  while (entries_.size() > kSessions || bytes_ > kBytes) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    bytes_ -= oldest->second.bytes;
    entries_.erase(oldest);
  }
}

bool HistoryBuilder::isPending(const std::vector<llm::Message>& sent) const {
  // Only the very list the last build gave: moving a list keeps its storage.
  return pending_ && !sent.empty() && sent.data() == pending_data_ && sent.size() == pending_size_;
}

std::shared_ptr<const llm::WireMessages> HistoryBuilder::wireOf(const std::vector<llm::Message>& sent) const {
  if (!isPending(sent)) return nullptr;
  return pending_->wire;
}

void HistoryBuilder::keep(std::vector<llm::Message> sent) {
  if (!isPending(sent)) {
    pending_.reset();
    return;
  }
  pending_->messages = std::move(sent);
  s_.sentHistory.Keep(session_id_, std::move(*pending_));
  pending_.reset();
}

Result<std::vector<llm::Message>> HistoryBuilder::buildFrom(const Context& ctx, const std::vector<db::Message>& rows,
                                                            int64_t cutoff, uint64_t rows_version) {
  using std::string_view_literals::operator""sv;  // a size check before the bytes
  pending_.reset();
  const std::vector<db::Message>* stored = &rows;
  const auto retained = db::ReasoningRetained(*stored, policy_);
  const auto carried = carriedRounds(*stored, keepArgsTools(s_));
  const int64_t opener = transcriptTurnOpener(*stored);

  // First how each row goes, which is cheap; then the messages of the rows whose form differs from
  // what the last call of this session built from the same rows.
  std::vector<uint8_t> forms(stored->size(), kRowLeftOut);
  bool assistant_taken = false;
  int64_t orphans = 0;
  const size_t standing = sentStandingRow(*stored);
  for (size_t i = 0; i < stored->size(); ++i) {
    const db::Message& m = (*stored)[i];
    const bool carried_below = cutoff > 0 && m.ID < cutoff && carried[i];
    if (cutoff > 0 && m.ID < cutoff && m.ID != opener && m.Role != "standing"sv && !carried_below) continue;
    if (m.Role == "standing"sv) {
      if (i == standing) forms[i] = kRowStanding;
    } else if (m.Role == "tool"sv) {
      if (!assistant_taken) {
        ++orphans;
        continue;
      }
      forms[i] = kRowToolResult;
    } else if (db::IsStopNote(m)) {
      // The agent's word to the user on why a turn stopped: the model never reads it as the
      // user's, and a retry goes on from the user's own last message.
      continue;
    } else if (m.Role == "user"sv || m.Role == "assistant"sv) {
      // A carried round below the cutoff travels without its reasoning.
      forms[i] = retained[i] && !carried_below ? kRowWithReasoning : kRowPlain;
      if (m.Role == "assistant"sv) assistant_taken = true;
    }
  }
  auto assembled = s_.assemblePrompt(ctx, session_id_, pile_, inv_);
  if (!assembled) return Fail(assembled.error());
  if (orphans > 0) {
    s_.log().Warn("history cutoff landed inside a turn group; dropped tool results with no requester",
                  {{"session", session_id_}, {"cutoff", cutoff}, {"dropped", orphans}});
  }

  std::vector<llm::Message> head = std::move(assembled->systemMsgs);
  if (cutoff > 0) {
    auto summary = db::GetSessionSummary(s_.DB, ctx, session_id_);
    if (!summary) return Fail(summary.error());
    if (summary->Boundary > 0 && cutoff >= summary->Boundary && !summary->Summary.empty()) {
      head.push_back(llm::Message{.role = "system", .content = prompt::RollingSummary({.Summary = summary->Summary})});
    }
  }

  const size_t head_size = head.size();
  std::optional<SentHistoryMemo::Entry> last;
  if (rows_version != 0) last = s_.sentHistory.Take(session_id_);
  size_t from = 0;  // the first row whose message is built here
  std::vector<llm::Message> out;
  std::shared_ptr<llm::WireMessages> wire;
  if (last && last->rows == rows_version) {
    const size_t n = std::min(last->forms.size(), forms.size());
    size_t reused = 0;
    while (from < n && last->forms[from] == forms[from]) reused += forms[from++] != kRowLeftOut ? 1 : 0;
    wire = std::move(last->wire);
    if (wire && wire.use_count() > 1) wire = std::make_shared<llm::WireMessages>(*wire);  // never change a held one
    if (wire) llm::TruncateWireMessages(*wire, reused);
    reused += last->head;
    out = std::move(last->messages);
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(reused), out.end());
    if (head.size() == last->head) {
      std::move(head.begin(), head.end(), out.begin());
    } else {
      out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(last->head));
      out.insert(out.begin(), std::make_move_iterator(head.begin()), std::make_move_iterator(head.end()));
    }
  } else {
    out = std::move(head);
  }
  // The Anthropic client writes its own form.
  if (rows_version != 0 && provider_kind_ != "anthropic") {
    if (!wire) wire = std::make_shared<llm::WireMessages>();
    wire->first = head_size;
  } else {
    wire.reset();
  }
  out.reserve(out.size() + stored->size() - from + 1);

  for (size_t i = from; i < stored->size(); ++i) {
    const db::Message& m = (*stored)[i];
    switch (forms[i]) {
      case kRowLeftOut:
        break;
      case kRowStanding:
        out.push_back(llm::Message{.role = "user", .content = m.Content});
        break;
      case kRowToolResult:
        out.push_back(llm::Message{.role = "tool", .content = m.Content, .tool_call_id = m.ToolCallID});
        break;
      default: {
        llm::Message lm;
        lm.role = m.Role;
        lm.content = m.Content;
        lm.reasoning_present = m.ReasoningSent();
        if (forms[i] == kRowWithReasoning) {
          lm.reasoning = m.ReasoningContent;
          lm.reasoning_signature = m.ReasoningSignature;
          auto blocks = llm::DecodeReasoningBlocks(m.ReasoningBlocks);
          if (!blocks) {
            return Fail(WrapText(
                fmt::format("parse reasoning_blocks on message {}: {}", m.ID, blocks.error().message()),
                blocks.error()));
          }
          lm.reasoning_blocks = std::move(*blocks);
        } else if (provider_kind_ == "anthropic" && !m.ReasoningBlocks.empty()) {
          // Without its reasoning an answer still goes back in the order it came: texts and calls.
          if (auto blocks = llm::DecodeReasoningBlocks(m.ReasoningBlocks); blocks && llm::OrderRecorded(*blocks)) {
            std::erase_if(*blocks, [](const llm::ReasoningBlock& b) {
              return b.kind != llm::kTextBlockKind && b.kind != llm::kToolUseBlockKind;
            });
            lm.reasoning_blocks = std::move(*blocks);
          }
        }
        if (!m.ToolCalls.empty()) {
          auto calls = llm::DecodeToolCalls(m.ToolCalls);
          if (!calls) {
            return Fail(WrapText(fmt::format("parse tool_calls on message {}: {}", m.ID, calls.error().message()),
                                 calls.error()));
          }
          lm.tool_calls = std::move(*calls);
        }
        out.push_back(std::move(lm));
      }
    }
  }

  // Rows stored before the answers were kept in the one form both wires take (blank text, tool-call
  // ids repeated, empty or outside what a provider takes) go in that form. A list that needed it is
  // built anew next time, so the kept wire form covers only lists that did not.
  const bool normalized = llm::NormalizeHistory(out);
  if (normalized) wire.reset();
  if (wire && !llm::ExtendWireMessages(*wire, out)) wire.reset();  // the client tells what it cannot carry

  // What goes to the wire below is this list unchanged as long as nothing is dropped or merged;
  // only then may the next call start from it.
  bool unchanged = !normalized;
  // An assistant turn with nothing to send is refused by every wire, except signed reasoning on
  // the Anthropic one.
  const auto unsendable = [&](const llm::Message& m) {
    return m.role == "assistant"sv && m.content.empty() && m.tool_calls.empty() &&
           !(provider_kind_ == "anthropic" && m.AnthropicThinking());
  };
  std::vector<llm::Message>& kept = out;
  const auto first_dropped = std::remove_if(kept.begin(), kept.end(), unsendable);
  const int64_t dropped = kept.end() - first_dropped;
  kept.erase(first_dropped, kept.end());
  if (dropped > 0) {
    unchanged = false;
    if (!warned_empty_turn_) {
      warned_empty_turn_ = true;
      s_.log().Warn("dropped assistant turns with nothing sendable on any wire",
                    {{"session", session_id_}, {"provider", provider_name_}, {"turns", dropped}});
    }
  }
  std::vector<llm::Message> sent;
  if (provider_kind_ != "anthropic") {
    sent = std::move(kept);
  } else {
    auto [replayable, groups] = dropUnreplayableToolGroups(std::move(kept), provider_name_);
    if (groups > 0) {
      unchanged = false;
      if (!warned_unreplayable_) {
        warned_unreplayable_ = true;
        s_.log().Warn("dropped tool exchanges whose reasoning this provider cannot replay",
                      {{"session", session_id_}, {"provider", provider_name_}, {"groups", groups}});
      }
    }
    auto [merged, merges] = mergeAdjacentAssistants(std::move(replayable));
    if (merges > 0) unchanged = false;
    sent = std::move(merged);
  }
  if (rows_version != 0 && unchanged && !sent.empty()) {
    pending_.emplace();
    pending_->rows = rows_version;
    pending_->forms = std::move(forms);
    pending_->head = head_size;
    pending_->wire = std::move(wire);
    pending_data_ = sent.data();
    pending_size_ = sent.size();
  }
  return sent;
}

std::pair<std::vector<llm::Message>, int> dropUnreplayableToolGroups(std::vector<llm::Message> messages,
                                                                    const std::string& provider_name) {
  std::vector<llm::Message> out;
  out.reserve(messages.size());
  std::set<std::string> dropped;
  std::vector<size_t> notes;
  for (auto& m : messages) {
    if (m.role == "assistant" && !m.tool_calls.empty() && !m.reasoning.empty() && !m.AnthropicThinking()) {
      for (const auto& c : m.tool_calls) dropped.insert(c.id);
      m.tool_calls.clear();
      if (!m.content.empty()) out.push_back(std::move(m));
      notes.push_back(out.size());
      out.push_back(llm::Message{.role = "user"});
      continue;
    }
    if (m.role == "tool") {
      if (auto it = dropped.find(m.tool_call_id); it != dropped.end()) {
        dropped.erase(it);
        continue;
      }
    }
    out.push_back(std::move(m));
  }
  if (notes.empty()) return {std::move(out), 0};
  const int groups = static_cast<int>(notes.size());
  for (size_t i = 0; i < notes.size(); ++i) {
    out[notes[i]].content =
        prompt::UnreplayableThinking({.Groups = groups, .Provider = provider_name, .First = i == 0});
  }
  return {std::move(out), groups};
}

std::pair<std::vector<llm::Message>, int> mergeAdjacentAssistants(std::vector<llm::Message> messages) {
  std::vector<llm::Message> out;
  out.reserve(messages.size());
  int merges = 0;
  for (auto& m : messages) {
    if (m.role == "assistant" && !out.empty() && out.back().role == "assistant" && out.back().tool_calls.empty()) {
      if (!out.back().content.empty() && !m.content.empty()) {
        m.content = out.back().content + "\n\n" + m.content;
      } else if (m.content.empty()) {
        m.content = out.back().content;
      }
      out.back() = std::move(m);
      ++merges;
      continue;
    }
    out.push_back(std::move(m));
  }
  return {std::move(out), merges};
}

Result<std::string> think(Service& s, const Context& ctx, int64_t session_id, std::string_view raw) {
  std::string thought;
  if (auto st = decodeToolArgs("think", raw, {{"thought", &thought}}); !st) return Fail(st.error());
  if (thought.empty()) return Fail(Error("the think call carried no thought"));
  if (static_cast<int64_t>(thought.size()) > db::KeepArgsCallMaxBytes) {
    return Fail(Error(fmt::format(
        "this thought is {} bytes; the think tool takes at most {} a call \u2014 consolidate it: keep the conclusions "
        "and the plan, drop the derivation, or split it across calls",
        thought.size(), db::KeepArgsCallMaxBytes)));
  }
  // The call is logged before it runs, so the total already holds this call's arguments.
  auto total = db::SessionKeepArgsBytes(s.DB, ctx, session_id);
  if (!total) return Fail(total.error());
  const int64_t adds = static_cast<int64_t>(raw.size());
  const int64_t standing = std::max<int64_t>(0, *total - adds);
  if (standing + adds > db::KeepArgsSessionMaxBytes) {
    return Fail(Error(fmt::format(
        "the session's thinking store is at its {}-byte cap ({} bytes standing; this thought adds {}) \u2014 nothing "
        "fits, and consolidating would not help because nothing is removed. Work from the thoughts already standing",
        db::KeepArgsSessionMaxBytes, standing, adds)));
  }
  return std::string("ok");
}

}  // namespace kiv::agent

namespace kiv::agent {

std::set<std::string> keepArgsTools(const Service& s) {
  std::set<std::string> out;
  for (const auto& name : s.toolNames()) {
    if (const Tool* t = s.tool(name); t && t->KeepArgs) out.insert(name);
  }
  return out;
}

bool roundHasKeepArgs(const std::string& tool_calls, const std::set<std::string>& names) {
  auto calls = llm::DecodeToolCalls(tool_calls);
  if (!calls) return false;
  for (const auto& c : *calls) {
    if (names.contains(c.function.name)) return true;
  }
  return false;
}

std::vector<bool> carriedRounds(const std::vector<db::Message>& msgs, const std::set<std::string>& names) {
  std::vector<bool> flags(msgs.size(), false);
  if (names.empty()) return flags;
  for (size_t i = 0; i < msgs.size(); ++i) {
    const db::Message& m = msgs[i];
    if (m.ToolCalls.empty() || m.Role != "assistant" || !roundHasKeepArgs(m.ToolCalls, names)) continue;
    flags[i] = true;
    for (size_t j = i + 1; j < msgs.size() && msgs[j].Role == "tool"; ++j) flags[j] = true;
  }
  return flags;
}

int64_t transcriptTurnOpener(const std::vector<db::Message>& msgs) {
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->Role == "user" && it->StopKind.empty()) return it->ID;
  }
  return 0;
}

size_t sentStandingRow(const std::vector<db::Message>& msgs) {
  for (size_t i = msgs.size(); i-- > 0;) {
    const db::Message& m = msgs[i];
    if (m.Role == "standing") return i;
    // The end of an earlier turn: a block before it is not this turn's.
    if (db::IsStopNote(m) || (m.Role == "assistant" && m.ToolCalls.empty())) break;
  }
  return msgs.size();
}

bool opensRound(const db::Message& m) {
  return m.Role == "user" || (m.Role == "assistant" && !m.ToolCalls.empty());
}

int64_t transcriptTokensAfterCutoff(const std::vector<db::Message>& msgs, int64_t cutoff,
                                    const std::vector<bool>& retained, const std::vector<bool>& carried) {
  const int64_t opener = transcriptTurnOpener(msgs);
  const size_t standing = sentStandingRow(msgs);
  int64_t bytes = 0;
  for (size_t i = 0; i < msgs.size(); ++i) {
    const db::Message& m = msgs[i];
    const bool below = cutoff > 0 && m.ID < cutoff;
    const bool carried_below = below && carried[i];
    if (m.Role == "standing" && i != standing) continue;  // never sent
    if (below && m.ID != opener && m.Role != "standing" && !carried_below) continue;
    if (db::IsStopNote(m)) continue;  // never part of a request
    bytes += dbMessageTokens(m, retained[i] && !carried_below);
  }
  return (bytes + 3) / 4;
}

Result<int64_t> advanceContextCutoff(Service& s, const Context& ctx, int64_t session_id, int64_t c, int64_t budget,
                                     int64_t full_est, const std::string& policy, bool leave_room,
                                     int64_t* est_after, bool turn_ends) {
  if (est_after != nullptr) *est_after = full_est;
  auto stored = db::ListMessages(s.DB, ctx, session_id);
  if (!stored) return Fail(stored.error());
  const auto& msgs = *stored;
  const auto retained = db::ReasoningRetained(msgs, policy);
  const auto carried = carriedRounds(msgs, keepArgsTools(s));
  const int64_t transcript = transcriptTokensAfterCutoff(msgs, c, retained, carried);
  const int64_t fixed = std::max<int64_t>(0, full_est - transcript);
  const int64_t allowed = budget - fixed;
  if (transcript <= allowed) return c;
  const int64_t need = transcript - allowed + (leave_room ? std::max<int64_t>(0, allowed) / 2 : 0);

  const int64_t opener = transcriptTurnOpener(msgs);
  int64_t acc = 0, pinned_tokens = 0, last = 0, next = 0;
  bool pinned = false;
  for (size_t i = 0; i < msgs.size() && next == 0; ++i) {
    const db::Message& m = msgs[i];
    if (m.Role == "standing" || (c > 0 && m.ID < c)) continue;
    const int64_t tokens = (dbMessageTokens(m, retained[i]) + 3) / 4;
    if (opensRound(m)) {
      const int64_t freed = acc - (pinned ? pinned_tokens : 0);
      if (freed >= need) {
        next = m.ID;
        break;
      }
      last = m.ID;
    }
    if (m.Role == "user" && m.ID == opener) {
      pinned = true;
      pinned_tokens = tokens;
    }
    acc += tokens;
  }
  if (next == 0 && turn_ends && !msgs.empty() && acc - (pinned ? pinned_tokens : 0) > 0) {
    // No round opener frees enough, but the stop note that ends this turn will be one: cutting at
    // the end now is what the next turn would do, so a note can say so and a retry can run.
    next = msgs.back().ID + 1;
  }
  if (next == 0) next = last > c ? last : c;
  const int64_t after = next == c ? transcript : transcriptTokensAfterCutoff(msgs, next, retained, carried);
  if (next == c || after >= transcript) return c;
  if (est_after != nullptr) *est_after = fixed + after;

  if (auto st = summarizeCutoff(s, ctx, session_id, next); !st) {
    s.log().Warn("rolling summary pass failed; the cutoff moves without it",
                 {{"session", session_id}, {"cutoff", next}, {"err", st.error()}});
  }
  {
    db::SharedRepairLock guard(s.DB);
    if (auto w = db::WithholdDetachedSignatures(s.DB, ctx, session_id, next); !w) {
      return Fail(Wrap("withhold signatures above cutoff", w.error()));
    }
  }
  if (auto st = db::SetSessionContextCutoff(s.DB, ctx, session_id, next); !st) return Fail(st.error());
  return next;
}

}  // namespace kiv::agent

// Chat turns from the terminal: sending, the stream's messages, phases and ticks, and the usage
// line with its accounting.
#include <algorithm>

#include <fmt/core.h>

#include "base/format.h"
#include "rpc/transport/protocol.h"
#include "rpc/turns/turn_stop.h"
#include "toolline/toolline.h"
#include "ui/transcript.h"

namespace kiv::ui {

using J = nlohmann::ordered_json;

// With no usable attempt number the text is just "retrying…", otherwise the attempt is shown out
// of 5. The delay is cut to whole seconds before it is formatted, and an empty cause leaves no
// trailing colon. Attempt 2 with no delay and the cause "overloaded" gives "retry 2/5:
// overloaded".
std::string retryMsg::note() const {
  std::string s = attempt <= 0 ? "retrying…" : fmt::format("retry {}/{}", attempt, 5);
  if (delay.count() > 0) s += " in " + DurationText(std::chrono::duration_cast<std::chrono::seconds>(delay));
  if (!cause.empty()) s += ": " + cause;
  return s;
}

// A model without a send function drops the message silently.
void Model::emit(tui::Msg msg) const {
  if (send) send(std::move(msg));
}

// phaseStart moves only on entering "working" from another phase. A repeated "working" returns
// early, so the elapsed time is not reset in the middle of a turn.
void Model::setPhase(const std::string& p) {
  if (p == phase) return;
  if (p == "working") phaseStart = clock->NowMs();
  phase = p;
}

// Index of the first waiting item, or the item count when none waits. It is where streamed pieces
// are inserted: with a user message, a reply and a waiting message it gives 2, so new output lands
// above the waiting one.
size_t Model::liveEnd() const {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].Waiting) return i;
  }
  return items.size();
}

bool Model::hasLiveTool() const {
  for (const auto& it : items) {
    if (it.Kind == KindToolLive) return true;
  }
  return false;
}

// Turns an agent event into the message the model's update methods take. Kinds with no case here
// give nullopt, and turnEvents then posts nothing for them.
std::optional<tui::Msg> eventMsg(const agent::Event& ev) {
  switch (ev.Kind) {
    case agent::EventKind::kPhase:
      return phaseMsg{ev.Phase};
    case agent::EventKind::kNarration:
      return narrationMsg{ev.Narration};
    case agent::EventKind::kUsage: {
      usageMsg u;
      // An event without usage data still yields a message, with the fields left at their
      // defaults.
      if (ev.Usage) {
        u.provider = ev.Usage->Provider;
        u.model = ev.Usage->Model;
        u.tokensIn = ev.Usage->TokensIn;
        u.cachedIn = ev.Usage->CachedIn;
        u.cacheWrite = ev.Usage->CacheWrite;
        u.cacheWrite1h = ev.Usage->CacheWrite1h;
        u.tokensOut = ev.Usage->TokensOut;
        u.measuredCost = ev.Usage->MeasuredCost;
        // Going through text rebuilds the event's cost as the ordered JSON value used in this
        // code.
        if (ev.Usage->Cost) u.cost = modelCostFromJSON(J::parse(ev.Usage->Cost->dump()));
      }
      return u;
    }
    case agent::EventKind::kRetry:
      return retryMsg{ev.RetryAttempt, ev.RetryDelay, ev.RetryCause};
    case agent::EventKind::kInput:
      return inputTakenMsg{ev.Text};
    default:
      return std::nullopt;
  }
}

EventFn Model::turnEvents() const {
  // The callback holds its own copy of send, not the model, so it can run on another thread
  // without touching model state.
  auto post = send;
  return [post](const agent::Event& ev) {
    if (!post) return;
    if (auto m = eventMsg(ev)) post(std::move(*m));
  };
}

// Wraps an RPC call as a command. Deltas are posted as they arrive, and the call's end becomes one
// chatDoneMsg, with either the error or the content. The streamed flag tells updateStream whether
// the text has already been drawn piece by piece.
tui::Cmd Model::chatCmd(std::function<Result<J>(const Context&, TokenFn, EventFn)> call) const {
  auto post = send;
  EventFn events = turnEvents();
  // The call has no deadline; it ends with the program (the turn itself goes on on the server).
  return [call = std::move(call), post, events](const Context& ctx) -> tui::Msg {
    // Written by the token callback on the reader thread before the answer is read, read here
    // after the call returns.
    auto streamed = std::make_shared<std::atomic<bool>>(false);
    auto r = call(
        ctx,
        [post, streamed](const std::string& delta) {
          streamed->store(true);
          if (post) post(chatTokenMsg{delta});
        },
        events);
    if (!r) return chatDoneMsg{r.error(), "", streamed->load()};
    // An answer that is not an object, or has no string under "content", leaves this empty, and
    // updateStream then adds no item for it.
    std::string content;
    if (r->is_object()) {
      if (auto it = r->find("content"); it != r->end() && it->is_string()) content = it->get<std::string>();
    }
    return chatDoneMsg{std::nullopt, std::move(content), streamed->load()};
  };
}

tui::Cmd Model::sendChat(const std::string& text) {
  Item it;
  it.Kind = KindUser;
  it.Role = "user";
  it.Content = text;
  // Another client's turn holds the session: this message comes after all that turn writes.
  it.Waiting = !busy && (watchedTurn || hasLiveTool() || std::any_of(items.begin(), items.end(), [](const Item& i) {
                 return i.Kind == KindAssistant && i.Streaming;
               }));
  items.push_back(std::move(it));
  input.Reset();
  // Set only after Waiting was worked out above, because that test reads busy: setting it earlier
  // would mean no message ever waits.
  busy = true;
  status.clear();
  setPhase("working");
  refresh();
  // Must follow setPhase, since tickCmd picks its period from the phase.
  tui::Cmd tick = tickCmd();
  // The client and session id are copied so the command does not read the model when it runs
  // later.
  auto c = cl;
  int64_t sid = sessionID;
  tui::Cmd chat;
  if (c) {
    chat = chatCmd([c, sid, text](const Context& ctx, TokenFn tok, EventFn ev) {
      return c->ChatSend(ctx, sid, text, std::move(tok), std::move(ev));
    });
  } else {
    // The failure travels as an ordinary chatDoneMsg, so updateStream clears busy and shows the
    // error just as for a failed call.
    chat = [](const Context&) -> tui::Msg { return chatDoneMsg{Error(std::string("no RPC client")), "", false}; };
  }
  return tui::Batch({tick, chat});
}

// Asks the server to run the turn again through ChatResend. Unlike sendChat it adds no user item
// and leaves the input alone, and it refuses while a turn runs or without a positive session id.
tui::Cmd Model::retry() {
  if (busy) {
    status = "a turn is running";
    refresh();
    return {};
  }
  if (sessionID <= 0) {
    status = "no session attached";
    refresh();
    return {};
  }
  busy = true;
  status.clear();
  setPhase("working");
  refresh();
  tui::Cmd tick = tickCmd();
  auto c = cl;
  int64_t sid = sessionID;
  tui::Cmd chat;
  if (c) {
    chat = chatCmd([c, sid](const Context& ctx, TokenFn tok, EventFn ev) {
      return c->ChatResend(ctx, sid, std::move(tok), std::move(ev));
    });
  } else {
    chat = [](const Context&) -> tui::Msg { return chatDoneMsg{Error(std::string("no RPC client")), "", false}; };
  }
  return tui::Batch({tick, chat});
}

tui::Cmd Model::updateStream(const tui::Msg& msg) {
  // While this client's message waits behind another client's turn, its own call hears that
  // turn too: the same pieces the session's notifications bring, which draw them above the
  // waiting message. The call's copy is dropped, so no piece is drawn twice or below the message;
  // the other turn's end lets the message go, and what the call hears then is its own answer.
  const auto* tok = std::any_cast<chatTokenMsg>(&msg);
  const auto* nar = std::any_cast<narrationMsg>(&msg);
  const auto* ret = std::any_cast<retryMsg>(&msg);
  if (((tok && !tok->watched) || (nar && !nar->watched) || (ret && !ret->watched)) && sendWaits()) return {};
  // What streams goes before a message that waits for the turn to end.
  const size_t end = liveEnd();
  // The reply being streamed, if it sits directly before the insertion point. A narration placed
  // after it is not streaming, so the next token starts a new item instead of extending the older
  // one. The pointer is good only until items is changed in size.
  auto lastStreaming = [this, end]() -> Item* {
    if (end == 0) return nullptr;
    Item& last = items[end - 1];
    return last.Kind == KindAssistant && last.Streaming ? &last : nullptr;
  };
  // end was computed once on entry, so a branch may call this at most once per message.
  auto place = [this, end](Item it) { items.insert(items.begin() + static_cast<std::ptrdiff_t>(end), std::move(it)); };
  if (auto* t = std::any_cast<chatTokenMsg>(&msg)) {
    retryNote.clear();
    if (Item* last = lastStreaming()) {
      last->Content += t->delta;
    } else {
      Item it;
      it.Kind = KindAssistant;
      it.Role = "assistant";
      it.Content = t->delta;
      it.Streaming = true;
      place(std::move(it));
    }
    refresh();
    return {};
  }
  if (auto* n = std::any_cast<narrationMsg>(&msg)) {
    retryNote.clear();
    Item it;
    it.Kind = KindAssistant;
    it.Role = "assistant";
    it.Content = n->content;
    it.Narration = true;
    place(std::move(it));
    refresh();
    return {};
  }
  if (auto* r = std::any_cast<retryMsg>(&msg)) {
    if (Item* last = lastStreaming()) {
      // The partial text of the failed attempt is dropped but the item stays, so the next
      // attempt's tokens fill it from the start.
      last->Content.clear();
    } else {
      Item it;
      it.Kind = KindAssistant;
      it.Role = "assistant";
      it.Streaming = true;
      place(std::move(it));
    }
    retryNote = sanitizeText(r->note());  // the cause is the provider's text
    refresh();
    return {};
  }
  if (std::any_cast<drivenDoneMsg>(&msg)) {
    retryNote.clear();
    watchedTurn = false;
    for (auto& it : items) {
      if (it.Kind == KindAssistant) it.Streaming = false;
      it.Waiting = false;  // the turn it waited for has ended: the server takes it now
    }
    refresh();
    // A message of this client's own is under way: its turn's end reads the whole transcript,
    // and a read now would drop what that turn has not stored yet.
    if (busy) return {};
    return watchReload();
  }
  // The cast throws for any other type, so only the message types handled in this method may be
  // passed to it.
  const auto& d = std::any_cast<const chatDoneMsg&>(msg);
  busy = false;
  for (auto& it : items) it.Waiting = false;
  retryNote.clear();
  if (d.err) {
    while (!items.empty() && items.back().Kind == KindAssistant && items.back().Content.empty()) items.pop_back();
    const auto* rpcErr = As<rpc::RPCError>(*d.err);
    // A turn stopped on request or by the server's shutdown is no failure.
    const bool stopped = rpcErr && rpc::IsTurnStop(rpcErr->message);
    // An error marked persisted gets no block here. The phase change and the reload below happen
    // either way.
    if (!(rpcErr && rpcErr->persisted)) {
      Item it;
      it.Kind = KindSystem;
      it.IsErr = !stopped;
      it.Content = stopped ? rpcErr->message : "error: " + d.err->message();
      addBlock(std::move(it));
    }
    setPhase(stopped ? "stopped" : "error");
  } else {
    status.clear();
    setPhase("idle");
  }
  for (auto& it : items) {
    if (it.Kind == KindAssistant) it.Streaming = false;
  }
  // Content that was already streamed is on screen, and adding it again would show the reply
  // twice.
  if (!d.streamed && !d.content.empty()) {
    Item it;
    it.Kind = KindAssistant;
    it.Role = "assistant";
    it.Content = d.content;
    items.push_back(std::move(it));
  }
  refresh();
  return reloadMessages();
}

// Arms the next redraw tick: toolTickInterval while a tool is live, secondTickInterval while only
// the phase is "working", otherwise none. At most one tick counts as current, the one carrying the
// latest tickGen.
tui::Cmd Model::tickCmd() {
  std::chrono::milliseconds period{0};
  if (hasLiveTool()) {
    period = toolTickInterval;
  } else if (phase == "working") {
    period = secondTickInterval;
  }
  if (period.count() == 0) {
    tickArmed = std::chrono::milliseconds(0);
    return {};
  }
  // A pending tick that comes at least as often is enough. A shorter period goes on to arm a new
  // tick, and the raised generation makes the slower one stale when it arrives.
  if (tickArmed.count() != 0 && period >= tickArmed) return {};
  tickArmed = period;
  int64_t gen = ++tickGen;
  return tui::Tick(period, [gen] { return tui::Msg(tickMsg{gen}); });
}

tui::Cmd Model::updatePhase(const tui::Msg& msg) {
  if (auto* p = std::any_cast<phaseMsg>(&msg)) {
    setPhase(p->phase);
    // Taken after setPhase so that entering "working" starts the ticking.
    tui::Cmd tick = tickCmd();
    refresh();
    return tick;
  }
  const auto& t = std::any_cast<const tickMsg&>(msg);
  // A tick replaced by a newer one must not re-arm, or two chains of ticks would run side by side.
  if (t.gen != tickGen) return {};
  // Cleared before tickCmd is called again: left set, it would make tickCmd see a tick of the same
  // period as pending, and the ticking would stop.
  tickArmed = std::chrono::milliseconds(0);
  if (hasLiveTool()) {
    ++spin;
    refresh();
    return tickCmd();
  }
  if (phase == "working") {
    refresh();
    return tickCmd();
  }
  return {};
}

// ---- the usage line ----

std::string usageLineFrom(const std::string& provider, const std::string& model, int64_t ctx,
                          const std::string& currency, double amount) {
  std::string s = toolline::SanitizeArg(provider) + "/" + toolline::SanitizeArg(model) + " │ ctx: " + formatCtx(ctx);
  // The cost part is left out when the currency is empty or the amount is not above zero.
  if (!currency.empty() && amount > 0) s += " │ cost: " + currency + formatAmount(amount);
  return s;
}

std::string usageLine(const std::string& provider, const std::string& model, int64_t ctx, int64_t in, int64_t cached,
                      int64_t cacheWrite, int64_t out, double measured, const std::optional<db::ModelCost>& cost,
                      int64_t cacheWrite1h) {
  // A measured cost is shown in dollars. The price table's currency is used only when nothing was
  // measured: measured 0 and a priced 0.02 in "€" shows the cost in "€".
  std::string currency = measured > 0 ? "$" : "";
  if (measured < 0) measured = 0;
  // Prices apply only when they belong to the model shown.
  if (cost && cost->ModelName == model) {
    double priced = cost->Amount(in, cached, cacheWrite, out, cacheWrite1h);
    if (priced > 0) {
      measured += priced;
      if (currency.empty()) currency = cost->Currency;
    }
  }
  return usageLineFrom(provider, model, ctx, currency, measured);
}

// A message with a measured cost adds that cost and none of its tokens, so it is not priced a
// second time from the token counts. One message measured at 0.03 with 500 tokens in, and one
// unmeasured with 200, give measured 0.03 and in 200.
UsageTotals usageTotals(const std::vector<storedMessage>& msgs) {
  UsageTotals t;
  for (const auto& m : msgs) {
    if (m.measuredCost > 0) {
      t.measured += m.measuredCost;
      continue;
    }
    t.in += m.tokensIn;
    t.cached += m.tokensCached;
    t.cacheWrite += m.tokensCacheWrite;
    t.cacheWrite1h += m.tokensCacheWrite1h;
    t.out += m.tokensOut;
  }
  return t;
}

std::string usageBarFromMessages(const std::vector<storedMessage>& msgs, const std::optional<db::ModelCost>& cost,
                                 const std::optional<sessionUsage>& usage) {
  const storedMessage* last = nullptr;
  // Searched from the end for the newest message that names a model. Its own tokensIn, not a sum,
  // becomes the context figure.
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (!it->model.empty()) {
      last = &*it;
      break;
    }
  }
  if (last == nullptr || last->provider.empty() || last->model.empty()) return "";
  // A session usage with a currency already carries the amount, so the per-message totals and
  // prices are not used.
  if (usage && !usage->currency.empty()) {
    return usageLineFrom(last->provider, last->model, last->tokensIn, usage->currency, usage->amount);
  }
  UsageTotals t = usageTotals(msgs);
  return usageLine(last->provider, last->model, last->tokensIn, t.in, t.cached, t.cacheWrite, t.out, t.measured, cost,
                   t.cacheWrite1h);
}

// With a tree currency set, the total is treeAmount plus what was counted since the usageBase
// figures were taken. With usageBaseIn 1000 and usageIn 1500, only 500 input tokens are priced on
// top. Without one, the line is worked out from the full counters.
std::string Model::usageLineLive(const std::string& provider, const std::string& model, int64_t ctx,
                                 const std::optional<db::ModelCost>& cost) const {
  if (!treeCurrency.empty()) {
    double total = treeAmount + (usageMeasured - usageBaseMeasured);
    if (cost && cost->ModelName == model) {
      total += cost->Amount(usageIn - usageBaseIn, usageCached - usageBaseCached, usageCacheWrite - usageBaseCacheWrite,
                            usageOut - usageBaseOut, usageCacheWrite1h - usageBaseCacheWrite1h);
    }
    return usageLineFrom(provider, model, ctx, treeCurrency, total);
  }
  return usageLine(provider, model, ctx, usageIn, usageCached, usageCacheWrite, usageOut, usageMeasured, cost,
                   usageCacheWrite1h);
}

tui::Cmd Model::updateChrome(const tui::Msg& msg) {
  if (auto* t = std::any_cast<themeMsg>(&msg)) {
    setPalette(t->dark);
    refresh();
    return {};
  }
  const auto& u = std::any_cast<const usageMsg&>(msg);
  // The other turn's usage heard by this client's waiting call: the notifications count it.
  if (!u.watched && sendWaits()) return {};
  // The same split as in usageTotals: a measured cost replaces the token counts, so live and
  // stored figures are counted alike.
  if (u.measuredCost > 0) {
    usageMeasured += u.measuredCost;
  } else {
    usageIn += u.tokensIn;
    usageCached += u.cachedIn;
    usageCacheWrite += u.cacheWrite;
    usageCacheWrite1h += u.cacheWrite1h;
    usageOut += u.tokensOut;
  }
  // Built after the counters are raised so the line includes this usage. The context figure is
  // this message's own tokensIn, not the running sum.
  usage = usageLineLive(u.provider, u.model, u.tokensIn, u.cost);
  usageProvider = u.provider;
  usageModel = u.model;
  refresh();
  return {};
}

}  // namespace kiv::ui

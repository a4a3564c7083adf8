// Stored messages into items, client notice blocks, the transcript load and the notices.
#include "ui/transcript.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>

#include "rpc/turns/turn_stop.h"
#include "toolline/toolline.h"
#include "ui/status.h"
#include "tui/text.h"

namespace kiv::ui {

namespace {

using J = nlohmann::ordered_json;

std::string str(const J& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t integer(const J& v, const char* key) {
  if (!v.is_object()) return 0;
  auto it = v.find(key);
  if (it == v.end() || !it->is_number()) return 0;
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return it->get<int64_t>();
}
double number(const J& v, const char* key) {
  if (!v.is_object()) return 0;
  auto it = v.find(key);
  return it != v.end() && it->is_number() ? it->get<double>() : 0;
}

}  // namespace

std::string sanitizeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string expanded;
    if (line.find('\t') != std::string_view::npos) {
      for (char c : line) {
        if (c == '\t') {
          expanded += "    ";
        } else {
          expanded.push_back(c);
        }
      }
      line = expanded;
    }
    out += toolline::SanitizeArg(line);
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

storedMessage storedMessageFromJSON(const J& v) {
  storedMessage m;
  m.id = integer(v, "id");
  m.role = str(v, "role");
  m.content = str(v, "content");
  if (v.is_object()) {
    if (auto it = v.find("tool_calls"); it != v.end()) {
      m.hasToolCalls = it->is_string() ? !it->get<std::string>().empty() : (!it->is_null() && !it->empty());
    }
  }
  m.toolCallID = str(v, "tool_call_id");
  m.reasoning = str(v, "reasoning_content");
  m.provider = str(v, "provider_name");
  m.model = str(v, "model_name");
  m.tokensIn = integer(v, "tokens_in");
  m.tokensCached = integer(v, "tokens_cached");
  m.tokensCacheWrite = integer(v, "tokens_cache_write");
  m.tokensCacheWrite1h = integer(v, "tokens_cache_write_1h");
  m.tokensOut = integer(v, "tokens_out");
  m.measuredCost = number(v, "measured_cost");
  return m;
}

toolCallInfo toolCallInfoFromJSON(const J& v) {
  toolCallInfo c;
  c.id = integer(v, "id");
  if (v.is_object()) {
    if (auto it = v.find("call_id"); it != v.end()) {
      c.callID = it->is_string() ? it->get<std::string>() : (it->is_number() ? it->dump() : "");
    }
    if (auto it = v.find("exit_code"); it != v.end() && it->is_number()) c.exitCode = integer(v, "exit_code");
  }
  c.tool = str(v, "tool");
  c.arguments = str(v, "arguments");
  c.status = str(v, "status");
  c.error = str(v, "error");
  c.outputBytes = integer(v, "output_bytes");
  c.messageID = integer(v, "message_id");
  return c;
}

std::optional<db::ModelCost> modelCostFromJSON(const J& v) {
  if (!v.is_object()) return std::nullopt;
  db::ModelCost c;
  c.ProviderName = str(v, "provider_name");
  c.ModelName = str(v, "model_name");
  c.Input = number(v, "input");
  c.CacheRead = number(v, "cache_read");
  c.CacheWrite = number(v, "cache_write");
  if (auto it = v.find("cache_write_1h"); it != v.end() && it->is_number()) c.CacheWrite1h = it->get<double>();
  c.Output = number(v, "output");
  c.Currency = str(v, "currency");
  return c;
}

std::vector<Item> itemsFromDB(const std::vector<storedMessage>& msgs, const std::vector<toolCallInfo>& calls,
                              const std::set<int64_t>& peeked) {
  std::map<std::string, const toolCallInfo*> byCall;
  for (const auto& c : calls) byCall[c.callID] = &c;
  std::vector<Item> out;
  out.reserve(msgs.size());
  for (const auto& m : msgs) {
    if (m.role == "user") {
      Item it;
      it.Kind = KindUser;
      it.Role = "user";
      it.Content = m.content;
      out.push_back(std::move(it));
    } else if (m.role == "assistant") {
      if (!m.reasoning.empty()) {
        Item r;
        r.Kind = KindReasoning;
        r.Content = m.reasoning;
        out.push_back(std::move(r));
      }
      if (!(m.hasToolCalls && m.content.empty())) {
        Item it;
        it.Kind = KindAssistant;
        it.Role = "assistant";
        it.Content = m.content;
        it.Narration = m.hasToolCalls;
        out.push_back(std::move(it));
      }
    } else if (m.role == "tool") {
      auto f = byCall.find(m.toolCallID);
      Item it;
      if (f != byCall.end() && !f->second->tool.empty()) {
        const toolCallInfo& c = *f->second;
        it.Kind = KindTool;
        it.Role = "tool";
        it.Content = m.content;
        it.Tool = c.tool;
        it.ToolArgs = c.arguments;
        it.CallID = c.id;
        it.OutBytes = c.outputBytes;
        it.Peeked = peeked.contains(c.id);
        it.ExitCode = c.exitCode ? static_cast<int>(*c.exitCode) : 0;
        if (c.status == "failed" || c.status == "aborted") it.Err = c.error.empty() ? "failed" : c.error;
      } else {
        it.Kind = KindSystem;
        it.Content = "[tool] " + m.content;
      }
      out.push_back(std::move(it));
    } else if (m.role == "error" && rpc::IsTurnStop(m.content)) {
      Item it;
      it.Kind = KindSystem;
      it.Content = m.content;
      out.push_back(std::move(it));
    } else if (m.role == "error" || m.role == "system") {
      Item it;
      it.Kind = KindSystem;
      it.IsErr = true;
      it.Content = "error: " + m.content;
      out.push_back(std::move(it));
    } else if (m.role == "standing") {
      Item it;
      it.Kind = KindSystem;
      it.Content = m.content;
      out.push_back(std::move(it));
    }
  }
  return out;
}

Merged mergeBlocks(const std::vector<Item>& items, const std::vector<clientBlock>& blocks) {
  Merged m;
  m.items.reserve(items.size() + blocks.size());
  m.transOf.reserve(items.size() + blocks.size());
  size_t b = 0;
  int users = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].Kind == KindUser) ++users;
    while (b < blocks.size() && blocks[b].turn < users) {
      m.items.push_back(&blocks[b++].item);
      m.transOf.push_back(-1);
    }
    m.items.push_back(&items[i]);
    m.transOf.push_back(static_cast<int>(i));
  }
  for (; b < blocks.size(); ++b) {
    m.items.push_back(&blocks[b].item);
    m.transOf.push_back(-1);
  }
  return m;
}

namespace {

// Finished replies are rendered again at every refresh; their markdown is kept per palette so a
// long transcript does not pay the parse each time. Bounded: a full table starts over.
constexpr size_t kMarkdownMemo = 1 << 14;

std::string markdownMemo(const std::string& text, const palette& pal) {
  static std::mutex mu;
  static auto* memo = new std::map<palette, std::unordered_map<std::string, std::string>>();  // guarded by mu
  {
    std::lock_guard lk(mu);
    auto& m = (*memo)[pal];
    if (auto it = m.find(text); it != m.end()) return it->second;
  }
  std::string out = renderMarkdown(text, pal);
  std::lock_guard lk(mu);
  auto& m = (*memo)[pal];
  if (m.size() >= kMarkdownMemo) m.clear();
  m.emplace(text, out);
  return out;
}

}  // namespace

std::string blockContent(const Item& it, const palette& pal) {
  if (it.Kind == KindReasoning && !it.Peeked) return "thought";
  if (it.Kind == KindAssistant && !it.Streaming && !it.Narration && !it.Content.empty()) {
    return markdownMemo(sanitizeText(it.Content), pal);
  }
  return sanitizeText(it.Content);
}

int Model::userTurns() const {
  int n = 0;
  for (const auto& it : items) n += it.Kind == KindUser;
  return n;
}

void Model::addBlock(Item it) {
  if (!blocks.empty() && it.IsErr && blocks.back().item.IsErr && blocks.back().item.Content == it.Content) {
    blocks.pop_back();
  }
  blocks.push_back(clientBlock{userTurns(), std::move(it)});
  if (blocks.size() > maxClientBlocks) blocks.erase(blocks.begin());
}

tui::Cmd Model::reloadMessages(int64_t after, bool watched, std::chrono::milliseconds wait) const {
  auto c = cl;
  int64_t sid = sessionID;
  return [c, sid, after, watched, wait](const Context& ctx) -> tui::Msg {
    messagesMsg m;
    m.session = sid;
    m.watched = watched;
    // A watched read that fails still comes back as one, so that the next can start.
    auto failed = [&](Error err) -> tui::Msg {
      if (!watched) return errMsg{std::move(err)};
      m.err = std::move(err);
      return m;
    };
    if (!c) return failed(Error(std::string("no RPC client")));
    if (wait.count() > 0) {
      if (auto st = ctx.Sleep(wait); !st) return failed(st.error());
    }
    J params = J::object();
    params["session_id"] = sid;
    J out;
    if (after > 0) {
      J since = params;
      since["after_id"] = after;
      if (auto st = c->Call(ctx, "session.messages", since, &out); !st) return failed(st.error());
      m.after = after;
    } else if (auto st = c->Call(ctx, "session.messages", params, &out); !st) {
      return failed(st.error());
    }
    if (out.is_object()) {
      if (auto it = out.find("messages"); it != out.end() && it->is_array()) {
        m.msgs.reserve(it->size());
        for (const auto& v : *it) m.msgs.push_back(storedMessageFromJSON(v));
      }
      if (auto it = out.find("tool_calls"); it != out.end() && it->is_array()) {
        for (const auto& v : *it) m.calls.push_back(toolCallInfoFromJSON(v));
      }
      if (auto it = out.find("cost"); it != out.end()) m.cost = modelCostFromJSON(*it);
    }
    // The tree's spend is read with the whole transcript; after that the session's live row
    // keeps it, and a read of what follows adds what the new messages cost.
    J u;
    if (after > 0) return m;
    if (auto st = c->Call(ctx, "session.usage", params, &u); st && u.is_object()) {
      if (auto it = u.find("usage"); it != u.end() && it->is_object()) {
        m.usage = sessionUsage{str(*it, "cost_currency"), number(*it, "cost_amount")};
      }
    }
    return m;
  };
}

tui::Cmd Model::watchReload() {
  if (watchReading) {
    watchReadAgain = true;
    return {};
  }
  watchReading = true;
  // A call held while it ran may have ended since: the read starts at the message of the oldest
  // such call, so its row comes again with those that follow (a call whose message is not known
  // yet sends the read to the start).
  int64_t after = heldMsgs.empty() ? 0 : heldMsgs.back().id;
  for (const toolCallInfo& c : heldCalls) {
    if (c.status != "pending" && c.status != "running") continue;
    after = c.messageID > 0 ? std::min(after, c.messageID - 1) : 0;
  }
  // Reads start at least watchReadSpacing apart: the turns of a busy session that end meanwhile
  // cost one read between them.
  const int64_t now = clock->NowMs();
  const int64_t wait = watchReadAt == 0 ? 0 : watchReadAt + watchReadSpacing.count() - now;
  watchReadAt = now + std::max<int64_t>(0, wait);
  return reloadMessages(after, true, std::chrono::milliseconds(std::max<int64_t>(0, wait)));
}

tui::Cmd Model::updateReload(const tui::Msg& msg) {
  if (auto* a = std::any_cast<activitiesMsg>(&msg)) {
    if (a->session == sessionID) {
      subagents = a->subagents;
      jobs = a->jobs;
    }
    return {};
  }
  const auto& m = std::any_cast<const messagesMsg&>(msg);
  // The read that follows a watched one starts from what this one brings.
  auto readAgain = [&]() -> tui::Cmd {
    if (!m.watched) return {};
    watchReading = false;
    return std::exchange(watchReadAgain, false) ? watchReload() : tui::Cmd{};
  };
  if (m.session != 0 && m.session != sessionID) return readAgain();  // read for a session left since
  if (m.watched && busy) {
    // This client's own turn began meanwhile: the read would drop what that turn has drawn and
    // not stored yet. Its end reads the whole transcript.
    watchReading = false;
    watchReadAgain = false;
    return {};
  }
  if (m.err) {
    tui::Cmd again = readAgain();
    (void)updateNotice(errMsg{*m.err});
    return again;
  }
  if (m.after > 0) {
    // Only what follows the last message held: appended, and the calls of those messages.
    while (!heldMsgs.empty() && heldMsgs.back().id > m.after) heldMsgs.pop_back();
    for (const auto& msg : m.msgs) {
      if (heldMsgs.empty() || msg.id > heldMsgs.back().id) heldMsgs.push_back(msg);
    }
    for (const auto& c : m.calls) {
      auto same = std::find_if(heldCalls.begin(), heldCalls.end(), [&](const toolCallInfo& h) { return h.id == c.id; });
      if (same != heldCalls.end()) {
        *same = c;
      } else {
        heldCalls.push_back(c);
      }
    }
    if (m.cost) heldCost = m.cost;
  } else {
    heldMsgs = m.msgs;
    heldCalls = m.calls;
    heldCost = m.cost;
  }
  std::set<int64_t> peeked;
  for (const auto& it : items) {
    if (it.CallID != 0 && it.Peeked) peeked.insert(it.CallID);
  }
  // Calls shown here that the store does not hold (one still running, one this client refused)
  // stay after what was read; those it holds now come from the read.
  std::vector<Item> local;
  for (auto& it : items) {
    if (it.Local && it.CallID != 0) local.push_back(std::move(it));
  }
  items = itemsFromDB(heldMsgs, heldCalls, peeked);
  if (!local.empty()) {
    std::set<int64_t> stored;
    for (const auto& it : items) {
      if (it.CallID != 0) stored.insert(it.CallID);
    }
    for (auto& it : local) {
      if (!stored.contains(it.CallID)) items.push_back(std::move(it));
    }
  }
  UsageTotals t = usageTotals(heldMsgs);
  if (m.after > 0) {
    // The tree's spend as held, moved by what the messages read now cost.
    if (!treeCurrency.empty()) {
      treeAmount += t.measured - usageBaseMeasured;
      if (heldCost) {
        treeAmount += heldCost->Amount(t.in - usageBaseIn, t.cached - usageBaseCached,
                                       t.cacheWrite - usageBaseCacheWrite, t.out - usageBaseOut,
                                       t.cacheWrite1h - usageBaseCacheWrite1h);
      }
    }
  } else {
    treeCurrency = m.usage ? m.usage->currency : "";
    treeAmount = m.usage ? m.usage->amount : 0;
  }
  std::optional<sessionUsage> tree;
  if (!treeCurrency.empty()) tree = sessionUsage{treeCurrency, treeAmount};
  usage = usageBarFromMessages(heldMsgs, heldCost, tree);
  usageIn = usageBaseIn = t.in;
  usageCached = usageBaseCached = t.cached;
  usageCacheWrite = usageBaseCacheWrite = t.cacheWrite;
  usageCacheWrite1h = usageBaseCacheWrite1h = t.cacheWrite1h;
  usageOut = usageBaseOut = t.out;
  usageMeasured = usageBaseMeasured = t.measured;
  tui::Cmd fetch = ensurePeekFetches();
  refresh();
  tui::Cmd again = readAgain();
  if (!again) return fetch;
  if (!fetch) return again;
  return tui::Batch({fetch, again});
}

tui::Cmd Model::updateNotice(const tui::Msg& msg) {
  Item it;
  it.Kind = KindSystem;
  if (auto* e = std::any_cast<errMsg>(&msg)) {
    it.IsErr = true;
    it.Content = "error: " + e->err.message();
  } else {
    it.Content = std::any_cast<const configMsg&>(msg).text;
  }
  addBlock(std::move(it));
  refresh();
  return {};
}

// ---- rendering ----

std::string gutterFor(const Item& it, const chrome& ch) {
  switch (it.Kind) {
    case KindUser:
      return ch.accent.Render("│") + " ";
    case KindAssistant:
      return ((it.Streaming || it.Narration) ? ch.muted : ch.bright).Render("│") + " ";
    case KindTool:
    case KindToolLive:
      return ch.muted.Render("·") + " ";
    case KindReasoning:
      return ch.muted.Render("┆") + " ";
    default:
      break;
  }
  if (it.Question) return ch.accent.Render("?") + " ";
  if (it.IsErr) return ch.err.Render("│") + " ";
  return ch.neutral.Render("│") + " ";
}

std::string ruleLine(int width, const chrome& ch) {
  std::string s;
  for (int i = 0; i < std::max(width, 1); ++i) s += "─";
  return ch.rule.Render(s);
}

std::string formatBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1048576) return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024);
  if (n >= 1073741824) return fmt::format("{:.1f} GiB", static_cast<double>(n) / 1073741824);
  return fmt::format("{:.1f} MiB", static_cast<double>(n) / 1048576);
}

namespace {
int64_t toolBytes(const Item& it) { return std::max<int64_t>(static_cast<int64_t>(it.Content.size()), it.OutBytes); }
}  // namespace

std::string toolFoldLine(const Item& it, int spin, int width, int64_t now) {
  std::string name = toolline::SanitizeArg(it.Tool);
  std::string tail;
  if (it.Kind == KindToolLive) {
    tail = std::string(" : ") + spinnerFrames[((spin % 10) + 10) % 10];
    int64_t ran = now - it.StartedAt;
    if (it.StartedAt > 0 && ran >= 2000) tail += " " + fmtElapsed(std::chrono::milliseconds(ran));
  } else if (!it.Err.empty()) {
    tail = " : error";
  } else if (it.ExitCode != 0) {
    tail = fmt::format(" : exit {}, {}", it.ExitCode, formatBytes(toolBytes(it)));
  } else {
    tail = " : ok, " + formatBytes(toolBytes(it));
  }
  std::string args = toolline::SanitizeArg(toolline::Line(it.Tool, it.ToolArgs));
  int tailW = tui::Width(tail);
  if (!args.empty()) {
    int room = width - tui::Width(name) - tailW - 3;
    if (room > 0) name += " (" + tui::Truncate(args, room, "…") + ")";
  }
  if (tui::Width(name) + tailW <= width) return name + tail;
  if (width - tailW - 1 > 0) return tui::Truncate(name, width - tailW - 1, "…") + " " + tail;
  return tail;
}

namespace {
void addWrapped(std::vector<std::string>& out, std::string_view text, int width, std::string_view prefix) {
  if (text.empty()) return;
  size_t a = text.find_first_not_of('\n');
  if (a == std::string_view::npos) return;
  size_t b = text.find_last_not_of('\n');
  std::string_view trimmed = text.substr(a, b - a + 1);
  for (auto& line : tui::SplitLines(tui::Wrap(trimmed, std::max(width, 1)))) {
    out.push_back(std::string(prefix) + line);
  }
}
}  // namespace

std::vector<std::string> toolContinuation(const Item& it, int width) {
  std::vector<std::string> out;
  addWrapped(out, sanitizeText(it.Err), width, "  ");
  if (!it.Peeked) return out;
  if (it.PeekPending && it.PeekContent.empty()) {
    addWrapped(out, "… fetching full output (" + formatBytes(it.OutBytes) + ") …", width, "  ");
    return out;
  }
  if (it.PeekContent.empty() && !it.PeekErr.empty()) {
    addWrapped(out, "error fetching output: " + sanitizeText(it.PeekErr), width, "  ");
  }
  const std::string& shown = it.PeekContent.empty() ? it.Content : it.PeekContent;
  addWrapped(out, sanitizeText(shown), width, "");
  // Output shorter than the call's whole and carrying no cut mark of its own was cut at its end,
  // maybe inside a line: say so, or its last line reads as the output's end.
  const int64_t left = it.OutBytes - static_cast<int64_t>(shown.size());
  if (left > 0 && shown.find("[truncated: ") == std::string::npos && shown.find(kPeekMarker) == std::string::npos) {
    addWrapped(out, "… cut: " + formatBytes(left) + " left out", width, "  ");
  }
  return out;
}

bool needFetch(const Item& it) {
  if (it.Kind != KindTool || it.CallID == 0) return false;
  if (static_cast<int64_t>(it.Content.size()) < it.OutBytes) return true;
  return it.OutBytes > 0 && it.Content.find(kPeekMarker) != std::string::npos;
}

namespace {

// The lines of a text entry at a width, kept from one refresh to the next: a streamed delta or a
// key changes one entry, so only that one is sanitised, rendered and wrapped again, however long
// the session. Keyed by what the lines depend on; the content enters by its hash and length.
struct EntryKey {
  size_t hash = 0;
  size_t size = 0;
  int width = 0;
  int kind = 0;
  unsigned flags = 0;
  bool dark = false;
  bool operator==(const EntryKey&) const = default;
};
struct EntryKeyHash {
  size_t operator()(const EntryKey& k) const {
    size_t h = k.hash;
    for (size_t v : {k.size, static_cast<size_t>(k.width), static_cast<size_t>(k.kind), static_cast<size_t>(k.flags),
                     static_cast<size_t>(k.dark)}) {
      h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
  }
};
constexpr size_t kEntryCacheMax = 1 << 16;

}  // namespace

std::shared_ptr<const std::vector<std::string>> textEntryLines(const Item& it, int contentWidth, const palette& pal,
                                                               const chrome& ch) {
  static std::mutex mu;
  static auto* cache =
      new std::unordered_map<EntryKey, std::shared_ptr<const std::vector<std::string>>, EntryKeyHash>();  // guarded by mu
  EntryKey key;
  key.hash = std::hash<std::string>{}(it.Content);
  key.size = it.Content.size();
  key.width = contentWidth;
  key.kind = it.Kind;
  key.flags = (it.Streaming ? 1u : 0u) | (it.Narration ? 2u : 0u) | (it.Peeked ? 4u : 0u) | (it.IsErr ? 8u : 0u) |
              (it.Question ? 16u : 0u);
  key.dark = pal.dark;
  // The palette's other colours follow from its dark flag (the two palettes are fixed).
  {
    std::lock_guard lk(mu);
    if (auto f = cache->find(key); f != cache->end()) return f->second;
  }
  std::string text = blockContent(it, pal);
  size_t a = text.find_first_not_of('\n');
  size_t b = text.find_last_not_of('\n');
  std::string_view trimmed = a == std::string::npos ? std::string_view() : std::string_view(text).substr(a, b - a + 1);
  auto wrapped = tui::SplitLines(tui::Wrap(trimmed, contentWidth));
  // A notice (command output such as /help) keeps its own columns: its lines after the first
  // stand under the first one's text.
  const std::string rest = it.Kind == KindSystem ? "  " : "";
  auto lines = std::make_shared<std::vector<std::string>>();
  lines->reserve(wrapped.size());
  for (size_t k = 0; k < wrapped.size(); ++k) lines->push_back((k == 0 ? gutterFor(it, ch) : rest) + wrapped[k]);
  // The answer being streamed changes with every delta: its versions are not kept.
  if (it.Streaming) return lines;
  std::lock_guard lk(mu);
  if (cache->size() >= kEntryCacheMax) cache->clear();
  cache->emplace(key, lines);
  return lines;
}

Rendered renderItems(const std::vector<const Item*>& items, int width, int spin, const palette& pal, int64_t now) {
  // The whole transcript at once: a layout made afresh, read line by line.
  TranscriptLayout layout;
  layout.Update(items, width, spin, pal, now);
  Rendered r;
  r.lines.reserve(static_cast<size_t>(layout.TotalLines()));
  r.itemForLine.reserve(static_cast<size_t>(layout.TotalLines()));
  for (int i = 0; i < layout.TotalLines(); ++i) {
    r.lines.push_back(layout.Line(i));
    r.itemForLine.push_back(layout.EntryAt(i));
  }
  return r;
}

}  // namespace kiv::ui

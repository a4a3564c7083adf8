// The transcript's pure parts: stored messages into items, notice blocks, rendering, tool lines,
// byte and money figures, and the usage line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tui/text.h"
#include "ui/status.h"
#include "ui/transcript.h"

namespace kiv::ui {
namespace {

using ::testing::ElementsAre;
using tui::StripEscapes;

// Sets the role and text only. Tests that need call ids, reasoning, a model or token counts set
// them on the returned message, so every other field keeps its default.
storedMessage Msg(std::string role, std::string content) {
  storedMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

Item Text(ItemKind kind, std::string content) {
  Item it;
  it.Kind = kind;
  it.Content = std::move(content);
  return it;
}

// CallID, OutBytes and ExitCode stay at their defaults. With no recorded size, the fold line falls
// back to the length of Content, which is how "oops" below reads as 4 B.
Item Tool(std::string name, std::string args, std::string content) {
  Item it;
  it.Kind = KindTool;
  it.Tool = std::move(name);
  it.ToolArgs = std::move(args);
  it.Content = std::move(content);
  return it;
}

// Eleven messages give ten items: the assistant message with only reasoning becomes one reasoning
// item, and the unknown role "weird" gives none. The items are checked by index, so adding a
// message in the middle shifts the expectations after it.
TEST(ItemsFromDB, EveryRole) {
  storedMessage thought = Msg("assistant", "");
  thought.reasoning = "let me look";
  thought.hasToolCalls = true;
  storedMessage narr = Msg("assistant", "reading the file");
  narr.hasToolCalls = true;
  storedMessage tool1 = Msg("tool", "file body");
  tool1.toolCallID = "c1";
  storedMessage tool2 = Msg("tool", "");
  tool2.toolCallID = "c2";
  storedMessage orphan = Msg("tool", "lost");
  // No call record carries the id "nope", so this result can't become a tool item. It must still
  // appear, as a system item prefixed with "[tool]", so that the output isn't lost.
  orphan.toolCallID = "nope";
  std::vector<storedMessage> msgs = {Msg("user", "hi"), thought, narr,  tool1, tool2, orphan,
                                     Msg("system", "boom"), Msg("error", "bad"), Msg("standing", "rules"),
                                     Msg("weird", "skipped"), Msg("assistant", "done")};
  // Results are joined to these records by the string id, while the leading number becomes the
  // item's CallID. The 3 and the 9 come out as ExitCode and OutBytes.
  toolCallInfo c1{7, "c1", "read_file", R"({"path":"a.txt"})", "ok", 3, "", 9};
  toolCallInfo c2{8, "c2", "shell", "{}", "failed", std::nullopt, "", 0};
  // The last argument lists the numeric call ids that are unfolded. Only 7 is in it, so the first
  // call is Peeked and the second, 8, stays folded.
  auto items = itemsFromDB(msgs, {c1, c2}, {7});
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items[0].Kind, KindUser);
  EXPECT_EQ(items[1].Kind, KindReasoning);  // reasoning with calls and no text gives no reply item
  EXPECT_EQ(items[2].Kind, KindAssistant);
  EXPECT_TRUE(items[2].Narration);
  EXPECT_EQ(items[3].Kind, KindTool);
  EXPECT_EQ(items[3].CallID, 7);
  EXPECT_EQ(items[3].ExitCode, 3);
  EXPECT_EQ(items[3].OutBytes, 9);
  EXPECT_TRUE(items[3].Peeked);
  EXPECT_EQ(items[4].Err, "failed");  // a failed call without an error text
  EXPECT_FALSE(items[4].Peeked);
  EXPECT_EQ(items[5].Kind, KindSystem);
  EXPECT_EQ(items[5].Content, "[tool] lost");
  EXPECT_EQ(items[6].Content, "error: boom");
  EXPECT_TRUE(items[6].IsErr);
  EXPECT_EQ(items[7].Content, "error: bad");
  EXPECT_FALSE(items[8].IsErr);
  EXPECT_EQ(items[8].Content, "rules");
  EXPECT_EQ(items[9].Content, "done");
  EXPECT_FALSE(items[9].Narration);
}

// A turn stopped on request or cut by the server's shutdown is stored as an error message so that
// /retry resumes it, but it shows as what it is, not as an error.
TEST(ItemsFromDB, StoppedTurnsAreNoErrors) {
  const std::string stopped = "stopped: the turn was stopped before it ended; /retry resumes it";
  const std::string drained =
      "stopped: the server shut down (drain) before the turn ended; /retry resumes it once the server is back";
  // The third text shares the "stopped: " prefix but is neither of the two server texts. A bare
  // prefix test would hide a real error here.
  auto items = itemsFromDB({Msg("error", stopped), Msg("error", drained), Msg("error", "stopped: by a provider")}, {},
                           {});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Content, stopped);
  EXPECT_FALSE(items[0].IsErr);
  EXPECT_EQ(items[1].Content, drained);
  EXPECT_FALSE(items[1].IsErr);
  // Only the server's own texts count as stops.
  EXPECT_EQ(items[2].Content, "error: stopped: by a provider");
  EXPECT_TRUE(items[2].IsErr);
}

// A block's number is the count of user messages that came before it. So 0 goes ahead of u1, 3
// goes after a3 and before u4, and 4, the full count, goes at the very end.
TEST(Blocks, MergePlacesEachBlockAtTheEndOfItsTurn) {
  std::vector<Item> items;
  for (int u = 0; u < 4; ++u) {
    items.push_back(Text(KindUser, "u" + std::to_string(u + 1)));
    items.push_back(Text(KindAssistant, "a" + std::to_string(u + 1)));
  }
  std::vector<clientBlock> blocks = {{0, Text(KindSystem, "early")}, {3, Text(KindSystem, "mid3")},
                                     {4, Text(KindSystem, "late")}};
  Merged m = mergeBlocks(items, blocks);
  std::vector<std::string> order;
  for (const Item* it : m.items) order.push_back(it->Content);
  EXPECT_THAT(order, ElementsAre("early", "u1", "a1", "u2", "a2", "u3", "a3", "mid3", "u4", "a4", "late"));
  // transOf maps each merged row back to its index in items, with -1 for a client block. Code that
  // goes from a merged row to a stored item has to check for -1 first.
  EXPECT_THAT(m.transOf, ElementsAre(-1, 0, 1, 2, 3, 4, 5, -1, 6, 7, -1));
}

TEST(Blocks, RepeatedErrorsCollapseAndTheOldestGo) {
  Model m;
  Item err = Text(KindSystem, "error: x");
  err.IsErr = true;
  m.addBlock(err);
  m.addBlock(err);
  EXPECT_EQ(m.blocks.size(), 1u);
  m.addBlock(Text(KindSystem, "note"));
  // The latest block is now "note", so the error counts as new and is added. Only a repeat of the
  // most recent block collapses.
  m.addBlock(err);
  EXPECT_EQ(m.blocks.size(), 3u);
  m.items.push_back(Text(KindUser, "next"));
  // The user message pushed above raises the current turn to 1. The repeat adds no block but must
  // carry the new turn, or the error would stay displayed under the earlier one.
  m.addBlock(err);  // the same error again moves to the current turn
  EXPECT_EQ(m.blocks.size(), 3u);
  EXPECT_EQ(m.blocks.back().turn, 1);
  m.blocks.clear();
  // One block more than the cap of 100. The oldest, "0", is dropped, which leaves "1" at the
  // front.
  for (int i = 0; i < 101; ++i) m.addBlock(Text(KindSystem, std::to_string(i)));
  ASSERT_EQ(m.blocks.size(), 100u);
  EXPECT_EQ(m.blocks.front().item.Content, "1");
}

TEST(Figures, BytesElapsedCtxAmount) {
  struct B {
    int64_t n;
    const char* want;
  } bytes[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1048576, "1.0 MiB"}, {1073741824, "1.0 GiB"}};
  for (const auto& c : bytes) EXPECT_EQ(formatBytes(c.n), c.want) << c.n;
  // The part of a second is dropped, not rounded: 125,900 ms is 125 whole seconds, shown as 2:05.
  EXPECT_EQ(fmtElapsed(std::chrono::milliseconds(125'900)), "2:05");
  struct C {
    int64_t n;
    const char* want;
  } ctx[] = {{999, "999"}, {1000, "1k"}, {2000, "2k"}, {31200, "31.2k"}, {58500, "58.5k"}};
  for (const auto& c : ctx) EXPECT_EQ(formatCtx(c.n), c.want) << c.n;
  // Amounts from 1 up show two decimals. Smaller ones keep up to the digits they need without
  // trailing zeros, and one too small to show becomes a plain "0".
  struct A {
    double v;
    const char* want;
  } amounts[] = {{0.0675, "0.0675"}, {0.5, "0.5"}, {0.00001, "0"}, {1, "1.00"}, {12, "12.00"}};
  for (const auto& c : amounts) EXPECT_EQ(formatAmount(c.v), c.want) << c.v;
}

// The clock is passed in as now, so elapsed times are exact. The narrowing cases give up the
// arguments first, then the name, while the result stays whole. At width 30, "read_file (src…)"
// takes 16 columns and " : ok, 2.0 KiB" the other 14.
TEST(ToolLine, FoldedForms) {
  const int64_t now = 1'000'000;
  Item ok = Tool("read_file", R"({"path":"src/a.txt"})", "12345");
  // The recorded size wins over the length of the content held: 2,048 bytes show as 2.0 KiB
  // although Content has only five.
  ok.OutBytes = 2048;
  Item exitErr = Tool("shell", R"({"cmd":"make"})", "oops");
  exitErr.ExitCode = 2;
  Item failed = exitErr;
  failed.Err = "killed";
  Item live = Tool("shell", R"({"cmd":"sleep 9"})", "");
  live.Kind = KindToolLive;
  live.StartedAt = now - 125'000;
  Item young = live;
  // At 1.5 seconds the line shows the spinner without a time, unlike the call started 125 seconds
  // ago.
  young.StartedAt = now - 1'500;
  struct Case {
    Item it;
    int spin;
    int width;
    std::string want;
  } cases[] = {
      {ok, 0, 60, "read_file (src/a.txt) : ok, 2.0 KiB"},
      {exitErr, 0, 60, "shell (make) : exit 2, 4 B"},
      {failed, 0, 60, "shell (make) : error"},  // the error wins over the exit code
      {live, 3, 60, "shell (sleep 9) : ⠸ 2:05"},
      {young, 11, 60, "shell (sleep 9) : ⠙"},
      {ok, 0, 30, "read_file (src…) : ok, 2.0 KiB"},
      {ok, 0, 24, "read_file : ok, 2.0 KiB"},  // no room for the arguments
      {ok, 0, 20, "read…  : ok, 2.0 KiB"},     // then the name is cut
      {ok, 0, 12, " : ok, 2.0 KiB"},           // then only the result
  };
  for (const auto& c : cases) {
    std::string got = toolFoldLine(c.it, c.spin, c.width, now);
    EXPECT_EQ(got, c.want) << c.width;
  }
  // The name holds a raw escape byte, while the arguments hold it as a JSON escape that turns into
  // the byte only when parsed. Escaping therefore has to happen after the arguments are decoded.
  Item hostile = Tool("sh\x1b[2J", "{\"cmd\":\"a\\u001b[31mb\"}", "");
  std::string got = toolFoldLine(hostile, 0, 80, now);
  EXPECT_EQ(got.find('\x1b'), std::string::npos) << got;
}

TEST(ToolLine, ContinuationByPeekState) {
  Item it = Tool("shell", "{}", "stored\nout");
  it.Err = "exit status 1";
  EXPECT_THAT(toolContinuation(it, 40), ElementsAre("  exit status 1"));
  it.Peeked = true;
  it.OutBytes = 5000;
  it.PeekPending = true;
  EXPECT_THAT(toolContinuation(it, 40), ElementsAre("  exit status 1", "  … fetching full output (4.9 KiB) …"));
  it.PeekPending = false;
  // When the fetch fails, the stored content is shown below the error. It has 10 bytes, so 5,000 -
  // 10 = 4,990 bytes are missing, which reads as 4.9 KiB.
  it.PeekErr = "rpc -32000: gone";
  // What is shown falls short of the call's 5,000 bytes: its end says so.
  EXPECT_THAT(toolContinuation(it, 40), ElementsAre("  exit status 1", "  error fetching output: rpc -32000: gone",
                                                    "stored", "out", "  … cut: 4.9 KiB left out"));
  // PeekErr is still set, but fetched content takes precedence and the fetch error is no longer
  // shown. The missing size counts the raw 13 bytes fetched, not the longer text after the tab and
  // the control byte are expanded.
  it.PeekContent = "whole\toutput\x07";
  EXPECT_THAT(toolContinuation(it, 40),
              ElementsAre("  exit status 1", "whole    output\\x07", "  … cut: 4.9 KiB left out"));
}

// An output cut at its end, maybe inside a line, ends with a mark of what was left out; one cut
// in its middle by the server carries its own mark, and a whole one none.
TEST(ToolLine, AnOutputCutAtItsEndSaysSo) {
  struct Case {
    const char* name;
    std::string fetched;
    int64_t bytes;
    bool marked;
  } cases[] = {
      {"cut mid-line", "row 1\nrow 2\nro", 10 << 20, true},
      {"cut after a line", "row 1\nrow 2\n", 10 << 20, true},
      {"cut in the middle", "row 1\n[truncated: 10485760 bytes total]\nrow 9\n", 10 << 20, false},
      {"whole", "row 1\nrow 2\n", 12, false},
  };
  for (const auto& c : cases) {
    Item it = Tool("shell", "{}", "");
    it.Peeked = true;
    it.OutBytes = c.bytes;
    it.PeekContent = c.fetched;
    auto lines = toolContinuation(it, 40);
    ASSERT_FALSE(lines.empty()) << c.name;
    // Built for each case, even those that must not show it. The whole output is 12 bytes of 12,
    // so its mark would read "0 B left out" and must be absent.
    const std::string mark = "  … cut: " + formatBytes(c.bytes - static_cast<int64_t>(c.fetched.size())) + " left out";
    EXPECT_EQ(lines.back() == mark, c.marked) << c.name << ": " << lines.back();
  }
}

// The pane's lines kept entry by entry read the same as the whole transcript rendered afresh,
// through every kind of change, while a change lays out only the entries it touched.
TEST(Layout, ReadsAsAFullRenderAndLaysOutOnlyWhatChanged) {
  std::vector<Item> items = {Text(KindUser, "first question"), Tool("a", "", "1"), Tool("b", "", "2"),
                             Text(KindAssistant, "a reply of some length that wraps at a narrow width"),
                             Text(KindReasoning, "deep thoughts"), Text(KindSystem, "notice\n  second row")};
  // Brings the list to 86 entries, so laying out one entry is clearly distinct from laying out all
  // of them.
  for (int i = 0; i < 40; ++i) {
    items.push_back(Text(KindUser, "question " + std::to_string(i)));
    items.push_back(Text(KindAssistant, "**answer** " + std::to_string(i) + " with words enough to wrap twice over"));
  }
  TranscriptLayout layout;
  int width = 30;
  // Compares the kept layout with a fresh renderItems of the same entries, line by line. laidOut
  // is the exact number of entries the step may lay out again; -1 leaves that number unchecked and
  // tests only the text and the line mapping.
  auto check = [&](const std::string& step, int laidOut) {
    SCOPED_TRACE(step);
    std::vector<const Item*> ptrs;
    // The pointers are collected anew on every step, because push_back, insert and erase can move
    // the items. The layout has to notice changes by what an entry holds, not by its address.
    for (const auto& it : items) ptrs.push_back(&it);
    // LaidOut is a running total over the layout's life, so each step measures the difference.
    const int64_t before = layout.LaidOut();
    layout.Update(ptrs, width, 3, darkPalette, 0);
    if (laidOut >= 0) {
      EXPECT_EQ(layout.LaidOut() - before, laidOut);
    }
    Rendered r = renderItems(ptrs, width, 3, darkPalette, 0);
    ASSERT_EQ(layout.TotalLines(), static_cast<int>(r.lines.size()));
    for (int i = 0; i < layout.TotalLines(); ++i) {
      ASSERT_EQ(layout.Line(i), r.lines[i]) << i;
      ASSERT_EQ(layout.EntryAt(i), r.itemForLine[i]) << i;
      if (r.itemForLine[i] >= 0 && (i == 0 || r.itemForLine[i - 1] != r.itemForLine[i])) {
        ASSERT_EQ(layout.FirstLine(r.itemForLine[i]), i);
      }
    }
    // Positions outside the text are answered rather than refused: one past the end belongs to no
    // entry, and line -1 reads as empty.
    EXPECT_EQ(layout.EntryAt(layout.TotalLines()), -1);
    EXPECT_EQ(layout.Line(-1), "");
  };
  const int n = static_cast<int>(items.size());
  check("first", n);
  check("nothing changed", 0);
  items.push_back(Text(KindAssistant, "streamed"));
  items.back().Streaming = true;
  check("a reply starts", 1);
  items.back().Content += " and more words that wrap the streamed reply onto more lines";
  check("a delta", 1);
  items[4].Peeked = true;
  check("reasoning unfolded", 1);
  items[2].Content = "two";
  check("an entry early on grows its tail", 1);
  // Index 3 lies right after call "b" and before the reply. "b" is now followed by another call,
  // so its trailing blank line goes although its own content is unchanged.
  items.insert(items.begin() + 3, Tool("c", "", "3"));
  check("a call between two calls: the one before loses its blank line", -1);
  items.erase(items.begin() + 1);
  check("an entry removed", -1);
  // Wrapping depends on the width, so nothing kept can be reused and every entry is laid out
  // again.
  width = 44;
  check("a new width", static_cast<int>(items.size()));
  // Only the flag changes and the text stays equal, yet the entry must be laid out again:
  // Streaming is part of what decides how it renders.
  items.back().Streaming = false;
  check("the reply finished", 1);
}

TEST(Render, RulesGuttersAndAdjacentTools) {
  std::vector<Item> items = {Text(KindUser, "first question"), Tool("a", "", "1"), Tool("b", "", "2"),
                             Tool("c", "", "3"), Text(KindAssistant, "")};
  items[4].Narration = true;
  items[4].Content = "one two three four five six seven eight nine ten";
  std::vector<const Item*> ptrs;
  for (const auto& it : items) ptrs.push_back(&it);
  Rendered r = renderItems(ptrs, 20, 0, darkPalette, 0);
  auto lines = tui::SplitLines(StripEscapes(tui::JoinLines(r.lines)));
  ASSERT_EQ(lines.size(), r.itemForLine.size());
  EXPECT_EQ(lines[0], std::string(20 * 0, ' ') + "────────────────────");
  EXPECT_EQ(lines[1], "│ first question");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "· a : ok, 1 B");
  EXPECT_EQ(lines[4], "· b : ok, 1 B");
  EXPECT_EQ(lines[5], "· c : ok, 1 B");
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[7], "│ one two three four");  // the gutter on the first line only
  EXPECT_EQ(lines[8], "five six seven");
  EXPECT_EQ(lines[9], "eight nine ten");
  // The rule above the user message and the blank separators belong to no item and map to -1. The
  // three calls stand on consecutive lines with no blank between them, and all three wrapped lines
  // of the reply map to item 4.
  EXPECT_THAT(r.itemForLine, ElementsAre(-1, 0, -1, 1, 2, 3, -1, 4, 4, 4, -1));
}

// A notice's lines (a command's output, /help) keep their columns: the lines after the first
// stand under its text, not at the pane's edge.
TEST(Render, NoticeLinesStandUnderTheFirst) {
  Item help = Text(KindSystem, "commands:\n  /help  this help\n  /exit  quit");
  Item err = Text(KindSystem, "error: one two three four five six");
  err.IsErr = true;
  std::vector<const Item*> ptrs = {&help, &err};
  // Width 22 is exactly filled by "│ error: one two three", two columns of gutter and 20 of text.
  // The rest wraps under the text with a two-column indent, and /help's own two spaces are added
  // to that same indent.
  Rendered r = renderItems(ptrs, 22, 0, darkPalette, 0);
  auto lines = tui::SplitLines(StripEscapes(tui::JoinLines(r.lines)));
  EXPECT_THAT(lines, ElementsAre("│ commands:", "    /help  this help", "    /exit  quit", "", "│ error: one two three",
                                 "  four five six", ""));
}

TEST(Render, ReasoningFoldsAndOutsideTextIsDefused) {
  Item r = Text(KindReasoning, "deep\tthoughts");
  EXPECT_EQ(blockContent(r, darkPalette), "thought");
  r.Peeked = true;
  EXPECT_EQ(blockContent(r, darkPalette), "deep    thoughts");
  // The literal is split before "b" because a hex escape takes every hex digit that follows, so
  // "\x07b" would be read as a single escape. The carriage return before the newline is dropped,
  // not shown.
  Item u = Text(KindUser, "a\x1b]0;owned\x07" "b\r\nc");
  EXPECT_EQ(blockContent(u, darkPalette), "a\\x1b]0;owned\\x07b\nc");
  Item md = Text(KindAssistant, "**bold** \x1b[2J");
  std::string shown = blockContent(md, darkPalette);
  // Looks for the exact clear-screen sequence rather than any escape byte, since rendered markdown
  // may carry styling escapes of its own.
  EXPECT_EQ(shown.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(StripEscapes(shown).find("bold"), std::string::npos);
  EXPECT_EQ(StripEscapes(shown).find("**"), std::string::npos);  // rendered as markdown
}

// The joiners and marks that scripts and emoji need are kept in every kind of entry, rendered
// markdown included; a bidi override is still shown, not sent.
TEST(Render, JoinersAreKeptAndOverridesShown) {
  // Holds U+200C, a zero-width non-joiner, and the next string joins two emoji with U+200D. Both
  // are invisible, so a filter that drops or escapes every invisible character would break the
  // word and split the emoji.
  const std::string persian = "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645";
  const std::string coder = "\U0001F468\u200D\U0001F4BB";
  for (ItemKind kind : {KindUser, KindAssistant, KindSystem}) {
    std::string shown = StripEscapes(blockContent(Text(kind, persian + " " + coder + " \u202etxt"), darkPalette));
    EXPECT_NE(shown.find(persian), std::string::npos) << shown;
    EXPECT_NE(shown.find(coder), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\u202e"), std::string::npos) << shown;
    // The override must come out as the six visible characters of its escape, followed by the text
    // it preceded.
    EXPECT_NE(shown.find("\\u202etxt"), std::string::npos) << shown;
  }
}

// A fetch needs a call id and a sign that the held text is incomplete: either a recorded size
// above its length, as 100 against 5, or the "[full output: …]" marker, which counts even when the
// text is longer than that size.
TEST(Peek, NeedFetch) {
  Item it = Tool("shell", "{}", "short");
  it.CallID = 4;
  EXPECT_FALSE(needFetch(it));
  it.OutBytes = 100;
  EXPECT_TRUE(needFetch(it));
  it.Content = std::string(200, 'x') + "[full output: tool_output id=4]";
  EXPECT_TRUE(needFetch(it));
  it.Content = std::string(200, 'x');
  EXPECT_FALSE(needFetch(it));
  // Without a call id there is nothing to ask for, so the answer is no although 1,000 bytes are
  // recorded and only 200 are held.
  it.CallID = 0;
  it.OutBytes = 1000;
  EXPECT_FALSE(needFetch(it));
}

TEST(Usage, Lines) {
  db::ModelCost cost;
  cost.ModelName = "m";
  cost.Currency = "€";
  cost.Input = 1;
  cost.Output = 2;
  EXPECT_EQ(usageLine("p", "m", 58500, 0, 0, 0, 0, 0.0675, std::nullopt), "p/m │ ctx: 58.5k │ cost: $0.0675");
  EXPECT_EQ(usageLine("p", "m", 10, 0, 0, 0, 0, 0, std::nullopt), "p/m │ ctx: 10");
  // Prices are per million tokens: one million in at 1 plus half a million out at 2 gives 2.00, in
  // the price's own currency. In the next case the price names model "m", not "other", so no cost
  // is shown.
  EXPECT_EQ(usageLine("p", "m", 10, 1'000'000, 0, 0, 500'000, 0, cost), "p/m │ ctx: 10 │ cost: €2.00");
  EXPECT_EQ(usageLine("p", "other", 10, 1'000'000, 0, 0, 0, 0, cost), "p/other │ ctx: 10");

  std::vector<storedMessage> none = {Msg("user", "hi"), Msg("assistant", "yo")};
  // Neither message names a provider or model, so there is no usage to report and the bar is
  // empty.
  EXPECT_EQ(usageBarFromMessages(none, std::nullopt, std::nullopt), "");
  storedMessage a = Msg("assistant", "yo");
  a.provider = "mock";
  a.model = "echo";
  a.tokensIn = 2000;
  a.measuredCost = 0.25;
  EXPECT_EQ(usageBarFromMessages({a}, std::nullopt, std::nullopt), "mock/echo │ ctx: 2k │ cost: $0.25");
  // The session's total replaces the 0.25 measured on the message; the two are not added.
  EXPECT_EQ(usageBarFromMessages({a}, std::nullopt, sessionUsage{"$", 1.5}), "mock/echo │ ctx: 2k │ cost: $1.50");
}

// Attempt 0 means no count or delay is known, so the note is bare. Delays drop the part of a
// second, 4,700 ms giving 4s, and an empty reason leaves out the colon.
TEST(Retry, Note) {
  struct Case {
    retryMsg m;
    const char* want;
  } cases[] = {
      {{0, std::chrono::milliseconds(0), ""}, "retrying…"},
      {{2, std::chrono::milliseconds(4700), "overloaded"}, "retry 2/5 in 4s: overloaded"},
      {{1, std::chrono::milliseconds(90'000), ""}, "retry 1/5 in 1m30s"},
      {{3, std::chrono::milliseconds(3'605'000), "x"}, "retry 3/5 in 1h0m5s: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.note(), c.want);
}

// The cursor needs a cell after the text, so ten letters at width 10 take two rows and nine take
// one. Dividing cells by width isn't enough: nine letters, a two-cell character and eight more
// make 19 cells, but the wide one doesn't fit in the tenth cell, moves down and fills row two with
// the eight, which puts the cursor on row three.
TEST(InputRows, WrappedRowsAndDisplayRows) {
  struct Case {
    std::string value;
    int width;
    int want;
  } cases[] = {
      {"abcdefghij", 10, 2}, {"abcdefghi", 10, 1}, {"", 10, 1}, {"a\nb", 10, 2}, {"ab cd ef gh", 5, 4},
      {"x", 0, 1},
      // A wide character past the last cell starts the next row, as the input box shows it.
      {"aaaaaaaaa界bbbbbbbb", 10, 3}, {std::string(117, 'a') + "界" + std::string(117, 'b'), 118, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(inputDisplayRows(c.value, c.width), c.want) << c.value << "@" << c.width;
}

}  // namespace
}  // namespace kiv::ui

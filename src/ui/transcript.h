// The transcript's pure parts: stored messages turned into items, client notice blocks merged in,
// items rendered to the pane's lines, tool lines folded, the usage line, and the input's row
// count. Pure functions over their arguments; any thread may call them.
#pragma once

#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ui/model.h"
#include "verbs/sessions.h"

namespace kiv::ui {

inline constexpr std::string_view kPeekMarker = "full output: tool_output id=";
inline constexpr const char* spinnerFrames[10] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

std::vector<Item> itemsFromDB(const std::vector<storedMessage>& msgs, const std::vector<toolCallInfo>& calls,
                              const std::set<int64_t>& peeked);

// The merged list points into the items and blocks it was made from.
struct Merged {
  std::vector<const Item*> items;
  std::vector<int> transOf;  // index in the items, -1 for a block
};
Merged mergeBlocks(const std::vector<Item>& items, const std::vector<clientBlock>& blocks);

// The shown text of a text item (markdown for a finished reply), sanitized.
std::string blockContent(const Item& it, const palette& pal);

struct Rendered {
  std::vector<std::string> lines;
  std::vector<int> itemForLine;  // one entry per line
};
// `now` (Unix ms) times live tool items.
Rendered renderItems(const std::vector<const Item*>& items, int width, int spin, const palette& pal, int64_t now);

// The lines of a text entry (gutter included) at the content width; shared, and kept for entries
// that no longer change.
std::shared_ptr<const std::vector<std::string>> textEntryLines(const Item& it, int contentWidth, const palette& pal,
                                                               const chrome& ch);

std::string gutterFor(const Item& it, const chrome& ch);
std::string toolFoldLine(const Item& it, int spin, int width, int64_t now);
std::vector<std::string> toolContinuation(const Item& it, int width);
std::string ruleLine(int width, const chrome& ch);
std::string formatBytes(int64_t n);
bool needFetch(const Item& it);

// The usage line; its figures are written as the session verbs write them.
using verbs::formatAmount;
using verbs::formatCtx;
std::string usageLineFrom(const std::string& provider, const std::string& model, int64_t ctx,
                          const std::string& currency, double amount);
std::string usageLine(const std::string& provider, const std::string& model, int64_t ctx, int64_t in, int64_t cached,
                      int64_t cacheWrite, int64_t out, double measured, const std::optional<db::ModelCost>& cost,
                      int64_t cacheWrite1h = 0);
std::string usageBarFromMessages(const std::vector<storedMessage>& msgs, const std::optional<db::ModelCost>& cost,
                                 const std::optional<sessionUsage>& usage);
struct UsageTotals {
  int64_t in = 0, cached = 0, cacheWrite = 0, out = 0;
  int64_t cacheWrite1h = 0;  // the part of cacheWrite kept for an hour
  double measured = 0;
};
UsageTotals usageTotals(const std::vector<storedMessage>& msgs);

// Rows the input needs for its value at the text width.
int inputDisplayRows(std::string_view value, int width);
int wrappedRows(std::u32string_view line, int width);
bool noNonSpaceBeforeCursor(const std::vector<std::u32string>& lines, int row, int col);

}  // namespace kiv::ui

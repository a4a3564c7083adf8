/*
 * Turns transcript items into pane lines and answers which entry a line belongs to and where an
 * entry's text starts and ends. Update must run after the items, width or palette change; the
 * lookups only read the entries and prefix sums it left.
 */
#include "ui/layout.h"

#include <algorithm>

#include "ui/model.h"
#include "ui/theme.h"
#include "ui/transcript.h"

namespace kiv::ui {

// One block of the pane: a user turn with three text lines takes 1 + 3 + 1 = 5 lines.
struct TranscriptLayout::Entry {
  Item shown;  // what the lines were made from
  int lead = 0;   // the rule line before a user turn
  int trail = 0;  // the blank line after the entry
  std::vector<std::string> own;  // the lines of a tool call (text entries share the cache's)
  std::shared_ptr<const std::vector<std::string>> text;
  const std::vector<std::string>& lines() const { return text ? *text : own; }
  int size() const { return lead + static_cast<int>(lines().size()) + trail; }
};

namespace {

bool isTool(const Item& it) { return it.Kind == KindTool || it.Kind == KindToolLive; }

// Everything a laid-out entry shows; cheap fields first, so a changed entry is found early.
bool sameShown(const Item& a, const Item& b) {
  // A field that alters the drawn lines must be compared here, or Update keeps the old lines.
  return a.Kind == b.Kind && a.Streaming == b.Streaming && a.Narration == b.Narration && a.Peeked == b.Peeked &&
         a.IsErr == b.IsErr && a.Question == b.Question && a.ExitCode == b.ExitCode && a.OutBytes == b.OutBytes &&
         a.PeekPending == b.PeekPending && a.Content.size() == b.Content.size() &&
         a.PeekContent.size() == b.PeekContent.size() && a.Tool == b.Tool && a.ToolArgs == b.ToolArgs &&
         a.Err == b.Err && a.PeekErr == b.PeekErr && a.Content == b.Content && a.PeekContent == b.PeekContent;
}

// Line returns a reference, so its empty answer needs a string that outlives the call.
const std::string kEmpty;

}  // namespace

void TranscriptLayout::Update(const std::vector<const Item*>& items, int width, int spin, const palette& pal,
                              int64_t now) {
  width = std::max(width, 1);
  // width_ starts at -1 and width is at least 1 here, so the first Update lays out everything.
  const bool all = width != width_ || pal.dark != dark_;
  const chrome ch = resolveChrome(pal);
  if (all) rule_ = ruleLine(width, ch);
  width_ = width;
  dark_ = pal.dark;
  const int contentWidth = std::max(width - 2, 1);
  const size_t n = items.size();
  size_t redo = std::min(entries_.size(), n);  // first entry whose block may have moved
  if (entries_.size() != n) entries_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const Item& it = *items[i];
    const int lead = it.Kind == KindUser ? 1 : 0;
    // Neighbouring tool calls stack without a blank line, so a new call can change the entry
    // before it.
    const int trail = isTool(it) && i + 1 < n && isTool(*items[i + 1]) ? 0 : 1;
    const std::shared_ptr<const Entry>& old = entries_[i];
    if (!all && old && it.Kind != KindToolLive && sameShown(old->shown, it)) {
      if (old->lead == lead && old->trail == trail) continue;
      // Only the spacing changed: the entry is copied, not edited, because other model copies may
      // share it.
      auto moved = std::make_shared<Entry>(*old);
      moved->lead = lead;
      moved->trail = trail;
      entries_[i] = std::move(moved);
      redo = std::min(redo, i);
      continue;
    }
    auto e = std::make_shared<Entry>();
    e->shown = it;
    e->lead = lead;
    e->trail = trail;
    if (isTool(it)) {
      e->own.push_back(gutterFor(it, ch) + toolFoldLine(it, spin, contentWidth, now));
      for (auto& l : toolContinuation(it, contentWidth)) e->own.push_back(std::move(l));
    } else {
      e->text = textEntryLines(it, contentWidth, pal, ch);
    }
    // old refers to the slot itself, so sizes are compared before the slot is overwritten. An
    // equal size leaves all later starts valid.
    if (!old || old->size() != e->size()) redo = std::min(redo, i);
    entries_[i] = std::move(e);
    ++laid_out_;
  }
  if (starts_.size() != n + 1) {
    starts_.resize(n + 1);
    redo = std::min(redo, n);
  }
  if (all) redo = 0;
  starts_[0] = 0;
  // Block sizes 5, 1 and 2 give starts 0, 5, 6, 8.
  for (size_t i = redo; i < n; ++i) starts_[i + 1] = starts_[i] + entries_[i]->size();
}

int TranscriptLayout::BlockOf(int line) const {
  if (line < 0 || line >= TotalLines()) return -1;
  auto it = std::upper_bound(starts_.begin(), starts_.end(), line);
  return static_cast<int>(it - starts_.begin()) - 1;
}

int TranscriptLayout::EntryAt(int line) const {
  const int e = BlockOf(line);
  if (e < 0) return -1;
  const Entry& en = *entries_[e];
  const int at = line - starts_[e] - en.lead;
  return at >= 0 && at < static_cast<int>(en.lines().size()) ? e : -1;
}

int TranscriptLayout::FirstLine(int entry) const {
  if (entry < 0 || entry >= Entries()) return -1;
  return starts_[entry] + entries_[entry]->lead;
}

int TranscriptLayout::LastLine(int entry) const {
  if (entry < 0 || entry >= Entries()) return -2;
  // An entry without text gives first - 1; the -2 above likewise stays below FirstLine's -1.
  return FirstLine(entry) + static_cast<int>(entries_[entry]->lines().size()) - 1;
}

// The reference points into the layout, so it must not be kept across an Update.
const std::string& TranscriptLayout::Line(int line) const {
  const int e = BlockOf(line);
  if (e < 0) return kEmpty;
  const Entry& en = *entries_[e];
  const int at = line - starts_[e];
  if (at < en.lead) return rule_;
  const auto& lines = en.lines();
  if (at - en.lead < static_cast<int>(lines.size())) return lines[at - en.lead];
  return kEmpty;
}

}  // namespace kiv::ui

// The transcript pane's lines, laid out entry by entry and kept from one refresh to the next.
//
// Each merged entry (an item or a client notice block) keeps its own lines and its line count;
// a prefix of the counts ties every pane line to its entry. A refresh lays out again only the
// entries whose shown text changed (every entry after a change of width or palette), and the
// prefix is redone from the first entry whose count moved, so a streamed delta or a key costs
// the changed entry and the lines drawn, not the transcript. Entries are immutable once made
// and shared between copies of the model. Not thread-safe: the UI loop owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kiv::ui {

struct Item;
struct palette;

class TranscriptLayout {
 public:
  // Brings the layout up to date with the merged entries at a pane width. `now` (Unix ms) and
  // `spin` time live tool calls, which are laid out again every time.
  void Update(const std::vector<const Item*>& items, int width, int spin, const palette& pal, int64_t now);

  // Lines in all (0 for an empty transcript).
  int TotalLines() const { return starts_.empty() ? 0 : starts_.back(); }
  int Entries() const { return static_cast<int>(entries_.size()); }
  // The merged index a line belongs to: -1 for a rule or blank line and for a line out of range.
  int EntryAt(int line) const;
  // The first and the last line of an entry's own text (last < first when it has none).
  int FirstLine(int entry) const;
  int LastLine(int entry) const;
  // One line's text ("" out of range).
  const std::string& Line(int line) const;
  // The width laid out for (-1 before the first Update).
  int Width() const { return width_; }
  // Entries laid out since the layout was made: what the updates cost.
  int64_t LaidOut() const { return laid_out_; }

 private:
  struct Entry;
  // The block of an entry at `e`, and the line's place in it.
  int BlockOf(int line) const;

  std::vector<std::shared_ptr<const Entry>> entries_;
  std::vector<int> starts_;  // starts_[e]: first line of entry e's block; one more for the end
  std::string rule_;         // the line that opens a user turn at this width
  int width_ = -1;
  bool dark_ = false;
  int64_t laid_out_ = 0;
};

}  // namespace kiv::ui

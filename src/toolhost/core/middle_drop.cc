#include "toolhost/core/middle_drop.h"

#include <algorithm>
#include <cstdint>

namespace kiv::toolhost {
namespace {

bool Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

MiddleDrop::MiddleDrop(size_t max, Marker marker) : marker_(std::move(marker)), max_(max) {
  tail_keep_ = std::min<size_t>(size_t{1} << 20, max / 4);
  // The marker's room: its longest form, a line break on either side.
  const size_t marker_room = marker_(SIZE_MAX).size() + 2;
  head_room_ = max > tail_keep_ + marker_room ? max - tail_keep_ - marker_room : 0;
}

std::string_view MiddleDrop::Add(std::string_view piece) {
  if (piece.empty()) return {};
  std::string_view kept;
  if (!full_) {
    const size_t room = head_room_ - head_;
    if (piece.size() <= room) {
      kept = piece;
    } else {
      full_ = true;
      if (const size_t nl = piece.substr(0, room).rfind('\n'); nl != std::string_view::npos) {
        kept = piece.substr(0, nl + 1);
      } else if (head_ == 0 || head_last_ != '\n') {
        // Within a line already (or nothing kept yet): as much of it as fits.
        size_t cut = room;
        while (cut > 0 && room - cut < 3 && Continuation(piece[cut])) --cut;
        kept = piece.substr(0, cut);
      }
    }
    head_ += kept.size();
    if (!kept.empty()) head_last_ = kept.back();
    piece.remove_prefix(kept.size());
    if (piece.empty()) return kept;
  }
  // The end: a window of what the bound leaves after the beginning at least (so an output that
  // fits after all is kept whole), let go from its front in large steps.
  const size_t window = max_ - std::min(max_, head_);
  if (piece.size() >= window) {
    dropped_ += tail_.size() + piece.size() - window;
    tail_.assign(piece.substr(piece.size() - window));
    return kept;
  }
  tail_.append(piece);
  if (tail_.size() > 2 * window) {
    const size_t cut = tail_.size() - window;
    dropped_ += cut;
    tail_.erase(0, cut);
  }
  return kept;
}

std::string MiddleDrop::End() {
  if (dropped_ == 0 && head_ + tail_.size() <= max_) {
    // It all fits after all: nothing is dropped.
    std::string out;
    out.swap(tail_);
    return out;
  }
  std::string_view end = tail_;
  size_t dropped = dropped_;
  if (end.size() > tail_keep_) {
    dropped += end.size() - tail_keep_;
    end.remove_prefix(end.size() - tail_keep_);
  }
  // The kept end starts a line (or, with no line break in it, a character).
  if (const size_t nl = end.find('\n'); nl != std::string_view::npos && nl + 1 < end.size()) {
    dropped += nl + 1;
    end.remove_prefix(nl + 1);
  } else {
    while (!end.empty() && Continuation(end.front())) {
      ++dropped;
      end.remove_prefix(1);
    }
  }
  std::string out;
  out.reserve(end.size() + 256);
  if (head_ > 0 && head_last_ != '\n') out.push_back('\n');
  out += marker_(dropped);
  out.push_back('\n');
  out.append(end);
  tail_ = std::string();
  dropped_ = 0;
  return out;
}

}  // namespace kiv::toolhost

// The one way a tool's output is kept within a byte bound: its beginning and its end are kept, its
// middle is dropped, and one line says how much went. What a build prints last (the failing test,
// the error, the exit) is what a reader needs most, so no bound on an output keeps only its
// beginning. The tool host bounds what a command prints this way, and the server what a peer
// sends it; the host's result, with its line, fits the server's bound, so the server never cuts
// again what the host kept.
//
//   MiddleDrop bound(max, [](size_t n) { return fmt::format("[{} bytes dropped]", n); });
//   for (piece : output) kept += bound.Add(piece);
//   kept += bound.End();  // kept.size() <= max
//
// Memory stays bounded whatever is added: the end is a rolling window of at most twice the bound.
// Fed in order from one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kiv::toolhost {

class MiddleDrop {
 public:
  // The line put where n bytes were dropped, without line breaks around it.
  using Marker = std::function<std::string(size_t n)>;

  // Everything kept (beginning, marker line, end) is at most max bytes once max leaves room for
  // the marker; the end kept is a quarter of max, at most 1 MiB.
  MiddleDrop(size_t max, Marker marker);

  // What of piece joins the kept beginning: all of it while the beginning has room; then, for the
  // piece that fills it, a prefix up to its last line break that fits, or, with none, as much as
  // fits (cut before a character) when the beginning ends inside a line or is empty; nothing after
  // that. The rest is held as the end.
  std::string_view Add(std::string_view piece);
  // Whether the beginning is full: from now on Add keeps nothing for it.
  bool full() const { return full_; }
  // What follows the kept beginning once everything was added: what was held back, whole, when
  // all of it fits the bound; else a line break (unless the beginning ends with one), the marker line and the last
  // bytes, from the start of a line when one starts within them. Call it once.
  std::string End();

 private:
  Marker marker_;
  size_t max_ = 0;
  size_t head_room_ = 0;  // what the beginning may take
  size_t tail_keep_ = 0;  // what of the end is kept
  size_t head_ = 0;       // what the beginning took
  char head_last_ = '\n';
  bool full_ = false;
  size_t dropped_ = 0;  // held back and let go from the front of tail_
  std::string tail_;
};

}  // namespace kiv::toolhost

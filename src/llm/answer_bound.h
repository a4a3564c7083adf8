// The one bound on what a model may answer in one call.
//
// A turn stores the answer whole and every peer reads it back in one frame (the chat answer,
// session.messages), so the answer's text, tool arguments and reasoning together must stay well
// under what a frame carries (64 MiB, of which an answer's result takes at most half), leaving
// room for JSON escaping and the envelope. The model
// clients count an answer while they read it and stop reading as soon as it passes the bound, so
// a huge stream is refused after about the bound's worth of bytes, never buffered whole. The
// refusal is final (a retry would read the same answer again) and nothing of the answer is kept.
//
//   AnswerBound bound(max_answer_bytes);
//   if (!bound.Add(piece.size())) return false;  // stop reading; bound.Refusal() is the error
//
// One counter serves one call on one thread.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace kiv::llm {

// The default bound, in bytes.
inline constexpr size_t kMaxAnswerBytes = size_t{24} << 20;

class AnswerBound {
 public:
  explicit AnswerBound(size_t max) : max_(max) {}

  // Counts n more bytes of the answer; false once the total is over the bound.
  bool Add(size_t n) {
    total_ += n;
    return total_ <= max_;
  }
  // Takes the length an answer declares before its bytes arrive: false, and the bound is over,
  // when that length is; otherwise nothing is counted yet.
  bool Declare(size_t n) {
    if (n <= max_) return true;
    if (n > total_) total_ = n;
    return false;
  }
  bool over() const { return total_ > max_; }
  size_t total() const { return total_; }
  size_t max() const { return max_; }

  // "the model's answer is N MiB, over the M MiB a turn keeps"
  Error Refusal() const;

 private:
  size_t max_;
  size_t total_ = 0;
};

// A byte count in MiB for a person: whole numbers bare, others rounded up to one decimal, so a
// count just past a bound never reads as the bound itself.
std::string MiBText(size_t bytes);

}  // namespace kiv::llm

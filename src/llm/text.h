// Lenient reading of the text a provider sends.
//
// Providers stream text in pieces cut wherever a token ends, and some cut inside a character: a
// UTF-8 sequence split over two deltas, or a UTF-16 surrogate pair sent as two escapes in two
// chunks. Others send bytes that are not UTF-8 at all. None of that may drop text or fail a call:
// each invalid sequence and each lone surrogate becomes U+FFFD, and a character split over two
// pieces is joined again.
//
// The pieces fit together like this: RepairJSON makes a chunk that a strict JSON reader refuses
// for its text alone acceptable (so its structure can be read); DecodeLiteral reads one string
// literal of the original chunk without losing a surrogate half at its ends; TextStream joins the
// pieces of one text in arrival order and hands on only valid UTF-8. Plain functions of their
// arguments, except TextStream, which one caller owns.
#pragma once

#include <string>
#include <string_view>

namespace kiv::llm {

// s with each invalid UTF-8 sequence replaced by U+FFFD: for error texts built from provider bytes.
std::string ValidText(std::string_view s);
// Whether s is valid UTF-8 (no surrogates, no truncated or overlong sequences).
bool IsValidText(std::string_view s);

// Rewrites the string literals of JSON text so a strict reader takes them: each byte of invalid
// UTF-8 becomes U+FFFD and each \u escape of a surrogate that is not half of an escaped pair
// becomes \ufffd. Everything outside string literals is copied unchanged. Returns false, leaving
// out alone, when the text needed no change.
bool RepairJSON(std::string_view text, std::string& out);

// The text of a JSON string literal's contents (the bytes between its quotes). Bytes are kept as
// they are, valid or not, and an escaped surrogate that is not half of an escaped pair is written
// as its three-byte form, so that a TextStream can join it with the other half from the next piece.
std::string DecodeLiteral(std::string_view contents);

// Joins the pieces of one text into valid UTF-8. Push hands on everything that is complete and
// holds back an incomplete sequence at the end of a piece (a truncated UTF-8 sequence or the first
// half of a surrogate pair) until the next piece shows whether it completes; Flush gives the held
// bytes up as one U+FFFD. Invalid bytes become U+FFFD one byte at a time; a lone surrogate half in
// its three-byte form becomes one U+FFFD.
class TextStream {
 public:
  // Appends to out the valid text that piece completes.
  void Push(std::string_view piece, std::string& out);
  // Appends U+FFFD to out when bytes are held back, and forgets them.
  void Flush(std::string& out);
  bool holding() const { return !held_.empty(); }

 private:
  std::string held_;  // at most 5 bytes: an incomplete sequence, or a high surrogate and part of its pair
};

}  // namespace kiv::llm

/*
 * Rewrites control characters and invalid UTF-8 into visible text before they reach a terminal.
 * TerminalOutput swaps a TerminalFilter in as the buffer of std::cout or std::cerr, and whatever
 * is printed then arrives through overflow or xsputn. Both hand it to write, which joins it to the
 * bytes held in pending_, converts what is complete and passes that on to the wrapped buffer. That
 * buffer must outlive the filter, whose destructor still writes to it.
 */
#include "base/terminal.h"

#include <unistd.h>

#include <iostream>

#include "base/format.h"

namespace kiv {

namespace {

void appendHex2(std::string& out, unsigned char c) {
  constexpr char kHex[] = "0123456789abcdef";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// The length of an unfinished but so far valid rune at the end of s (1 to 3 bytes), else 0.
size_t unfinishedRune(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const size_t start = s.size() - back;
    const auto lead = static_cast<unsigned char>(s[start]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
    size_t need = 0;
    if (lead >= 0xC2 && lead <= 0xDF) need = 2;
    if (lead >= 0xE0 && lead <= 0xEF) need = 3;
    if (lead >= 0xF0 && lead <= 0xF4) need = 4;
    if (need <= back) return 0;
    for (size_t i = 1; i < back; ++i) {
      const auto c = static_cast<unsigned char>(s[start + i]);
      unsigned char lo = 0x80, hi = 0xBF;
      // These narrower second-byte ranges rule out overlong forms, surrogates and values above
      // U+10FFFF. ED A0 can never become valid, so it is not held back.
      if (i == 1 && lead == 0xE0) lo = 0xA0;
      if (i == 1 && lead == 0xED) hi = 0x9F;
      if (i == 1 && lead == 0xF0) lo = 0x90;
      if (i == 1 && lead == 0xF4) hi = 0x8F;
      if (c < lo || c > hi) return 0;
    }
    return back;
  }
  return 0;
}

void appendTerminalRunes(std::string& out, std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const char32_t r = d.rune;
    // The width tells a bad byte from a genuine U+FFFD, which takes three bytes and passes
    // unchanged.
    if (r == 0xFFFD && d.width == 1) {
      out += "\\x";
      appendHex2(out, static_cast<unsigned char>(s[0]));
    } else if (r == '\n' || r == '\t' || (r == '\r' && s.size() > 1 && s[1] == '\n')) {
      out.push_back(static_cast<char>(r));
    } else if (r < 0x20) {
      out.push_back('^');
      // ESC is 0x1B, and 0x1B + 0x40 is 0x5B, '['.
      out.push_back(static_cast<char>(r + 0x40));
    } else if (r == 0x7F) {
      out += "^?";
    } else if (r >= 0x80 && r < 0xA0) {
      out += "\\u00";
      appendHex2(out, static_cast<unsigned char>(r));
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
}

}  // namespace

std::string TerminalText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendTerminalRunes(out, s);
  return out;
}

size_t AppendTerminalText(std::string& out, std::string_view s) {
  size_t keep = unfinishedRune(s);
  // Whether this carriage return stays or becomes ^M depends on the next byte.
  if (keep == 0 && !s.empty() && s.back() == '\r') keep = 1;
  const size_t done = s.size() - keep;
  appendTerminalRunes(out, s.substr(0, done));
  return done;
}

bool ShowsOnTerminal(int fd) { return ::isatty(fd) == 1; }

TerminalFilter::~TerminalFilter() {
  if (!pending_.empty()) {
    // Nothing can follow now, so a held E2 82 comes out as \xe2\x82.
    std::string shown = TerminalText(pending_);
    dest_->sputn(shown.data(), static_cast<std::streamsize>(shown.size()));
  }
  dest_->pubsync();
}

bool TerminalFilter::write(std::string_view s) {
  pending_.append(s);
  std::string shown;
  size_t done = AppendTerminalText(shown, pending_);
  pending_.erase(0, done);
  // Compares against the converted length, which can exceed the input's, so callers get only all
  // or nothing.
  return dest_->sputn(shown.data(), static_cast<std::streamsize>(shown.size())) ==
         static_cast<std::streamsize>(shown.size());
}

TerminalFilter::int_type TerminalFilter::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return write(std::string_view(&ch, 1)) ? c : traits_type::eof();
}

std::streamsize TerminalFilter::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  return write(std::string_view(s, static_cast<size_t>(n))) ? n : 0;
}

// Pending bytes stay held through a flush, as their ending may still come.
int TerminalFilter::sync() { return dest_->pubsync(); }

TerminalOutput::TerminalOutput() {
  if (ShowsOnTerminal(STDOUT_FILENO)) {
    std::cout.flush();
    out_ = std::make_unique<TerminalFilter>(std::cout.rdbuf());
    old_out_ = std::cout.rdbuf(out_.get());
  }
  if (ShowsOnTerminal(STDERR_FILENO)) {
    std::cerr.flush();
    err_ = std::make_unique<TerminalFilter>(std::cerr.rdbuf());
    old_err_ = std::cerr.rdbuf(err_.get());
  }
}

TerminalOutput::~TerminalOutput() {
  if (out_) {
    std::cout.flush();
    std::cout.rdbuf(old_out_);
    // Destroyed only after the stream has its old buffer back, so std::cout never points at a dead
    // filter.
    out_.reset();
  }
  if (err_) {
    std::cerr.flush();
    std::cerr.rdbuf(old_err_);
    err_.reset();
  }
}

}  // namespace kiv

// Key presses read from a terminal in raw mode, named the way the UI code tests them:
// "ctrl+c", "esc", "enter", "tab", "up", "down", "pgup", "pgdown", "ctrl+u", "ctrl+d", "ctrl+o",
// "alt+left", "alt+b", "backspace", or the typed characters themselves ("a", "Y", "2", " ").
//
// KeyDecoder turns the bytes of the terminal into keys. A bracketed paste (ESC "[200~" ...
// ESC "[201~") becomes one key holding the pasted text with its line feeds (carriage returns
// become line feeds). What the decoder holds between reads is bounded: a paste is cut at
// kMaxPasteBytes and the rest of it dropped, and an escape sequence longer than
// kMaxSequenceBytes is dropped. A report the terminal sends unasked or late (ESC "]", digits,
// up to BEL or ESC "\", such as the answer to the background-colour query) is no key and is
// dropped whole whenever it comes; past kMaxReportBytes the rest of it is dropped as it arrives.
// Not thread-safe; one decoder per input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::tui {

enum class KeyType {
  kRunes,  // typed or pasted characters
  kNull,   // ctrl+@ (byte 0)
  kCtrl,   // ctrl+letter and the other control bytes, named by `ctrl`
  kEnter,
  kTab,
  kBackspace,
  kEsc,
  kSpace,
  kUp,
  kDown,
  kRight,
  kLeft,
  kShiftTab,
  kHome,
  kEnd,
  kPgUp,
  kPgDown,
  kDelete,
  kInsert,
  kF,  // function key, number in `fn`
};

struct Key {
  KeyType type = KeyType::kRunes;
  std::u32string runes;  // the characters of kRunes and kSpace
  char ctrl = 0;         // kCtrl: the letter or sign after "ctrl+" ('a', '\\', ']', '^', '_')
  int fn = 0;            // kF: 1 to 20
  bool alt = false;
  bool shift = false;  // arrows and navigation keys
  bool control = false;
  bool paste = false;  // kRunes from a bracketed paste

  // The key's name: "ctrl+c", "alt+left", "enter", "a", "alt+b", " ".
  std::string String() const;
  // The characters the key carries as UTF-8 ("" when none).
  std::string Text() const;
};

// Makes a key of typed characters (tests and programs that inject keys).
Key RunesKey(std::string_view text, bool paste = false);
// Makes a named key from its name ("enter", "ctrl+c", "alt+left", "a"; "space" for " ").
Key NamedKey(std::string_view name);

class KeyDecoder {
 public:
  static constexpr size_t kMaxPasteBytes = 1 << 20;
  static constexpr size_t kMaxSequenceBytes = 64;
  static constexpr size_t kMaxReportBytes = 512;

  // Decodes what it can of the bytes; an incomplete escape sequence or UTF-8 rune at the end is
  // kept for the next call.
  void Feed(std::string_view bytes, std::vector<Key>* out);
  // True when bytes are held back (a lone ESC, a partial sequence or rune). The reader waits a
  // moment for the rest and then calls Flush.
  bool Pending() const { return !buf_.empty() && !in_paste_; }
  // Gives up waiting: a lone ESC becomes the esc key, any other partial input is dropped.
  void Flush(std::vector<Key>* out);

 private:
  // Decodes one key from buf_ at pos; returns bytes used, or 0 when more input is needed.
  size_t DecodeOne(std::string_view s, std::vector<Key>* out);
  void FinishPaste(std::vector<Key>* out);
  // Decodes a terminal report at the start of s (ESC "]" seen); bytes used, or 0 for more input.
  size_t DecodeReport(std::string_view s);
  // Drops the rest of a report cut at the bound; bytes used.
  size_t SkipReport(std::string_view s);

  std::string buf_;
  bool discarding_ = false;  // inside an overlong escape sequence
  bool in_report_ = false;   // inside a terminal report whose start was dropped
  size_t report_bytes_ = 0;  // bytes of that report dropped so far
  bool in_paste_ = false;
  std::string paste_;
  bool paste_overflow_ = false;
};

}  // namespace kiv::tui

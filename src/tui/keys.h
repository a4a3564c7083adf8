// Key presses read from a terminal in raw mode, named the way the UI code tests them:
// "ctrl+c", "esc", "enter", "tab", "up", "down", "pgup", "pgdown", "ctrl+u", "ctrl+d", "ctrl+o",
// "alt+left", "alt+b", "backspace", or the typed characters themselves ("a", "Y", "2", " ").
//
// KeyDecoder turns the bytes of the terminal into keys. A bracketed paste (ESC "[200~" ...
// ESC "[201~") becomes one key holding the pasted text with its line feeds (carriage returns
// become line feeds). What the decoder holds between reads is bounded: a paste is cut at
// kMaxPasteBytes, at the last grapheme boundary before it, and the rest of it dropped and counted
// (Key::cut); an escape sequence longer than kMaxSequenceBytes is dropped.
//
// A report the terminal sends, asked or not, is no key and is dropped whole however its bytes
// are spread in time: an operating-system command (ESC "]" digits ... BEL or ESC "\"), a device
// control string (ESC "P" ... ESC "\"), and the control-sequence reports (cursor position
// "ESC [ row ; col R", device attributes "ESC [ ? ... c", mode reports "... $ y", focus "ESC [ I"
// and "ESC [ O", status "... n"). Once its introducer is seen, the decoder drops its bytes as they
// come, whatever its length, until its end (or a byte no report holds); one that stops coming
// before its end is dropped report_timeout after its last byte: a report is never typed. Only a lone ESC, which may be the esc key, waits the short esc_timeout; when the
// rest of a report follows the esc key it made, within report_timeout, that rest is dropped too.
// Keys whose bytes come before or after a report are kept.
//
// Time is a parameter (Feed and Expire take the current time), so the waits can be tested
// without sleeping. Not thread-safe; one decoder per input.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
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
  // A paste cut at the decoder's bound: the characters it left out, counted as the input line
  // would hold them (SanitizeInput).
  size_t cut = 0;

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
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;

  static constexpr size_t kMaxPasteBytes = 1 << 20;
  static constexpr size_t kMaxSequenceBytes = 64;
  static constexpr size_t kMaxReportBytes = 512;
  static constexpr std::chrono::milliseconds kEscTimeout{40};
  static constexpr std::chrono::milliseconds kReportTimeout{5000};

  KeyDecoder() = default;
  KeyDecoder(std::chrono::milliseconds esc_timeout, std::chrono::milliseconds report_timeout)
      : esc_timeout_(esc_timeout), report_timeout_(report_timeout) {}

  // Decodes what it can of the bytes, which came at `now`; an incomplete escape sequence,
  // report or UTF-8 rune at the end is kept for the next call.
  void Feed(std::string_view bytes, std::vector<Key>* out, Time now = Clock::now());
  // When the reader should call Expire if no byte comes first; none while nothing waits (or a
  // paste, which waits for its end however long).
  std::optional<Time> Deadline() const;
  // Gives up what waits when its deadline is at or before `now`: a lone ESC becomes the esc key,
  // a report or a partial sequence is dropped, a held text is typed.
  void Expire(Time now, std::vector<Key>* out);
  // Gives up waiting whatever the time (Expire with the deadline reached).
  void Flush(std::vector<Key>* out);
  // True when bytes are held back (a lone ESC, a partial sequence, report or rune).
  bool Pending() const { return Deadline().has_value(); }
  // Bytes held back for the next call, a paste's kept text aside: never more than
  // kMaxReportBytes, however long a sequence or report runs.
  size_t Held() const { return buf_.size(); }
  // A report is due (the program asked the terminal something) until `until`: a lone ESC then
  // waits as long as a report does before it counts as the esc key.
  void ExpectReport(Time until) { expect_until_ = until; }

 private:
  enum class Report { kNone, kOSC, kDCS, kCSI };

  // Decodes one key from s; returns bytes used, or 0 when more input is needed.
  size_t DecodeOne(std::string_view s, std::vector<Key>* out);
  // After a lone ESC became the esc key: the rest of a report that s starts with; bytes used,
  // 0 when s starts no report, npos when more input is needed to tell.
  size_t ReportRest(std::string_view s);
  void FinishPaste(std::vector<Key>* out);
  // Takes the next bytes of a paste: kept up to the bound, counted past it.
  void TakePaste(std::string_view bytes);
  // Keeps the first dropped bytes of a paste and counts them all.
  void TakeDropped(std::string_view bytes);
  // Counts dropped paste bytes as characters of the input line.
  void TallyDropped(std::string_view bytes);
  // Drops the bytes of the report being read; bytes used.
  size_t SkipReport(std::string_view s);
  void Decode(std::vector<Key>* out);
  // Whether the held bytes start a report (and so wait report_timeout).
  bool HoldingReport() const;

  std::chrono::milliseconds esc_timeout_ = kEscTimeout;
  std::chrono::milliseconds report_timeout_ = kReportTimeout;
  std::string buf_;
  Time now_{};             // the time of the bytes being decoded
  Time last_byte_{};       // when bytes last came
  Time expect_until_{};    // a report is due until then
  // After a lone ESC became the esc key (gap_esc_ with gap_ kNone), or a report of kind gap_
  // was given up, the rest of that report may still come until gap_until_; it is dropped.
  bool gap_esc_ = false;   // with gap_ set: the report was given up on a held ESC
  bool gap_key_ = false;   // a lone ESC became the esc key
  Report gap_ = Report::kNone;
  Time gap_until_{};
  bool gap_hold_ = false;  // the held bytes may be such a rest: typed when the wait runs out
  Report report_ = Report::kNone;  // inside a report, whose bytes are dropped as they come
  size_t report_bytes_ = 0;        // bytes of that report so far
  bool in_paste_ = false;
  std::string paste_;
  bool paste_overflow_ = false;
  // Past the bound: the first dropped bytes (to find the grapheme boundary of the cut), the
  // characters dropped so far, a rune cut off at the end of the last dropped chunk, and whether
  // that chunk ended with a carriage return (a line feed after it is part of the same break).
  std::string paste_next_;
  size_t paste_cut_ = 0;
  std::string paste_carry_;
  bool paste_cr_ = false;
};

}  // namespace kiv::tui

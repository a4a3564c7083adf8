#include "tui/keys.h"

#include <charconv>
#include <utility>

#include "base/format.h"
#include "tui/text.h"
#include "tui/textarea.h"

namespace kiv::tui {

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

struct NameEntry {
  KeyType type;
  std::string_view name;
};
constexpr NameEntry kNames[] = {
    {KeyType::kNull, "ctrl+@"},   {KeyType::kEnter, "enter"},       {KeyType::kTab, "tab"},
    {KeyType::kBackspace, "backspace"}, {KeyType::kEsc, "esc"},     {KeyType::kSpace, " "},
    {KeyType::kUp, "up"},         {KeyType::kDown, "down"},         {KeyType::kRight, "right"},
    {KeyType::kLeft, "left"},     {KeyType::kShiftTab, "shift+tab"}, {KeyType::kHome, "home"},
    {KeyType::kEnd, "end"},       {KeyType::kPgUp, "pgup"},         {KeyType::kPgDown, "pgdown"},
    {KeyType::kDelete, "delete"}, {KeyType::kInsert, "insert"},
};

bool IsNavigation(KeyType t) {
  switch (t) {
    case KeyType::kUp: case KeyType::kDown: case KeyType::kRight: case KeyType::kLeft:
    case KeyType::kHome: case KeyType::kEnd: case KeyType::kPgUp: case KeyType::kPgDown:
    case KeyType::kDelete: case KeyType::kInsert: case KeyType::kF:
      return true;
    default:
      return false;
  }
}

Key Simple(KeyType t) {
  Key k;
  k.type = t;
  if (t == KeyType::kSpace) k.runes = U" ";
  return k;
}

Key Ctrl(char c) {
  Key k;
  k.type = KeyType::kCtrl;
  k.ctrl = c;
  return k;
}

// xterm modifier parameter: 1 + (shift 1, alt 2, ctrl 4).
void ApplyModifier(Key& k, int mod) {
  if (mod < 2) return;
  int bits = mod - 1;
  k.shift = bits & 1;
  k.alt = bits & 2;
  k.control = bits & 4;
}

int ParseInt(std::string_view s, int fallback) {
  int v = fallback;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return fallback;
  return v;
}

// Decodes a control byte or a space; false for anything else.
bool ControlKey(unsigned char b, Key* k) {
  switch (b) {
    case 0x00: *k = Simple(KeyType::kNull); return true;
    case 0x09: *k = Simple(KeyType::kTab); return true;
    case 0x0a: case 0x0d: *k = Simple(KeyType::kEnter); return true;
    case 0x1b: *k = Simple(KeyType::kEsc); return true;
    case 0x1c: *k = Ctrl('\\'); return true;
    case 0x1d: *k = Ctrl(']'); return true;
    case 0x1e: *k = Ctrl('^'); return true;
    case 0x1f: *k = Ctrl('_'); return true;
    case 0x20: *k = Simple(KeyType::kSpace); return true;
    case 0x7f: *k = Simple(KeyType::kBackspace); return true;
    default:
      if (b >= 1 && b <= 26) {
        *k = Ctrl(static_cast<char>('a' + b - 1));
        return true;
      }
      return false;
  }
}

// Bytes a UTF-8 lead byte announces (1 for a stray byte).
size_t RuneLength(unsigned char b) {
  if (b >= 0xf0 && b <= 0xf4) return 4;
  if (b >= 0xe0) return b <= 0xef ? 3 : 1;
  if (b >= 0xc2) return 2;
  return 1;
}

}  // namespace

std::string Key::Text() const { return FromRunes(runes); }

std::string Key::String() const {
  std::string prefix;
  if (alt) prefix += "alt+";
  if (type == KeyType::kRunes) return prefix + Text();
  if (type == KeyType::kCtrl) return prefix + "ctrl+" + std::string(1, ctrl);
  if (IsNavigation(type)) {
    if (control) prefix += "ctrl+";
    if (shift) prefix += "shift+";
  }
  if (type == KeyType::kF) return prefix + "f" + std::to_string(fn);
  for (const auto& e : kNames) {
    if (e.type == type) return prefix + std::string(e.name);
  }
  return prefix + "unknown";
}

Key RunesKey(std::string_view text, bool paste) {
  Key k;
  k.type = KeyType::kRunes;
  k.runes = ToRunes(text);
  k.paste = paste;
  return k;
}

Key NamedKey(std::string_view name) {
  Key k;
  bool alt = false, ctrl = false, shift = false;
  while (true) {
    if (name.starts_with("alt+") && name.size() > 4) {
      alt = true;
      name.remove_prefix(4);
    } else if (name.starts_with("ctrl+") && name.size() > 5) {
      ctrl = true;
      name.remove_prefix(5);
    } else if (name.starts_with("shift+") && name.size() > 6 && name != "shift+tab") {
      shift = true;
      name.remove_prefix(6);
    } else {
      break;
    }
  }
  if (name == "space") name = " ";
  bool found = false;
  for (const auto& e : kNames) {
    if (e.name == name) {
      k = Simple(e.type);
      found = true;
      break;
    }
  }
  if (!found && name.size() >= 2 && name[0] == 'f' && name.find_first_not_of("0123456789", 1) == std::string_view::npos) {
    k.type = KeyType::kF;
    k.fn = ParseInt(name.substr(1), 1);
    found = true;
  }
  if (found) {
    k.control = ctrl && IsNavigation(k.type);
    k.shift = shift;
  } else if (ctrl && name.size() == 1) {
    if (name[0] == '@') k = Simple(KeyType::kNull);
    else k = Ctrl(name[0]);
  } else {
    k = RunesKey(name);
  }
  k.alt = alt;
  return k;
}

namespace {

constexpr size_t kPasteNextBytes = 64;  // enough for any grapheme cluster's next rune

// The length of the longest prefix of s that does not end inside a UTF-8 rune.
size_t WholeRunes(std::string_view s) {
  for (size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xc0) == 0x80) continue;
    size_t need = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    return need > back && b >= 0xc0 && b < 0xf8 ? s.size() - back : s.size();
  }
  return s.size();
}

}  // namespace

void KeyDecoder::TallyDropped(std::string_view bytes) {
  std::string s = std::exchange(paste_carry_, std::string());
  s.append(bytes);
  const size_t whole = WholeRunes(s);
  paste_carry_ = s.substr(whole);
  std::u32string runes = ToRunes(std::string_view(s).substr(0, whole));
  if (runes.empty()) return;
  // A line feed right after a counted carriage return is the same line break.
  std::u32string_view rest = runes;
  if (paste_cr_ && rest.front() == '\n') rest.remove_prefix(1);
  paste_cr_ = runes.back() == '\r';
  paste_cut_ += SanitizeInput(rest).size();
}

void KeyDecoder::TakePaste(std::string_view bytes) {
  if (!paste_overflow_) {
    size_t room = kMaxPasteBytes - paste_.size();
    if (bytes.size() <= room) {
      paste_.append(bytes);
      return;
    }
    // The kept part ends on a whole rune; where grapheme clusters part is settled at the end.
    paste_.append(bytes.substr(0, room));
    const size_t whole = WholeRunes(paste_);
    std::string dropped = paste_.substr(whole);
    paste_.resize(whole);
    dropped.append(bytes.substr(room));
    paste_overflow_ = true;
    TakeDropped(dropped);
    return;
  }
  TakeDropped(bytes);
}

void KeyDecoder::TakeDropped(std::string_view bytes) {
  if (paste_next_.size() < kPasteNextBytes) {
    paste_next_.append(bytes.substr(0, kPasteNextBytes - paste_next_.size()));
  }
  TallyDropped(bytes);
}

void KeyDecoder::FinishPaste(std::vector<Key>* out) {
  size_t cut = 0;
  if (paste_overflow_) {
    // Back to the start of the grapheme cluster the bound went through, so no letter loses its
    // accents; what goes back is counted with the rest that was left out.
    std::u32string runes = ToRunes(paste_);
    const size_t kept = runes.size();
    std::u32string next = ToRunes(std::string_view(paste_next_).substr(0, WholeRunes(paste_next_)));
    runes += next;
    size_t start = kept;
    if (!next.empty()) start = static_cast<size_t>(GraphemeStartBefore(runes, static_cast<int>(kept) + 1));
    std::u32string_view back = std::u32string_view(runes).substr(start, kept - start);
    cut = paste_cut_ + SanitizeInput(back).size();
    if (!back.empty() && back.back() == '\r' && next.front() == '\n') --cut;  // CR LF: one break
    if (!paste_carry_.empty()) cut += SanitizeInput(ToRunes(paste_carry_)).size();
    if (start < kept) paste_ = FromRunes(std::u32string_view(runes).substr(0, start));
  }
  std::string text;
  text.reserve(paste_.size());
  for (size_t i = 0; i < paste_.size(); ++i) {
    if (paste_[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < paste_.size() && paste_[i + 1] == '\n') ++i;
    } else {
      text.push_back(paste_[i]);
    }
  }
  paste_.clear();
  paste_overflow_ = false;
  paste_next_.clear();
  paste_cut_ = 0;
  paste_carry_.clear();
  paste_cr_ = false;
  in_paste_ = false;
  if (text.empty() && cut == 0) return;
  Key k = RunesKey(text, true);
  k.cut = cut;
  out->push_back(std::move(k));
}

namespace {

// A complete control sequence that only a terminal's report has: a private marker, intermediate
// bytes, a cursor position ("row;col R" with a row other than 1, which F3 with a modifier
// keeps), device attributes, status, window and mode reports, focus in and out.
bool CsiIsReport(std::string_view params, char final) {
  if (!params.empty() && std::string_view("<=>?").find(params[0]) != std::string_view::npos) return true;
  for (char c : params) {
    if (c >= 0x20 && c <= 0x2f) return true;
  }
  if (std::string_view("cntyIO").find(final) != std::string_view::npos) return true;
  if (final == 'R') {
    size_t semi = params.find(';');
    return semi != std::string_view::npos && params.substr(0, semi) != "1";
  }
  return false;
}

// The end of a control sequence's parameters and intermediates in s from `from`: the index of its
// final byte, s.size() when more is needed, npos when a byte no sequence holds comes first.
size_t CsiFinal(std::string_view s, size_t from) {
  for (size_t j = from; j < s.size(); ++j) {
    unsigned char f = static_cast<unsigned char>(s[j]);
    if (f >= 0x40 && f <= 0x7e) return j;
    if (f < 0x20 || f > 0x3f) return std::string_view::npos;
  }
  return s.size();
}

bool IsIntroducerParam(unsigned char b) { return (b >= 0x20 && b <= 0x3f) || b == '|'; }

}  // namespace

size_t KeyDecoder::DecodeOne(std::string_view s, std::vector<Key>* out) {
  unsigned char b = static_cast<unsigned char>(s[0]);
  if (b == 0x1b) {
    if (s.size() == 1) return 0;
    unsigned char c = static_cast<unsigned char>(s[1]);
    if (c == '[') {
      size_t j = 2;
      while (j < s.size() && j < kMaxSequenceBytes) {
        unsigned char f = static_cast<unsigned char>(s[j]);
        if (f >= 0x40 && f <= 0x7e) break;
        ++j;
      }
      if (j >= kMaxSequenceBytes) {
        // Too long to be a key: dropped whole, the rest of it too when it comes.
        report_ = Report::kCSI;
        report_bytes_ = j;
        return j;
      }
      if (j >= s.size()) return 0;
      std::string_view params = s.substr(2, j - 2);
      char final = s[j];
      size_t used = j + 1;
      if (final == '~' && params == "200") {
        in_paste_ = true;
        return used;
      }
      if (CsiIsReport(params, final)) return used;
      std::string_view first = params.substr(0, params.find(';'));
      int mod = 1;
      if (size_t semi = params.find(';'); semi != std::string_view::npos) {
        mod = ParseInt(params.substr(semi + 1), 1);
      }
      Key k;
      switch (final) {
        case 'A': k = Simple(KeyType::kUp); break;
        case 'B': k = Simple(KeyType::kDown); break;
        case 'C': k = Simple(KeyType::kRight); break;
        case 'D': k = Simple(KeyType::kLeft); break;
        case 'H': k = Simple(KeyType::kHome); break;
        case 'F': k = Simple(KeyType::kEnd); break;
        case 'Z': k = Simple(KeyType::kShiftTab); out->push_back(k); return used;
        case 'P': case 'Q': case 'R': case 'S':
          k.type = KeyType::kF;
          k.fn = 1 + (final - 'P');
          break;
        case '~': {
          int n = ParseInt(first, -1);
          switch (n) {
            case 1: case 7: k = Simple(KeyType::kHome); break;
            case 2: k = Simple(KeyType::kInsert); break;
            case 3: k = Simple(KeyType::kDelete); break;
            case 4: case 8: k = Simple(KeyType::kEnd); break;
            case 5: k = Simple(KeyType::kPgUp); break;
            case 6: k = Simple(KeyType::kPgDown); break;
            case 11: case 12: case 13: case 14: case 15:
              k.type = KeyType::kF; k.fn = n - 10; break;
            case 17: case 18: case 19: case 20: case 21:
              k.type = KeyType::kF; k.fn = n - 11; break;
            case 23: case 24: case 25: case 26:
              k.type = KeyType::kF; k.fn = n - 12; break;
            default:
              return used;  // not a key we name (paste end out of place)
          }
          break;
        }
        default:
          return used;
      }
      ApplyModifier(k, mod);
      out->push_back(k);
      return used;
    }
    if (c == ']' || c == 'P') {
      // An operating-system command or a device control string: dropped as it comes.
      if (s.size() < 3) return 0;
      unsigned char p = static_cast<unsigned char>(s[2]);
      if (c == ']' ? (p >= '0' && p <= '9') : IsIntroducerParam(p)) {
        report_ = c == ']' ? Report::kOSC : Report::kDCS;
        report_bytes_ = 2;
        return 2;
      }
    }
    if (c == 'O') {
      if (s.size() < 3) return 0;
      Key k;
      switch (s[2]) {
        case 'A': k = Simple(KeyType::kUp); break;
        case 'B': k = Simple(KeyType::kDown); break;
        case 'C': k = Simple(KeyType::kRight); break;
        case 'D': k = Simple(KeyType::kLeft); break;
        case 'H': k = Simple(KeyType::kHome); break;
        case 'F': k = Simple(KeyType::kEnd); break;
        case 'P': case 'Q': case 'R': case 'S':
          k.type = KeyType::kF;
          k.fn = 1 + (s[2] - 'P');
          break;
        default:
          return 3;
      }
      out->push_back(k);
      return 3;
    }
    if (c == 0x1b) {
      // ESC before a cursor or function key's sequence is that key with alt.
      if (s.size() < 3) return 0;
      if (s[2] != '[' && s[2] != 'O') {
        out->push_back(Simple(KeyType::kEsc));
        return 1;
      }
    }
    // ESC before a key: the same key with alt.
    std::vector<Key> inner;
    size_t n = DecodeOne(s.substr(1), &inner);
    if (n == 0) return 0;
    for (Key& k : inner) {
      k.alt = true;
      out->push_back(std::move(k));
    }
    return n + 1;
  }
  Key k;
  if (ControlKey(b, &k)) {
    out->push_back(k);
    return 1;
  }
  size_t len = RuneLength(b);
  if (s.size() < len) {
    // Wait for the rest of a rune only while what came so far can still be one.
    bool ok = true;
    for (size_t i = 1; i < s.size(); ++i) ok = ok && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80;
    if (ok) return 0;
    len = 1;
  }
  DecodedRune d = DecodeRune(s.substr(0, len));
  size_t used = d.width == 0 ? 1 : d.width;
  if (d.rune >= 0x80 && d.rune < 0xa0) return used;  // C1 controls are no keys
  k.type = KeyType::kRunes;
  k.runes.push_back(d.rune);
  out->push_back(k);
  return used;
}

size_t KeyDecoder::ReportRest(std::string_view s) {
  constexpr size_t kMore = std::string_view::npos;
  unsigned char b0 = static_cast<unsigned char>(s[0]);
  if (gap_ == Report::kNone) {
    // The esc key went: a report's introducer without its ESC.
    if (b0 == ']' || b0 == 'P') {
      if (s.size() < 2) return kMore;
      unsigned char p = static_cast<unsigned char>(s[1]);
      if (b0 == ']' ? !(p >= '0' && p <= '9') : !IsIntroducerParam(p)) return 0;
      report_ = b0 == ']' ? Report::kOSC : Report::kDCS;
      report_bytes_ = 1;
      return 1;
    }
    if (b0 == '[') {
      size_t j = CsiFinal(s, 1);
      if (j == kMore) return 0;
      if (j >= s.size()) return s.size() < kMaxSequenceBytes ? kMore : 0;
      return CsiIsReport(s.substr(1, j - 1), s[j]) ? j + 1 : 0;
    }
    return 0;
  }
  if (gap_ == Report::kCSI) {
    if (b0 < 0x30 || b0 > 0x3f) return 0;
    size_t j = CsiFinal(s, 0);
    if (j == kMore) return 0;
    if (j >= s.size()) return s.size() < kMaxSequenceBytes ? kMore : 0;
    return j + 1;
  }
  // The rest of a string report: printable bytes up to BEL or ESC "\".
  if (gap_esc_ && b0 == '\\') return 1;
  for (size_t j = 0; j < s.size() && j < kMaxReportBytes; ++j) {
    unsigned char c = static_cast<unsigned char>(s[j]);
    if (c == 0x07) return j + 1;
    if (c == 0x1b) {
      if (j + 1 >= s.size()) return kMore;
      return s[j + 1] == '\\' ? j + 2 : 0;
    }
    if (c < 0x20 || c > 0x7e) return 0;
  }
  if (s.size() < kMaxReportBytes) return kMore;
  // A run of report bytes this long right after a report was given up is the rest of a long
  // one: dropped to its end as the report itself would have been.
  report_ = gap_;
  report_bytes_ = kMaxReportBytes;
  return kMaxReportBytes;
}

size_t KeyDecoder::SkipReport(std::string_view s) {
  size_t k = 0;
  auto end = [this] {
    report_ = Report::kNone;
    report_bytes_ = 0;
  };
  while (k < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[k]);
    if (report_ == Report::kCSI) {
      if (b >= 0x40 && b <= 0x7e) {
        end();
        return k + 1;
      }
      if (b < 0x20 || b > 0x3f) {
        end();  // a byte no sequence holds starts the next key
        return k;
      }
    } else {
      if (b == 0x07) {
        end();
        return k + 1;
      }
      if (b == 0x1b) {
        if (k + 1 >= s.size()) return k;  // wait for the byte after it
        end();
        return s[k + 1] == '\\' ? k + 2 : k;  // another sequence cuts an unterminated report
      }
      if (b < 0x20) {
        end();  // no report holds a control byte: what follows is a key again
        return k;
      }
    }
    // However long it runs, a report is read to its end and dropped as it comes (nothing of it
    // is held): its end, a byte no report holds, or its silence ends it.
    ++report_bytes_;
    ++k;
  }
  return k;
}

void KeyDecoder::Decode(std::vector<Key>* out) {
  size_t pos = 0;
  while (pos < buf_.size()) {
    std::string_view rest = std::string_view(buf_).substr(pos);
    if (in_paste_) {
      size_t end = rest.find(kPasteEnd);
      size_t take = end == std::string_view::npos
                        ? (rest.size() > kPasteEnd.size() ? rest.size() - kPasteEnd.size() : 0)
                        : end;
      TakePaste(rest.substr(0, take));
      if (end == std::string_view::npos) {
        pos += take;
        break;
      }
      pos += end + kPasteEnd.size();
      FinishPaste(out);
      continue;
    }
    if (report_ != Report::kNone) {
      size_t k = SkipReport(rest);
      if (k == 0 && report_ != Report::kNone) break;
      pos += k;
      continue;
    }
    if ((gap_key_ || gap_ != Report::kNone) && now_ < gap_until_) {
      size_t r = ReportRest(rest);
      if (r == std::string_view::npos) {
        gap_hold_ = true;
        break;
      }
      gap_key_ = gap_esc_ = gap_hold_ = false;
      gap_ = Report::kNone;
      if (r > 0) {
        pos += r;
        continue;
      }
    }
    gap_key_ = gap_esc_ = gap_hold_ = false;
    gap_ = Report::kNone;
    size_t n = DecodeOne(rest, out);
    if (n == 0) break;
    pos += n;
  }
  buf_.erase(0, pos);
}

bool KeyDecoder::HoldingReport() const {
  return buf_.size() >= 2 && buf_[0] == 0x1b && (buf_[1] == '[' || buf_[1] == ']' || buf_[1] == 'P');
}

void KeyDecoder::Feed(std::string_view bytes, std::vector<Key>* out, Time now) {
  now_ = now;
  if (!bytes.empty()) last_byte_ = now;
  buf_.append(bytes);
  Decode(out);
}

std::optional<KeyDecoder::Time> KeyDecoder::Deadline() const {
  if (in_paste_) return std::nullopt;
  if (report_ != Report::kNone) return last_byte_ + report_timeout_;
  if (buf_.empty()) return std::nullopt;
  if (gap_hold_) return last_byte_ + esc_timeout_;
  if (HoldingReport()) return last_byte_ + report_timeout_;
  if (buf_.size() == 1 && buf_[0] == 0x1b && expect_until_ > last_byte_) {
    return std::max(last_byte_ + esc_timeout_, std::min(expect_until_, last_byte_ + report_timeout_));
  }
  return last_byte_ + esc_timeout_;
}

void KeyDecoder::Expire(Time now, std::vector<Key>* out) {
  std::optional<Time> due = Deadline();
  if (!due || now < *due) return;
  now_ = now;
  auto gap = [&](Report kind, bool esc) {
    gap_ = kind;
    gap_esc_ = esc;
    gap_key_ = kind == Report::kNone;
    gap_until_ = now + report_timeout_;
  };
  if (report_ != Report::kNone) {
    // The report stopped coming: what came is dropped, and so is its rest should it come.
    gap(report_, !buf_.empty());
    report_ = Report::kNone;
    report_bytes_ = 0;
    buf_.clear();
    return;
  }
  if (gap_hold_) {
    // Not the rest of a report after all: typed.
    gap_key_ = gap_esc_ = gap_hold_ = false;
    gap_ = Report::kNone;
    Decode(out);
    return;
  }
  if (HoldingReport()) {
    gap(buf_[1] == '[' ? Report::kCSI : buf_[1] == ']' ? Report::kOSC : Report::kDCS, false);
    buf_.clear();
    return;
  }
  if (buf_[0] == 0x1b) {
    if (buf_.size() == 1 || buf_[1] == 0x1b) {
      out->push_back(Simple(KeyType::kEsc));
      if (buf_.size() == 2) out->push_back(Simple(KeyType::kEsc));
      gap(Report::kNone, false);
    } else if (buf_[1] == 'O') {
      Key k = RunesKey("O");
      k.alt = true;
      out->push_back(k);
    }
  }
  // Whatever still waits cannot become a key any more.
  buf_.clear();
}

void KeyDecoder::Flush(std::vector<Key>* out) {
  if (std::optional<Time> due = Deadline()) Expire(std::max(*due, now_), out);
}

}  // namespace kiv::tui

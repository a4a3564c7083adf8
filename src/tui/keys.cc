#include "tui/keys.h"

#include <charconv>

#include "base/format.h"
#include "tui/text.h"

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

void KeyDecoder::FinishPaste(std::vector<Key>* out) {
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
  in_paste_ = false;
  if (!text.empty()) out->push_back(RunesKey(text, true));
}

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
        discarding_ = true;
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
              return used;  // not a key we name (focus reports, paste end out of place)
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
    if (c == ']') {
      if (s.size() < 3) return 0;
      if (s[2] >= '0' && s[2] <= '9') return DecodeReport(s);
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
      out->push_back(Simple(KeyType::kEsc));
      return 1;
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

size_t KeyDecoder::DecodeReport(std::string_view s) {
  for (size_t j = 3; j < s.size(); ++j) {
    unsigned char b = static_cast<unsigned char>(s[j]);
    if (b == 0x07) return j + 1;
    if (b == 0x1b) {
      if (j + 1 >= s.size()) return 0;
      return s[j + 1] == '\\' ? j + 2 : j;  // another sequence cuts an unterminated report
    }
    if (b < 0x20) return j;  // no report holds a control byte: what follows is a key again
    if (j + 1 >= kMaxReportBytes) {
      in_report_ = true;
      report_bytes_ = j + 1;
      return j + 1;
    }
  }
  return 0;
}

size_t KeyDecoder::SkipReport(std::string_view s) {
  size_t k = 0;
  while (k < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[k]);
    if (b == 0x07) {
      in_report_ = false;
      return k + 1;
    }
    if (b == 0x1b) {
      if (k + 1 >= s.size()) return k;  // wait for the byte after it
      in_report_ = false;
      return s[k + 1] == '\\' ? k + 2 : k;
    }
    if (b < 0x20 || ++report_bytes_ > 4 * kMaxReportBytes) {
      in_report_ = false;  // not a report's byte, or no report is that long: keys again
      return k;
    }
    ++k;
  }
  return k;
}

void KeyDecoder::Feed(std::string_view bytes, std::vector<Key>* out) {
  buf_.append(bytes);
  size_t pos = 0;
  while (pos < buf_.size()) {
    std::string_view rest = std::string_view(buf_).substr(pos);
    if (in_paste_) {
      size_t end = rest.find(kPasteEnd);
      size_t take = end == std::string_view::npos
                        ? (rest.size() > kPasteEnd.size() ? rest.size() - kPasteEnd.size() : 0)
                        : end;
      size_t room = kMaxPasteBytes - paste_.size();
      if (take > room) paste_overflow_ = true;
      paste_.append(rest.substr(0, std::min(take, room)));
      if (end == std::string_view::npos) {
        pos += take;
        break;
      }
      pos += end + kPasteEnd.size();
      FinishPaste(out);
      continue;
    }
    if (in_report_) {
      size_t k = SkipReport(rest);
      if (k == 0 && in_report_) break;
      pos += k;
      continue;
    }
    if (discarding_) {
      size_t k = 0;
      while (k < rest.size()) {
        unsigned char b = static_cast<unsigned char>(rest[k]);
        if (b >= 0x40 && b <= 0x7e) {
          ++k;  // the final byte ends the dropped sequence
          discarding_ = false;
          break;
        }
        if (b < 0x20 || b > 0x7e) {
          discarding_ = false;  // a byte no sequence holds starts the next key
          break;
        }
        ++k;
      }
      pos += k;
      continue;
    }
    size_t n = DecodeOne(rest, out);
    if (n == 0) break;
    pos += n;
  }
  buf_.erase(0, pos);
}

void KeyDecoder::Flush(std::vector<Key>* out) {
  if (in_paste_ || buf_.empty()) return;
  if (in_report_) {
    // The rest of a report stopped coming: what it left is dropped and keys follow.
    in_report_ = false;
    buf_.clear();
    return;
  }
  if (buf_.size() >= 3 && buf_[0] == 0x1b && buf_[1] == ']' && buf_[2] >= '0' && buf_[2] <= '9') {
    // A report the terminal is still sending: what is held goes, and so does its rest, unless
    // its end had begun.
    in_report_ = buf_.back() != 0x1b;
    report_bytes_ = buf_.size();
    buf_.clear();
    return;
  }
  if (buf_[0] == 0x1b) {
    out->push_back(Simple(KeyType::kEsc));
    std::string rest = buf_.substr(1);
    buf_.clear();
    Feed(rest, out);
  }
  // Whatever still waits cannot become a key any more.
  buf_.clear();
}

}  // namespace kiv::tui

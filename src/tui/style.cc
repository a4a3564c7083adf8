/*
 * Builds terminal attribute sequences and puts them around text, and can take the colours out
 * again. The setters change a copy and return it, so calls chain and the style they start from
 * stays as it was. Render gets its opening sequence from Prefix, which asks Plain whether there is
 * anything to switch on, and then goes through the text line by line, padding and closing each
 * styled line. WithoutColour works on finished text: it finds the attribute sequences and lets
 * WithoutColourParams decide what is left of each.
 */
#include "tui/style.h"

#include <charconv>
#include <optional>
#include <vector>

#include <algorithm>

#include "tui/text.h"

namespace kiv::tui {

namespace {
// Out-of-range colours are moved to the nearest end, not refused: -1 becomes 0 and 300 becomes
// 255. A negative number therefore does not mean "no colour"; NoFg and NoBg do that.
int ClampColour(int c) { return std::clamp(c, 0, 255); }
}  // namespace

Style Style::Fg(int colour) const {
  Style s = *this;
  s.fg_ = ClampColour(colour);
  return s;
}
Style Style::Bg(int colour) const {
  Style s = *this;
  s.bg_ = ClampColour(colour);
  return s;
}
Style Style::NoFg() const {
  Style s = *this;
  s.fg_.reset();
  return s;
}
Style Style::NoBg() const {
  Style s = *this;
  s.bg_.reset();
  return s;
}
Style Style::Bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s;
}
Style Style::Faint(bool on) const {
  Style s = *this;
  s.faint_ = on;
  return s;
}
Style Style::Italic(bool on) const {
  Style s = *this;
  s.italic_ = on;
  return s;
}
Style Style::Underline(bool on) const {
  Style s = *this;
  s.underline_ = on;
  return s;
}
Style Style::Reverse(bool on) const {
  Style s = *this;
  s.reverse_ = on;
  return s;
}
Style Style::Strikethrough(bool on) const {
  Style s = *this;
  s.strike_ = on;
  return s;
}
// A negative width becomes 0, which Render and Merge both read as "no width set".
Style Style::Width(int cells) const {
  Style s = *this;
  s.width_ = std::max(cells, 0);
  return s;
}

bool Style::Plain() const {
  return !fg_ && !bg_ && !bold_ && !faint_ && !italic_ && !underline_ && !reverse_ && !strike_;
}

// Bold with text colour 252 gives ESC "[1;38;5;252m". The early return for a plain style matters,
// because a sequence without parameters would act as a reset.
std::string Style::Prefix() const {
  if (Plain()) return "";
  std::string p = "\x1b[";
  bool first = true;
  auto add = [&](std::string_view part) {
    if (!first) p.push_back(';');
    p.append(part);
    first = false;
  };
  if (bold_) add("1");
  if (faint_) add("2");
  if (italic_) add("3");
  if (underline_) add("4");
  if (reverse_) add("7");
  if (strike_) add("9");
  if (fg_) add("38;5;" + std::to_string(*fg_));
  if (bg_) add("48;5;" + std::to_string(*bg_));
  p.push_back('m');
  return p;
}

// Attributes are joined with "or", so `over` can switch one on but not off. Its width replaces
// this one only when it is above 0.
Style Style::Merge(const Style& over) const {
  Style s = *this;
  if (over.fg_) s.fg_ = over.fg_;
  if (over.bg_) s.bg_ = over.bg_;
  s.bold_ = s.bold_ || over.bold_;
  s.faint_ = s.faint_ || over.faint_;
  s.italic_ = s.italic_ || over.italic_;
  s.underline_ = s.underline_ || over.underline_;
  s.reverse_ = s.reverse_ || over.reverse_;
  s.strike_ = s.strike_ || over.strike_;
  if (over.width_ > 0) s.width_ = over.width_;
  return s;
}

std::string Style::Render(std::string_view text) const {
  std::string prefix = Prefix();
  std::string out;
  out.reserve(text.size() + 16);
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // The qualifier is needed: inside the class, plain Width names the setter and hides the
    // measuring function.
    int pad = width_ > 0 ? std::max(width_ - tui::Width(line), 0) : 0;
    // An empty line with nothing to pad gets neither prefix nor reset, so blank lines stay empty.
    if (!prefix.empty() && (!line.empty() || pad > 0)) {
      out.append(prefix);
      out.append(line);
      if (pad > 0 && line.find(kReset) != std::string_view::npos) {
        // A reset inside the line would leave the padding unstyled: style it on its own.
        out.append(kReset);
        out.append(prefix);
      }
      out.append(static_cast<size_t>(pad), ' ');
      out.append(kReset);
    } else {
      out.append(line);
      out.append(static_cast<size_t>(pad), ' ');
    }
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

namespace {

// The parameters of one attribute sequence without its colours; nullopt when nothing is left.
std::optional<std::string> WithoutColourParams(std::string_view params) {
  if (params.empty()) return std::string();  // ESC "[m": a reset
  std::vector<std::string_view> p;
  size_t start = 0;
  while (true) {
    size_t semi = params.find(';', start);
    p.push_back(params.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  std::string out;
  bool any = false;
  for (size_t i = 0; i < p.size(); ++i) {
    std::string_view v = p[i];
    // A parameter with colons is one unit: "38:5:12" goes as a whole, while "4:3" is kept as a
    // whole.
    if (v.find(':') != std::string_view::npos) {
      if (v.starts_with("38:") || v.starts_with("48:") || v.starts_with("58:")) continue;
    } else if (v == "38" || v == "48" || v == "58") {
      // 5;n or 2;r;g;b follow.
      if (i + 1 < p.size() && p[i + 1] == "5") {
        // Skips the arguments only; the loop's own step passes the 38 itself, so "38;5;12;1"
        // leaves "1". If arguments are missing, i runs past the end and the loop stops.
        i += 2;
      } else if (i + 1 < p.size() && p[i + 1] == "2") {
        i += 4;
      }
      continue;
    } else {
      // Stays -1 when there are no digits, so an empty parameter, which counts as 0 (reset), is
      // kept. That is also why `any` is tracked apart from `out`: "31;" leaves an empty string
      // that still has to be sent.
      int n = -1;
      std::from_chars(v.data(), v.data() + v.size(), n);
      if ((n >= 30 && n <= 37) || n == 39 || (n >= 40 && n <= 47) || n == 49 || (n >= 90 && n <= 97) ||
          (n >= 100 && n <= 107) || n == 59) {
        continue;
      }
    }
    if (any) out.push_back(';');
    out.append(v);
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace

std::string WithoutColour(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t esc = text.find("\x1b[", i);
    if (esc == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, esc - i));
    size_t j = esc + 2;
    while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';' || text[j] == ':')) ++j;
    if (j < text.size() && text[j] == 'm') {
      if (auto kept = WithoutColourParams(text.substr(esc + 2, j - esc - 2))) {
        out.append("\x1b[");
        out.append(*kept);
        out.push_back('m');
      }
      i = j + 1;
    } else {
      // Only the two opening bytes are copied here; the rest of the sequence follows as ordinary
      // text in the next round.
      out.append(text.substr(esc, 2));  // another sequence: kept as it is
      i = esc + 2;
    }
  }
  return out;
}

}  // namespace kiv::tui

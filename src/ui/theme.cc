/*
 * Turns a palette into markdown and interface styles, decides whether the terminal background is
 * dark, and renders markdown. A setting other than "dark" or "light" leads to a terminal query,
 * whose reply is matched, scaled per component and reduced to one luminance. The query borrows the
 * terminal in raw mode and hands back bytes that belong to the keyboard. Rendering shares one
 * process-wide cache, guarded by mdMu and keyed by the whole palette value.
 */
#include "ui/theme.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include <re2/re2.h>

namespace kiv::ui {

namespace {

const RE2& backgroundReplyRe() {
  static const RE2 re(R"(\]11;rgb:([0-9a-fA-F]{1,4})/([0-9a-fA-F]{1,4})/([0-9a-fA-F]{1,4}))");
  return re;
}

// The renderer cache: one renderer per palette value, for the life of the process.
std::mutex mdMu;
// Callers hold mdMu. The map is allocated once and never freed, so no destructor runs on it at
// exit.
std::map<palette, std::unique_ptr<tui::MarkdownRenderer>>& mdRenderers() {
  static auto* m = new std::map<palette, std::unique_ptr<tui::MarkdownRenderer>>();
  return *m;
}

// A reply longer than this is no colour report; reading stops there.
constexpr size_t kMaxReplyBytes = 4096;

}  // namespace

tui::MarkdownStyle palette::markdownStyle() const {
  tui::MarkdownStyle s = dark ? tui::StandardDarkMarkdownStyle() : tui::StandardLightMarkdownStyle();
  s.document = s.document.Fg(fg);
  s.text = s.text.Fg(fg);
  s.heading = s.heading.Fg(bright).NoBg();
  for (int i = 0; i < 3; ++i) s.h[i] = s.h[i].Fg(bright);
  s.h[5] = s.h[5].Fg(accent);
  for (auto& h : s.h) h = h.NoBg();
  s.link = s.link.Fg(accent);
  s.link_text = s.link_text.Fg(accent);
  s.code = s.code.Fg(accent).NoBg();
  s.code_block = s.code_block.Fg(fg);
  s.hr = s.hr.Fg(muted);
  s.block_quote = s.block_quote.Fg(muted);
  return s;
}

chrome resolveChrome(const palette& p) {
  using tui::Style;
  // The three faint styles take no palette colour, so they dim the terminal's own foreground.
  chrome c;
  c.accent = Style().Fg(p.accent);
  c.bright = Style().Fg(p.bright);
  c.muted = Style().Faint();
  c.neutral = Style();
  c.err = Style().Fg(p.err);
  c.rule = Style().Faint();
  c.cursor = Style().Bg(p.cursorBG);
  c.overlayBorder = Style().Fg(p.accent);
  c.overlaySelect = Style().Bg(p.selectBG).Fg(p.selectFG);
  c.overlayMuted = Style().Faint();
  c.statusBar = Style().Bg(p.chromeBG).Fg(p.fg);
  c.inputArea = Style().Bg(p.chromeBG).Fg(p.fg);
  return c;
}

// With an exact setting neither out-parameter is written, so a caller that reads `unanswered` must
// initialise it.
bool ThemeDark(std::string_view setting, std::string* typed, bool* unanswered) {
  if (setting == "dark") return true;
  if (setting == "light") return false;
  return DetectDarkBackground(typed, unanswered);
}

std::optional<double> scaleHex(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  double max;
  // Each width has its own maximum: "8" gives 8/15, "80" gives 128/255. The pattern admits at most
  // four digits, so from parseBackgroundReply the default case means one digit.
  switch (digits.size()) {
    case 2: max = 255; break;
    case 3: max = 4095; break;
    case 4: max = 65535; break;
    default: max = 15; break;
  }
  return v / max;
}

std::optional<bool> parseBackgroundReply(std::string_view reply) {
  std::string r, g, b;
  if (!RE2::PartialMatch(reply, backgroundReplyRe(), &r, &g, &b)) return std::nullopt;
  std::optional<double> red = scaleHex(r), green = scaleHex(g), blue = scaleHex(b);
  if (!red || !green || !blue) return std::nullopt;
  // Rec. 709 weights, which sum to 1: 1e1e/1e1e/1e1e gives about 0.118, dark; pure green gives
  // 0.7152, light.
  double luminance = 0.2126 * *red + 0.7152 * *green + 0.0722 * *blue;
  return luminance < 0.5;
}

bool DetectDarkBackground(std::string* typed, bool* unanswered) {
  // Set before anything can fail, so the early returns below report no answer.
  if (unanswered != nullptr) *unanswered = true;
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct termios saved;
  if (tcgetattr(fd, &saved) != 0) {
    close(fd);
    return false;
  }
  struct termios raw = saved;
  // In line mode the reply would be echoed and held back until a newline, which it does not
  // contain.
  cfmakeraw(&raw);
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    close(fd);
    return false;
  }
  // From here every way out puts the mode back, then closes the device.
  struct Restore {
    int fd;
    const struct termios& saved;
    ~Restore() {
      tcsetattr(fd, TCSANOW, &saved);
      close(fd);
    }
  } restore{fd, saved};

  static constexpr char kQuery[] = "\x1b]11;?\x1b\\";
  std::string_view query(kQuery, 8);
  while (!query.empty()) {
    ssize_t n = write(fd, query.data(), query.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    query.remove_prefix(static_cast<size_t>(n));
  }

  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(500);
  std::string reply;
  reply.reserve(64);
  while (Clock::now() < deadline && reply.size() < kMaxReplyBytes) {
    // Rounded up, so 0.4 ms left polls for 1 ms instead of returning at once. The clamp below
    // matters too: a negative timeout would make poll wait forever.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char c;
    // One byte at a time, so keys typed after the terminator stay in the terminal's queue for the
    // program.
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.push_back(c);
    if (reply.find("\x1b]") == std::string::npos) continue;  // keys typed before the report
    if (reply.ends_with("\x1b\\") || c == '\a') break;
  }
  // Without an introducer, start equals the size and whole is false, which also keeps back() off
  // an empty reply.
  const size_t start = std::min(reply.find("\x1b]"), reply.size());
  const bool whole = start < reply.size() && (reply.ends_with("\x1b\\") || reply.back() == '\a');
  if (unanswered != nullptr) *unanswered = !whole;
  // A reply cut by the wait goes on with the keys: its rest comes later, and the program's key
  // decoder drops the two together.
  if (typed != nullptr) typed->append(reply, 0, whole ? start : reply.size());
  return parseBackgroundReply(reply).value_or(false);
}

std::string renderMarkdown(std::string_view text, const palette& p) {
  std::lock_guard lk(mdMu);
  auto& cache = mdRenderers();
  auto it = cache.find(p);
  if (it == cache.end()) {
    auto r = tui::MarkdownRenderer::New(p.markdownStyle(), 0);
    // A failed build is not cached, so the next call tries again.
    if (!r) return std::string(text);
    it = cache.emplace(p, std::move(*r)).first;
  }
  auto out = it->second->Render(text);
  if (!out) return std::string(text);
  return std::move(*out);
}

size_t markdownRendererCount() {
  std::lock_guard lk(mdMu);
  return mdRenderers().size();
}

}  // namespace kiv::ui

/*
 * Turns model fields into single lines of text without writing to the model. statusLine1 and
 * statusExtra join their non-empty segments with separators, then let truncateLine cut the result
 * to the model's width. The two statusLine functions also apply the bar style, after cutting,
 * while statusExtra returns bare text. Apart from the model, the only input is the time that
 * indicator reads while a turn is working.
 */
#include "ui/status.h"

#include <vector>

#include <fmt/core.h>

#include "tui/text.h"

namespace kiv::ui {

namespace {

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

constexpr std::string_view kBarSep = " │ ";
constexpr std::string_view kDotSep = " · ";

}  // namespace

std::string orDash(std::string_view s) { return s.empty() ? "-" : std::string(s); }

std::string pluralS(int64_t n) { return n == 1 ? "" : "s"; }

// Partial seconds are dropped and a negative duration shows as 0:00; 3725 seconds give 62:05.
std::string fmtElapsed(std::chrono::milliseconds d) {
  int64_t secs = std::max<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count(), 0);
  return fmt::format("{}:{:02}", secs / 60, secs % 60);
}

std::string truncateLine(std::string_view text, int width) {
  std::string line;
  // The mark is added before the width check, so it counts towards the width: "ab\ncd" becomes "ab
  // …", 4 cells, and is cut again at width 3. A width of 0 or less turns that second cut off.
  if (size_t nl = text.find('\n'); nl != std::string_view::npos) {
    line = std::string(text.substr(0, nl)) + " …";
  } else {
    line = std::string(text);
  }
  if (width > 0 && tui::Width(line) > width) return tui::Truncate(line, width, "…");
  return line;
}

std::string indicator(const Model& m) {
  if (m.phase == "asking") return "● asking";
  if (m.phase == "error") return "● error";
  if (m.phase == "stopped") return "● stopped";
  if (m.phase == "working") {
    // A clock set on the model takes precedence over the system time; phaseStart must be in
    // milliseconds on the same time base, or the elapsed time is meaningless.
    int64_t now = m.clock ? m.clock->NowMs() : NowMs();
    return "● working " + fmtElapsed(std::chrono::milliseconds(now - m.phaseStart));
  }
  return "";
}

std::string statusLine1(const Model& m) {
  std::string name = !m.sessionTitle.empty() ? m.sessionTitle
                     : m.sessionID > 0       ? std::to_string(m.sessionID)
                                             : "-";
  std::string line = "Session: " + name + std::string(kBarSep) + "Project: " + orDash(m.sessionProject);
  if (m.sessionEnded) line += std::string(kBarSep) + "ended";
  // Order is priority here: the line is cut from the right, so on a narrow screen the host warning
  // goes first and the session name last.
  for (const std::string& seg : {indicator(m), m.status, m.retryNote, m.hostWarn}) {
    if (!seg.empty()) line += std::string(kBarSep) + seg;
  }
  return m.ch.statusBar.Width(m.width).Render(truncateLine(line, m.width));
}

std::string statusLine2(const Model& m) {
  std::string text = m.usage.empty() ? "" : truncateLine(m.usage, m.width);
  return m.ch.statusBar.Width(m.width).Render(text);
}

std::string queuedLine(const Model& m) {
  if (m.queued.empty()) return "";
  std::string prefix = m.queued.size() == 1 ? "queued" : fmt::format("{} queued", m.queued.size());
  return fmt::format("{} (esc cancels): {}", prefix, sanitizeText(m.queued.front()));
}

std::string wideSegment(const Model& m) {
  std::vector<std::string> parts;
  // The flag, not the counts, decides whether this part shows, so zeros are printed: "live: 0
  // sessions · 1 subagent".
  if (m.haveLive) {
    parts.push_back(fmt::format("live: {} session{} · {} subagent{}", m.liveSessions, pluralS(m.liveSessions),
                                m.liveSubagents, pluralS(m.liveSubagents)));
  }
  if (!m.spendToday.empty()) parts.push_back("spend today: " + m.spendToday);
  return Join(parts, kDotSep);
}

std::string statusExtra(const Model& m) {
  std::vector<std::string> parts;
  if (!m.queued.empty()) parts.push_back(queuedLine(m));
  if (m.subagents >= 1) parts.push_back(fmt::format("{} subagent{}", m.subagents, pluralS(m.subagents)));
  if (m.jobs >= 1) parts.push_back(fmt::format("{} job{}", m.jobs, pluralS(m.jobs)));
  std::string base = Join(parts, kDotSep);
  std::string line = base;
  std::string wide = wideSegment(m);
  if (!wide.empty()) {
    // With a width of 80, a base of 50 cells, the 3-cell separator and a wide segment of 30 make
    // 83, so the base stands alone.
    std::string full = base.empty() ? wide : base + std::string(kDotSep) + wide;
    // The wide segment is shown whole or not at all.
    if (tui::Width(full) <= m.width) line = full;
  }
  return truncateLine(line, m.width);
}

}  // namespace kiv::ui

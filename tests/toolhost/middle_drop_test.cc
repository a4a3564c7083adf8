// The bound every tool output passes: beginning and end kept, the middle dropped and said.
#include "toolhost/core/middle_drop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::toolhost {
namespace {

std::string Marker(size_t n) { return fmt::format("[{} dropped]", n); }

// Feeds text in pieces of step bytes; what is kept, as a reader gets it.
std::string Kept(size_t max, const std::string& text, size_t step) {
  MiddleDrop bound(max, Marker);
  std::string out;
  for (size_t at = 0; at < text.size(); at += step) out += bound.Add(std::string_view(text).substr(at, step));
  return out + bound.End();
}

TEST(MiddleDrop, KeepsTheBeginningAndTheEndWithinTheBound) {
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += fmt::format("line {}\n", i);
  lines += "3 tests FAILED\n";
  const std::string one_line(10000, 'y');
  struct Case {
    const char* name;
    size_t max;
    const std::string& text;
    size_t step;
  };
  const std::vector<Case> cases = {
      {"lines, whole", 4096, lines, lines.size()},  {"lines, one at a time", 4096, lines, 7},
      {"lines, in chunks", 4096, lines, 1000},      {"one line, whole", 4096, one_line, one_line.size()},
      {"one line, in chunks", 4096, one_line, 333},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kept = Kept(c.max, c.text, c.step);
    EXPECT_LE(kept.size(), c.max);
    EXPECT_GE(kept.size(), c.max - 64);
    const size_t open = kept.find("\n[");
    ASSERT_NE(open, std::string::npos) << kept;
    const size_t close = kept.find(" dropped]\n", open);
    ASSERT_NE(close, std::string::npos) << kept;
    EXPECT_EQ(kept.substr(0, 10), c.text.substr(0, 10));
    EXPECT_TRUE(kept.ends_with(c.text.substr(c.text.size() - 20))) << kept.substr(kept.size() - 40);
    // What is kept and what was dropped add up to the text (the break before the marker is the
    // bound's own when the beginning ends inside a line).
    const size_t dropped = std::stoul(kept.substr(open + 2));
    const bool own_break = c.text[open] != '\n';
    const size_t marker_bytes = close + 10 - open - (own_break ? 0 : 1);
    EXPECT_EQ(kept.size() - marker_bytes + dropped, c.text.size());
    if (&c.text == &lines) {
      // Whole lines on both sides of the marker.
      EXPECT_EQ(kept[open], '\n');
      EXPECT_TRUE(kept.substr(close + 10).starts_with("line ")) << kept.substr(close + 10, 20);
    }
  }
}

TEST(MiddleDrop, AnOutputThatFitsIsKeptWhole) {
  std::string text;
  for (int i = 0; text.size() < 4096 - 8; ++i) text += fmt::format("{}\n", i);
  text.resize(4096);
  for (size_t step : {size_t{1}, size_t{100}, text.size()}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(Kept(4096, text, step), text);
  }
  EXPECT_NE(Kept(4096, text + "x", 100), text + "x") << "one byte more is cut";
  EXPECT_EQ(Kept(4096, "", 1), "");
}

}  // namespace
}  // namespace kiv::toolhost

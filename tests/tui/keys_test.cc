#include "tui/keys.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "tui/text.h"
#include "tui/textarea.h"

namespace kiv::tui {
namespace {

std::vector<std::string> Names(KeyDecoder& d, std::string_view bytes) {
  std::vector<Key> keys;
  d.Feed(bytes, &keys);
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.String());
  return out;
}

TEST(KeyDecoderTest, Names) {
  struct Case {
    std::string bytes;
    std::vector<std::string> names;
  } cases[] = {
      {"a", {"a"}},
      {"Yz2", {"Y", "z", "2"}},
      {"\x03", {"ctrl+c"}},
      {"\x04\x0f\x15", {"ctrl+d", "ctrl+o", "ctrl+u"}},
      {"\r", {"enter"}},
      {"\t", {"tab"}},
      {"\x7f", {"backspace"}},
      {" ", {" "}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA", {"up"}},
      {"\x1b[5~\x1b[6~", {"pgup", "pgdown"}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~", {"home", "end", "home", "end"}},
      {"\x1b[3~", {"delete"}},
      {"\x1b[Z", {"shift+tab"}},
      {"\x1b[1;3D\x1b[1;5C\x1b[1;2A", {"alt+left", "ctrl+right", "shift+up"}},
      {"\x1b" "b", {"alt+b"}},
      {"\x1b\x03", {"alt+ctrl+c"}},
      {"\x1bOP\x1b[15~", {"f1", "f5"}},
      {"é日", {"é", "日"}},
      {"\x1b[I\x1b[O", {}},  // focus reports are no keys
      {"\x1b[12;40R\x1b[?62;22c\x1b[>1;10;0c\x1b[?2004;1$y\x1b[0n", {}},  // reports
      {"\x1bP>|xterm(367)\x1b\\", {}},
      {"\x1b[1;2R", {"shift+f3"}},
      {"\x1b\x1b[A\x1b\x1bOB", {"alt+up", "alt+down"}},
      {"\x1b[999;999;999X", {}},
  };
  for (const auto& c : cases) {
    KeyDecoder d;
    EXPECT_EQ(Names(d, c.bytes), c.names) << Quote(c.bytes);
    EXPECT_FALSE(d.Pending()) << Quote(c.bytes);
  }
}

TEST(KeyDecoderTest, SplitInputWaits) {
  KeyDecoder d;
  EXPECT_TRUE(Names(d, "\x1b").empty());
  EXPECT_TRUE(d.Pending());
  EXPECT_EQ(Names(d, "[A"), std::vector<std::string>{"up"});
  EXPECT_TRUE(Names(d, "\xe6\x97").empty());  // half of 日
  EXPECT_EQ(Names(d, "\xa5"), std::vector<std::string>{"日"});
  // A lone ESC that nothing follows is the esc key.
  EXPECT_TRUE(Names(d, "\x1b").empty());
  std::vector<Key> keys;
  d.Flush(&keys);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].String(), "esc");
  EXPECT_FALSE(d.Pending());
}

TEST(KeyDecoderTest, BracketedPaste) {
  KeyDecoder d;
  std::vector<Key> keys;
  d.Feed("x\x1b[200~one\r\ntwo\rthree", &keys);
  d.Feed("\x1b[20", &keys);
  d.Feed("1~y", &keys);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].String(), "x");
  EXPECT_TRUE(keys[1].paste);
  EXPECT_EQ(keys[1].Text(), "one\ntwo\nthree");
  EXPECT_EQ(keys[2].String(), "y");
  // A paste is held whole, however long it waits, and cut at the bound.
  KeyDecoder big;
  keys.clear();
  big.Feed("\x1b[200~", &keys);
  std::string chunk(64 * 1024, 'a');
  for (int i = 0; i < 20; ++i) big.Feed(chunk, &keys);
  EXPECT_FALSE(big.Pending());
  big.Flush(&keys);
  EXPECT_TRUE(keys.empty());
  big.Feed("\x1b[201~", &keys);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].runes.size(), KeyDecoder::kMaxPasteBytes);
}

// A paste past the bound is cut where a grapheme cluster starts, and what it leaves out is counted
// as the input line counts characters, wherever the bound falls in the text.
TEST(KeyDecoderTest, APasteCutAtTheBoundCountsWhatItLeftOut) {
  // Two letters, CR LF, e with a combining accent, a tab, a wide rune, a thumb with a skin tone.
  const std::string unit = "ab\r\ne\xcc\x81\t\xe6\x97\xa5\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd ";
  for (size_t shift = 0; shift < unit.size(); ++shift) {
    std::string whole(shift, 'x');
    while (whole.size() < KeyDecoder::kMaxPasteBytes + 64 * 1024) whole += unit;
    KeyDecoder d;
    std::vector<Key> keys;
    d.Feed("\x1b[200~", &keys);
    for (size_t at = 0; at < whole.size(); at += 4093) d.Feed(std::string_view(whole).substr(at, 4093), &keys);
    d.Feed("\x1b[201~", &keys);
    ASSERT_EQ(keys.size(), 1u) << shift;
    const Key& k = keys[0];
    EXPECT_TRUE(k.paste);
    // What was kept begins the paste (CR LF read as a line feed) and ends on a cluster boundary.
    std::string lf;
    lf.reserve(whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
      if (!(whole[i] == '\r' && i + 1 < whole.size() && whole[i + 1] == '\n')) lf.push_back(whole[i]);
    }
    const std::u32string all = ToRunes(lf);
    const size_t n = k.runes.size();
    ASSERT_LE(n, all.size());
    EXPECT_EQ(k.runes, all.substr(0, n)) << shift;
    EXPECT_EQ(static_cast<size_t>(GraphemeStartBefore(all, static_cast<int>(n) + 1)), n) << shift;
    EXPECT_GT(n, KeyDecoder::kMaxPasteBytes / 4);
    // Kept and left out add up to the whole paste, in the input line's characters.
    EXPECT_EQ(SanitizeInput(k.runes).size() + k.cut, SanitizeInput(ToRunes(whole)).size()) << shift;
  }
}

TEST(KeyDecoderTest, OverlongSequenceIsDropped) {
  KeyDecoder d;
  std::vector<Key> keys;
  d.Feed("\x1b[" + std::string(200, '1'), &keys);
  d.Feed(std::string(100, '2') + "Aq", &keys);
  // The sequence is dropped whole, however it arrives; what follows still decodes.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].String(), "q");
}

// A terminal's report (the answer to the background query, however late it comes) is no key;
// what is typed around it still is. ESC "]" before anything but a digit stays alt+].
TEST(KeyDecoderTest, TerminalReportsAreNoKeys) {
  struct Case {
    std::vector<std::string> reads;  // fed one after the other; "" stands for the wait running out
    std::vector<std::string> names;
  } cases[] = {
      {{"\x1b]11;rgb:0000/0000/0000\x1b\\"}, {}},
      {{"a\x1b]11;rgb:ffff/ffff/ffff\x07" "b"}, {"a", "b"}},
      {{"\x1b]11;rgb:00", "00/0000/0000\x1b", "\\x"}, {"x"}},
      {{"\x1b]11;rgb:00", "", "00/0000/0000\x1b\\", "y"}, {"y"}},
      {{"\x1b]11;rgb:0000\x1b[A"}, {"up"}},
      {{"\x1b]11;" + std::string(2000, '0') + "\x07" "z"}, {"z"}},
      // After a report was given up, text that could be its rest waits a moment before it is typed.
      {{"\x1b]11;rgb:0000/0000/0000\x1b", "", "q", ""}, {"q"}},
      {{"\x1b]11;" + std::string(600, '0') + "\x1b", "", "q", ""}, {"q"}},
      {{"\x1b]11;rgb:0000/0000/0000\x1b", "", "\\q"}, {"q"}},
      {{"\x1b]x"}, {"alt+]", "x"}},
  };
  for (const auto& c : cases) {
    KeyDecoder d;
    std::vector<std::string> got;
    for (const auto& r : c.reads) {
      std::vector<Key> keys;
      if (r.empty()) {
        d.Flush(&keys);
      } else {
        d.Feed(r, &keys);
      }
      for (const auto& k : keys) got.push_back(k.String());
    }
    EXPECT_EQ(got, c.names) << Quote(c.reads.front());
    EXPECT_FALSE(d.Pending()) << Quote(c.reads.front());
  }
}

// Bytes arriving at given times, with the reader's waits run out as a reader does.
struct Arrival {
  std::chrono::milliseconds at;
  std::string bytes;
};

std::vector<std::string> Drive(KeyDecoder& d, const std::vector<Arrival>& arrivals) {
  const KeyDecoder::Time t0{};
  std::vector<Key> keys;
  for (const auto& a : arrivals) {
    const KeyDecoder::Time at = t0 + a.at;
    while (auto due = d.Deadline()) {
      if (*due > at) break;
      d.Expire(*due, &keys);
    }
    d.Feed(a.bytes, &keys, at);
  }
  for (int i = 0; i < 10; ++i) {
    auto due = d.Deadline();
    if (!due) break;
    d.Expire(*due, &keys);
  }
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.String());
  return out;
}

// Every report the terminal may send, cut at every byte with the two parts far apart in time:
// no byte of it becomes a key, and keys typed before it and during the gap (which the terminal
// sends after the report's end) all arrive, in order.
TEST(KeyDecoderTest, ReportsSplitInTimeNeverBecomeKeys) {
  const std::vector<std::string> reports = {
      "\x1b]11;rgb:0000/0000/0000\x07",     "\x1b]11;rgb:ffff/ffff/ffff\x1b\\",
      "\x1b]10;rgb:cccc/cccc/cccc\x1b\\", "\x1b]4;1;rgb:cdcd/0000/0000\x07",
      "\x1b[12;40R",                         "\x1b[?62;22c",
      "\x1b[>41;367;0c",                     "\x1bP>|xterm(367)\x1b\\",
      "\x1bP1$r0m\x1b\\",                 "\x1b[I",
      "\x1b[O",                              "\x1b[?2004;1$y",
  };
  const std::vector<std::string> want = {"a", "b", "x", "y", "up", "ctrl+c", "z"};
  for (const auto& r : reports) {
    for (size_t cut = 1; cut < r.size(); ++cut) {
      for (int gap : {50, 300, 1000, 2000}) {
        const std::string where = Quote(r) + " cut at " + std::to_string(cut) + " gap " + std::to_string(gap);
        // A report due: even a cut right after its ESC makes no esc key.
        KeyDecoder due;
        due.ExpectReport(KeyDecoder::Time{} + std::chrono::seconds(3));
        EXPECT_EQ(Drive(due, {{std::chrono::milliseconds(0), "ab" + r.substr(0, cut)},
                              {std::chrono::milliseconds(gap), r.substr(cut) + "xy\x1b[A\x03"},
                              {std::chrono::milliseconds(gap + 10), "z"}}),
                  want)
            << where;
        // Unasked: a cut after the ESC alone gives the esc key the person may have pressed; never
        // a byte of the report.
        KeyDecoder unasked;
        std::vector<std::string> got =
            Drive(unasked, {{std::chrono::milliseconds(0), "ab" + r.substr(0, cut)},
                            {std::chrono::milliseconds(gap), r.substr(cut)},
                            {std::chrono::milliseconds(gap + 30), "xy\x1b[A\x03"},
                            {std::chrono::milliseconds(gap + 200), "z"}});
        if (cut == 1 && !got.empty() && got.size() > 2 && got[2] == "esc") got.erase(got.begin() + 2);
        EXPECT_EQ(got, want) << where << " (unasked)";
      }
    }
  }
}

// A report of any length is read to its end and dropped, never typed: a clipboard answer (OSC 52)
// of 2,100 bytes and of 100 KB, arriving in pieces spread in time; one of 100 KB that never ends
// is dropped at its silence, and what is typed after it is typed again.
TEST(KeyDecoderTest, LongReportsSplitInTimeTypeNothing) {
  auto clipboard = [](size_t bytes, bool ended) {
    std::string r = "\x1b]52;c;";
    while (r.size() < bytes - (ended ? 2 : 0)) r += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=";
    r.resize(bytes - (ended ? 2 : 0));
    if (ended) r += "\x1b\\";
    return r;
  };
  for (size_t size : {size_t{2100}, size_t{2600}, size_t{100 * 1024}}) {
    for (size_t piece : {size_t{7}, size_t{1000}, size_t{4096}}) {
      const std::string r = clipboard(size, true);
      std::vector<Arrival> arrivals{{std::chrono::milliseconds(0), "ab"}};
      std::chrono::milliseconds at(0);
      for (size_t i = 0; i < r.size(); i += piece) {
        at += std::chrono::milliseconds(piece == 7 ? 1 : 300);
        arrivals.push_back({at, r.substr(i, piece)});
      }
      arrivals.push_back({at + std::chrono::milliseconds(10), "xy"});
      KeyDecoder d;
      EXPECT_EQ(Drive(d, arrivals), (std::vector<std::string>{"a", "b", "x", "y"}))
          << size << " bytes in pieces of " << piece;
    }
  }
  // Unterminated: dropped once it falls silent; keys typed after the silence are typed.
  const std::string r = clipboard(100 * 1024, false);
  std::vector<Arrival> arrivals{{std::chrono::milliseconds(0), "ab"}};
  std::chrono::milliseconds at(0);
  for (size_t i = 0; i < r.size(); i += 1000) {
    at += std::chrono::milliseconds(100);
    arrivals.push_back({at, r.substr(i, 1000)});
  }
  arrivals.push_back({at + KeyDecoder::kReportTimeout + std::chrono::seconds(6), "xy"});
  KeyDecoder d;
  EXPECT_EQ(Drive(d, arrivals), (std::vector<std::string>{"a", "b", "x", "y"}));
}

TEST(KeyDecoderTest, EscKeyAndLateReports) {
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    std::vector<Arrival> arrivals;
    std::vector<std::string> keys;
  } cases[] = {
      {"a lone esc is the esc key", {{milliseconds(0), "\x1b"}, {milliseconds(100), "x"}}, {"esc", "x"}},
      {"esc then text that is no report", {{milliseconds(0), "\x1b"}, {milliseconds(60), "]x"}}, {"esc", "]", "x"}},
      {"esc then a bracket typed alone", {{milliseconds(0), "\x1b"}, {milliseconds(60), "["}}, {"esc", "["}},
      {"the colour reply straddling the start-up wait",
       {{milliseconds(0), "\x1b]11;rgb:00"}, {milliseconds(400), "00/0000/0000\x07k"}},
       {"k"}},
      {"a report past its wait is dropped, its rest too",
       {{milliseconds(0), "\x1b]11;rgb:00"}, {milliseconds(6000), "00/0000/0000\x07"}, {milliseconds(6100), "k"}},
       {"k"}},
      {"a cursor report past its wait", {{milliseconds(0), "\x1b[12;4"}, {milliseconds(6000), "0R"}}, {}},
      {"a slow arrow key", {{milliseconds(0), "\x1b["}, {milliseconds(100), "A"}}, {"up"}},
      {"text after a given-up report is typed",
       {{milliseconds(0), "\x1b]11;rgb:00"}, {milliseconds(6000), "hello"}, {milliseconds(6100), "\r"}},
       {"h", "e", "l", "l", "o", "enter"}},
      {"a report cut by a key's sequence", {{milliseconds(0), "\x1b]11;rgb:0000\x1b[A"}}, {"up"}},
  };
  for (const auto& c : cases) {
    KeyDecoder d;
    EXPECT_EQ(Drive(d, c.arrivals), c.keys) << c.name;
    EXPECT_FALSE(d.Pending()) << c.name;
  }
}

TEST(NamedKeyTest, RoundTrip) {
  for (std::string name : {"ctrl+c", "esc", "enter", "tab", "up", "down", "pgup", "pgdown", "ctrl+u", "ctrl+d",
                           "ctrl+o", "alt+left", "alt+b", "backspace", "a", " ", "shift+tab", "f3"}) {
    EXPECT_EQ(NamedKey(name).String(), name);
  }
  EXPECT_EQ(NamedKey("Y").Text(), "Y");
  EXPECT_EQ(NamedKey("space").Text(), " ");
}

}  // namespace
}  // namespace kiv::tui

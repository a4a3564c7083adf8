/*
 * Checks log output at three levels: the exact text of a formatted line, the minimum-level filter,
 * and what sinks do with finished lines. The format tests pass a fixed time to FormatLine and
 * compare whole lines; tests that log through Warn, Debug and the like match only parts of a line.
 * TZ and the default logger are process-wide, so the fixture restores the first and the test that
 * replaces the second resets it.
 */
#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kT = 1797256711123;  // 2026-12-14T13:58:31.123Z

// Log lines use the local zone; these tests pin it to UTC.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, since the pointer getenv returned need not survive the setenv
    // that follows.
    if (const char* old = std::getenv("TZ")) old_tz_ = old;
    setenv("TZ", "UTC0", 1);
    // Has the C library read TZ again; changing the variable alone need not affect later
    // local-time conversions.
    tzset();
  }
  // gtest runs this even after a failed ASSERT, so StructuredZoneOffset can change TZ without
  // undoing it.
  void TearDown() override {
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty means TZ was not set at all, which differs from TZ set to an empty string.
  std::optional<std::string> old_tz_;
};

TEST_F(LogTest, StructuredLine) {
  Logger log(std::make_shared<MemorySink>(), Logger::Format::kStructured);
  EXPECT_EQ(log.FormatLine(kT, LogLevel::kInfo, "server started", {{"addr", "127.0.0.1:8080"}, {"tls", true}}),
            "time=2026-12-14T13:58:31.123Z level=INFO msg=\"server started\" addr=127.0.0.1:8080 tls=true\n");
  EXPECT_EQ(log.FormatLine(kT, LogLevel::kWarn, "x", {}), "time=2026-12-14T13:58:31.123Z level=WARN msg=x\n");
  EXPECT_EQ(log.FormatLine(kT, LogLevel::kError, "", {}), "time=2026-12-14T13:58:31.123Z level=ERROR msg=\"\"\n");
  EXPECT_EQ(log.FormatLine(kT, LogLevel::kDebug, "d", {}), "time=2026-12-14T13:58:31.123Z level=DEBUG msg=d\n");
}

TEST_F(LogTest, StructuredZoneOffset) {
  // POSIX zone strings count hours west of UTC, so CET-1 is one hour east: 13:58:31 UTC prints as
  // 14:58:31 with +01:00.
  setenv("TZ", "CET-1", 1);
  tzset();
  Logger log(std::make_shared<MemorySink>(), Logger::Format::kStructured);
  EXPECT_EQ(log.FormatLine(kT, LogLevel::kInfo, "m", {}), "time=2026-12-14T14:58:31.123+01:00 level=INFO msg=m\n");
}

TEST_F(LogTest, DefaultLine) {
  Logger log(std::make_shared<MemorySink>(), Logger::Format::kDefault);
  // This format drops the milliseconds of kT, and the duration gets a fitting unit: 12500us is
  // 12,500,000 ns, shown as 12.5ms.
  EXPECT_EQ(log.FormatLine(kT, LogLevel::kInfo, "applying schema migration",
                           {{"name", "x"}, {"took", std::chrono::nanoseconds(12500us)}}),
            "2026/12/14 13:58:31 INFO applying schema migration name=x took=12.5ms\n");
  // The message is not quoted in this form, however it reads.
  EXPECT_EQ(log.FormatLine(kT, LogLevel::kWarn, "a=b \"c\"", {}), "2026/12/14 13:58:31 WARN a=b \"c\"\n");
}

TEST_F(LogTest, ValueQuoting) {
  // The raw strings in want hold escapes as text: a newline byte must come out as a backslash and
  // an n, keeping the record on one line.
  const struct {
    std::string value;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", "C:\\dir"},  // a backslash alone does not force quoting
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\there", R"("tab\there")"},
      {"x<y&z>", "x<y&z>"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},         // printable non-ASCII stays bare
      {"\xe2\x80\x8b", R"("\u200b")"},         // zero width space is not printable
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},     // Unicode white space
      {"bad\xff", R"("bad\xff")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},    // a replacement char reads as a decoding error
      {"/path/to/file.go:12", "/path/to/file.go:12"},
  };
  Logger log(std::make_shared<MemorySink>(), Logger::Format::kStructured);
  const std::string prefix = "time=2026-12-14T13:58:31.123Z level=INFO msg=m k=";
  for (const auto& c : cases) {
    EXPECT_EQ(log.FormatLine(kT, LogLevel::kInfo, "m", {{"k", c.value}}), prefix + c.want + "\n")
        << "value bytes: " << c.value;
  }
  EXPECT_EQ(log.FormatLine(kT, LogLevel::kInfo, "m", {{"odd key", 1}}),
            "time=2026-12-14T13:58:31.123Z level=INFO msg=m \"odd key\"=1\n");
}

TEST_F(LogTest, AttrValueTexts) {
  EXPECT_EQ(LogAttr("f", 1e6).value, "1e+06");
  EXPECT_EQ(LogAttr("f", 0.25).value, "0.25");
  EXPECT_EQ(LogAttr("d", std::chrono::nanoseconds(90s)).value, "1m30s");
  EXPECT_EQ(LogAttr("n", -7).value, "-7");
  EXPECT_EQ(LogAttr("u", 18446744073709551615ull).value, "18446744073709551615");
  EXPECT_EQ(LogAttr("b", false).value, "false");
  EXPECT_EQ(LogAttr("err", Error("open x: no such file")).value, "open x: no such file");
}

TEST_F(LogTest, LevelFilterAndSink) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, Logger::Format::kStructured, LogLevel::kWarn);
  log.Debug("d");
  log.Info("i");
  log.Warn("w", {{"k", 1}});
  log.Error("e");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The time in front is the current one, so the pattern starts at the level; a stored line
  // includes its newline.
  EXPECT_NE(lines[0].find(" level=WARN msg=w k=1\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" level=ERROR msg=e\n"), std::string::npos) << lines[1];
  EXPECT_EQ(sink->Text(), lines[0] + lines[1]);
  EXPECT_FALSE(log.Enabled(LogLevel::kInfo));
  EXPECT_TRUE(log.Enabled(LogLevel::kError));
}

// A line from a sink on a terminal shows the controls outside text carries; into a pipe it keeps
// its bytes, for whatever reads the log.
TEST_F(LogTest, AStreamSinkOnATerminalShowsControls) {
  // Two ESC sequences, then U+009B in UTF-8, a one-character form of ESC [. The literal is split
  // because the hex escape would take the 1 as another digit.
  const std::string hostile = "name\x1b]0;owned\x07\x1b[2J\xc2\x9b" "1m";
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  // Raw mode turns off output processing, which could put a carriage return before the newline, so
  // the master reads what the sink wrote.
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  std::FILE* term = fdopen(slave, "w");
  ASSERT_NE(term, nullptr);
  Logger(StreamSink(term), Logger::Format::kDefault).Warn("read " + hostile, {{"file", hostile}});
  std::string shown;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (shown.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // A timeout or interrupted poll goes back to the deadline check, so a missing line fails the
    // expectations instead of hanging.
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<size_t>(n));
  }
  std::fclose(term);
  ::close(master);
  EXPECT_NE(shown.find(" WARN read name^[]0;owned^G^[[2J\\u009b1m file="), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* pipe_end = fdopen(fds[1], "w");
  ASSERT_NE(pipe_end, nullptr);
  Logger(StreamSink(pipe_end), Logger::Format::kDefault).Warn("read " + hostile);
  // Closes the only write end, so the loop below reaches end of file; the short line fits in the
  // pipe's buffer, so writing it first does not block.
  std::fclose(pipe_end);
  std::string kept;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) kept.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_NE(kept.find(" WARN read " + hostile + "\n"), std::string::npos) << kept;
}

TEST_F(LogTest, DefaultLoggerIsReplaceable) {
  auto sink = std::make_shared<MemorySink>();
  SetDefaultLogger(std::make_shared<Logger>(sink, Logger::Format::kDefault, LogLevel::kDebug));
  DefaultLogger()->Debug("through the default", {{"k", "v"}});
  SetDefaultLogger(nullptr);  // back to stderr
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Lines()[0].find(" DEBUG through the default k=v\n"), std::string::npos);
  ASSERT_NE(DefaultLogger(), nullptr);
  EXPECT_FALSE(DefaultLogger()->Enabled(LogLevel::kDebug));
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  constexpr int kThreads = 8, kLines = 200;
  {
    Logger log(StreamSink(f), Logger::Format::kStructured);
    // Declared after log, so destroyed first: each jthread joins in its destructor, and all lines
    // are written before the logger goes.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) {
          log.Info("concurrent line", {{"thread", t}, {"i", i}, {"pad", std::string(300, 'x')}});
        }
      });
    }
  }
  // Rewinding also flushes, and a stream open for update needs such a call between writing and
  // reading.
  std::rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  int count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(pos, end - pos);
    // Two lines mixed together would show up here as a wrong start, a second time= or a broken run
    // of 300 x.
    EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
    EXPECT_EQ(line.find("time=", 1), std::string::npos) << line;
    EXPECT_NE(line.find(" pad=" + std::string(300, 'x')), std::string::npos) << line;
    ++count;
    pos = end + 1;
  }
  // 8 threads by 200 lines make 1600; a line lost whole would pass the loop's checks and show only
  // here.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace kiv

// Metric commands run for real (sh scripts in a temporary checkout).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "codehealth/codehealth.h"
#include "codehealth/fixture.h"

namespace kiv::codehealth {
namespace {

using namespace std::chrono_literals;

MetricCommand Sh(const std::string& script) { return {.command = {"sh", "-c", script}}; }

class Metrics : public ::testing::Test {
 protected:
  auto RunOne(const MetricCommand& c, const MetricLimits& limits = {}) {
    return RunMetricCommand(Context::Background(), tmp_.path(), c, limits);
  }
  testing::TempDir tmp_;
};

TEST(QuoteCommandText, Cases) {
  EXPECT_EQ(QuoteCommand({"kiv-agent", "structreport", "-totals"}), R"("kiv-agent" "structreport" "-totals")");
  EXPECT_EQ(QuoteCommand({"a b", "q\"\\", "t\tn\n", "\x01", "é", "\xff"}),
            R"("a b" "q\"\\" "t\tn\n" "\x01" "é" "\xff")");
  EXPECT_EQ(QuoteCommand({}), "");
}

TEST_F(Metrics, EachFailureOfOneCommand) {
  std::string stderr1000 = "printf 'E%.0s' $(seq 1 700) >&2; printf 'T%.0s' $(seq 1 300) >&2; exit 3";
  struct Case {
    const char* name;
    MetricCommand cmd;
    std::string err;  // empty: success
    std::map<std::string, double> numbers;
  } cases[] = {
      {"good, blank lines around", Sh(R"(printf '\n\n {"a": 1, "b c": 2.5, "é": -3} \n\n')"), "",
       {{"a", 1}, {"b c", 2.5}, {"é", -3}}},
      {"null", Sh("echo null"), "", {}},
      {"empty name", Sh(R"(echo '{"good": 1, "": 2}')"), "a metric name must not be empty", {}},
      {"tab", Sh(R"(printf '%s' '{"a\tb": 1}')"), "metric name \"a\\tb\" carries a control character", {}},
      {"delete", Sh(R"(echo '{"a\u007fb": 1}')"), "metric name \"a\\x7fb\" carries a control character", {}},
      // JSON carries no infinity: an overflowing number fails the reading itself.
      {"non-finite", Sh(R"(echo '{"big": 1e999}')"), "stdout is not one JSON object of {\"name\": number}: ", {}},
      {"good object, exit 1", Sh(R"(echo '{"a": 1}'; exit 1)"), "exit status 1", {}},
      {"good object, exit 1 with stderr", Sh(R"(echo '{"a": 1}'; echo '  broke  ' >&2; exit 1)"), "broke", {}},
      {"killed by a signal", Sh("kill -9 $$"), "killed by signal 9", {}},
      {"two objects", Sh(R"(echo '{"a": 1} {"b": 2}')"), "stdout is not one JSON object of {\"name\": number}: ", {}},
      {"array", Sh(R"(echo '[1]')"), "stdout is not one JSON object of {\"name\": number}: an array where an object is expected", {}},
      {"bare number", Sh("echo 5"), "stdout is not one JSON object of {\"name\": number}: a number where an object is expected", {}},
      {"string value", Sh(R"(echo '{"a": "1"}')"),
       "stdout is not one JSON object of {\"name\": number}: \"a\": a string where a number is expected", {}},
      {"nothing", Sh("true"), "stdout is not one JSON object of {\"name\": number}: ", {}},
      {"the 300-byte tail", Sh(stderr1000), "\xE2\x80\xA6" + std::string(300, 'T'), {}},
      {"start failure", {.command = {"no-such-program-kiv"}}, "start no-such-program-kiv: ", {}},
      {"not executable", {.command = {"./plain.txt"}}, "start ./plain.txt: ", {}},
  };
  WriteFile(tmp_.Join("plain.txt"), "x");
  for (const auto& c : cases) {
    auto r = RunOne(c.cmd);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().err;
      EXPECT_EQ(*r, c.numbers) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().command, QuoteCommand(c.cmd.command)) << c.name;
    if (c.err.ends_with(": ")) {
      EXPECT_TRUE(r.error().err.starts_with(c.err) && r.error().err.size() > c.err.size()) << c.name << ": " << r.error().err;
    } else {
      EXPECT_EQ(r.error().err, c.err) << c.name;
    }
  }
}

TEST_F(Metrics, RunsInTheCheckoutWithEmptyStdin) {
  auto r = RunOne(Sh(R"(n=$(wc -c); printf '{"here": %d, "stdin": %d}' $(ls | grep -c marker) $n)"));
  WriteFile(tmp_.Join("marker"), "");
  r = RunOne(Sh(R"(n=$(wc -c); printf '{"here": %d, "stdin": %d}' $(ls | grep -c marker) $n)"));
  ASSERT_TRUE(r) << r.error().err;
  EXPECT_EQ(r->at("here"), 1);
  EXPECT_EQ(r->at("stdin"), 0);
}

bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST_F(Metrics, BackgroundChildIsKilledWithItsGroupAtTheLimit) {
  std::string pidfile = tmp_.Join("bg.pid");
  auto start = std::chrono::steady_clock::now();
  auto r = RunOne(Sh("sleep 30 & echo $! > " + pidfile + R"(; echo '{"a": 1}')"), {.timeout = 300ms});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
  ASSERT_TRUE(r) << r.error().err;  // the leader itself ended well; its object counts
  EXPECT_EQ(r->at("a"), 1);
  pid_t bg = std::stoi(ReadFile(pidfile));
  // The kill has been sent; the kernel finishes the child in its own time.
  for (int i = 0; i < 200 && !Gone(bg); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Gone(bg));

  // A leader that runs past the limit itself fails; without stderr the text names the limit.
  r = RunOne(Sh("sleep 30"), {.timeout = 200ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().err, "killed with its process group at the 200ms limit");
  r = RunOne(Sh("echo partial >&2; sleep 30"), {.timeout = 200ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().err, "partial");
}

TEST_F(Metrics, OutputPastTheCapKillsTheCommand) {
  auto r = RunOne(Sh("yes"), {.max_output = 100000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().err, "printed more than 100000 bytes on stdout; killed with its process group, nothing of it is scored");
  r = RunOne(Sh("yes >&2"), {.max_output = 100000});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().err.find("on stderr") != std::string::npos) << r.error().err;
}

TEST_F(Metrics, MeasureMergesAndMarksAmbiguousNames) {
  std::vector<MetricCommand> cmds = {
      Sh(R"(echo '{"a": 1, "b": 2}')"),
      Sh("exit 4"),
      Sh(R"(echo '{"a": 5, "c": 3}')"),
      Sh(R"(echo '{"a": 6}')"),
  };
  auto m = MeasureCommands(Context::Background(), tmp_.path(), cmds);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->values, (std::map<std::string, double>{{"b", 2}, {"c", 3}}));
  EXPECT_TRUE(m->Ambiguous("a"));
  EXPECT_FALSE(m->Has("a"));
  EXPECT_TRUE(m->Has("b"));
  const std::string amb =
      "reports \"a\", which an earlier command already reported — the name is ambiguous, neither number is scored";
  EXPECT_EQ(m->failures, (std::vector<MetricFailure>{{QuoteCommand(cmds[1].command), "exit status 4"},
                                                     {QuoteCommand(cmds[2].command), amb},
                                                     {QuoteCommand(cmds[3].command), amb}}));

  // An unusable argv ends the measurement even after commands ran.
  std::string ran = tmp_.Join("ran");
  auto bad = MeasureCommands(Context::Background(), tmp_.path(),
                             {Sh("touch " + ran + R"(; echo '{}')"), {.command = {"", "x"}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "metrics: a command must be a non-empty argv list");
  EXPECT_TRUE(std::filesystem::exists(ran));
  EXPECT_FALSE(MeasureCommands(Context::Background(), tmp_.path(), {MetricCommand{}}));
}

}  // namespace
}  // namespace kiv::codehealth

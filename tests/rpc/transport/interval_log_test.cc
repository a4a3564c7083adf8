// The flood log: the first event of a quiet spell at once, the rest of its interval in one line
// when the interval ends, also when nothing comes after.
#include "rpc/transport/interval_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "rpc_fixture.h"

namespace kiv::rpc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(IntervalLog, AHeldCountIsLoggedWhenItsIntervalEnds) {
  auto sink = std::make_shared<MemorySink>();
  auto logger = std::make_shared<Logger>(sink, Logger::Format::kStructured);
  const auto t0 = std::chrono::steady_clock::now();
  {
    IntervalLog log("connection closed", "closed", 300ms, logger);
    log.Note("message not finished in time", {{"held", 7}});
    for (int i = 0; i < 42; ++i) log.Note("message not finished in time", {{"held", i}});
    log.Note("another reason");
    auto lines = sink->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr(R"(level=WARN msg="connection closed" reason="message not finished in time" held=7 closed=1)"));
    EXPECT_THAT(lines[1], HasSubstr(R"(reason="another reason" closed=1)"));
    // Nothing more comes; the 42 are logged once the interval is over, with the last one's keys.
    ASSERT_TRUE(Eventually([&] { return sink->Lines().size() == 3; }, 5s)) << sink->Text();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    EXPECT_THAT(sink->Lines()[2], HasSubstr(R"(reason="message not finished in time" held=41 closed=42)"));
    log.Note("a third");
    log.Note("a third");  // held back; logged as the log ends
  }
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 5u) << sink->Text();
  EXPECT_THAT(lines[3], HasSubstr(R"(reason="a third" closed=1)"));
  EXPECT_THAT(lines[4], HasSubstr(R"(reason="a third" closed=1)"));
}

}  // namespace
}  // namespace kiv::rpc

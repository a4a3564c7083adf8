// The full-screen client's turn companions as a person meets them, on a pseudo-terminal against
// a real server on loopback with the mock model: the question box, steering lines queued during
// a tool run and taken back, and stopping a running turn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "db/transcript/toolcalls.h"
#include "db/work/notices.h"
#include "jobs/proc_linux.h"
#include "tui_server_fixture.h"

namespace kiv::ui {
namespace {


class Companions : public testing::TUIServerTest {};

TEST_F(Companions, TheQuestionBoxAnswersAndDismisses) {
  StartOnNewSession();
  const std::string ask = R"(TOOL:question:{"prompt":"Pick one","options":["red","blue"]})";
  Send(ask);
  // The frame is read while it is drawn: each part is waited for.
  ASSERT_TRUE(Shows("┌─ Pick one ─")) << screen_->Text();
  EXPECT_TRUE(Shows("│  red "));
  EXPECT_TRUE(Shows("│  blue "));
  EXPECT_TRUE(Shows("└─ ↑↓ select · enter accept · esc dismiss ─")) << screen_->Text();
  EXPECT_TRUE(Shows("? answering…")) << screen_->Text();
  // No fourth option, no option zero: the box stays until "2" picks the second.
  ASSERT_TRUE(screen_->Type("4"));
  ASSERT_TRUE(screen_->Type("0"));
  ASSERT_TRUE(screen_->Type("2"));
  ASSERT_TRUE(Shows("? Pick one → blue")) << screen_->Text();
  ASSERT_TRUE(Shows("[mock] tool result (ok): blue")) << screen_->Text();
  EXPECT_TRUE(Gone("┌─ Pick one")) << screen_->Text();

  Send(ask);
  ASSERT_TRUE(Shows("┌─ Pick one ─")) << screen_->Text();
  ASSERT_TRUE(screen_->Key("esc"));
  ASSERT_TRUE(Shows("? Pick one → dismissed")) << screen_->Text();
  ASSERT_TRUE(Shows("question dismissed by the user")) << screen_->Text();
  ASSERT_TRUE(Shows("[mock] tool result (errored)")) << screen_->Text();
}

TEST_F(Companions, LinesTypedDuringAToolRunAreQueuedTakenBackOrTaken) {
  // Each run lasts until the test opens its gate, so what is typed during it is typed during it
  // however slow the machine.
  auto gated = [&](const std::string& name) {
    return R"(TOOL:shell:{"cmd":": )" + name + "; until [ -e " + dir_.Join(name) + R"( ]; do sleep 0.05; done"})";
  };
  auto open = [&](const std::string& name) { std::ofstream(dir_.Join(name)) << "go\n"; };
  // The client shows a line queued as it sends it: the server holds it a moment later.
  auto held = [&](size_t n) {
    return screen_->WaitFor([&] {
      auto pending = db::PendingSteerNotices(*db_, ctx_, 1);
      return pending && pending->size() == n;
    });
  };
  StartOnNewSession();
  Send(gated("first"));
  ASSERT_TRUE(Shows("· shell (: first;")) << screen_->Text();
  Send("first thought");
  ASSERT_TRUE(Shows("queued (esc cancels): first thought")) << screen_->Text();
  Send("second thought");
  ASSERT_TRUE(Shows("2 queued (esc cancels): first thought")) << screen_->Text();
  ASSERT_TRUE(held(2));
  ASSERT_TRUE(screen_->Key("esc"));
  ASSERT_TRUE(Shows("dropped 2 queued messages")) << screen_->Text();
  EXPECT_TRUE(Gone("queued (esc cancels)")) << screen_->Text();
  // The turn goes on to its end with nothing read from the queue.
  open("first");
  ASSERT_TRUE(Shows("[mock] tool result (ok)")) << screen_->Text();
  ASSERT_TRUE(Gone("● working")) << screen_->Text();
  EXPECT_EQ(screen_->Text().find("│ first thought"), std::string::npos) << screen_->Text();

  // A line queued during a run is read at the next boundary and echoed where it was read. It asks
  // for another short run, so the turn is still going while its status shows.
  Send(gated("second"));
  ASSERT_TRUE(Shows("· shell (: second;")) << screen_->Text();
  const std::string steer = R"(TOOL:shell:{"cmd":"sleep 2 && echo steered"})";
  Send(steer);
  ASSERT_TRUE(Shows("queued (esc cancels): " + steer)) << screen_->Text();
  ASSERT_TRUE(held(1));
  open("second");
  ASSERT_TRUE(Shows("message taken into the turn")) << screen_->Text();
  EXPECT_TRUE(Shows("│ " + steer)) << screen_->Text();
  ASSERT_TRUE(Gone("queued (esc cancels)")) << screen_->Text();
  ASSERT_TRUE(Shows("[mock] tool result (ok): steered")) << screen_->Text();
}

TEST_F(Companions, EscDuringAToolRunOffersToStopTheSession) {
  StartOnNewSession();
  const auto sent = std::chrono::steady_clock::now();
  Send(R"(TOOL:shell:{"cmd":"sleep 30"})");
  ASSERT_TRUE(Shows("· shell (sleep 30)")) << screen_->Text();
  ASSERT_TRUE(screen_->Key("esc"));
  ASSERT_TRUE(Shows("Stop the session?")) << screen_->Text();
  EXPECT_TRUE(Shows("The session is running. Stop its turn?")) << screen_->Text();
  EXPECT_TRUE(Shows("│  y yes · n no · esc cancel")) << screen_->Text();
  ASSERT_TRUE(screen_->Type("n"));
  ASSERT_TRUE(Gone("Stop the session?")) << screen_->Text();
  EXPECT_TRUE(svc_->TurnRunning && svc_->TurnRunning(1));
  ASSERT_TRUE(screen_->Key("esc"));
  ASSERT_TRUE(Shows("Stop the session?")) << screen_->Text();
  ASSERT_TRUE(screen_->Type("Y"));
  ASSERT_TRUE(Shows("stopped session 1")) << screen_->Text();
  // The server's turn ends long before the command would have.
  ASSERT_TRUE(Gone("● working")) << screen_->Text();
  ASSERT_TRUE(svc_->TurnRunning);
  EXPECT_TRUE(screen_->WaitFor([&] { return !svc_->TurnRunning(1); }));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(25));
  // A stop the person asked for is no failure: the session line and the transcript say so.
  EXPECT_TRUE(Shows("● stopped")) << screen_->Text();
  EXPECT_TRUE(Shows("│ stopped: the turn was stopped before it ended; /retry resumes it")) << screen_->Text();
  EXPECT_THAT(screen_->Text(), ::testing::Not(::testing::HasSubstr("● error")));
  EXPECT_THAT(screen_->Text(), ::testing::Not(::testing::HasSubstr("context canceled")));
  EXPECT_THAT(screen_->Text(), ::testing::Not(::testing::HasSubstr("error:")));
}

TEST_F(Companions, StoppingTheSessionStopsTheCommandTheClientRuns) {
  StartOnNewSession();
  Send(R"(TOOL:shell:{"cmd":"echo pgid=$$; sleep 30"})");
  // The command has started once its first line is in the call's row.
  int pgid = 0;
  ASSERT_TRUE(screen_->WaitFor([&] {
    auto calls = db::ListToolCalls(*db_, ctx_, 1);
    if (!calls || calls->empty()) return false;
    const std::string& o = calls->back().Output;
    auto at = o.find("pgid=");
    if (at == std::string::npos || o.find('\n', at) == std::string::npos) return false;
    pgid = std::stoi(o.substr(at + 5));
    return true;
  })) << screen_->Text();
  auto running = [&] {
    auto procs = jobs::GroupProcs(pgid);
    if (!procs) return false;
    for (const auto& p : *procs) {
      if (p.state != "Z" && p.state != "X") return true;
    }
    return false;
  };
  ASSERT_TRUE(running());
  ASSERT_TRUE(screen_->Key("esc"));
  ASSERT_TRUE(Shows("Stop the session?")) << screen_->Text();
  ASSERT_TRUE(screen_->Type("y"));
  ASSERT_TRUE(Shows("stopped session 1")) << screen_->Text();
  // The client killed the command's group: nothing of it runs on in the workspace.
  const auto stopped = std::chrono::steady_clock::now();
  while (running() && std::chrono::steady_clock::now() - stopped < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(running()) << "group " << pgid << " still runs";
  // The call's row has ended, with what the command printed before it was stopped.
  ASSERT_TRUE(screen_->WaitFor([&] {
    auto calls = db::ListToolCalls(*db_, ctx_, 1);
    return calls && !calls->empty() && calls->back().Status != "running";
  })) << screen_->Text();
  auto calls = db::ListToolCalls(*db_, ctx_, 1);
  ASSERT_TRUE(calls && !calls->empty());
  EXPECT_EQ(calls->back().Status, "failed");
  EXPECT_NE(calls->back().Output.find("pgid=" + std::to_string(pgid)), std::string::npos) << calls->back().Output;
}

}  // namespace
}  // namespace kiv::ui

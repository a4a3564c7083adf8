// The turn gate remembers why a running turn was cancelled, so that the turn can say it was
// stopped (or cut by the shutdown) instead of failing with its context's error.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "rpc/turns/turn_gate.h"

namespace kiv::rpc {
namespace {

TEST(TurnGate, EndTurnTellsWhyTheTurnWasCancelled) {
  using Stop = TurnGate::Stop;
  struct Case {
    std::string name;
    std::function<void(TurnGate&)> act;
    Stop want;
    int cancels;
  } cases[] = {
      {"ran to its end", [](TurnGate&) {}, Stop::kNone, 0},
      {"stopped", [](TurnGate& g) { g.cancelTurn(1); }, Stop::kStopped, 1},
      {"shutdown", [](TurnGate& g) { g.cancelAll(); }, Stop::kShutdown, 1},
      // The first reason stays: a shutdown after a stop does not rename the stop.
      {"stopped, then shutdown", [](TurnGate& g) { g.cancelTurn(1); g.cancelAll(); }, Stop::kStopped, 2},
      {"shutdown, then stopped", [](TurnGate& g) { g.cancelAll(); g.cancelTurn(1); }, Stop::kShutdown, 2},
      {"another session stopped", [](TurnGate& g) { g.cancelTurn(2); }, Stop::kNone, 0},
  };
  for (const auto& c : cases) {
    TurnGate gate;
    int cancels = 0;
    gate.beginTurn(1, CancelFunc([&cancels] { ++cancels; }));
    c.act(gate);
    EXPECT_EQ(gate.endTurn(1), c.want) << c.name;
    EXPECT_EQ(cancels, c.cancels) << c.name;
    // Ended, the turn is forgotten with its reason.
    EXPECT_EQ(gate.endTurn(1), Stop::kNone) << c.name;
    EXPECT_FALSE(gate.turnInFlight(1)) << c.name;
  }
  // A new turn of the session starts with no reason.
  TurnGate gate;
  gate.beginTurn(1, CancelFunc([] {}));
  gate.cancelTurn(1);
  (void)gate.endTurn(1);
  gate.beginTurn(1, CancelFunc([] {}));
  EXPECT_EQ(gate.endTurn(1), Stop::kNone);
}

}  // namespace
}  // namespace kiv::rpc

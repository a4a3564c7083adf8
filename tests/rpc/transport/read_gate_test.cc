// The gate of large messages' trees: admitted by bytes up to the limit, in arrival order, one
// always; room made by a ticket's last copy going.
#include "rpc/transport/read_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kiv::rpc {
namespace {

// Starts that serve their message at once (their ticket dropped inside them) each make room for
// the next: the queue is run one start after another on the releasing thread, not each inside
// the one before, so the stack stays as deep however long the queue.
TEST(ReadGate, StartsThatServeInlineDoNotDeepenTheStack) {
  ReadGate gate(10);
  ReadGate::Ticket first;
  gate.Enter(10, [&](ReadGate::Ticket t) { first = std::move(t); });
  constexpr int kWaiting = 2000;
  int ran = 0;
  uintptr_t lowest = UINTPTR_MAX, highest = 0;
  for (int i = 0; i < kWaiting; ++i) {
    gate.Enter(10, [&](ReadGate::Ticket t) {
      char here = 0;
      const auto at = reinterpret_cast<uintptr_t>(&here);
      lowest = std::min(lowest, at);
      highest = std::max(highest, at);
      ++ran;
      t.reset();  // served inline: the bytes go back at once
    });
  }
  EXPECT_EQ(ran, 0);
  first.reset();
  EXPECT_EQ(ran, kWaiting);
  EXPECT_EQ(gate.HeldForTest(), 0u);
  EXPECT_LT(highest - lowest, 64u << 10) << "the starts ran nested, " << (highest - lowest) << " bytes of stack apart";
}

TEST(ReadGate, AdmitsByBytesInArrivalOrder) {
  ReadGate gate(10);
  std::vector<std::string> order;
  std::vector<ReadGate::Ticket> held;
  auto enter = [&](size_t n, std::string name) {
    gate.Enter(n, [&, name](ReadGate::Ticket t) {
      order.push_back(name);
      held.push_back(std::move(t));
    });
  };
  enter(6, "a");
  enter(6, "b");  // over the limit: waits
  enter(2, "c");  // would fit, but b came first
  EXPECT_EQ(order, std::vector<std::string>{"a"});
  EXPECT_EQ(gate.HeldForTest(), 6u);
  // A copy of a's ticket (its request, queued) keeps its bytes in.
  ReadGate::Ticket copy = held[0];
  held[0].reset();
  EXPECT_EQ(order.size(), 1u);
  copy.reset();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(gate.HeldForTest(), 8u);
  // One message goes in whatever its size, when nothing else is held.
  held.clear();
  EXPECT_EQ(gate.HeldForTest(), 0u);
  enter(100, "huge");
  EXPECT_EQ(order.back(), "huge");
  enter(1, "d");
  gate.Close();  // d is dropped; later entries too
  enter(1, "e");
  held.clear();
  EXPECT_EQ(order.back(), "huge");
  EXPECT_EQ(gate.HeldForTest(), 0u);
}

}  // namespace
}  // namespace kiv::rpc

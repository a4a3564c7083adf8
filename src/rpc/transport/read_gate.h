// How much of the large messages a server has read is being turned into JSON trees at once.
//
// A tree costs several times its text (16 to 100 bytes a value), and it lives until its request
// has been served. Four connections each sending a legal 63 MB message of a million short strings
// would otherwise hold four trees and four texts at once, most of a gigabyte. The gate admits
// messages by their text's bytes up to its limit (one message always goes in, whatever its size);
// the others wait their turn in arrival order, each holding only its text, while its connection
// reads nothing more (as it does while its message is read anyway). Small messages never pass it.
//
// Thread-safety: every operation may be called from any thread. mu_ is never held while a start
// function runs.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace kiv::rpc {

class ReadGate {
 public:
  // Holds its bytes of the gate until its last copy goes (with the tree it was taken for).
  using Ticket = std::shared_ptr<void>;

  explicit ReadGate(size_t limit);
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;

  // Runs start with a ticket for n bytes: at once, on this thread, when the gate has room or holds
  // nothing; else later, on the thread whose ticket made room (one start after another there, never
  // one inside another, when starts drop their tickets at once). start must not wait.
  void Enter(size_t n, std::function<void(Ticket)> start);
  // Drops what waits; what enters later is dropped too.
  void Close();

  size_t HeldForTest() const;

 private:
  struct State {
    size_t limit = 0;
    mutable std::mutex mu;
    size_t held = 0;                                                  // guarded by mu
    std::deque<std::pair<size_t, std::function<void(Ticket)>>> waiting;  // guarded by mu
    bool closed = false;                                              // guarded by mu
  };
  static Ticket Issue(const std::shared_ptr<State>& s, size_t n);
  static void Leave(const std::shared_ptr<State>& s, size_t n);

  std::shared_ptr<State> s_;  // shared with the tickets, which may outlive the gate
};

}  // namespace kiv::rpc

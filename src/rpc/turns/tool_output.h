// Tool output at volume, on both ends of a "tool.run".
//
// On the peer that runs the tool, OutputBatcher gathers the command's lines into chunks (at most
// 64 KiB, each sent at most 50 ms after its first byte), so that a command printing a build log
// costs a few hundred notifications, not one per line. On the server, ToolOutputQueue holds what
// a peer streamed for one running call between the connection's reader, which never waits, and
// the call's own thread, which stores it in batches; a full queue holds the connection's reading,
// so a peer that prints faster than the server stores waits in its writes instead of being cut.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "rpc/turns/toolrun.h"

namespace kiv::rpc {

// One chunk of a call's output: the stream it came from and its text.
struct OutputPiece {
  std::string stream;
  std::string data;
};

// Coalesces the pieces a running tool prints (whole lines, as the command runner gives them)
// into chunks for the sink: order kept, a chunk never splits a piece and holds one stream only,
// at most max_chunk bytes unless one piece alone is longer. A chunk goes to the sink once it is
// full or max_delay after its first byte, so a command that prints one line and then thinks is
// still seen at once. The sink runs on a thread of the batcher's own (started by the first Add),
// one chunk at a time. While two chunks' worth waits, Add waits too: the command's pipe fills and
// the command waits, so a slow sink bounds memory instead of growing it.
//
// Add may be called from one thread at a time; Close from that same thread once the tool has run.
class OutputBatcher {
 public:
  using Sink = std::function<void(std::string_view stream, std::string_view text)>;
  static constexpr size_t kMaxChunk = 64u << 10;
  static constexpr std::chrono::milliseconds kMaxDelay{50};

  explicit OutputBatcher(Sink sink, size_t max_chunk = kMaxChunk,
                         std::chrono::nanoseconds max_delay = kMaxDelay);
  ~OutputBatcher();  // Close
  OutputBatcher(const OutputBatcher&) = delete;
  OutputBatcher& operator=(const OutputBatcher&) = delete;

  void Add(std::string_view stream, std::string_view text);
  // Hands on everything still held, in order, and ends the thread: once it returns the sink is
  // not called again.
  void Close();

 private:
  struct Chunk {
    OutputPiece piece;
    SteadyTime first;
  };
  void run();
  // Under mu_: the front chunk may go now.
  bool frontDue(SteadyTime now) const;
  // Under lk (on mu_): hands the front chunk to the sink, the lock released meanwhile.
  void sendFront(std::unique_lock<std::mutex>& lk);

  Sink sink_;
  const size_t max_chunk_;
  const std::chrono::nanoseconds max_delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> chunks_;  // guarded by mu_; every one but the last is full or of another stream
  size_t held_ = 0;           // guarded by mu_: bytes in chunks_
  bool closing_ = false;      // guarded by mu_
  bool inline_ = false;       // guarded by mu_: no thread could be had; Add and Close send themselves
  std::thread thread_;        // started by the first Add, joined by Close
};

// What a running tool has streamed, in brief: its length, its digest, and its first and last
// 64 KiB. With them the peer tells whether the tool's result is exactly the streamed text less
// white space at its ends (the runner trims its result), without keeping that text: then the
// answer can leave the output out (StreamedSlice).
//
// Not thread-safe: the batcher's sink adds to it, and Locate is called once the batcher is closed.
class StreamTally {
 public:
  static constexpr size_t kEdge = 64u << 10;

  void Add(std::string_view text);
  // Where result lies in what was streamed; none when it is not found there whole and alone, or
  // is empty. Spends the digest: call it once.
  std::optional<StreamedSlice> Locate(std::string_view result);

 private:
  Sha256Stream digest_;
  int64_t total_ = 0;
  std::string head_;  // the first kEdge bytes
  std::string tail_;  // the last kEdge bytes at least (up to twice that between trims)
};

// The output a peer streams for one running call, on its way from the connection's reader to the
// call's thread. Put (the reader) never waits: past kMaxBytes it answers false and keeps the
// reader's resume, and the reader stops reading that connection; Take (the call's thread) empties
// the queue and gives the resume back, to be run once its lock is released. Close ends it: later
// pieces are dropped and the held resume is given back.
//
// Thread-safe. Its lock is taken after a connection's pending_mu, never before.
class ToolOutputQueue {
 public:
  static constexpr size_t kMaxBytes = 4u << 20;

  // False: the queue is full and resume is kept until Take or Close hands it back.
  bool Put(std::string stream, std::string data, std::function<void()> resume);
  // Everything queued in order, consecutive pieces of one stream joined; *resume receives the held
  // reader's resume (empty when none).
  std::vector<OutputPiece> Take(std::function<void()>* resume);
  bool Empty() const;
  std::function<void()> Close();

 private:
  mutable std::mutex mu_;
  std::vector<OutputPiece> pieces_;  // guarded by mu_
  size_t bytes_ = 0;                 // guarded by mu_
  std::function<void()> held_;       // guarded by mu_
  bool closed_ = false;              // guarded by mu_
};

}  // namespace kiv::rpc

// Tool output at volume: the runner's side gathers lines into chunks, the server's side queues
// them for the call's thread and holds the reader past its bound, and a slow reader slows a
// writer down instead of having the connection cut (a plain WebSocket stand-in on loopback that
// reads at a set pace).
#include <utility>  // before Boost.Asio, which uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rpc/transport/wsconn.h"
#include "rpc/turns/tool_output.h"

namespace kiv::rpc {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<OutputPiece> chunks;  // guarded by mu

  OutputBatcher::Sink Sink() {
    return [this](std::string_view stream, std::string_view text) {
      std::lock_guard<std::mutex> g(mu);
      chunks.push_back(OutputPiece{std::string(stream), std::string(text)});
      cv.notify_all();
    };
  }
};

TEST(OutputBatcherTest, GathersLinesIntoChunksInOrderWithoutSplittingOne) {
  Seen seen;
  std::string out, err;
  {
    // The timer is set far off: chunks here are cut by size alone, however slowly the lines come
    // (a sanitized build adds them slower than the 50 ms a partial chunk waits).
    OutputBatcher batch(seen.Sink(), OutputBatcher::kMaxChunk, std::chrono::hours(1));
    for (int i = 1; i <= 200000; ++i) {
      const std::string line = std::to_string(i) + "\n";
      // A few lines of the other stream among them start chunks of their own.
      if (i % 50000 == 0) {
        batch.Add("stderr", "warning " + line);
        err += "warning " + line;
      }
      batch.Add("stdout", line);
      out += line;
    }
    batch.Close();
  }
  std::string got_out, got_err;
  size_t chunks = 0;
  for (const auto& c : seen.chunks) {
    ++chunks;
    EXPECT_LE(c.data.size(), OutputBatcher::kMaxChunk);
    EXPECT_EQ(c.data.back(), '\n') << "a chunk ends inside a line";
    (c.stream == "stdout" ? got_out : got_err) += c.data;
  }
  EXPECT_TRUE(got_out == out);
  EXPECT_EQ(got_err, err);
  // 1.3 MB in chunks of about 64 KiB: a few dozen, not one per line.
  EXPECT_LE(chunks, out.size() / (OutputBatcher::kMaxChunk - 16) + 1 + 2 * 4);
  EXPECT_GE(chunks, out.size() / OutputBatcher::kMaxChunk);
}

TEST(OutputBatcherTest, ALoneLineGoesOnWithoutWaitingForMore) {
  Seen seen;
  OutputBatcher batch(seen.Sink());
  batch.Add("stdout", "compiling…\n");
  std::unique_lock<std::mutex> lk(seen.mu);
  // Well within this bound: the chunk goes 50 ms after its line.
  ASSERT_TRUE(seen.cv.wait_for(lk, 10s, [&] { return !seen.chunks.empty(); }));
  EXPECT_EQ(seen.chunks[0].data, "compiling…\n");
  lk.unlock();
  batch.Close();
  EXPECT_EQ(seen.chunks.size(), 1u);
}

TEST(OutputBatcherTest, ASinkThatWaitsHoldsTheWriterAtTwoChunks) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  size_t received = 0;
  OutputBatcher batch([&](std::string_view, std::string_view text) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return open; });
    received += text.size();
  });
  const std::string line(1000, 'x');
  std::atomic<size_t> added{0};
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) {
      batch.Add("stdout", line + "\n");
      added += line.size() + 1;
    }
  });
  // The writer stops once one chunk is with the sink and two more wait.
  EXPECT_EQ(writer.wait_for(2s), std::future_status::timeout);
  EXPECT_LE(added.load(), 3 * OutputBatcher::kMaxChunk + line.size() + 1);
  {
    std::lock_guard<std::mutex> g(mu);
    open = true;
  }
  cv.notify_all();
  writer.get();
  batch.Close();
  EXPECT_EQ(received, 1000 * (line.size() + 1));
}

// The tally finds a result in what streamed only when the streamed text is exactly white space,
// the result, white space; any other difference keeps the output in the answer.
TEST(StreamTallyTest, FindsTheResultOnlyWhenItIsTheStreamedTextLessWhiteSpaceAtItsEnds) {
  std::string big;
  for (int i = 1; big.size() < 3 * StreamTally::kEdge; ++i) big += fmt::format("line {}\n", i);
  const std::string big_trimmed = big.substr(0, big.size() - 1);
  std::string big_changed = big_trimmed;
  big_changed[big_changed.size() / 2] = '#';  // same length, one byte else, far from both ends
  const std::string wide_lead(StreamTally::kEdge + 10, ' ');
  struct Case {
    std::vector<std::string> pieces;
    std::string result;
    std::optional<StreamedSlice> want;
  };
  const std::vector<Case> cases = {
      {{"a\n", "b\n"}, "a\nb", StreamedSlice{0, 3}},
      {{"  \n\t", "x y", " \n"}, "x y", StreamedSlice{4, 3}},
      {{"\xc2\xa0" "caf\xc3\xa9" "\xe2\x80\x83"}, "caf\xc3\xa9", StreamedSlice{2, 5}},  // no-break and em spaces
      {{big.substr(0, 100), big.substr(100)}, big_trimmed, StreamedSlice{0, static_cast<int64_t>(big_trimmed.size())}},
      {{big}, big_changed, std::nullopt},
      {{"a\n", "b\n"}, "a\nb\nexit code 1", std::nullopt},  // the result says more
      {{"a\n", "b\n"}, "a\n\nb", std::nullopt},             // a line break put in
      {{"a\n", "b\n"}, "b", std::nullopt},
      {{" \n "}, "", std::nullopt},  // nothing to leave out
      {{}, "out", std::nullopt},
      {{wide_lead, "x"}, "x", std::nullopt},  // the leading white space outruns what is kept of it
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    StreamTally t;
    for (const auto& p : cases[i].pieces) t.Add(p);
    auto got = t.Locate(cases[i].result);
    ASSERT_EQ(got.has_value(), cases[i].want.has_value());
    if (got) {
      EXPECT_EQ(got->skip, cases[i].want->skip);
      EXPECT_EQ(got->size, cases[i].want->size);
    }
  }
}

TEST(ToolOutputQueueTest, AFullQueueHoldsTheReaderUntilEmptied) {
  ToolOutputQueue q;
  int resumed = 0;
  auto resume = [&] { ++resumed; };
  const std::string piece(64u << 10, 'a');
  size_t put = 0;
  while (q.Put("stdout", piece, resume)) put += piece.size();
  put += piece.size();
  EXPECT_EQ(put, ToolOutputQueue::kMaxBytes);
  std::function<void()> back;
  auto pieces = q.Take(&back);
  ASSERT_EQ(pieces.size(), 1u);  // one stream: joined into one batch
  EXPECT_EQ(pieces[0].data.size(), put);
  ASSERT_TRUE(back);
  back();
  EXPECT_EQ(resumed, 1);
  EXPECT_TRUE(q.Empty());

  // Streams stay apart and in order; once closed, nothing more is kept and a held reader goes on.
  EXPECT_TRUE(q.Put("stdout", "a\n", resume));
  EXPECT_TRUE(q.Put("stderr", "b\n", resume));
  EXPECT_TRUE(q.Put("stdout", "c\n", resume));
  pieces = q.Take(&back);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[1].stream, "stderr");
  EXPECT_FALSE(back);
  while (q.Put("stdout", piece, resume)) {
  }
  back = q.Close();
  ASSERT_TRUE(back);
  EXPECT_TRUE(q.Put("stdout", piece, resume));
  EXPECT_TRUE(q.Empty());
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A plain WebSocket server on loopback that reads each message in steps of `step` bytes, one
// step every `pace` (a step of 0 reads nothing), and answers each message with its size.
class PacedServer {
 public:
  PacedServer(size_t step, std::chrono::milliseconds pace)
      : step_(step), pace_(pace), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~PacedServer() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  std::string URL() const { return fmt::format("ws://127.0.0.1:{}/", acceptor_.local_endpoint().port()); }

 private:
  // The pause between two steps (the reader's pace, not an ordering); false once stopped.
  bool Pause() {
    std::unique_lock<std::mutex> lk(mu_);
    return !cv_.wait_for(lk, pace_, [&] { return stop_; });
  }

  void Serve() {
    try {
      websocket::stream<tcp::socket> ws(acceptor_.accept());
      ws.read_message_max(64u << 20);
      ws.accept();
      if (step_ == 0) {
        while (Pause()) {
        }
        return;
      }
      for (;;) {
        beast::flat_buffer buf;
        for (;;) {
          bool done = false;
          for (size_t got = 0; got < step_ && !done;) {
            got += ws.read_some(buf, step_ - got);
            done = ws.is_message_done();
          }
          if (done) break;
          if (!Pause()) return;
        }
        ws.write(asio::buffer(std::to_string(buf.size())));
      }
    } catch (const std::exception&) {
      // The client went away.
    }
  }

  const size_t step_;
  const std::chrono::milliseconds pace_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

Result<std::unique_ptr<WsConn>> DialTo(const std::string& url) {
  DialOptions opts;
  opts.url = url;
  return DialWs(Context::Background(), opts);
}

// A reader taking about 3 MB/s gets a 48 MiB message, though that takes well past the write's
// timeout (and past what the socket buffers hold): only a reader that takes nothing for the
// timeout is cut. The timeout is far above the reader's 20 ms pace, so that a reader slowed by a
// sanitizer on a busy machine still takes bytes within every one.
TEST(SlowReaderTest, AWriteGoesOnWhileThePeerTakesBytesAndEndsWhenItTakesNothing) {
  const std::string big(48u << 20, 'x');
  {
    PacedServer server(64u << 10, 20ms);
    auto ws = DialTo(server.URL());
    ASSERT_TRUE(ws) << ws.error().message();
    const auto t0 = std::chrono::steady_clock::now();
    auto st = (*ws)->Write(big, Context::Background(), 5s);
    ASSERT_TRUE(st) << st.error().message();
    auto answer = (*ws)->Read();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, std::to_string(big.size()));
    EXPECT_GT(std::chrono::steady_clock::now() - t0, 5s) << "the reader was not slow";
    (*ws)->CloseNow();
  }
  {
    PacedServer server(0, 1h);
    auto ws = DialTo(server.URL());
    ASSERT_TRUE(ws) << ws.error().message();
    const auto t0 = std::chrono::steady_clock::now();
    auto st = (*ws)->Write(big, Context::Background(), 2s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "websocket write: the peer took nothing for 2s");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    (*ws)->CloseNow();
  }
}

}  // namespace
}  // namespace kiv::rpc

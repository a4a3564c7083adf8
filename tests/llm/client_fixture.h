// The fixture the model-client tests share: a loopback stand-in provider, a client of type Client
// pointed at it, and the text pieces and request bodies its callbacks saw.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/provider.h"
#include "base/context.h"
#include "llm/llm.h"
#include "testing/http_stub.h"

namespace kiv::llm {

template <typename Client>
class ClientFixture : public ::testing::Test {
 protected:
  // base_path follows the stand-in's URL in the client's base_url.
  ClientFixture(std::string_view base_path, std::string api_key) {
    client_.base_url = stub_.url() + std::string(base_path);
    client_.api_key = std::move(api_key);
  }

  agent::ChatOutcome Call(const ChatRequest& req, const Context& ctx = Context::Background()) {
    return client_.Chat(
        ctx, req,
        [this](std::string_view t) {
          pieces_.emplace_back(t);
          piece_count_.fetch_add(1);
        },
        [this](std::string_view body) { wire_.emplace_back(body); });
  }

  // What the request's header observer was handed, and how often.
  struct SeenHeaders {
    Headers headers;
    int calls = 0;
  };

  // Records what req's header observer is handed into seen, checking that it runs before the
  // wire callback.
  void WatchHeaders(ChatRequest& req, SeenHeaders& seen) {
    req.on_headers = [this, &seen](const Headers& h) {
      seen.headers = h;
      ++seen.calls;
      EXPECT_TRUE(wire_.empty()) << "the header observer runs before the wire callback";
    };
  }

  testing::HttpStub stub_;
  Client client_;
  std::vector<std::string> pieces_;
  std::atomic<int> piece_count_{0};  // read by helper threads while pieces_ is written
  std::vector<std::string> wire_;

  // Cancels once the stream has delivered its first piece, so a slow machine cannot end the call
  // before the stream started.
  std::jthread CancelAfterFirstPiece(CancelFunc cancel) {
    return std::jthread([this, cancel](std::stop_token st) {
      auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (piece_count_.load() == 0 && !st.stop_requested() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      cancel();
    });
  }
};

// A loopback port on which nothing listens any more.
inline int ClosedPort() {
  testing::HttpStub gone;
  return gone.port();
}

}  // namespace kiv::llm

#include "rpc/tool_output.h"

#include <system_error>

namespace kiv::rpc {

// ---- OutputBatcher ----

OutputBatcher::OutputBatcher(Sink sink, size_t max_chunk, std::chrono::nanoseconds max_delay)
    : sink_(std::move(sink)), max_chunk_(max_chunk), max_delay_(max_delay) {}

OutputBatcher::~OutputBatcher() { Close(); }

bool OutputBatcher::frontDue(SteadyTime now) const {
  const Chunk& front = chunks_.front();
  return closing_ || chunks_.size() > 1 || front.piece.data.size() >= max_chunk_ || now >= front.first + max_delay_;
}

void OutputBatcher::Add(std::string_view stream, std::string_view text) {
  if (text.empty()) return;
  std::unique_lock<std::mutex> lk(mu_);
  if (!thread_.joinable() && !inline_) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      inline_ = true;  // out of threads: the tool's own thread sends, chunk by chunk
    }
  }
  if (!inline_) cv_.wait(lk, [&] { return held_ < 2 * max_chunk_; });
  // The sender waits for a chunk to come due: only a new chunk, or a lone one now full, is news
  // to it (waking it for every line would cost a thread switch per line).
  bool news = true;
  if (!chunks_.empty() && chunks_.back().piece.stream == stream &&
      chunks_.back().piece.data.size() + text.size() <= max_chunk_) {
    chunks_.back().piece.data.append(text);
    news = chunks_.size() == 1 && chunks_.back().piece.data.size() >= max_chunk_;
  } else {
    chunks_.push_back(Chunk{OutputPiece{std::string(stream), std::string(text)}, std::chrono::steady_clock::now()});
  }
  held_ += text.size();
  if (!inline_) {
    if (news) cv_.notify_all();
    return;
  }
  while (!chunks_.empty() && frontDue(std::chrono::steady_clock::now())) sendFront(lk);
}

void OutputBatcher::sendFront(std::unique_lock<std::mutex>& lk) {
  Chunk c = std::move(chunks_.front());
  chunks_.pop_front();
  held_ -= c.piece.data.size();
  cv_.notify_all();  // room for a waiting Add
  lk.unlock();
  sink_(c.piece.stream, c.piece.data);
  lk.lock();
}

void OutputBatcher::run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (chunks_.empty()) {
      if (closing_) return;
      cv_.wait(lk);
      continue;
    }
    if (!frontDue(std::chrono::steady_clock::now())) {
      cv_.wait_until(lk, chunks_.front().first + max_delay_);
      continue;
    }
    sendFront(lk);
  }
}

void OutputBatcher::Close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Without a thread (none was needed, or none could be had) what is left goes from here.
  std::unique_lock<std::mutex> lk(mu_);
  while (!chunks_.empty()) sendFront(lk);
}

// ---- ToolOutputQueue ----

bool ToolOutputQueue::Put(std::string stream, std::string data, std::function<void()> resume) {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return true;
  bytes_ += data.size();
  if (!pieces_.empty() && pieces_.back().stream == stream) {
    pieces_.back().data.append(data);
  } else {
    pieces_.push_back(OutputPiece{std::move(stream), std::move(data)});
  }
  if (bytes_ < kMaxBytes) return true;
  held_ = std::move(resume);
  return false;
}

std::vector<OutputPiece> ToolOutputQueue::Take(std::function<void()>* resume) {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<OutputPiece> out;
  out.swap(pieces_);
  bytes_ = 0;
  *resume = std::move(held_);
  held_ = nullptr;
  return out;
}

bool ToolOutputQueue::Empty() const {
  std::lock_guard<std::mutex> g(mu_);
  return pieces_.empty();
}

std::function<void()> ToolOutputQueue::Close() {
  std::lock_guard<std::mutex> g(mu_);
  closed_ = true;
  pieces_.clear();
  bytes_ = 0;
  std::function<void()> resume = std::move(held_);
  held_ = nullptr;
  return resume;
}

}  // namespace kiv::rpc

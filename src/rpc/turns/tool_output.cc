#include "rpc/turns/tool_output.h"

#include <system_error>

#include "base/format.h"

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

// ---- StreamTally ----

void StreamTally::Add(std::string_view text) {
  digest_.Add(text);
  total_ += static_cast<int64_t>(text.size());
  if (head_.size() < kEdge) head_.append(text.substr(0, kEdge - head_.size()));
  if (text.size() >= kEdge) {
    tail_.assign(text.substr(text.size() - kEdge));
    return;
  }
  tail_.append(text);
  if (tail_.size() > 2 * kEdge) tail_.erase(0, tail_.size() - kEdge);
}

std::optional<StreamedSlice> StreamTally::Locate(std::string_view result) {
  if (result.empty()) return std::nullopt;
  // The white space at each end, found within the edges kept: an end all white space as far as
  // it is kept is no case for this.
  const std::string_view head_kept = TrimSpace(head_);
  const std::string_view tail_kept = TrimSpace(tail_);
  if (head_kept.empty() || tail_kept.empty()) return std::nullopt;
  const size_t lead = static_cast<size_t>(head_kept.data() - head_.data());
  const size_t trail = tail_.size() - static_cast<size_t>(tail_kept.data() - tail_.data()) - tail_kept.size();
  if (static_cast<int64_t>(lead + result.size() + trail) != total_) return std::nullopt;
  // Same length; the same bytes when the streamed text digests as its ends around result.
  Sha256Stream joined;
  joined.Add(std::string_view(head_).substr(0, lead));
  joined.Add(result);
  joined.Add(std::string_view(tail_).substr(tail_.size() - trail));
  if (joined.Sum() != digest_.Sum()) return std::nullopt;
  return StreamedSlice{static_cast<int64_t>(lead), static_cast<int64_t>(result.size())};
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

// The full-screen client's state: one record, changed only on the UI loop.
//
// Handlers take the model and one message and leave the next model; commands capture by value
// what they read. The three peek maps and the three watch holders are shared by every copy of
// the model (changing them through one copy is seen by all later ones).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "tui/program.h"
#include "tui/textarea.h"
#include "tui/viewport.h"
#include "ui/theme.h"

namespace kiv::rpc {
class Client;
}
namespace kiv::toolhost {
class Executor;
}

namespace kiv::ui {

enum ItemKind : int {
  KindUser = 0,
  KindAssistant = 1,
  KindTool = 2,      // a finished tool call
  KindToolLive = 3,  // a tool call still running
  KindSystem = 4,    // a notice
  KindReasoning = 5,
};

// One transcript entry.
struct Item {
  ItemKind Kind = KindUser;
  std::string Role;
  std::string Content;
  std::string Tool;
  std::string ToolArgs;
  std::string Err;
  int ExitCode = 0;
  int64_t CallID = 0;
  int64_t OutBytes = 0;
  bool Peeked = false;
  std::string PeekContent;
  bool PeekPending = false;
  std::string PeekErr;
  int64_t StartedAt = 0;  // Unix milliseconds (the model's clock)
  bool Narration = false;
  bool Streaming = false;
  bool IsErr = false;
  bool Question = false;
};

// A client notice block: shown at the end of the user turn during which it was added.
struct clientBlock {
  int turn = 0;  // user items in the transcript when the block was added
  Item item;
};

inline constexpr size_t maxClientBlocks = 100;
inline constexpr int64_t peekFetchMax = 65536;
inline constexpr std::chrono::milliseconds toolTickInterval{100};
inline constexpr std::chrono::milliseconds secondTickInterval{1000};
inline constexpr int64_t wideIntervalMS = 5000;

struct QuestionReply {
  std::string Answer;
  bool Canceled = false;
};

// The one-reply slot of a question: putting never waits (a second put is dropped), so the UI
// can answer even after the asker has given up; the asker waits for the reply or its context.
class QuestionSlot {
 public:
  void Put(QuestionReply r) {
    {
      std::lock_guard lk(mu_);
      if (reply_) return;
      reply_ = std::move(r);
    }
    cv_.notify_all();
  }
  Result<QuestionReply> Wait(const Context& ctx) {
    std::unique_lock lk(mu_);
    if (auto st = ctx.Wait(lk, cv_, [&] { return reply_.has_value(); }); !st) return Fail(st.error());
    return *reply_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<QuestionReply> reply_;  // guarded by mu_
};

// The live-watch holders; each carries its own lock.
struct activitiesWatch;
struct sessionWatch;
struct wideWatch;

struct Model {
  std::shared_ptr<rpc::Client> cl;
  std::shared_ptr<toolhost::Executor> host;
  std::function<void(tui::Msg)> send;
  std::function<Result<int>(int64_t)> detach;
  std::function<Status(const std::string&)> themeStore;
  std::function<Status(int64_t)> attachStore;

  int64_t sessionID = 0;
  std::string sessionTitle;
  std::string sessionProject;
  std::string hostWarn;

  std::vector<Item> items;
  std::vector<clientBlock> blocks;
  std::shared_ptr<std::map<int64_t, std::string>> peekOut = std::make_shared<std::map<int64_t, std::string>>();
  std::shared_ptr<std::map<int64_t, bool>> peekPending = std::make_shared<std::map<int64_t, bool>>();
  std::shared_ptr<std::map<int64_t, std::string>> peekErr = std::make_shared<std::map<int64_t, std::string>>();

  std::string usage;
  tui::TextArea input;
  tui::Viewport viewport;
  std::string status;
  std::string retryNote;
  int width = 0;
  int height = 0;
  bool ready = false;
  bool busy = false;
  std::vector<std::string> queued;
  std::vector<std::string> history;
  int histPos = 0;
  std::string draft;
  std::string phase;
  int64_t phaseStart = 0;  // Unix milliseconds
  std::chrono::milliseconds tickArmed{0};
  int64_t tickGen = 0;
  int64_t usageIn = 0, usageCached = 0, usageCacheWrite = 0, usageOut = 0;
  int64_t usageBaseIn = 0, usageBaseCached = 0, usageBaseCacheWrite = 0, usageBaseOut = 0;
  double usageMeasured = 0, usageBaseMeasured = 0;
  std::string treeCurrency;
  double treeAmount = 0;
  int subagents = 0;
  int jobs = 0;
  std::shared_ptr<activitiesWatch> acts;
  std::shared_ptr<sessionWatch> sessW;
  std::shared_ptr<wideWatch> wide;
  int liveSessions = 0;
  int liveSubagents = 0;
  bool haveLive = false;
  std::string spendToday;
  int64_t spendDay = 0;
  bool sessionEnded = false;
  std::string usageProvider;
  std::string usageModel;
  bool asking = false;
  std::string qPrompt;
  std::vector<std::string> qOptions;
  bool qAllowCustom = false;
  std::shared_ptr<QuestionSlot> qReply;
  int qSel = 0;
  std::string qText;
  int qWinStart = 0;
  bool confirming = false;
  int cursor = 0;
  int spin = 0;
  std::vector<int> itemForLine;
  std::vector<int> transOf;
  palette pal = lightPalette;
  chrome ch = resolveChrome(lightPalette);

  // The time the working clock is measured against (tests set a fake one).
  std::shared_ptr<Clock> clock = SystemClock();

  // Replaces the palette and its styles, gives the input's cursor line the cursor style and
  // keeps the input focused.
  void setPalette(bool dark);
};

}  // namespace kiv::ui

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
#include "ui/boxes.h"
#include "ui/conn.h"
#include "ui/layout.h"
#include "ui/messages.h"
#include "ui/steer.h"
#include "ui/theme.h"

namespace kiv::toolhost {
class Executor;
}
namespace kiv::slashcmd {
struct Command;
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
  // A message sent here while another client's turn runs on the session: the server takes it when
  // that turn ends, so what that turn still streams is drawn above it.
  bool Waiting = false;
  // A call this client showed as it ran (or refused): kept across reads of the store until the
  // store holds it.
  bool Local = false;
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

// The local time zone the day of today's spend is counted in (tests put a fixed one in its place).
class Zone;
std::shared_ptr<Zone> LocalZone();

// A headless tool host /detach started for a session.
struct DetachedHost {
  int64_t pid = 0;
  std::string name;
};

// What /detach reports once the host has registered: its name and pid, and what sends the
// session's tools there (nothing routes them to it by itself): for a built-in project, which takes
// no host, or one not known to be the person's own (builtin nullopt: it could not be read), a
// project of the person's own. Two lines, no final line feed.
std::string DetachReport(int64_t session, const DetachedHost& host, const std::string& project,
                         std::optional<bool> builtin);

struct Model : tui::Model {
  std::shared_ptr<Conn> cl;
  std::shared_ptr<toolhost::Executor> host;
  std::function<void(tui::Msg)> send;
  std::function<Result<DetachedHost>(int64_t)> detach;
  std::function<Status(const std::string&)> themeStore;
  std::function<Status(int64_t)> attachStore;

  int64_t sessionID = 0;
  std::string sessionTitle;
  std::string sessionProject;
  std::string hostWarn;

  std::vector<Item> items;
  // The transcript as last read from the server: a watcher reads only what came after it.
  std::vector<storedMessage> heldMsgs;
  std::vector<toolCallInfo> heldCalls;
  std::optional<db::ModelCost> heldCost;
  bool watchReading = false;  // a read after another client's turn is under way
  bool watchReadAgain = false;  // another turn ended meanwhile: one more read after it
  bool watchedTurn = false;     // a turn sent by another client is under way (its events came)
  int64_t watchReadAt = 0;      // when the last such read started (Unix ms; 0: none yet)
  std::chrono::milliseconds watchReadSpacing{250};
  std::vector<clientBlock> blocks;
  std::shared_ptr<std::map<int64_t, std::string>> peekOut = std::make_shared<std::map<int64_t, std::string>>();
  std::shared_ptr<std::map<int64_t, bool>> peekPending = std::make_shared<std::map<int64_t, bool>>();
  std::shared_ptr<std::map<int64_t, std::string>> peekErr = std::make_shared<std::map<int64_t, std::string>>();

  std::string usage;
  tui::TextArea input;
  // The input's rows as the last view painted them in the input band (each the text area's row
  // and the painted row), with the width and style they were painted at: an unchanged row is not
  // painted again.
  std::vector<std::pair<std::string, std::string>> inputBand;
  int inputBandWidth = -1;
  tui::Style inputBandStyle;
  tui::Viewport viewport;
  std::string status;
  // The completion candidates Tab put on the session line: they go once the input changes.
  std::string candidatesShown;
  std::string retryNote;
  int width = 0;
  int height = 0;
  bool ready = false;
  bool busy = false;
  // Set when the program ends because the connection went away: only then does the client dial
  // again. A quit the person asked for ends the client even when the connection closes while
  // the program winds down (a write cut short by the program's end closes it).
  bool connLost = false;
  // Printed by the client process once the program has left the screen (after /detach).
  std::string leaveNote;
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
  int64_t usageCacheWrite1h = 0, usageBaseCacheWrite1h = 0;  // the hour-long part of the cache writes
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
  // What the input held when the question opened: back in the input when the box closes.
  std::string qDraft;
  bool confirming = false;
  int cursor = 0;
  // Set while the person has put the cursor line on an entry (stepping or paging up): it stays
  // there when the pane is at its bottom, instead of going back to the last entry. End, paging
  // down to the bottom, sending a line and switching sessions let it follow the tail again.
  bool cursorHeld = false;
  int spin = 0;
  // The pane's lines, entry by entry; `transOf` maps a merged entry to its item (-1: a block).
  TranscriptLayout layout;
  std::vector<int> transOf;
  palette pal = lightPalette;
  chrome ch = resolveChrome(lightPalette);

  // The time the working clock is measured against (tests set a fake one).
  std::shared_ptr<Clock> clock = SystemClock();
  std::shared_ptr<Zone> zone = LocalZone();

  // False for a terminal that is to show no colour (NO_COLOR, a dumb terminal): the terminal
  // draws no colour, and the cursor line and the selected option are marked by reverse video.
  bool colour = true;

  // Replaces the palette and its styles, gives the input's cursor line the cursor style and
  // keeps the input focused.
  void setPalette(bool dark);
  void SetColour(bool on) {
    colour = on;
    setPalette(pal.dark);
  }

  // The text typed and not sent, kept over a reconnection: the input's, or while a question
  // box is open, what the input held when it opened.
  std::string Unsent() const { return asking ? qDraft : input.Value(); }

  void SetSend(std::function<void(tui::Msg)> f) { send = std::move(f); }
  void SetDetach(std::function<Result<DetachedHost>(int64_t)> f) { detach = std::move(f); }
  void SetThemeStore(std::function<Status(const std::string&)> f) { themeStore = std::move(f); }
  void SetAttachStore(std::function<Status(int64_t)> f) { attachStore = std::move(f); }

  // The framework's three operations (loop thread only).
  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() override;

  // Lays out, re-renders the transcript, rebuilds the line maps and places the cursor. A key that
  // only moves the view (paging, stepping, End) passes false: the entries are taken as laid out
  // at the last refresh, so it costs the lines in view.
  void refresh(bool transcriptChanged = true);
  // Sizes the input and the transcript pane.
  void reflow();
  // The input area's rows painted in the input band, one line each.
  std::string inputView();

  // ---- transcript (transcript.cc) ----
  // Reads the transcript (all of it, or only what follows message `after`).
  tui::Cmd reloadMessages(int64_t after = 0, bool watched = false,
                          std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const;
  // After a turn this client did not send: reads the messages added since the last it holds, one
  // read at a time (turns that end meanwhile make one more read, not one each).
  tui::Cmd watchReload();
  void addBlock(Item it);
  tui::Cmd updateReload(const tui::Msg& msg);
  tui::Cmd updateNotice(const tui::Msg& msg);
  int userTurns() const;

  // ---- rendering, scrolling, peeking (peek.cc) ----
  void scrollOutput(std::string_view key);
  // Moves the cursor line to the first line of the previous (or next) entry, scrolling the pane
  // so it shows; false when there is none.
  bool stepCursor(bool down);
  // The merged entry a pane line belongs to (-1: a rule, a blank, or out of range), and the lines
  // of the transcript.
  int itemAtLine(int line) const { return layout.EntryAt(line); }
  int lineCount() const { return layout.TotalLines(); }
  int entryStart(int line) const;
  int entryEnd(int line) const;
  bool togglePeekAtCursor();
  tui::Cmd ensurePeekFetches();
  tui::Cmd fetchToolOutputCmd(int64_t callID) const;
  std::string outputView() const;
  std::string compositeCursor(std::string_view text) const;
  int tailCursor() const;

  // ---- chat turns (turns.cc) ----
  tui::Cmd sendChat(const std::string& text);
  tui::Cmd retry();
  tui::Cmd chatCmd(std::function<Result<nlohmann::ordered_json>(const Context&, TokenFn, EventFn)> call) const;
  EventFn turnEvents() const;
  void emit(tui::Msg msg) const;
  tui::Cmd updateStream(const tui::Msg& msg);
  tui::Cmd updatePhase(const tui::Msg& msg);
  tui::Cmd tickCmd();
  void setPhase(const std::string& p);
  bool hasLiveTool() const;
  // Where what a turn streams goes: before the first message that waits for it to end (the end of
  // the transcript when none waits).
  size_t liveEnd() const;
  // A message waits behind another client's turn.
  bool sendWaits() const { return liveEnd() < items.size(); }
  std::string usageLineLive(const std::string& provider, const std::string& model, int64_t ctx,
                            const std::optional<db::ModelCost>& cost) const;
  tui::Cmd updateChrome(const tui::Msg& msg);

  // ---- input line (input.cc) ----
  tui::Cmd updateInput(const tui::Msg& msg);
  tui::Cmd inputEnter();
  tui::Cmd inputTab();
  tui::Cmd inputPeek();
  tui::Cmd inputEsc();
  tui::Cmd inputResize(int w, int h);
  tui::Cmd inputKey(const tui::Key& key);
  bool historyArrow(bool older) const;
  tui::Cmd historyStep(bool older);
  void remember(const std::string& text);
  bool cursorAtEnd() const;
  bool wordLeftWouldHang() const;
  void settleInput();

  // ---- commands and steering (commands.cc) ----
  tui::Cmd handleCommand(const std::string& text);
  tui::Cmd queueMessage(const std::string& text);

  // ---- steering queue (steer.cc) ----
  tui::Cmd dropQueued();
  tui::Cmd retractCmd(int64_t count, std::vector<std::string> dropped, bool quiet) const;
  tui::Cmd steerDone(const steerMsg& m);
  tui::Cmd retractDone(const retractMsg& m);
  tui::Cmd inputTaken(const std::string& text);

  // ---- question and stop boxes (question.cc, stopbox.cc) ----
  tui::Cmd updateQuestion(const QuestionMsg& q);
  tui::Cmd questionKey(const tui::Key& key);
  tui::Cmd answerQuestion(QuestionReply reply);
  // Brings the question box's window to the layout: the options in view, the selected one whole.
  void settleQuestion();
  ui::qLayout qLayout() const;
  // The rows an open box may cover: the transcript pane, or the whole screen when the pane is
  // too short for the box's smallest form (a tiny terminal), so its borders always show.
  int overlayRows() const;
  bool overlayCoversScreen() const { return overlayRows() > viewport.height(); }
  bool customSelected() const;
  bool qSelectionTopVisible(const ui::qLayout& l) const;
  bool qSelectionBottomVisible(const ui::qLayout& l) const;
  int qClampWindow(const ui::qLayout& l) const;
  std::string overlayBox() const;
  std::string confirmBox() const;
  tui::Cmd confirmKey(const tui::Key& key);
  tui::Cmd stopSessionCmd() const;
  tui::Cmd stopDone(const stopDoneMsg& m);
  bool sessionRunning() const;

  // ---- local and remote tool runs (toolruns.cc) ----
  tui::Cmd updateTool(const tui::Msg& msg);
  tui::Cmd startTool(const std::string& name, const std::string& args, int64_t callID);
  tui::Cmd finishTool(const std::string& name, const std::string& output, int exitCode, int64_t size,
                      const std::string& err);

  // ---- sessions (session.cc) ----
  tui::Cmd updateSession(const tui::Msg& msg);
  tui::Cmd announceAttach(int64_t id) const;
  tui::Cmd reloadSessionInfo() const;

  // ---- switching sessions (switching.cc) ----
  tui::Cmd updateSwitch(const tui::Msg& msg);
  void switchTo(int64_t id);
  tui::Cmd persistAttach(int64_t id) const;
  tui::Cmd endSessionCmd(int64_t id) const;

  // ---- slash commands (commands.cc) ----
  tui::Cmd parseRefusal(const slashcmd::Command& c);
  tui::Cmd helpCommand(const slashcmd::Command& c);
  tui::Cmd rotate(const slashcmd::Command& c);
  tui::Cmd verbCommand(const slashcmd::Command& c);
  tui::Cmd newSession(const verbs::NewArgs& args, int64_t endPrev) const;
  tui::Cmd themeCommand(const std::string& name);
  tui::Cmd detachCommand();
  tui::Cmd attachCommand(int64_t id) const;
  tui::Cmd runInCmd(std::function<Result<std::string>(const Context&, Conn&)> op) const;

  // ---- live watches (watches.cc) ----
  tui::Cmd updateSubs(const tui::Msg& msg);
  tui::Cmd watchEvent(const chatWatchMsg& msg);
  tui::Cmd watchSessionCmd(int64_t id) const;
  tui::Cmd watchActivitiesCmd(int64_t id) const;
  tui::Cmd watchLiveCmd() const;
  tui::Cmd watchSpendCmd() const;
  tui::Cmd watchChat() const;
  tui::Cmd midnightTick() const;
};

// A model with the client, the executor, the attached session and the palette set; the input
// line made and focused; new peek maps and watch holders.
Model New(std::shared_ptr<Conn> cl, std::shared_ptr<toolhost::Executor> host, int64_t sessionID, bool dark);

// Message constructors for the client process.
tui::Msg ToolStarted(std::string name, std::string args, int64_t callID);
tui::Msg ToolOutput(std::string stream, std::string data);
tui::Msg ToolDone(std::string name, std::string output, int exitCode);
tui::Msg ToolDoneErr(std::string name, Error err);
tui::Msg ToolEvent(toolEventRecord ev);

// The message a turn event becomes in the loop; none for kinds the loop takes elsewhere.
std::optional<tui::Msg> eventMsg(const agent::Event& ev);

// Outside text made safe for the terminal: tabs become spaces, CR LF a line feed, other control
// characters and ESC visible escapes; line feeds stay.
std::string sanitizeText(std::string_view s);

}  // namespace kiv::ui

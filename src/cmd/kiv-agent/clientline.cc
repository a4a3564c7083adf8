// The line interface: one session in plain text. A prompt, one line at a time, the answer
// streamed as it is written, tool runs as one-line markers, and slash commands. It needs no
// terminal features, so it works over a pipe too.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "base/flags.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/terminal.h"
#include "cmd/kiv-agent/client.h"
#include "cmd/kiv-agent/toolhost.h"
#include "db/config/settings.h"
#include "db/core/db.h"
#include "rpc/transport/protocol.h"
#include "rpc/turns/chat_client.h"
#include "rpc/turns/turn_stop.h"
#include "toolhost/core/toolhost.h"
#include "tui/text.h"
#include "ui/model.h"
#include "verbs/chat.h"
#include "verbs/prompts.h"
#include "verbs/projectstate.h"
#include "verbs/verbs.h"

namespace kiv::cmd {
namespace {

// Output shared by the prompt loop, the reader thread (tokens, tool events) and the threads
// serving tool runs: each write is whole and flushed at once.
class Printer {
 public:
  Printer(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
  void Out(std::string_view text) {
    std::lock_guard lk(mu_);
    out_ << text << std::flush;
  }
  void Err(std::string_view text) {
    std::lock_guard lk(mu_);
    out_.flush();
    err_ << text << std::flush;
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
  std::ostream& err_;
};

// Lines typed by the person. One thread reads the input; the prompt loop and questions take the
// lines. A question waiting for its answer goes before the prompt loop, so the next line typed
// answers it even while the prompt is shown; when the question's call ends, lines go back to chat.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : st_(std::make_shared<State>()) {
    // A tied input flushes its output before each read: from this thread that would race the
    // prompt loop's writes (and, for std::cin, the output's teardown at exit). Every write here
    // flushes itself, so the tie is not needed.
    in.tie(nullptr);
    thread_ = std::thread([st = st_, &in] {
      std::string line;
      for (;;) {
        if (!std::getline(in, line)) break;
        if (in.eof()) break;  // a last line without its newline is not sent
        std::lock_guard lk(st->mu);
        if (st->stopped) return;
        st->lines.push_back(line);
        st->cv.notify_all();
      }
      std::lock_guard lk(st->mu);
      st->eof = true;
      st->cv.notify_all();
    });
    // The process's own input may block for good; nothing waits for it at exit.
    if (&in == &std::cin) thread_.detach();
  }
  ~LineReader() {
    {
      std::lock_guard lk(st_->mu);
      st_->stopped = true;
    }
    if (thread_.joinable()) thread_.join();
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line for the prompt loop; none at the end of input.
  std::optional<std::string> Prompt() {
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, [&] { return (st_->askers == 0 && !st_->lines.empty()) || (st_->eof && st_->lines.empty()); });
    if (st_->lines.empty()) return std::nullopt;
    return take();
  }

  // The next line for a question, until the call's context ends.
  Result<std::string> Ask(const Context& ctx) {
    std::unique_lock lk(st_->mu);
    ++st_->askers;
    auto st = ctx.Wait(lk, st_->cv, [&] { return !st_->lines.empty() || st_->eof; });
    --st_->askers;
    st_->cv.notify_all();
    if (!st) return Fail(st.error());
    if (st_->lines.empty()) return Fail(Errorf("end of input"));
    return take();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> lines;
    int askers = 0;
    bool eof = false;
    bool stopped = false;
  };
  std::string take() {
    std::string line = std::move(st_->lines.front());
    st_->lines.pop_front();
    return line;
  }
  std::shared_ptr<State> st_;
  std::thread thread_;
};

// The line that says a model call failed and is made again, and after how long.
std::string retryNotice(const agent::Event& e) { return verbs::RetryNotice(e); }

// What one chat line prints: "assistant: " and the answer to the line. A turn that a notice
// started on the session (a child asking, a job ending) may hold the session while the line
// waits for it; that turn's text is shown on a line of its own, marked as such, and the answer
// is introduced again after it, so it is never taken for the answer. The notifications arrive on
// the client's read thread; the answer's own text is printed by the prompt loop once the call
// has returned.
class ChatView {
 public:
  explicit ChatView(Printer& p) : p_(p) { p_.Out("assistant: "); }
  void Own(std::string_view delta) {
    std::lock_guard lk(mu_);
    introduce();
    streamed_ = true;
    since_narration_ = true;
    p_.Out(delta);
  }
  // The text the model wrote beside its tool calls: printed when it was not streamed (an answer
  // that comes whole), and the answer goes on on a line of its own.
  void Narration(const std::string& text) {
    std::lock_guard lk(mu_);
    if (!since_narration_ && !text.empty()) {
      introduce();
      p_.Out(text);
    }
    if (since_narration_ || !text.empty()) {
      p_.Out("\n");
      again_ = true;
    }
    since_narration_ = false;
  }
  void Driven(std::string_view delta) {
    std::lock_guard lk(mu_);
    if (!driven_open_) p_.Out("\n[turn started by a notice] ");
    driven_open_ = true;
    p_.Out(delta);
  }
  void DrivenDone() {
    std::lock_guard lk(mu_);
    if (!driven_open_) return;
    p_.Out("\n");
    driven_open_ = false;
    again_ = true;
  }
  // The model call failed and is made again after a wait: what it streamed is no part of the
  // answer, which starts again on a line of its own after the notice.
  void Retry(const agent::Event& e) {
    std::lock_guard lk(mu_);
    p_.Out("\n" + retryNotice(e));
    driven_open_ = false;
    streamed_ = false;
    since_narration_ = false;
    again_ = true;
  }
  // The call waits for an answer that is not streamed.
  void Wait(const agent::Event& e) {
    std::lock_guard lk(mu_);
    p_.Out(fmt::format("\n({})\n", e.Text));
    driven_open_ = false;
    again_ = true;
  }
  // The answer's text when none of it was streamed (empty: nothing to add), then the line's end.
  void Finish(const std::string& unstreamed) {
    std::lock_guard lk(mu_);
    if (!streamed_ && !unstreamed.empty()) {
      introduce();
      p_.Out(unstreamed);
    }
    p_.Out("\n");
  }

 private:
  // Under mu_.
  void introduce() {
    if (driven_open_) {
      p_.Out("\n");
      driven_open_ = false;
      again_ = true;
    }
    if (again_) p_.Out("assistant: ");
    again_ = false;
  }
  Printer& p_;
  std::mutex mu_;
  bool streamed_ = false;     // guarded by mu_: the answer's own text was streamed
  bool driven_open_ = false;  // guarded by mu_: a notice's turn is being printed
  bool again_ = false;        // guarded by mu_: "assistant: " is due before the answer's text
  bool since_narration_ = false;  // guarded by mu_: text was streamed since the last narration
};

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::optional<int64_t> wholeNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

std::string sessionLabel(int64_t id, const std::string& title, const std::string& project) {
  return fmt::format("{} {} ({})", id, title.empty() ? "untitled" : title, project.empty() ? "-" : project);
}

// What a person reads of a failed call: the server's own sentence without the wire's error code,
// and no method name in front of it (the command word the person typed goes there instead).
std::string shownError(const Error& err) {
  std::string text = err.message();
  const auto* remote = As<rpc::RPCError>(err);
  if (remote != nullptr) text = remote->message;
  // "session.list: …" from the server, "session.get: no answer from the server …" from the
  // transport: a method of the wire, not a word the person knows. Other texts keep their heads
  // (a file name may look the same).
  for (;;) {
    size_t colon = text.find(": ");
    if (colon == std::string::npos) break;
    std::string_view head = std::string_view(text).substr(0, colon);
    const bool method = head.find('.') != std::string_view::npos &&
                        head.find_first_not_of("abcdefghijklmnopqrstuvwxyz_.") == std::string_view::npos &&
                        head.front() != '.' && head.back() != '.';
    const bool wire = remote != nullptr || std::string_view(text).substr(colon + 2).starts_with("no answer from");
    if (!method || !wire) break;
    text.erase(0, colon + 2);
  }
  return text;
}

struct Info {
  std::string title, project;
};

Result<Info> sessionInfo(const Context& ctx, rpc::Client& client, int64_t id) {
  json::Value params = json::Value::object();
  params["session_id"] = id;
  json::Value s;
  if (auto st = client.Call(ctx, "session.get", params, &s); !st) return Fail(st.error());
  Info info;
  if (s.is_object()) {
    if (auto it = s.find("title"); it != s.end() && it->is_string()) info.title = it->get<std::string>();
    if (auto it = s.find("project_name"); it != s.end() && it->is_string()) info.project = it->get<std::string>();
  }
  return info;
}

class Repl {
 public:
  Repl(const Context& ctx, std::unique_ptr<rpc::Client>& client, int64_t session, std::string server,
       std::string db_path, std::istream& in, std::ostream& out, std::ostream& err)
      : ctx_(ctx),
        client_(client),
        server_(std::move(server)),
        db_path_(std::move(db_path)),
        p_(out, err),
        reader_(in),
        at_terminal_(&in == &std::cin && ShowsOnTerminal(STDIN_FILENO)),
        exec_(std::make_shared<toolhost::Executor>(toolhost::ProcessHostState())) {
    current_.store(session);
    exec_->Ask = [this](const Context& c, const std::string& prompt, const std::vector<std::string>& options,
                        bool allow_custom) { return ask(c, prompt, options, allow_custom); };
  }

  void Run(const std::string& url) {
    wire();
    p_.Out(fmt::format("connected to {}\n", url));
    if (auto info = sessionInfo(ctx_, *client_, current_.load())) {
      title_ = info->title;
      project_ = info->project;
    }
    p_.Out(fmt::format("session {} — type /help for commands, or just type to chat\n", current_.load()));
    started_ = std::chrono::steady_clock::now();
    for (;;) {
      p_.Out(fmt::format("\n[{}] > ", sessionLabel(current_.load(), title_, project_)));
      auto raw = reader_.Prompt();
      if (!raw) {
        // The prompt waits on its line; the shell that follows starts on a line of its own.
        p_.Out("\n");
        break;
      }
      std::string text = typed(*raw);
      if (!text.empty() && text.back() == '\r') text.pop_back();  // a CR LF line end
      std::string line = trim(text);
      if (line.empty()) continue;
      if (line.front() != '/') {
        if (!reconnectIfLost()) break;
        chat(text);  // as typed: leading and trailing blanks are part of the message
        continue;
      }
      if (command(line)) break;
    }
  }

 private:
  // A line as typed at a terminal carries the escape sequences of the arrow and editing keys,
  // which this client does not interpret: they are dropped, never sent as text, and the person
  // is told once. Piped input is text as it stands, every byte of it.
  std::string typed(const std::string& line) {
    if (!at_terminal_ || line.find('\x1b') == std::string::npos) return line;
    // The keys sent as ESC "O" and one letter (F1 to F4, and the cursor keys in application
    // mode) go whole, the letter too.
    std::string ss3;
    ss3.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1b' && i + 2 < line.size() && line[i + 1] == 'O') {
        i += 2;
        continue;
      }
      ss3.push_back(line[i]);
    }
    std::string out = tui::StripEscapes(ss3);
    std::erase(out, '\x1b');
    if (!told_no_editing_.exchange(true)) {
      p_.Err("the line client does not edit lines: arrow and editing keys were dropped from the line; "
             "the full-screen client (kiv-agent client without -text) edits lines\n");
    }
    return out;
  }

  // Dials again when the connection has ended; false when that can no longer succeed (the
  // context ended).
  bool reconnectIfLost() {
    if (!client_->DoneContext().Done()) return true;
    std::ostringstream lines;
    auto r = ReconnectClient(ctx_, lines, server_, db_path_, backoff_, current_.load(), started_);
    p_.Err(lines.str());
    if (!r) return false;
    // The old connection's handlers go with it.
    client_ = std::move(r->client);
    current_.store(r->session_id);
    started_ = r->started;
    wire();
    refreshLabel();
    return true;
  }

  Status attachConnection(int64_t id) {
    json::Value params = json::Value::object();
    params["session_id"] = id;
    return client_->Call(ctx_, "session.attach", params);
  }

  void announceAttach() {
    if (auto st = attachConnection(current_.load()); !st) {
      p_.Err(fmt::format("could not attach to session {}: {}\n", current_.load(), shownError(st.error())));
    }
  }

  void wire() {
    rpc::Client* client = client_.get();
    client->OnRequest("tool.run", [this, client, exec = exec_](const Context& c,
                                                               const json::Value& params) -> Result<json::Value> {
      auto p = rpc::ToolRunParams::FromJSON(params);
      if (!p) return Fail(Wrap("tool.run", p.error()));
      if (auto may = ClientMayRunTool(*client, *p, true); !may) {
        DefaultLogger()->Warn("tool call refused", {{"err", may.error()}});
        return Fail(may.error());
      }
      p_.Out(fmt::format("\n→ tool: {}\n", p->tool));
      const int64_t call_id = p->call_id;
      auto on_output = [&](std::string_view stream, std::string_view data) {
        client->Notify("tool.output", rpc::ToolOutputEvent{call_id, std::string(stream), std::string(data)}.ToJSON());
        p_.Out(data);
      };
      auto r = ToolRunCall(*exec, c, on_output, *p);
      if (!r) {
        p_.Out(fmt::format("→ tool {} failed: {}\n", p->tool, r.error().message()));
        return Fail(r.error());
      }
      p_.Out(fmt::format("→ tool {} done (exit {})\n", p->tool, r->result.ExitCode));
      return r->Answer();
    });
    client->Subscribe("tool.event", [this](const rpc::Notification& n) {
      if (!n.params || !n.params->is_object()) return;
      const auto& v = *n.params;
      auto sid = v.find("session_id");
      if (sid == v.end() || !sid->is_number_integer() || sid->get<int64_t>() != current_.load()) return;
      auto str = [&v](const char* key) {
        auto it = v.find(key);
        return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      int64_t exit_code = 0;
      if (auto it = v.find("exit_code"); it != v.end() && it->is_number_integer()) exit_code = it->get<int64_t>();
      const std::string phase = str("phase"), tool = str("tool"), error = str("error");
      if (phase == "started") {
        // Announced by the server: it ran there or on a tool host, not in this process.
        p_.Out(fmt::format("\n→ tool: {} (not run by this client)\n", tool));
      } else if (phase == "done" && !error.empty()) {
        p_.Out(fmt::format("→ tool {} failed: {}\n", tool, error));
      } else if (phase == "done") {
        p_.Out(fmt::format("→ tool {} done (exit {})\n", tool, exit_code));
      }
    });
    // Attached only once both handlers are in place: the server may send a tool call as soon as
    // the connection is attached, and one that came first would find no handler.
    announceAttach();
  }

  Result<std::string> ask(const Context& c, const std::string& prompt, const std::vector<std::string>& options,
                          bool allow_custom) {
    std::string text = fmt::format("\n? {}\n", prompt);
    for (size_t i = 0; i < options.size(); ++i) text += fmt::format("  {}) {}\n", i + 1, options[i]);
    text += allow_custom ? "(pick a number, or type a custom answer) > " : "(pick a number) > ";
    p_.Out(text);
    // The wait ends with the call: an answer typed later would go to a call nobody waits for.
    auto line = reader_.Ask(c);
    if (!line) {
      p_.Out("\n");  // the question's prompt line is left open
      return Fail(WrapText("reading answer: " + line.error().message(), line.error()));
    }
    std::string answer = trim(typed(*line));
    if (auto n = wholeNumber(answer); n && *n >= 1 && *n <= static_cast<int64_t>(options.size())) {
      return options[*n - 1];
    }
    if (allow_custom) {
      if (answer.empty()) return Fail(Errorf("empty answer"));
      return answer;
    }
    return Fail(Errorf("invalid answer: pick a number 1-{}", options.size()));
  }

  // A turn's call that did not answer; open: the assistant's line is open, and is ended first.
  // `what` names the failure in the person's words ("the turn failed", "/retry").
  void turnFailed(const char* what, const Error& err, bool open = true) {
    const std::string end = open ? "\n" : "";
    // A turn stopped on request or by the server's shutdown did not fail: it says so.
    if (const auto* e = As<rpc::RPCError>(err); e && rpc::IsTurnStop(e->message)) {
      p_.Out(end + e->message + "\n");
      return;
    }
    p_.Out(end);
    std::string text = shownError(err);
    if (const auto* e = As<rpc::RPCError>(err); e && e->message.starts_with("nothing to resume")) {
      text += "; type a message to start the next turn";
    }
    p_.Err(fmt::format("{}: {}\n", what, text));
    if (client_->DoneContext().Done()) {
      p_.Err("the connection to the server ended during the turn; /retry reconnects and resumes it\n");
    }
  }

  void chat(const std::string& text) {
    const int64_t sid = current_.load();
    // Shared with the handlers: a notification already taken by the read thread may reach one
    // after it is unsubscribed.
    auto view = std::make_shared<ChatView>(p_);
    // The turns a notice starts meanwhile come marked; ChatSend passes on only this line's own.
    auto ofSession = [sid](const rpc::Notification& n) {
      if (!n.params || !rpc::FromDrivenTurn(*n.params)) return false;
      auto it = n.params->find("session_id");
      return it != n.params->end() && it->is_number_integer() && it->get<int64_t>() == sid;
    };
    auto unsub_token = client_->Subscribe("chat.token", [view, ofSession](const rpc::Notification& n) {
      if (!ofSession(n)) return;
      auto it = n.params->find("delta");
      if (it != n.params->end() && it->is_string()) view->Driven(it->get<std::string>());
    });
    auto unsub_done = client_->Subscribe("chat.done", [view, ofSession](const rpc::Notification& n) {
      if (ofSession(n)) view->DrivenDone();
    });
    auto r = rpc::ChatSend(
        *client_, ctx_, sid, text, [view](const std::string& delta) { view->Own(delta); },
        [view](const rpc::Event& e) {
          if (e.Kind == agent::EventKind::kRetry) view->Retry(e);
          if (e.Kind == agent::EventKind::kWait) view->Wait(e);
          if (e.Kind == agent::EventKind::kNarration) view->Narration(e.Narration);
        });
    unsub_done();
    unsub_token();
    if (!r) {
      turnFailed("the turn failed", r.error());
      return;
    }
    std::string content;
    if (auto it = r->find("content"); r->is_object() && it != r->end() && it->is_string()) {
      content = it->get<std::string>();
    }
    view->Finish(content);
  }

  void resend() {
    // The assistant's line opens with the turn's first word: a resume the server refuses
    // ("nothing to resume") prints its error alone. The handlers run on the read thread before
    // the call returns.
    bool opened = false, streamed = false, since_narration = false;
    auto open = [&] {
      if (!opened) p_.Out("assistant: ");
      opened = true;
    };
    auto r = rpc::ChatResend(
        *client_, ctx_, current_.load(),
        [&](const std::string& delta) {
          open();
          streamed = true;
          since_narration = true;
          p_.Out(delta);
        },
        [&](const rpc::Event& e) {
          if (e.Kind == agent::EventKind::kNarration) {
            // Text beside tool calls that came whole is shown; streamed, it was shown already.
            if (!since_narration && !e.Narration.empty()) {
              open();
              p_.Out(e.Narration);
            }
            if (opened) p_.Out("\n");
            opened = false;
            since_narration = false;
            return;
          }
          if (e.Kind != agent::EventKind::kRetry && e.Kind != agent::EventKind::kWait) return;
          if (opened) p_.Out("\n");
          if (e.Kind == agent::EventKind::kWait) {
            p_.Out(fmt::format("({})\n", e.Text));
          } else {
            // What the failed call streamed is no part of the answer, which starts again below.
            p_.Out(retryNotice(e));
            streamed = false;
          }
          opened = false;
        });
    if (!r) {
      turnFailed("/retry", r.error(), opened);
      return;
    }
    open();
    if (!streamed && r->is_object()) {
      if (auto it = r->find("content"); it != r->end() && it->is_string() && !it->get<std::string>().empty()) {
        p_.Out(it->get<std::string>());
      }
    }
    p_.Out("\n");
  }

  void refreshLabel() {
    if (auto info = sessionInfo(ctx_, *client_, current_.load())) {
      title_ = info->title;
      project_ = info->project;
    }
  }

  // What a command returned: an error on standard error after the command word, a text on
  // standard output.
  void report(const std::string& cmd, const Result<std::string>& r) {
    if (!r) {
      // A slash line does not dial again; the transport's words for the closed connection
      // would not tell the person what happens next.
      if (client_->DoneContext().Done()) {
        p_.Err(cmd + " : the server is away (the connection closed); the next chat line or /retry reconnects\n");
        return;
      }
      p_.Err(cmd + " : " + shownError(r.error()) + "\n");
      return;
    }
    if (!r->empty()) p_.Out(*r + "\n");
  }

  Result<std::string> runRow(const char* path, const verbs::Args& args) {
    const verbs::Verb* row = verbs::Lookup(path);
    if (row == nullptr || !row->Run) return Fail(Errorf("{}: no such command in this build", path));
    return row->Run(ctx_, *client_, args);
  }

  void newSession(const std::string& cmd, const std::vector<std::string>& args) {
    auto parsed = verbs::ParseNewArgs(args);
    if (!parsed) {
      report(cmd, Fail(parsed.error()));
      return;
    }
    std::string project = parsed->Project;
    if (project.empty() && current_.load() > 0) {
      if (auto info = sessionInfo(ctx_, *client_, current_.load()); info && !info->project.empty()) {
        project = info->project;
      }
    }
    verbs::Args words = {parsed->Name, project};
    if (parsed->Seed) {
      words.push_back("--seed");
      words.push_back(std::to_string(*parsed->Seed));
    }
    if (parsed->SeedWindow) words.push_back("--seed-window");
    auto r = runRow("session new", words);
    if (!r) {
      report(cmd, r);
      return;
    }
    if (!r->empty()) p_.Out(*r + "\n");
    auto fields = verbs::Fields(*r);
    if (fields.size() < 2) return;
    auto id = verbs::ParseSessionID(fields[1]);
    if (!id) return;
    current_.store(*id);
    refreshLabel();
    announceAttach();
    if (auto st = RememberSession(db_path_, *id); !st) p_.Err(cmd + ": " + shownError(st.error()) + "\n");
    if (!parsed->Prompt.empty()) chat(parsed->Prompt);
  }

  void theme(const std::vector<std::string>& args) {
    if (args.empty() || (args[0] != "light" && args[0] != "dark" && args[0] != "auto")) {
      p_.Err("usage: /theme light|dark|auto\n");
      return;
    }
    auto db = db::DB::Open(db_path_);
    if (!db) {
      p_.Err("/theme: " + shownError(db.error()) + "\n");
      return;
    }
    auto st = db::SetClientSetting(**db, Context::Background(), "theme", args[0]);
    (void)(*db)->Close();
    if (!st) {
      p_.Err("/theme: " + shownError(st.error()) + "\n");
      return;
    }
    p_.Out(fmt::format("theme: {}\n", args[0]));
  }

  void attach(const std::vector<std::string>& args) {
    if (args.empty()) {
      p_.Err("usage: /attach <id>\n");
      return;
    }
    auto id = verbs::ParseSessionID(args[0]);
    if (!id) {
      p_.Err(id.error().message() + "\n");
      return;
    }
    // The server attaches only to a session it has; one it refuses is not switched to, so the
    // prompt, the remembered session and the /session rm guard keep the one this client is on.
    if (auto st = attachConnection(*id); !st) {
      p_.Err("/attach: " + shownError(st.error()) + "\n");
      return;
    }
    current_.store(*id);
    refreshLabel();
    p_.Out(fmt::format("attached to session {}\n", *id));
    if (auto st = RememberSession(db_path_, *id); !st) p_.Err("/attach: " + shownError(st.error()) + "\n");
  }

  void dispatch(const std::string& cmd, const std::vector<std::string>& args) {
    auto prepared = verbs::PreparedSessionArgs(cmd, args);
    if (!prepared) {
      p_.Err(cmd + " : " + shownError(prepared.error()) + "\n");
      return;
    }
    if (*prepared) {
      newSession(cmd, **prepared);
      return;
    }
    std::vector<std::string> words = {cmd};
    words.insert(words.end(), args.begin(), args.end());
    std::string path;
    verbs::Args rest = args;
    if (auto resolved = verbs::ResolveCommand(words)) {
      path = resolved->command;
      rest = resolved->args;
    }
    if (path == "/prompt set") {
      // Typed here, the prompt is the rest of the line rather than standard input.
      verbs::ClientCaller caller(*client_);
      report(cmd, verbs::PromptSet(ctx_, caller, verbs::JoinWords(rest)));
      return;
    }
    if (path == "/session rm") {
      auto ids = verbs::ParseSessionArgs(rest);
      if (!ids) {
        report(cmd, Fail(ids.error()));
        return;
      }
      for (int64_t id : ids->ids) {
        if (id == current_.load()) {
          p_.Err(fmt::format("cannot delete the attached session {} — /attach another session first\n", id));
          return;
        }
      }
    } else if (path == "/session new") {
      newSession(cmd, rest);
      return;
    }
    report(cmd, verbs::Dispatch(ctx_, *client_, words));
  }

  bool onNew(const std::string& cmd, const std::vector<std::string>& args) {
    newSession(cmd, args);
    return false;
  }
  bool onAttach(const std::string&, const std::vector<std::string>& args) {
    attach(args);
    return false;
  }
  bool onDetach(const std::string&, const std::vector<std::string>&) {
    if (current_.load() <= 0) {
      p_.Err("no session attached\n");
      return false;
    }
    auto h = SpawnToolHost(ctx_, *client_, server_, db_path_, current_.load());
    if (!h) {
      p_.Err("/detach: " + shownError(h.error()) + "\n");
      return false;
    }
    refreshLabel();
    verbs::ClientCaller caller(*client_);
    std::optional<bool> builtin = false;
    if (!project_.empty()) builtin = verbs::ProjectBuiltin(ctx_, caller, project_);
    p_.Out(ui::DetachReport(current_.load(), ui::DetachedHost{h->pid, h->name}, project_, builtin) + "\n");
    return true;
  }
  bool onRetry(const std::string&, const std::vector<std::string>&) {
    if (current_.load() > 0) {
      // The turn to resume is usually one a lost connection cut: dial again first, as a chat
      // line does.
      if (!reconnectIfLost()) return true;
      resend();
    } else {
      p_.Err("no session attached\n");
    }
    return false;
  }
  bool onMessages(const std::string& cmd, const std::vector<std::string>&) {
    report(cmd, runRow("session messages", {std::to_string(current_.load())}));
    return false;
  }
  bool onTools(const std::string& cmd, const std::vector<std::string>&) {
    if (current_.load() <= 0) {
      p_.Err("no session attached\n");
    } else {
      report(cmd, runRow("tools", {std::to_string(current_.load())}));
    }
    return false;
  }
  bool onTheme(const std::string&, const std::vector<std::string>& args) {
    theme(args);
    return false;
  }
  bool onHelp(const std::string&, const std::vector<std::string>& words) {
    // A help word among help's own words asks for the same help: "/help -h" is this help,
    // "/help session -h" the session group's.
    std::vector<std::string> args = words;
    std::erase_if(args, [](const std::string& w) { return flags::IsHelpWord(w); });
    if (args.empty()) {
      p_.Out(LineHelp());
    } else if (!verbs::HelpNamesAll(args)) {
      p_.Err(verbs::HelpTextFor(args));  // it begins with the word it does not know
    } else {
      p_.Out(verbs::HelpTextFor(args));
    }
    return false;
  }
  bool onExit(const std::string&, const std::vector<std::string>&) { return true; }

 public:
  // The line interface's own commands: the one table that both runs them and lists them in /help.
  // A handler answers true when the person leaves.
  using Handler = bool (Repl::*)(const std::string& cmd, const std::vector<std::string>& args);
  struct Own {
    LineCommand doc;
    Handler run;
  };
  static const std::vector<Own>& Table() {
    static const std::vector<Own> table = {
        {{{"/new"}, "[name] [project] [--seed <id>] [--seed-window] [initial prompt...]",
          "start a session in this one's project and attach to it"},
         &Repl::onNew},
        {{{"/attach"}, "<id>", "attach this client to a session"}, &Repl::onAttach},
        {{{"/detach"}, "", "spawn a headless tool host for this session and exit"}, &Repl::onDetach},
        {{{"/retry"}, "", "re-run the last turn of a failed session"}, &Repl::onRetry},
        {{{"/messages"}, "", "print this session's transcript"}, &Repl::onMessages},
        {{{"/tools"}, "", "this session's assembled tool set"}, &Repl::onTools},
        {{{"/theme"}, "light|dark|auto", "the full-screen client's colours, from its next start"}, &Repl::onTheme},
        {{{"/help"}, "[verb]", "this help (expand a verb group)"}, &Repl::onHelp},
        {{{"/exit", "/quit"}, "", "quit"}, &Repl::onExit},
    };
    return table;
  }

 private:
  // True when the person leaves.
  bool command(const std::string& line) {
    auto words = verbs::Fields(line);
    const std::string cmd = words.front();
    std::vector<std::string> args(words.begin() + 1, words.end());
    const Own* mine = nullptr;
    for (const Own& own : Table()) {
      if (std::ranges::find(own.doc.words, cmd) != own.doc.words.end()) mine = &own;
    }
    // Help asked for anywhere among a command's words is its answer, and nothing runs.
    const std::string own_help =
        mine == nullptr ? std::string()
                        : fmt::format("{}{}  {}\n", cmd, mine->doc.args.empty() ? "" : " " + mine->doc.args, mine->doc.summary);
    if (auto help = verbs::SlashHelpAsked(words, own_help)) {
      report(cmd, *help);
      return false;
    }
    if (mine != nullptr) return (this->*mine->run)(cmd, args);
    dispatch(cmd, args);
    return false;
  }

  const Context& ctx_;
  std::unique_ptr<rpc::Client>& client_;
  std::string server_, db_path_;
  Printer p_;
  LineReader reader_;
  const bool at_terminal_;  // the lines are typed at a terminal (keys), not piped (text)
  std::shared_ptr<toolhost::Executor> exec_;
  std::atomic<int64_t> current_{0};
  std::atomic<bool> told_no_editing_{false};  // the note on dropped editing keys was printed
  std::string title_, project_;  // the prompt loop's alone
  netcfg::Backoff backoff_ = netcfg::NewBackoff();  // carried from one reconnection to the next
  SteadyTime started_;                              // when the current connection was made
};

}  // namespace

std::vector<LineCommand> LineCommands() {
  std::vector<LineCommand> out;
  for (const auto& own : Repl::Table()) out.push_back(own.doc);
  return out;
}

std::string LineHelp() {
  std::string out = verbs::SlashHelpHead();
  for (const LineCommand& c : LineCommands()) {
    std::string left = "  ";
    for (size_t i = 0; i < c.words.size(); ++i) {
      if (i > 0) left += ", ";
      left += c.words[i];
      if (!c.args.empty()) left += " " + c.args;
    }
    out += verbs::SlashHelpLine(left, c.summary);
  }
  out += verbs::SlashHelpShortForms();
  out += verbs::SlashHelpLine("anything else", "send a chat message");
  out.pop_back();  // printed as it is, the prompt's own empty line follows
  return out;
}

void RunREPL(const Context& ctx, std::unique_ptr<rpc::Client>& client, int64_t session_id, const std::string& url,
             const std::string& server, const std::string& db_path, std::istream& in, std::ostream& out,
             std::ostream& err) {
  Repl repl(ctx, client, session_id, server, db_path, in, out, err);
  repl.Run(url);
}

}  // namespace kiv::cmd

// The runners through which a wire turn reaches the peer its tools run on, the resolution of
// that peer before the turn starts, and the routing of the output a peer streams while it runs
// a tool.
#include <fmt/format.h>

#include <algorithm>

#include "agent/service.h"
#include "agent/tools.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/projects/purposes.h"
#include "db/projects/toolhosts.h"
#include "db/projects/workspace.h"
#include "db/transcript/sessions.h"
#include "db/transcript/toolcalls.h"
#include "rpc/transport/conn_server.h"
#include "rpc/turns/attach.h"
#include "rpc/turns/fan_out.h"
#include "rpc/turns/hosts.h"
#include "rpc/turns/not_found.h"
#include "rpc/turns/runners.h"
#include "rpc/turns/tool_output.h"
#include "rpc/turns/toolrun.h"
#include "rpc/turns/turn_event.h"
#include "rpc/turns/workspaces.h"
#include "toolhost/workspace/clientprotocol.h"
#include "toolhost/files/filebytes.h"

namespace kiv::rpc {

namespace {

constexpr std::string_view kDisconnected = "tool host disconnected mid-call";

Error unreachable(const Error& cause) { return WrapText("tool host unreachable: " + cause.message(), cause); }

// Removes the answer slot of id when it is still the one this call made.
void dropSlot(ServerConn& conn, int64_t id, const std::shared_ptr<AnswerSlot>& slot) {
  auto it = conn.pending.find(id);
  if (it != conn.pending.end() && it->second == slot) conn.pending.erase(it);
}

}  // namespace

// ---- the peer's answer ----

namespace {

// The host's words about a failed run, naming the tool once: a tool's own refusals already begin
// with its name ("forge: host …"), a guard's name it second ("Refused: read_file references …").
std::string toolFailure(const std::string& tool, const std::string& text) {
  if (text.starts_with(tool + ": ") || text.starts_with("Refused: " + tool + " ")) return text;
  return fmt::format("tool {}: {}", tool, text);
}

}  // namespace

Result<agent::ToolRunner::Outcome> ToolResponse(const std::string& tool, Response& reply) {
  if (reply.error) return Fail(toolFailure(tool, reply.error->message));
  auto unreadable = [&](const std::string& why) {
    return Fail(fmt::format("tool {}: the tool host's answer cannot be read: {}", tool, why));
  };
  if (!reply.result) return unreadable("it carries neither a result nor an error");
  auto r = json::RecordReader::Of(*reply.result);
  if (!r) return unreadable(r.error().message());
  agent::ToolRunner::Outcome out;
  int64_t code = 0;
  std::string err;
  for (const Status& st : {r->Int("exit_code", code), r->String("error", err)}) {
    if (!st) return unreadable(st.error().message());
  }
  // The output may be the size of a build log: moved out of the answer, not copied.
  if (auto it = reply.result->find("output"); it != reply.result->end() && !it->is_null()) {
    if (!it->is_string()) return unreadable(fmt::format("output: {} where a string is expected", json::TypeText(*it)));
    out.output = std::move(it->get_ref<std::string&>());
    // Kept as a stream of it would be: the row and the model's answer get at most the bound.
    agent::BoundAnsweredOutput(out.output);
  }
  // Or left out, being what the peer streamed.
  if (auto it = reply.result->find("output_streamed"); out.output.empty() && it != reply.result->end() &&
                                                       !it->is_null()) {
    auto slice = StreamedSlice::FromJSON(*it);
    if (!slice) return unreadable("output_streamed: " + slice.error().message());
    out.from_stream = agent::ToolRunner::Outcome::FromStream{slice->skip, slice->size};
  }
  if (code < INT32_MIN || code > INT32_MAX) return unreadable(fmt::format("exit_code {} is out of range", code));
  out.exit_code = static_cast<int>(code);
  if (!err.empty()) {
    // The host says the run failed: the model hears why, with whatever output came with it.
    std::string text = toolFailure(tool, err);
    if (!out.output.empty()) text += "\n" + out.output;
    return Fail(std::move(text));
  }
  return out;
}

Result<toolhost::SkillScanResult> SkillScanResultFromJSON(const json::Value& v) {
  toolhost::SkillScanResult out;
  if (v.is_null()) return out;
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  if (auto st = r->Strings("notes", out.notes); !st) return Fail(st.error());
  auto list = [&](const char* key, auto&& each) -> Status {
    const json::Value* a = r->Find(key);
    if (a == nullptr || a->is_null()) return Ok();
    if (!a->is_array()) return Fail(fmt::format("{} is {}, not a list", key, json::TypeText(*a)));
    for (size_t i = 0; i < a->size(); ++i) {
      auto item = json::RecordReader::Of((*a)[i], fmt::format("{}[{}]", key, i));
      if (!item) return Fail(item.error());
      if (auto st = each(*item); !st) return st;
    }
    return Ok();
  };
  auto skills = list("skills", [&](const json::RecordReader& e) -> Status {
    toolhost::SkillEntry s;
    for (const Status& st : {e.String("name", s.name), e.String("dir", s.dir), e.String("description", s.description),
                             e.String("source", s.source)}) {
      if (!st) return st;
    }
    out.skills.push_back(std::move(s));
    return Ok();
  });
  if (!skills) return Fail(skills.error());
  auto malformed = list("malformed", [&](const json::RecordReader& e) -> Status {
    toolhost::SkillMalformed m;
    for (const Status& st : {e.String("path", m.path), e.String("reason", m.reason)}) {
      if (!st) return st;
    }
    out.malformed.push_back(std::move(m));
    return Ok();
  });
  if (!malformed) return Fail(malformed.error());
  return out;
}

// ---- ConnRunner ----

ConnRunner::ConnRunner(ToolRuns& server, ConnPtr conn, Context conn_ctx, int64_t session_id, std::string cwd,
                       std::vector<std::string> dead_trees)
    : ConnRunner(server, session_id, std::move(cwd), std::move(dead_trees)) {
  conn_ = std::move(conn);
  conn_ctx_ = std::move(conn_ctx);
}

ConnRunner ConnRunner::Named(ToolRuns& server, std::string name, std::string hostname, std::string user,
                             int64_t session_id, std::string cwd, std::vector<std::string> dead_trees) {
  ConnRunner r(server, session_id, std::move(cwd), std::move(dead_trees));
  r.name_ = std::move(name);
  r.hostname_ = std::move(hostname);
  r.user_ = std::move(user);
  return r;
}

ConnRunner ConnRunner::WithConn(ConnPtr conn, Context conn_ctx) const {
  ConnRunner r = *this;
  r.name_.clear();
  r.hostname_.clear();
  r.user_.clear();
  r.conn_ = std::move(conn);
  r.conn_ctx_ = std::move(conn_ctx);
  return r;
}

bool ConnRunner::ClientLocus() const {
  if (!name_.empty() || !conn_) return false;
  return server_->attachments().IsAttached(session_id_, conn_.get());
}

Result<std::pair<ConnPtr, Context>> ConnRunner::resolve() const {
  if (name_.empty()) {
    if (!conn_) return Fail(std::string(kDisconnected));
    return std::pair<ConnPtr, Context>{conn_, conn_ctx_};
  }
  auto e = server_->hosts().Lookup(name_);
  if (!e) {
    return Fail(fmt::format("tool host {} is not registered — start it with 'kiv-agent tool-host -name {}'",
                            Quote(name_), name_));
  }
  if (auto st = CheckHostPins(name_, hostname_, user_, e->info); !st) return Fail(st.error());
  return std::pair<ConnPtr, Context>{e->conn, e->conn_ctx};
}

Result<agent::ToolRunner::Outcome> ConnRunner::Run(const Context& ctx, const db::ToolCall& call,
                                                   const agent::OutputFunc& out) {
  agent::Service* svc = server_->agentService();
  const agent::Tool* tool = svc != nullptr ? svc->tool(call.Tool) : nullptr;
  if (tool == nullptr) return Fail(fmt::format("tool {} is not in the registry", Quote(call.Tool)));
  auto target = resolve();
  if (!target) return Fail(target.error());
  const ConnPtr conn = target->first;

  std::shared_ptr<ToolOutputQueue> queue = server_->beginToolOutput(call.ID, conn.get());
  struct EndOutput {
    ToolRuns* s;
    int64_t id;
    const ServerConn* c;
    ~EndOutput() { s->endToolOutput(id, c); }
  } end_output{server_, call.ID, conn.get()};
  // The output the peer streamed, stored here in batches (whatever queued since the last look),
  // on this thread: the connection's reader only queues it.
  std::optional<agent::StreamedOutputStore> stored;
  if (!out && server_->store() != nullptr) stored.emplace(*server_->store(), call.ID);
  auto handOn = [&] {
    std::function<void()> resume;
    std::vector<OutputPiece> pieces = queue->Take(&resume);
    if (resume) resume();
    for (const OutputPiece& p : pieces) {
      if (out) {
        out(p.stream, p.data);
      } else if (stored) {
        stored->Append(ctx, p.data);
      }
    }
  };

  auto args = json::Parse(call.Arguments);
  if (!args) {
    // The pipeline's own decoder words the refusal, so the model reads the usual parse error.
    auto st = agent::decodeToolArgs(call.Tool, call.Arguments, {});
    return Fail(st ? Error(fmt::format("{}: arguments do not parse: {}", call.Tool, args.error().message()))
                   : st.error());
  }
  ToolRunParams p;
  p.call_id = call.ID;
  p.session_id = session_id_;
  p.tool = call.Tool;
  p.args = std::move(*args);
  p.cwd = cwd_;
  p.timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(tool->CallDeadline(call.Arguments)).count();
  p.dead_trees = dead_trees_;
  p.project_env = server_->sessionProjectEnv(ctx, session_id_);
  p.write_level = server_->sessionWriteLevel(ctx, session_id_);
  // What streamed is kept, by out or in the store: the output need not come again.
  p.output_by_stream = out || server_->store() != nullptr;

  auto slot = server_->conns().StartPeerCall(conn, call.ID, "tool.run", p.ToJSON());
  if (!slot) return Fail(unreachable(slot.error()));

  // Lock order: the connection's pending_mu, then the queue's own.
  std::unique_lock<std::mutex> lk(conn->pending_mu);
  auto answered = [&] { return (*slot)->response.has_value() || (*slot)->gone; };
  auto woken = [&] { return answered() || !queue->Empty(); };
  // Waits for the answer with wait, handing the output on as it arrives.
  auto await = [&](auto&& wait) -> Status {
    for (;;) {
      Status st = wait();
      if (!st || answered() || queue->Empty()) return st;
      lk.unlock();
      handOn();
      lk.lock();
    }
  };
  // Given up without an answer: the peer is told, so that the command stops there too instead of
  // running on in the workspace.
  auto abandon = [&](const Error& why) {
    dropSlot(*conn, call.ID, *slot);
    lk.unlock();
    handOn();
    if (stored) stored->Finish(Context::WithoutCancel(ctx));
    server_->cancelToolRun(conn, call.ID);
    return Fail(why);
  };
  Status waited = await([&] { return ctx.Wait(lk, conn->pending_cv, woken); });
  if (!waited && Is(waited.error(), DeadlineExceeded)) {
    // A host that finishes just past the limit still has its answer used.
    const SteadyTime grace_end = std::chrono::steady_clock::now() + kToolLimitGrace;
    (void)await([&] { return Context::Background().WaitUntil(lk, conn->pending_cv, grace_end, woken); });
    if (!answered()) return abandon(waited.error());
  } else if (!waited) {
    return abandon(waited.error());
  }
  std::optional<Response> reply;
  if ((*slot)->response) reply = std::move(*(*slot)->response);
  lk.unlock();
  // Everything the peer streamed came before its answer: it is all queued by now.
  handOn();
  if (stored) stored->Finish(ctx);
  if (!reply) return Fail(std::string(kDisconnected));
  auto r = ToolResponse(call.Tool, *reply);
  if (r && r->from_stream && !out) {
    // The stream went to the store here, so the output is read from there.
    auto text = db::StreamedToolOutput(*server_->store(), ctx, call.ID, r->from_stream->skip, r->from_stream->size);
    if (!text) return Fail(WrapText(fmt::format("tool {}: read its streamed output: {}", call.Tool, text.error().message()),
                                    text.error()));
    r->output = std::move(*text);
    r->from_stream.reset();
  }
  return r;
}

Result<std::string> ConnRunner::ReadFile(const Context& ctx, const std::string& path, int64_t max_bytes) {
  auto target = resolve();
  if (!target) return Fail(target.error());
  const ConnPtr conn = target->first;
  toolhost::FileReadParams p;
  p.session_id = session_id_;
  p.cwd = cwd_;
  p.path = path;
  p.max_bytes = max_bytes;
  p.dead_trees = dead_trees_;
  const int64_t id = server_->conns().NextPeerCallID();
  auto slot = server_->conns().StartPeerCall(conn, id, "file.read", p.ToJSON());
  if (!slot) return Fail(unreachable(slot.error()));
  auto reply = server_->conns().AwaitPeerCall(ctx, conn, id, *slot);
  if (!reply) {
    if (Is(reply.error(), ErrConnGone)) return Fail(std::string(kDisconnected));
    return Fail(reply.error());
  }
  if (reply->error) return Fail(fmt::format("file read {}: {}", path, reply->error->message));
  auto res = toolhost::FileReadResult::FromJSON(reply->result.value_or(json::Value()));
  if (!res) {
    return Fail(WrapText(fmt::format("file read {}: malformed file.read result: {}", path, res.error().message()),
                         res.error()));
  }
  auto data = toolhost::Base64Decode(res->data);
  if (!data) return Fail(WrapText(fmt::format("file read {}: {}", path, data.error().message()), data.error()));
  return std::move(*data);
}

Result<toolhost::SkillScanResult> ConnRunner::ScanSkills(const Context& ctx, const toolhost::SkillScanParams& params) {
  auto target = resolve();
  if (!target) return Fail(target.error());
  json::Value raw;
  if (auto st = server_->workspaces().callHost(ctx, target->first, "skills.scan", params.ToJSON(), &raw); !st) {
    return Fail(st.error());
  }
  auto r = SkillScanResultFromJSON(raw);
  if (!r) return Fail(WrapText("skills.scan: malformed answer: " + r.error().message(), r.error()));
  return r;
}

// ---- NotifyingRunner ----

Result<agent::ToolRunner::Outcome> NotifyingRunner::Run(const Context& ctx, const db::ToolCall& call,
                                                        const agent::OutputFunc& out) {
  auto announce = [&](agent::ToolEvent te) {
    Event e;
    e.Kind = EventKind::kTool;
    e.Tool = std::move(te);
    if (auto n = ChatEventNotification(session_id_, e)) {
      server_->fanOut().notifySession(except_, session_id_, n->method, std::move(n->params), n->terminal, sender_);
    }
  };
  agent::ToolEvent started;
  started.CallID = call.ID;
  started.Phase = "started";
  started.Tool = call.Tool;
  started.Args = call.Arguments;
  announce(std::move(started));

  // An output left in the stream is what out stored of it, which the peer's own count of it need
  // not be: the stream is measured here as the store bounds it.
  agent::PeerOutputBound streamed("streamed");
  agent::OutputFunc measured;
  if (out) {
    measured = [&](std::string_view stream, std::string_view text) {
      (void)streamed.Add(text);
      out(stream, text);
    };
  }
  auto r = host_->Run(ctx, call, measured);
  (void)streamed.End();

  agent::ToolEvent done;
  done.CallID = call.ID;
  done.Phase = "done";
  done.Tool = call.Tool;
  if (r) {
    done.ExitCode = r->exit_code;
    done.OutputSize = static_cast<int64_t>(r->output.size());
    if (r->from_stream) {
      // The slice of what was kept, as the store reads it back.
      const int64_t kept = static_cast<int64_t>(streamed.kept());
      const int64_t from = std::clamp<int64_t>(r->from_stream->skip, 0, kept);
      done.OutputSize = std::clamp<int64_t>(r->from_stream->size, 0, kept - from);
    }
  } else {
    done.Error = r.error().message();
  }
  announce(std::move(done));
  return r;
}

Result<std::string> NotifyingRunner::ReadFile(const Context& ctx, const std::string& path, int64_t max_bytes) {
  auto* reader = dynamic_cast<agent::FileReader*>(host_.get());
  if (reader == nullptr) {
    return Fail(fmt::format("file read {}: this runner cannot read the tool host's filesystem", path));
  }
  return reader->ReadFile(ctx, path, max_bytes);
}

Result<toolhost::SkillScanResult> NotifyingRunner::ScanSkills(const Context& ctx,
                                                              const toolhost::SkillScanParams& params) {
  auto* scanner = dynamic_cast<agent::SkillScanner*>(host_.get());
  if (scanner == nullptr) return Fail(std::string("this runner cannot scan for skills"));
  return scanner->ScanSkills(ctx, params);
}

// ---- TurnRunner ----

Result<agent::ToolRunner::Outcome> TurnRunner::Run(const Context& ctx, const db::ToolCall& call,
                                                   const agent::OutputFunc& out) {
  if (call.Tool != "question") return host_->Run(ctx, call, out);
  AttachRegistry& attached = server_->attachments();
  if (caller_ && caller_attached_) {
    // The newest attached client answers, even when another one sent the turn; it runs the call
    // itself, so nobody hears a tool.event of it.
    auto last = attached.LastAttachedClient(session_id_);
    std::optional<Context> last_ctx = last ? server_->conns().ServeContext(last->get()) : std::nullopt;
    if (!last || !last_ctx) {
      return Fail(std::string("question tool is unavailable: no interactive client is attached to this session"));
    }
    ConnRunner to_client = caller_->WithConn(*last, *last_ctx);
    return to_client.Run(ctx, call, out);
  }
  return Fail(fmt::format("question tool is unavailable: {}",
                          attached.HasAttachedClient(session_id_)
                              ? "this connection is not the session's attached interactive client"
                              : "no interactive client is attached to this session"));
}

std::optional<std::pair<ConnPtr, Context>> TurnRunner::openCaller() const {
  if (!caller_) return std::nullopt;
  auto target = caller_->resolve();
  if (!target || target->second.Done()) return std::nullopt;
  return std::move(*target);
}

Result<std::string> TurnRunner::ReadFile(const Context& ctx, const std::string& path, int64_t max_bytes) {
  if (!host_) return Fail(fmt::format("file read {}: this runner cannot read the tool host's filesystem", path));
  return host_->ReadFile(ctx, path, max_bytes);
}

Result<toolhost::SkillScanResult> TurnRunner::ScanSkills(const Context& ctx, const toolhost::SkillScanParams& params) {
  if (!host_) return Fail(std::string("this runner cannot scan for skills"));
  return host_->ScanSkills(ctx, params);
}

// ---- the server's part ----

std::shared_ptr<ToolOutputQueue> ToolRuns::beginToolOutput(int64_t call_id, const ServerConn* conn) {
  auto e = std::make_shared<ToolOutputEntry>();
  e->conn = conn;
  e->queue = std::make_shared<ToolOutputQueue>();
  std::lock_guard<std::mutex> g(tool_mu_);
  tool_outputs_[call_id] = e;
  return e->queue;
}

void ToolRuns::endToolOutput(int64_t call_id, const ServerConn* conn) {
  std::shared_ptr<ToolOutputEntry> e;
  {
    std::lock_guard<std::mutex> g(tool_mu_);
    auto it = tool_outputs_.find(call_id);
    if (it == tool_outputs_.end() || it->second->conn != conn) return;
    e = std::move(it->second);
    tool_outputs_.erase(it);
  }
  // A reading held for this call's full queue goes on: nobody will empty it now.
  if (auto resume = e->queue->Close()) resume();
}

void ToolRuns::cancelToolRun(const ConnPtr& conn, int64_t call_id) {
  json::Value params = json::Value::object();
  params["call_id"] = call_id;
  // A peer that has gone, or whose queue stays full, is past stopping anything anyway.
  (void)conns_.WriteErr(conn, EncodeNotification(Notification{"tool.cancel", std::move(params)}));
}

bool ToolRuns::handleToolOutput(const ConnPtr& conn, FrameHead& head) {
  auto n = DecodeNotification(head);
  if (!n || !n->params) return true;
  auto ev = ToolOutputEvent::FromJSON(*n->params);
  if (!ev) return true;
  std::shared_ptr<ToolOutputQueue> queue;
  {
    std::lock_guard<std::mutex> g(tool_mu_);
    auto it = tool_outputs_.find(ev->call_id);
    // Only the peer the call was sent to, and only while the call runs, may add to its output:
    // any other connection naming a call id would write into someone else's transcript.
    if (it == tool_outputs_.end() || it->second->conn != conn.get()) return true;
    queue = it->second->queue;
  }
  const bool read_on = queue->Put(std::move(ev->stream), std::move(ev->data), [this, conn] { conns_.ResumeReading(conn); });
  // The call's thread waits for its answer and its output on this connection's answer signal.
  { std::lock_guard<std::mutex> g(conn->pending_mu); }
  conn->pending_cv.notify_all();
  return read_on;
}

std::string ToolRuns::sessionWriteLevel(const Context& ctx, int64_t session_id) {
  if (db_ == nullptr || session_id == 0) return {};
  auto sess = db::GetSession(*db_, ctx, session_id);
  if (!sess || sess->Purpose.empty()) return {};
  auto level = db::PurposeWrite(*db_, ctx, sess->Purpose);
  return level ? *level : std::string();
}

std::vector<std::string> ToolRuns::sessionProjectEnv(const Context& ctx, int64_t session_id) {
  if (db_ == nullptr) return {};
  auto p = db::ProjectBySession(*db_, ctx, session_id);
  if (!p) {
    if (!Is(p.error(), db::ErrNotFound)) {
      logger_->Warn("project env unavailable — the session's processes run without it",
                    {{"session", session_id}, {"err", p.error()}});
    }
    return {};
  }
  return projectEnvEntries(*p);
}

Result<std::shared_ptr<TurnRunner>> ToolRuns::resolveTurn(int64_t session_id, const ConnPtr& caller,
                                                        const Context& caller_ctx) {
  auto [ctx, cancel] = Context::WithTimeout(caller_ctx, kResolveTurnBudget);
  struct Release {
    CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  auto resolveErr = [&](const Error& err) {
    return WrapText(fmt::format("resolve tool host for session {}: {}", session_id, err.message()), err);
  };
  if (db_ == nullptr) return Fail(resolveErr(Error(std::string("the server has no store"))));
  auto s = db::GetSession(*db_, ctx, session_id);
  if (!s && Is(s.error(), db::ErrNotFound)) {
    return Fail(NotFoundError("session", session_id, "session list", s.error()));
  }
  if (!s) return Fail(resolveErr(s.error()));
  if (s->EndedAt > 0) {
    return Fail(fmt::format("session {} has ended ({}); it is not resumable — start a new session", session_id,
                            RFC3339(s->EndedAt, true)));
  }
  auto project = db::ProjectByName(*db_, ctx, s->ProjectName);
  if (!project) return Fail(resolveErr(project.error()));
  const std::string& path = s->WorkspacePath;
  if (path.empty()) {
    return Fail(fmt::format(
        "session {} has no workspace path (project {} has no base and none was stated at bind) — start a new session "
        "with /new <name> <project> from the directory you want to work in, and keep this session's context with "
        "--seed {}",
        session_id, Quote(project->Name), session_id));
  }
  if (path.front() != '/') {
    return Fail(fmt::format("session {} workspace path {} is not an absolute path", session_id, Quote(path)));
  }
  std::vector<std::string> dead = workspaces_.deadTrees(ctx, path);
  auto caller_runner = std::make_shared<ConnRunner>(*this, caller, caller_ctx, session_id, path, dead);
  const bool caller_attached = attach_.IsAttached(session_id, caller.get());

  std::shared_ptr<NotifyingRunner> host;
  if (project->Host.empty() || project->Host == "caller") {
    // Guarded writes work here too: the branch facts and the commit check are asked of the
    // caller, and with no caller attached they are refused by name. Nothing to warn about.
    host = std::make_shared<NotifyingRunner>(*this, session_id, caller.get(), caller_runner);
  } else {
    const std::string& name = project->Host;
    auto live = hosts_.Lookup(name);
    if (!live) {
      return Fail(fmt::format("project {} requires tool host {}, but it is not registered — start it with "
                              "'kiv-agent tool-host -name {}' (or set the project's host to caller)",
                              Quote(project->Name), Quote(name), name));
    }
    auto pins = db::HostPins(*db_, ctx, name);
    if (!pins) {
      return Fail(WrapText(fmt::format("project {}: read the record of tool host {}: {}", Quote(project->Name),
                                       Quote(name), pins.error().message()),
                           pins.error()));
    }
    if (auto st = CheckHostPins(name, pins->Hostname, pins->User, live->info); !st) return Fail(st.error());
    auto named = std::make_shared<ConnRunner>(
        ConnRunner::Named(*this, name, pins->Hostname, pins->User, session_id, path, std::move(dead)));
    host = std::make_shared<NotifyingRunner>(*this, session_id, live->conn.get(), std::move(named), caller);
  }
  return std::make_shared<TurnRunner>(*this, session_id, caller, std::move(caller_runner), caller_attached,
                                      std::move(host));
}

namespace {

// The scanner of a session whose host could not be had: every scan fails with why.
class FailingScanner : public agent::SkillScanner {
 public:
  explicit FailingScanner(Error why) : why_(std::move(why)) {}
  Result<toolhost::SkillScanResult> ScanSkills(const Context&, const toolhost::SkillScanParams&) override {
    return Fail(why_);
  }

 private:
  Error why_;
};

class HostScanner : public agent::SkillScanner {
 public:
  HostScanner(ToolRuns& s, ConnPtr conn) : s_(&s), conn_(std::move(conn)) {}
  Result<toolhost::SkillScanResult> ScanSkills(const Context& ctx, const toolhost::SkillScanParams& params) override {
    json::Value raw;
    if (auto st = s_->workspaces().callHost(ctx, conn_, "skills.scan", params.ToJSON(), &raw); !st) return Fail(st.error());
    auto r = SkillScanResultFromJSON(raw);
    if (!r) return Fail(WrapText("skills.scan: malformed answer: " + r.error().message(), r.error()));
    return r;
  }

 private:
  ToolRuns* s_;
  ConnPtr conn_;
};

}  // namespace

std::shared_ptr<agent::SkillScanner> ToolRuns::sessionSkillScanner(const Context& ctx, const ConnPtr* caller,
                                                                 const Context* caller_ctx, int64_t session_id) {
  if (db_ == nullptr) return std::make_shared<FailingScanner>(Error(std::string("the server has no store")));
  auto s = db::GetSession(*db_, ctx, session_id);
  if (!s) {
    return std::make_shared<FailingScanner>(
        WrapText(fmt::format("session {} read: {}", session_id, s.error().message()), s.error()));
  }
  std::optional<db::Project> project;
  if (auto p = db::ProjectBySession(*db_, ctx, session_id); p) {
    project = std::move(*p);
  } else if (!Is(p.error(), db::ErrNotFound)) {
    return std::make_shared<FailingScanner>(p.error());
  }
  std::string host = s->WorkspaceHost;
  if (project && host.empty()) host = project->Host;
  auto hc = workspaces_.hostConn(host, s->WorkspaceHostname, s->WorkspaceUser, project ? project->Name : host, caller, caller_ctx);
  if (!hc) return std::make_shared<FailingScanner>(hc.error());
  return std::make_shared<HostScanner>(*this, hc->first);
}

}  // namespace kiv::rpc

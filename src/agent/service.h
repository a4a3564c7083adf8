// The agent service: the one object of the server process through which every turn runs.
//
// It holds the store, the chat client of each provider, the tool registry, the ledger of served
// model fingerprints, the built-in catalogue, the hooks through which the RPC layer lets a turn
// reach sessions, tool hosts and jobs, and the logger. The server builds the provider table
// (LoadProviders), makes the service (NewService), sets Logger and Catalog, and the RPC layer
// installs the hooks before it serves anyone; none of those fields changes afterwards. Every hook
// may be absent, and every caller checks first.
//
// Thread-safety: turns of different sessions run in parallel on their callers' threads and share
// one service. The provider table is guarded by its own lock; the tool registry is fixed once
// NewService returns; the fingerprint ledger locks itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/event.h"
#include "agent/interfaces.h"
#include "agent/prompt_assembly.h"
#include "agent/provider.h"
#include "agent/server_tools.h"
#include "agent/tools.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "catalog/catalog.h"
#include "catalog/fingerprint.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/projects/workspace.h"
#include "db/transcript/history_rows.h"
#include "db/transcript/messages.h"
#include "db/transcript/sessions.h"

namespace kiv::db {
class DB;
struct Project;
}  // namespace kiv::db

namespace kiv::agent {

using ProviderTable = std::map<std::string, std::shared_ptr<Provider>, std::less<>>;

// Called after each successful model call of a server-driven turn.
using HeartbeatFunc = std::function<void()>;

// The chat client for one provider row: by kind first ("mock", "openai", "anthropic"), then a
// row of another kind named "mock" gets the mock client, any other the OpenAI-compatible one.
std::shared_ptr<Provider> ClientFor(const db::Provider& row);

// Puts ClientFor(row) into table under each stored provider's name. A failed read leaves the
// table as it was.
Status LoadProviders(const Context& ctx, db::DB& db, ProviderTable& table);

// The error of an alias that no model is bound to; recognise it with As<UnboundAliasError>.
struct UnboundAliasError {
  std::string alias;
  std::string Text() const;
  Error ToError() const;
};

// A resolved model with the effort the caller must use in its ReasoningEffort.
struct ResolvedProjectModel {
  std::string alias;
  db::Model model;
};

// The request messages last sent from sessions' whole histories, kept between model calls so that
// the next call builds only the messages of the rows added since (HistoryBuilder). An entry is
// lent to one build at a time and comes back with the list that call sent; a few sessions and a
// bounded number of bytes are kept, the least recently kept going first.
//
// Thread-safe; its lock is taken alone.
class SentHistoryMemo {
 public:
  static constexpr size_t kSessions = 16;
  static constexpr int64_t kBytes = int64_t{256} << 20;

  struct Entry {
    uint64_t rows = 0;  // the rows memo's version the messages were built from
    // Per stored row, how it became a message (0: it did not); its message follows the last one's.
    std::vector<uint8_t> forms;
    size_t head = 0;  // messages before the first stored row's: the system prompt
    std::vector<llm::Message> messages;
    // The wire form of the stored rows' messages, for the clients that write it; may be absent.
    std::shared_ptr<llm::WireMessages> wire;
  };
  // The session's entry, taken out of the memo; none when it holds none.
  std::optional<Entry> Take(int64_t session_id);
  void Keep(int64_t session_id, Entry e);

 private:
  struct Kept {
    Entry e;
    int64_t bytes = 0;
    uint64_t used = 0;
  };
  std::mutex mu_;
  std::map<int64_t, Kept> entries_;  // guarded by mu_
  int64_t bytes_ = 0;                // guarded by mu_
  uint64_t clock_ = 0;               // guarded by mu_
};

class Service {
 public:
  // Use NewService.
  Service(db::DB& db, ProviderTable providers);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  db::DB& DB;

  // ---- set by the server process after NewService ----
  std::shared_ptr<const catalog::Catalog> Catalog;  // may be absent
  std::shared_ptr<kiv::Logger> Logger;              // absent: the process default logger

  // The limit of every tool call a turn runs on a peer, in place of each tool's own (zero: each
  // tool's own). Set before serving; tests whose peers move tens of MiB slowly raise it.
  std::chrono::nanoseconds ToolCallLimit{0};

  // ---- hooks installed by the RPC layer; each may be absent ----
  std::function<void(int64_t session_id)> Wake;
  std::shared_ptr<JobHost> Jobs;
  std::function<void(int64_t session_id)> CancelTurn;
  std::function<bool(int64_t session_id)> TurnRunning;
  // True once the server has begun to drain: from then on no model call starts, and a turn that
  // would make one ends with ErrDraining (its caller records the drain's stop).
  std::function<bool()> Draining;
  // The session's subagent activity has passed its deadline: it is ended "timed_out" (its owner
  // told and woken, its turn cancelled) unless it was extended meanwhile. True when the activity
  // has ended, by this or before.
  std::function<bool(int64_t session_id)> DeadlineReached;
  // An activity's warning or deadline falls at at_ms (Unix ms): the supervisor looks at it then,
  // not only at its next regular pass.
  std::function<void(int64_t at_ms)> ActivityDue;
  std::function<Status(const Context&, const std::string& host, const std::string& hostname, const std::string& user,
                       const db::Project& project, int64_t session_id, const std::string& path)>
      WorkspaceCreate;
  std::function<Status(const Context&, const std::string& host, const std::string& hostname, const std::string& user,
                       const db::Project& project, const std::string& path, bool force)>
      WorkspaceDestroy;
  // caller: the runner of the turn that asks, or null outside a turn. A workspace whose tools
  // run on the calling client is asked over that turn's connection, as its tools are; with no
  // client there the error has the kind ErrNoClientAttached.
  std::function<Result<agent::WorkspaceStatus>(const Context&, ToolRunner* caller,
                                               const db::WorkspaceSnapshot& snapshot, const std::string& project,
                                               const std::string& ref, const std::string& baseline,
                                               const std::string& default_branch)>
      WorkspaceStatus;
  std::function<Status(const Context&, const std::string& host, const std::string& hostname, const std::string& user,
                       const db::Project& project, const std::string& path)>
      ContextFiles;

  // ---- web tools: written by NewService, read without a lock afterwards ----
  webRegistry webReg;
  std::string webFirecrawlBaseURL;  // the base every web client of a call is made over

  // The service's logger, or the process default.
  const kiv::Logger& log() const;

  // ---- providers ----
  // The client under name, or null.
  std::shared_ptr<Provider> provider(std::string_view name) const;
  void SetProvider(const std::string& name, std::shared_ptr<Provider> client);
  catalog::FingerprintLedger& ObservedFingerprints() { return *fingerprints_; }

  // ---- tools ----
  // The registry entry under name, or nullptr.
  const Tool* tool(std::string_view name) const;
  std::vector<std::string> toolNames() const;

  // ---- turns ----
  // Delivers the session's pending notices, stores content as a user message when it is not
  // empty, and runs a turn. runner, on_text and on_event may be empty.
  Result<db::Message> Send(const Context& ctx, int64_t session_id, const std::string& content, ToolRunner* runner,
                           const TextCallback& on_text, const EventFunc& on_event);
  // Runs one turn on what the transcript holds. Returns the message that ended it.
  Result<db::Message> SendTurn(const Context& ctx, int64_t session_id, ToolRunner* runner, const TextCallback& on_text,
                               const EventFunc& on_event, const HeartbeatFunc& heartbeat, bool driven);

  // ---- notices and steering ----
  Status DrainNotices(const Context& ctx, int64_t session_id, const EventFunc& on_event);
  // The oldest pending steering text, stored as a user message; empty optional when none.
  Result<std::optional<std::string>> takeSteerInput(const Context& ctx, int64_t session_id);
  // The text that cuts a waiting tool short, or "" when nothing does.
  Result<std::string> interruptedByNotice(const Context& ctx, int64_t session_id);
  void recordAnswer(const Context& ctx, int64_t session_id, int64_t message_id);

  // ---- model resolution ----
  struct TurnModel {
    db::Session session;
    db::Model model;
    std::shared_ptr<Provider> client;
    db::Provider provider_row;
  };
  Result<TurnModel> resolveTurnModel(const Context& ctx, int64_t session_id);
  Result<db::Model> resolveSessionModel(const Context& ctx, const db::Session& session);
  // The bound model with the effort to use in ReasoningEffort; changes nothing.
  Result<db::Model> resolveAliasModel(const Context& ctx, const std::string& alias);
  Result<ResolvedProjectModel> ResolveProjectModel(const Context& ctx, const std::string& project);

  // ---- model calls ----
  // The session key: hex SHA-256 of "<install id>/<session id>", or "" when the install id
  // cannot be read.
  std::string sessionKey(const Context& ctx, int64_t session_id);
  struct SessionHeaders {
    std::string key;
    std::string header;
  };
  SessionHeaders sessionHeaders(const Context& ctx, int64_t session_id, const std::string& provider_name);
  // Calls the model, retrying transient failures; logs every attempt in the session's API log.
  // On failure the last attempt's partial result, when any, comes with the error. messages are
  // left as they were given.
  ChatOutcome chatWithRetry(const Context& ctx, int64_t session_id, const db::Model& model, Provider& client,
                            std::vector<llm::Message>& messages, const std::vector<llm::Tool>& tools,
                            const TextCallback& on_text, const EventFunc& emit,
                            std::shared_ptr<const llm::WireMessages> wire = nullptr);
  // The id of the new "request" row, or 0 when it could not be written (logged).
  int64_t appendWireRequest(const Context& ctx, int64_t session_id, std::string_view body, std::string_view headers);

  // ---- turn attributes ----
  Result<std::vector<db::Attribute>> recordTurnAttributes(const Context& ctx, int64_t session_id,
                                                          const db::Session& session, bool driven,
                                                          ToolRunner* runner);

  // ---- limits ----
  struct Limits {
    int64_t budget = 0;
    int64_t max_iter = 0;
    double ceiling = 0;
  };
  Limits turnLimits(const Context& ctx, const db::Session* session);

  // ---- workspace ----
  // What the write-level guard knows of a session's workspace: the host's answer, and whether it
  // names the current branch and the default branch of an existing workspace.
  struct BranchFacts {
    bool usable = false;
    agent::WorkspaceStatus status;  // empty when the host was not asked or did not answer
    std::optional<Error> failure;   // why the host could not be asked, when it could not
    std::string shared_project;     // the project whose base is the workspace (strategy shared)
  };
  // Asks the session's tool host through the WorkspaceStatus hook, on behalf of the turn whose
  // runner is caller (may be null); never fails (no hook, no project or no answer gives unusable
  // facts).
  BranchFacts workspaceBranchFacts(const Context& ctx, const db::Session& session, ToolRunner* caller = nullptr);
  // After a turn that made a model call, at write level branch or no-commit: the error that fails
  // the turn when the workspace holds commits no remote has and the baseline did not. Every
  // failure to learn the workspace's state lets the turn stand, except that no client is there to
  // ask (ErrNoClientAttached): that fails the turn with the reason, so it is not mistaken for a
  // clean check.
  Status checkLocalCommits(const Context& ctx, int64_t session_id, ToolRunner* caller = nullptr);

  // ---- system prompt ----
  // The session's system messages, selected by the pile and sorted, with the report of every
  // candidate; checked against the budget of the session's bound model. inv may be null (no
  // skills fragment, no skill rows). Fails only on the active prompt, the stored fragments and
  // the budget.
  Result<PromptAssembly> assemblePrompt(const Context& ctx, int64_t session_id, const std::vector<db::Attribute>& pile,
                                        const SkillInventory* inv);
  // The budget check of a session about to exist: against model, or (null) the model its
  // project's alias resolves to; a session whose alias resolves to nothing passes. Callers that
  // get an error delete the new session row.
  Status EnforcePromptBudget(const Context& ctx, int64_t session_id, const db::Model* model);
  // The prompt report of a session: rows and system messages assembled with pile and, when a
  // scanner is given, the skills it finds. An over-budget session gives the refusal.
  struct PromptReport {
    std::vector<PromptFragmentRow> fragments;
    std::vector<llm::Message> messages;
  };
  Result<PromptReport> AssemblePromptReport(const Context& ctx, int64_t session_id,
                                            const std::vector<db::Attribute>& pile, SkillScanner* scanner);

  // The stored rows of sessions' whole histories, kept between their turns.
  db::HistoryRowsMemo historyRows;
  // The messages built from those rows, kept between model calls.
  SentHistoryMemo sentHistory;

  // ---- standing status block ----
  // The block listing the session's live activities; "" when it owns none (or they cannot be
  // read).
  std::string standingBlockContent(const Context& ctx, int64_t session_id);
  // Stores the block as a "standing" message when it is not empty.
  Status recordStandingBlock(const Context& ctx, int64_t session_id);

  // ---- request-size anchors ----
  // The last request of a session as the provider measured it and as it was estimated, so the
  // next turn's estimate starts from what the provider counted. At most kAnchorSessions are kept.
  struct RequestAnchor {
    int64_t measured = 0;
    int64_t estimated = 0;
  };
  static constexpr size_t kAnchorSessions = 4096;
  void keepRequestAnchor(int64_t session_id, RequestAnchor a);
  std::optional<RequestAnchor> requestAnchor(int64_t session_id);

  // ---- skills ----
  // The turn's skills through scanner (null: no tool host); never fails, a failed scan is an
  // inventory that says why.
  SkillInventory scanSkills(const Context& ctx, const db::Session& session, SkillScanner* scanner);
  // The project's skills directory relative to the workspace, "" when unset or escaping it.
  std::string skillsDirFor(const Context& ctx, const db::Session& session);

 private:
  ProviderTable providers_;  // guarded by providers_mu_
  mutable std::shared_mutex providers_mu_;
  std::map<std::string, Tool, std::less<>> tools_;  // written only by NewService
  mutable std::shared_mutex tools_mu_;
  std::unique_ptr<catalog::FingerprintLedger> fingerprints_;
  std::mutex anchors_mu_;
  std::map<int64_t, RequestAnchor> anchors_;  // guarded by anchors_mu_

  friend std::unique_ptr<Service> NewService(db::DB& db, ProviderTable providers);
};

// Makes the service over the store and the provider table; registers the tool registry and
// tells the store which tools keep their output whole and their arguments unshrunk.
std::unique_ptr<Service> NewService(db::DB& db, ProviderTable providers);

// Classifies why a subagent's turn failed: "budget_refused", "provider_refused",
// "provider_unavailable", or "" (no error, or a cancelled turn).
std::string SpawnFailureReason(const Error* err);

// The wait before the attempt after `attempt` failed with err.
std::chrono::nanoseconds retryDelay(int attempt, const Error& err);
// The back-off of model calls by the number of the attempt that failed; tests shorten it.
extern std::function<std::chrono::nanoseconds(int attempt)> providerRetryDelay;
std::chrono::nanoseconds defaultProviderRetryDelay(int attempt);

// How long a model call waits for an answer that comes whole before the user is told it waits;
// tests shorten it.
extern std::chrono::nanoseconds wholeAnswerNoticeAfter;

inline constexpr int MaxProviderRetries = 5;
inline constexpr std::chrono::seconds providerRetryBase{12};
inline constexpr std::chrono::seconds maxRetryAfterDelay{90};

// The headers JSON of an API-log request row: names to value lists; "" when there are none.
std::string wireHeadersJSON(const std::optional<llm::Headers>& headers);
// The pinned API-log answer of a failed attempt: "error: " and the error's text, which for a
// refused status carries the status line and the provider's body; the bytes of a stream that
// broke off follow on the next line, as the evidence of how far it got.
std::string failedResponsePayload(const ChatOutcome& out);

// The remedy lines shown when a session's model cannot be resolved. bound: the session already
// runs on a model, so an alias edit does not reach it.
std::string remedies(db::DB& db, const Context& ctx, const std::string& alias, int64_t session_id, bool bound = false);

}  // namespace kiv::agent

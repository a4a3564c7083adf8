// The forge tool: one call of a forge's command-line client (tea, gh, glab) reading or writing
// issues, pulls and their conversation, answered in neutral JSON shapes whatever the forge.
// Internal to the tool host; the tests reach it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "toolhost/core/toolhost.h"

namespace kiv::toolhost {

// ---- arguments ----

struct ForgeInlineComment {
  std::string file;
  int64_t line = 0;
  std::string body;
};

struct ForgeArgs {
  std::string verb, host, id, comment_id, review_id, owner;
  int64_t limit = 0, page = 0;
  std::vector<std::string> fields;
  std::string state, title, body;
  std::vector<std::string> labels;
  std::string query, assignee, head, base;
  std::optional<bool> draft;
  std::string wait;  // the raw JSON text of "wait", empty when absent
  std::string set_state, merge_strategy;
  bool delete_branch = false;
  std::string review_event;
  std::vector<ForgeInlineComment> inline_comments;
};

kiv::Result<ForgeArgs> ParseForgeArgs(std::string_view raw);
kiv::Result<std::string> ForgeIDValue(std::string_view raw);

struct ForgeWait {
  std::chrono::nanoseconds wait{0};
  bool given = false;
};
// The wait read from its raw JSON; given is set for every value but none and null, even when
// reading it fails (the failure then comes in err).
ForgeWait ForgeWaitValue(std::string_view raw, Error* err);
kiv::Result<std::chrono::nanoseconds> ForgeWaitSeconds(std::string_view text, double seconds);
kiv::Result<std::chrono::nanoseconds> ForgeWaitOrDefault(std::string_view raw);

inline constexpr std::chrono::nanoseconds kForgeDefaultWait = std::chrono::minutes(5);
inline constexpr std::chrono::nanoseconds kForgeWaitCap = std::chrono::hours(2);
inline constexpr std::chrono::nanoseconds kForgeWaitMargin = std::chrono::minutes(1);
inline constexpr std::chrono::nanoseconds kForgeToolLimit = std::chrono::minutes(2);

Status CheckForgeVerbAxis(const ForgeArgs& a);
Status CheckForgeFields(const ForgeArgs& a);
std::string SortedForgeVerbs();
bool KnownForgeVerb(std::string_view verb);

// ---- repository and host ----

struct RemoteParts {
  std::string host, path;
};
RemoteParts SplitRemoteURL(std::string_view url);
std::string StripUserinfo(std::string_view text);
Status RequireRepository(const Context& ctx, const std::string& cwd);
kiv::Result<std::string> OriginRemoteHost(const Context& ctx, const std::string& cwd);
// The owner/repo path the origin remote names (empty when it names none).
kiv::Result<std::string> OriginRepoPath(const Context& ctx, const std::string& cwd);
// A host a call names: a host name or address with an optional port, nothing a client could read
// as an option or a URL.
Status CheckForgeHost(std::string_view host);

// ---- back end ----

enum class ForgeKind : int { kGitea = 0, kGitHub = 1, kGitLab = 2 };
std::string KindText(ForgeKind k);
kiv::Result<std::string> KindProgram(ForgeKind k);
std::string IdentityScope(ForgeKind k);
std::string APIPath(ForgeKind k, std::string_view path);
ForgeKind KindForHost(std::string_view host);

// (context, working directory, program, arguments, standard input) -> standard output. Without
// input the client reads the null device.
using ForgeCmdRunner = std::function<kiv::Result<std::string>(
    const Context&, const std::string& cwd, const std::string& program,
    const std::vector<std::string>& args, const std::optional<std::string>& input)>;
kiv::Result<std::string> RunForgeCmd(const Context& ctx, const std::string& cwd,
                                const std::string& program, const std::vector<std::string>& args,
                                const std::optional<std::string>& input = std::nullopt);
// As RunForgeCmd, but a non-zero exit also hands back the standard output in *out.
kiv::Result<std::string> RunForgeCmdKeepOut(const Context& ctx, const std::string& cwd,
                                       const std::string& program,
                                       const std::vector<std::string>& args, std::string* out);

// A runner whose standard output is handed back in *out also when the run fails.
using ForgeKeepOutRunner = std::function<kiv::Result<std::string>(
    const Context&, const std::string& cwd, const std::string& program,
    const std::vector<std::string>& args, std::string* out)>;

// The conversation and diff cap, and the marker a cut text ends with.
inline constexpr int64_t kForgeConversationCap = 65536;
inline constexpr std::string_view kForgeTruncationMarker = "\n\xe2\x80\xa6[truncated]";

// One CI check and one snapshot of a commit's or pull's checks.
struct ForgeCheck {
  std::string name, state, url;
};
struct ForgeChecksSnapshot {
  std::string state;
  std::vector<ForgeCheck> checks;
};

// What a forge object is, for reading it into the keys the mappers take.
enum class ForgeObject {
  kUser, kRepo, kIssue, kPull, kComment, kReview, kReviewComment, kCommit, kTimelineEvent
};

// One login of tea's login list: its URL, ssh host, user, whether it is the default, its name.
struct CliLogin {
  std::string url, ssh_host, user;
  bool is_default = false;
  std::string name;
};

class CliBackend {
 public:
  ForgeKind kind = ForgeKind::kGitea;
  std::string program;
  std::string host;
  // The host the call named (host=), which the client is told (gh and glab by --hostname, tea by
  // the login it keeps for that host); empty leaves the client to the checkout's remote.
  std::string given_host;
  ForgeCmdRunner run;
  ForgeKeepOutRunner run_keep_out;
  std::chrono::nanoseconds poll_every{0};

  kiv::Result<std::string> Call(const Context& ctx, const std::string& cwd, const ForgeArgs& a);

  // One `api` request. Gitea's client takes the body with -d; gh and glab read it from standard
  // input (--input -). accept, when given, asks for another media type (GitHub's diff).
  kiv::Result<std::string> APICall(const Context& ctx, const std::string& cwd, std::string_view method,
                              std::string_view path, const std::optional<std::string>& body,
                              std::string_view query, std::string_view accept = {});
  // Every page of a listing; extra query pairs go after the paging pairs. A listing still going
  // past the last page read fails, unless more is given: then the rows read so far are answered
  // and *more is set.
  kiv::Result<std::vector<json::Sorted>> ReadAllPages(const Context& ctx, const std::string& cwd,
                                                 std::string_view path, std::string_view extra = {},
                                                 bool* more = nullptr);
  // For a listing answered from one page of the forge's own size (the call named no limit), the
  // note that more rows exist: the next page, asked with query and its page pair, holds some.
  // Empty when this page is the last. page is the page answered (0: the first); page_size is the
  // size the query asks for, 0 when it leaves it to the forge; out is that page's answer.
  std::string MorePagesNote(const Context& ctx, const std::string& cwd, std::string_view path,
                            std::vector<std::string> query, int64_t page, int64_t page_size, size_t rows,
                            std::string_view out, std::string_view what);
  // The paging pairs of this forge: Gitea's limit, GitHub's and GitLab's per_page.
  std::string PageQuery(int64_t rows, int64_t page) const;
  std::string LimitPair(int64_t rows) const;
  // The path of a pull (a merge request on GitLab) and of the conversation comments of an issue
  // or a pull (notes on GitLab).
  std::string PullPath(std::string_view id) const;
  std::string IssueCommentsPath(std::string_view id) const;
  std::string PullConversationPath(std::string_view id) const;
  // A state word of a call's filter or write in this forge's words, and back.
  std::string ForgeStateWord(std::string_view neutral) const;
  // The forge's object in the key names the mappers read.
  json::Sorted Common(ForgeObject what, json::Sorted obj) const;
  kiv::Result<std::string> PostWrite(const Context& ctx, const std::string& cwd, bool pull,
                                std::string_view method, const json::Sorted& body,
                                std::string_view path);
  kiv::Result<std::string> SendObject(const Context& ctx, const std::string& cwd,
                                 std::string_view method, std::string_view path,
                                 const json::Sorted& body);

  kiv::Result<std::string> GetCurrentUser(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<std::string> ListRepos(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<std::string> Discover(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<std::string> CredentialLogin(const Context& ctx, const std::string& cwd);
  // The arguments that point the client at given_host: none without one.
  kiv::Result<std::vector<std::string>> HostArgs(const Context& ctx, const std::string& cwd);
  // The same for gh's pull commands, which take a host only inside the repository they address.
  kiv::Result<std::vector<std::string>> GhRepoArgs(const Context& ctx, const std::string& cwd);
  kiv::Result<std::string> ResolveLogin(const Context& ctx, const std::string& cwd, std::string_view login);
  std::string APIBase() const;

  // issues
  kiv::Result<std::string> ListIssues(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<std::string> GetIssue(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<std::string> ListIssueComments(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<std::string> GetIssueTimeline(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<std::string> CreateIssue(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<std::string> EditIssue(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<std::string> CommentIssue(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<json::Value> ReadIssue(const Context& ctx, const std::string& cwd, std::string_view id);
  kiv::Result<json::Value> ReadPull(const Context& ctx, const std::string& cwd, std::string_view id);
  kiv::Result<json::Value> IssueComments(const Context& ctx, const std::string& cwd, std::string_view id,
                                         std::string_view query);
  kiv::Result<json::Value> IssueCommentsAll(const Context& ctx, const std::string& cwd, std::string_view id);
  kiv::Result<std::string> IssueSearchParam() const;
  kiv::Result<std::string> IssueAssigneeSearchTerm(const Context& ctx, const std::string& cwd,
                                                   std::string_view login);
  kiv::Result<std::vector<int64_t>> LabelIDs(const Context& ctx, const std::string& cwd,
                                             const std::vector<std::string>& names);
  Status AddIssueLabels(const Context& ctx, const std::string& cwd, json::Sorted& body,
                        const std::vector<std::string>& names);
  Status SetIssueLabels(const Context& ctx, const std::string& cwd, std::string_view id,
                        const std::vector<std::string>& names);

  // pulls
  kiv::Result<std::string> ListPulls(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<std::string> GetPull(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<std::string> GetPullDiff(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<std::string> GetPullCommits(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<std::string> GetPullFiles(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<std::string> CreatePull(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<std::string> EditPull(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<std::string> MergePull(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  Status AddDraft(json::Sorted& body, const ForgeArgs& a) const;
  kiv::Result<std::string> MergeStrategy(const Context& ctx, const std::string& cwd, std::string_view asked);
  kiv::Result<std::string> MergeAnswer(std::string_view answer) const;
  // The branch a pull goes into when the call names none: the origin's default branch, else the
  // forge's default branch of the repository.
  kiv::Result<std::string> DefaultBase(const Context& ctx, const std::string& cwd);

  // reviews and pull comments
  kiv::Result<std::string> ListPullReviews(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<std::string> ListPullComments(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<std::string> ReviewPull(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<std::string> CommentPull(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<std::string> EditComment(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<std::string> DeleteComment(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<json::Value> PullComments(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<json::Value> PullReviewComments(const Context& ctx, const std::string& cwd,
                                              std::string_view pull, std::string_view review);
  kiv::Result<json::Value> PullReviewsWithComments(const Context& ctx, const std::string& cwd,
                                                   std::string_view pull);
  kiv::Result<json::Value> PullReviewInlineComments(const Context& ctx, const std::string& cwd,
                                                    std::string_view pull, std::string_view review);
  Status CheckCommentID(const Context& ctx, const std::string& cwd, std::string_view comment_id);
  // The path of the comment edit-comment and delete-comment write; on GitLab a note lives under
  // its issue or merge request, which the check finds.
  kiv::Result<std::string> CommentWritePath(const Context& ctx, const std::string& cwd, const ForgeArgs& a);

  // CI checks
  kiv::Result<std::string> GetPullChecks(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<std::string> PullHeadSHA(const Context& ctx, const std::string& cwd, std::string_view pull);
  kiv::Result<ForgeChecksSnapshot> ChecksSnapshot(const Context& ctx, const std::string& cwd,
                                                  std::string_view pull, std::string_view sha);
  kiv::Result<std::vector<ForgeCheck>> GitLabJobs(const Context& ctx, const std::string& cwd,
                                                  int64_t pipeline);

 private:
  kiv::Result<std::vector<CliLogin>> teaLogins(const Context& ctx, const std::string& cwd);
  // A pull's files or commits, page after page, each row made into its answer by map; the answer
  // is held to the conversation cap, and a line after it says so when rows were left out.
  kiv::Result<std::string> pullListing(const Context& ctx, const std::string& cwd, std::string_view path,
                                       std::string_view what, const std::vector<std::string>& fields,
                                       const std::function<json::Value(json::Sorted)>& map);
  std::optional<std::vector<CliLogin>> tea_logins_;
  std::optional<std::string> tea_login_;

  kiv::Result<ForgeChecksSnapshot> checksSnapshotGitea(const Context& ctx, const std::string& cwd,
                                                       std::string_view sha);
  kiv::Result<ForgeChecksSnapshot> checksSnapshotGitHub(const Context& ctx, const std::string& cwd,
                                                        std::string_view pull);
  kiv::Result<ForgeChecksSnapshot> checksSnapshotGitLab(const Context& ctx, const std::string& cwd,
                                                        std::string_view pull);
  // GitLab's own forms of the verbs that differ in more than paths and keys.
  kiv::Result<json::Value> gitLabMergeRequestNotes(const Context& ctx, const std::string& cwd,
                                                   std::string_view iid);
  kiv::Result<json::Value> gitLabApprovals(const Context& ctx, const std::string& cwd, std::string_view iid);
  kiv::Result<std::string> gitLabReview(const Context& ctx, const std::string& cwd, const ForgeArgs& a,
                                        std::string_view event);
  kiv::Result<std::vector<json::Sorted>> gitLabDiffs(const Context& ctx, const std::string& cwd,
                                                     std::string_view iid);
  kiv::Result<std::string> gitLabDraftTitle(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
  kiv::Result<std::string> gitHubSetDraft(const Context& ctx, const std::string& cwd, const ForgeArgs& a);
};

// The key and value of the body that sets set_state on this forge: "state" as given, or GitLab's
// "state_event" (close, reopen), refused for a state GitLab cannot be moved to.
kiv::Result<std::pair<std::string, std::string>> StateEvent(ForgeKind kind, std::string_view verb,
                                                           std::string_view set_state);
// GitLab marks a draft by its title: the prefix it recognises, added or taken away.
std::string GitLabDraftTitle(std::string_view title, bool draft);
// The unified diff text of GitLab's per-file diff objects.
std::string GitLabDiffText(const std::vector<json::Sorted>& diffs);

// The bodies that stay under the cap: cuts the body that crosses it in place (with the marker)
// and answers how many bodies remain and whether any was cut or dropped.
std::pair<size_t, bool> ForgeCapCommentBodies(std::vector<std::string>& bodies, int64_t cap);
std::string ForgeTrimToCap(std::string_view text, int64_t cap);
// The comments of a conversation under the cap: later ones dropped, the crossing body cut.
bool CapConversation(json::Value& comments);
// Stable order by created_at (bytes), then id.
void SortPullComments(json::Value& list);
std::optional<std::string> ReviewStateFor(std::string_view event);
kiv::Result<std::string> ConfirmReviewBody(std::string_view answer, std::string_view posted);
std::string RefusalDetail(std::string_view answer);
std::string NormCheckState(std::string_view word);
std::string CombinedCheckState(const std::vector<ForgeCheck>& checks);
// Waits d, or answers the context's error as soon as it ends.
Status SleepOrCtx(const Context& ctx, std::chrono::nanoseconds d);

// A forge answer that must be a list of objects (null reads as an empty list), or one object.
kiv::Result<std::vector<json::Sorted>> DecodeObjectList(std::string_view out);
kiv::Result<json::Sorted> DecodeObject(std::string_view out);

std::string LoginForHost(const std::vector<CliLogin>& logins, std::string_view host);
// The name of the first login kept for host (by its ssh host or its URL's host, with or without
// the port), or empty.
std::string LoginNameForHost(const std::vector<CliLogin>& logins, std::string_view host);
kiv::Result<std::string> OriginDefaultBranch(const Context& ctx, const std::string& cwd);
kiv::Result<std::string> CurrentBranch(const Context& ctx, const std::string& cwd);

Error ForgeAPIErrorFromBody(std::string_view out, bool* found);
std::string DetailFromEnvelope(const json::Sorted& obj, std::string_view message);
kiv::Result<json::Sorted> AnswerObject(std::string_view out);
kiv::Result<std::string> ShapeAnswer(const json::Sorted& obj, bool pull);
std::string JoinQuery(const std::vector<std::string>& parts);
int64_t ParseInt(std::string_view text);

kiv::Result<CliBackend> ResolveForgeBackend(const Context& ctx, const std::string& cwd,
                                       std::string_view host);

// The per-call limit of a forge call read from its raw arguments.
std::chrono::nanoseconds ForgeCallTimeout(std::string_view raw);
// "5 min", "2 h", or the standard duration text.
std::string ForgeWaitNote(std::chrono::nanoseconds d);

// The forge tool's body in the registry.
kiv::Result<Result> forgeTool(Executor& ex, const Context& ctx, const std::string& cwd,
                         std::string_view args, const OutputFunc& on_output);

// ---- neutral shapes ----

// A member of a forge object, or none (also when the value is not an object).
const json::Sorted* ForgeMember(const json::Sorted& obj, std::string_view key);
// A member's text: empty unless it is a JSON string.
std::string ForgeText(const json::Sorted& obj, std::string_view key);
// Whether a member is JSON true.
bool ForgeFlag(const json::Sorted& obj, std::string_view key);
int64_t NormInt(const json::Sorted& obj, std::string_view key);
json::Value NormUser(const json::Sorted* v);
kiv::Result<json::Value> MapIssue(const json::Sorted& obj);
kiv::Result<json::Value> MapPull(const json::Sorted& obj);
json::Value MapComment(const json::Sorted& obj);
json::Value MapReviewComment(const json::Sorted& obj);
json::Value MapReview(const json::Sorted& obj);
json::Value MapRepo(const json::Sorted& obj);
json::Value MapCommit(const json::Sorted& obj);

// The sorted keys the verb's answer offers to `fields`, or none for a verb without a shape.
std::optional<std::vector<std::string>> ForgeVerbShapeFields(std::string_view verb, bool query);
kiv::Result<std::string> MarshalShape(const json::Value& v);
kiv::Result<std::string> MarshalWithFields(const json::Value& v, const std::vector<std::string>& fields);

}  // namespace kiv::toolhost

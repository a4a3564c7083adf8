// The forge tool's issue verbs: listing and searching, one issue with its conversation under the
// cap, comments, the timeline, and the writes (create, edit, comment) with Gitea's label ids.
#include <fmt/format.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/format.h"
#include "toolhost/forge/forge.h"

namespace kiv::toolhost {

using json::Sorted;
using json::Value;

namespace {

// LabelIDs asks for label pages this long and gives up after kLabelMaxPages of them, so it looks
// through at most 100 * 50 = 5000 labels.
constexpr int kLabelPageRows = 100;
constexpr int kLabelMaxPages = 50;

// The id comes from the caller, so it is escaped into a single path segment: an id of "7/labels"
// stays one odd id and does not reach another endpoint.
std::string issuePath(std::string_view id) { return "/repos/{owner}/{repo}/issues/" + PathEscape(id); }

Error wrapf(const Error& cause, std::string_view prefix) { return Wrap(prefix, cause); }

}  // namespace

// Lengths count bytes. A text of exactly cap bytes comes back unchanged; a longer one keeps its
// first cap bytes and gains the marker, so the result is longer than cap by the marker's length. A
// cap of zero or less means the default conversation cap, not an empty text.
std::string ForgeTrimToCap(std::string_view text, int64_t cap) {
  if (cap <= 0) cap = kForgeConversationCap;
  if (static_cast<int64_t>(text.size()) <= cap) return std::string(text);
  return std::string(text.substr(0, static_cast<size_t>(cap))) + std::string(kForgeTruncationMarker);
}

// Spends one byte budget over the bodies in order and returns how many to keep and whether
// anything was cut. With cap 10, bodies of 4, 6 and 3 bytes give {2, true}; bodies of 4 and 8 also
// give {2, true}, the second cut to 6 bytes plus the marker, which the budget does not count;
// bodies of 4 and 6 alone give {2, false}.
std::pair<size_t, bool> ForgeCapCommentBodies(std::vector<std::string>& bodies, int64_t cap) {
  int64_t budget = cap;
  for (size_t i = 0; i < bodies.size(); ++i) {
    // This check must come before the trim below: ForgeTrimToCap reads a cap of 0 as the default
    // cap, so a body met with no budget left would be let through nearly whole. A spent budget
    // drops this comment and the ones after it, even an empty one.
    if (budget <= 0) return {i, true};
    int64_t len = static_cast<int64_t>(bodies[i].size());
    if (len <= budget) {
      budget -= len;
      continue;
    }
    bodies[i] = ForgeTrimToCap(bodies[i], budget);
    return {i + 1, true};
  }
  return {bodies.size(), false};
}

// Rewrites the array in place to the comments that fit and reports whether any text was lost. Each
// element must already hold a string under "body", as get<std::string> throws on another type.
// GetPull shares this with GetIssue, so both conversations are cut by the same rule.
bool CapConversation(Value& comments) {
  std::vector<std::string> bodies;
  bodies.reserve(comments.size());
  for (const auto& c : comments) bodies.push_back(c["body"].get<std::string>());
  auto [kept, truncated] = ForgeCapCommentBodies(bodies, kForgeConversationCap);
  Value out = Value::array();
  for (size_t i = 0; i < kept; ++i) {
    // kept never exceeds the number of bodies, which equals the number of comments, so the index
    // holds for both. The body is put back from the vector because the last kept one may have been
    // shortened there.
    Value c = std::move(comments[i]);
    c["body"] = std::move(bodies[i]);
    out.push_back(std::move(c));
  }
  comments = std::move(out);
  return truncated;
}

kiv::Result<std::string> CliBackend::IssueSearchParam() const {
  if (kind == ForgeKind::kGitea) return std::string("q");
  return Fail(Errorf("forge: list-issues query is not supported by the {} backend", KindText(kind)));
}

// The login is resolved first and then becomes a search word, not a parameter of its own, so
// ListIssues can join it to the free text. A login that cannot be resolved fails the listing
// instead of dropping the filter.
kiv::Result<std::string> CliBackend::IssueAssigneeSearchTerm(const Context& ctx, const std::string& cwd,
                                                             std::string_view login) {
  if (kind != ForgeKind::kGitea) {
    return Fail(Errorf("forge: list-issues assignee is not supported by the {} backend", KindText(kind)));
  }
  auto resolved = ResolveLogin(ctx, cwd, login);
  if (!resolved) return resolved;
  return "assignee:" + *resolved;
}

kiv::Result<std::string> CliBackend::ListIssues(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  std::vector<std::string> q;
  // The state is escaped like the search text, so a state holding "&" cannot add parameters
  // behind the checks above (a search where the forge refuses one, say).
  if (!a.state.empty()) {
    q.push_back("state=" + QueryEscape(ForgeStateWord(a.state)));
  } else if (kind == ForgeKind::kGitLab) {
    // GitLab lists closed issues too unless asked; the others list open ones.
    q.push_back("state=opened");
  }
  // Free text and assignee share one search parameter: the query "crash" with an assignee resolved
  // to "dev1" is sent as "crash assignee:dev1". The search stays apart from a.query because the
  // later choices of page size and row shape depend on the free text alone.
  std::string search = a.query;
  if (!a.assignee.empty()) {
    auto term = IssueAssigneeSearchTerm(ctx, cwd, a.assignee);
    if (!term) return Fail(term.error());
    if (!search.empty()) search += ' ';
    search += *term;
  }
  if (!search.empty()) {
    auto key = IssueSearchParam();
    if (!key) return Fail(key.error());
    q.push_back(*key + "=" + QueryEscape(search));
  }
  if (!a.query.empty()) q.push_back("type=issues");
  if (!a.labels.empty()) q.push_back("labels=" + QueryEscape(fmt::format("{}", fmt::join(a.labels, ","))));
  // Zero stands for a size the caller did not name, and then no limit is sent, so the forge's own
  // page size applies. A free-text query gets 20 instead; a negative limit counts as not named.
  int64_t page_size = a.limit > 0 ? a.limit : 0;
  if (!a.query.empty() && a.limit < 1) page_size = 20;
  if (page_size > 0) q.push_back(LimitPair(page_size));
  // Copied before the page is added: it keeps the filters and any page size, while the page goes
  // to MorePagesNote as a separate argument.
  const std::vector<std::string> unpaged = q;
  if (a.page > 0) q.push_back(fmt::format("page={}", a.page));
  const std::string path = "/repos/{owner}/{repo}/issues";
  auto out = APICall(ctx, cwd, "GET", path, std::nullopt, JoinQuery(q));
  if (!out) return out;
  auto rows = DecodeObjectList(*out);
  if (!rows) return Fail(wrapf(rows.error(), "forge: normalize issues"));
  Value list = Value::array();
  for (auto& row : *rows) {
    auto is = MapIssue(Common(ForgeObject::kIssue, std::move(row)));
    if (!is) return Fail(is.error());
    // A listing without free text, one filtered by assignee included, keeps the full mapped issue.
    // Search hits are cut down to five keys, with labels as plain names and assignees as plain
    // logins.
    if (a.query.empty()) {
      list.push_back(std::move(*is));
      continue;
    }
    Value m = Value::object();
    m["number"] = (*is)["number"];
    m["title"] = (*is)["title"];
    m["state"] = (*is)["state"];
    Value labels = Value::array(), assignees = Value::array();
    for (const auto& l : (*is)["labels"]) labels.push_back(l["name"]);
    for (const auto& u : (*is)["assignees"]) assignees.push_back(u["login"]);
    m["labels"] = std::move(labels);
    m["assignees"] = std::move(assignees);
    list.push_back(std::move(m));
  }
  auto text = MarshalWithFields(list, a.fields);
  // A caller who named the page size pages on its own; one who did not is told of the rest.
  if (!text || a.limit > 0) return text;
  // Only reached when the caller named no limit, so page_size is 20 for a free-text query and 0
  // otherwise.
  return *text + MorePagesNote(ctx, cwd, path, unpaged, a.page, page_size, list.size(), *out, "issues");
}

// Shared by GetIssue and by EditIssue, which reads the issue back after a change of labels alone.
kiv::Result<Value> CliBackend::ReadIssue(const Context& ctx, const std::string& cwd, std::string_view id) {
  auto out = APICall(ctx, cwd, "GET", issuePath(id), std::nullopt, "");
  if (!out) return Fail(out.error());
  auto obj = DecodeObject(*out);
  if (!obj) return Fail(wrapf(obj.error(), "forge: normalize issue"));
  return MapIssue(Common(ForgeObject::kIssue, std::move(*obj)));
}

namespace {
// A GitLab system note ("changed the title", "closed") is history, not a comment.
bool systemNote(const Sorted& row) {
  // A row without the flag, or with one that is not a boolean, counts as a comment, so rows from
  // forges that do not send it are kept.
  auto it = row.find("system");
  return it != row.end() && it->is_boolean() && it->get<bool>();
}

// GitLab lists notes newest first unless asked otherwise.
std::string_view conversationOrder(ForgeKind k) {
  return k == ForgeKind::kGitLab ? "sort=asc&order_by=created_at" : "";
}
}  // namespace

// Reads a single page. System notes are dropped after the forge has cut the page, so a GitLab page
// can come back with fewer comments than the limit, or none, while later pages still hold some.
kiv::Result<Value> CliBackend::IssueComments(const Context& ctx, const std::string& cwd, std::string_view id,
                                             std::string_view query) {
  auto out = APICall(ctx, cwd, "GET", IssueCommentsPath(id), std::nullopt,
                     JoinQuery({std::string(query), std::string(conversationOrder(kind))}));
  if (!out) return Fail(out.error());
  auto rows = DecodeObjectList(*out);
  if (!rows) return Fail(wrapf(rows.error(), "forge: normalize comments"));
  Value list = Value::array();
  for (auto& row : *rows) {
    if (!systemNote(row)) list.push_back(MapComment(Common(ForgeObject::kComment, std::move(row))));
  }
  return list;
}

// Reads the whole conversation for GetIssue. Oldest first matters here: CapConversation keeps the
// front of the list, so the cap drops the latest comments and not the opening ones.
kiv::Result<Value> CliBackend::IssueCommentsAll(const Context& ctx, const std::string& cwd, std::string_view id) {
  auto rows = ReadAllPages(ctx, cwd, IssueCommentsPath(id), conversationOrder(kind));
  if (!rows) return Fail(rows.error());
  Value list = Value::array();
  for (auto& row : *rows) {
    if (!systemNote(row)) list.push_back(MapComment(Common(ForgeObject::kComment, std::move(row))));
  }
  return list;
}

// The issue and its comments are separate reads, and a failure of either fails the whole call. The
// answer carries the cap and the truncated flag, so a caller can tell a short conversation from a
// cut one.
kiv::Result<std::string> CliBackend::GetIssue(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: get-issue requires id"));
  auto is = ReadIssue(ctx, cwd, a.id);
  if (!is) return Fail(is.error());
  auto comments = IssueCommentsAll(ctx, cwd, a.id);
  if (!comments) return Fail(comments.error());
  bool truncated = CapConversation(*comments);
  Value d = std::move(*is);
  d["comment_list"] = std::move(*comments);
  d["truncated"] = truncated;
  d["cap"] = kForgeConversationCap;
  return MarshalWithFields(d, a.fields);
}

// Bodies are returned whole here; the conversation cap applies to get-issue only, so this is the
// way to text that was cut there.
kiv::Result<std::string> CliBackend::ListIssueComments(const Context& ctx, const std::string& cwd,
                                                       const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: list-issue-comments requires id"));
  std::vector<std::string> q;
  if (a.page > 0) q.push_back(fmt::format("page={}", a.page));
  q.push_back(LimitPair(a.limit));
  auto list = IssueComments(ctx, cwd, a.id, JoinQuery(q));
  if (!list) return Fail(list.error());
  return MarshalWithFields(*list, a.fields);
}

kiv::Result<std::string> CliBackend::GetIssueTimeline(const Context& ctx, const std::string& cwd,
                                                      const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: get-issue-timeline requires id"));
  // GitLab has no timeline: an issue's history is its notes, system events among them. GitHub's
  // pages hold 30 events unless asked for more.
  std::string path = kind == ForgeKind::kGitLab ? IssueCommentsPath(a.id) : issuePath(a.id) + "/timeline";
  // One page is read. The oldest-first order is needed because on GitLab this is the notes
  // listing; unlike in IssueComments, system notes stay in, being the history asked for.
  std::string query = kind == ForgeKind::kGitea ? ""
                                                : JoinQuery({LimitPair(100),
                                                             std::string(conversationOrder(kind))});
  auto out = APICall(ctx, cwd, "GET", path, std::nullopt, query);
  if (!out) return out;
  auto rows = DecodeObjectList(*out);
  if (!rows) return Fail(wrapf(rows.error(), "forge: normalize timeline"));
  Value list = Value::array();
  for (auto& raw : *rows) {
    Sorted row = Common(ForgeObject::kTimelineEvent, std::move(raw));
    Value item = Value::object();
    item["id"] = NormInt(row, "id");
    auto type = row.find("type");
    // A missing or mistyped text becomes an empty string, and a missing user goes to NormUser as
    // null, so each item has the same four keys whatever the event.
    item["type"] = type != row.end() && type->is_string() ? type->get<std::string>() : std::string();
    auto user = row.find("user");
    item["actor"] = NormUser(user != row.end() ? &*user : nullptr);
    auto created = row.find("created_at");
    item["created_at"] = created != row.end() && created->is_string() ? created->get<std::string>() : std::string();
    list.push_back(std::move(item));
  }
  return MarshalWithFields(list, a.fields);
}

// Returns one id per name in the order given, repeats included: for "bug", "ui", "bug" with ids 7
// and 9 the answer is 7, 9, 7. One unknown name fails the whole call, so no caller writes a
// partial set of labels.
kiv::Result<std::vector<int64_t>> CliBackend::LabelIDs(const Context& ctx, const std::string& cwd,
                                                       const std::vector<std::string>& names) {
  std::vector<int64_t> ids;
  if (names.empty()) return ids;
  // The set folds repeated names, which the loop's stop condition relies on: found also counts
  // distinct names, so comparing it with names.size() would read on to the end whenever a name was
  // repeated.
  std::set<std::string, std::less<>> wanted(names.begin(), names.end());
  std::map<std::string, int64_t, std::less<>> found;
  for (int page = 1; found.size() < wanted.size(); ++page) {
    // Bounds the walk for a forge that ignores the page number and keeps answering rows.
    if (page > kLabelMaxPages) {
      return Fail(Errorf("forge: resolve labels: the label listing did not end within {} pages", kLabelMaxPages));
    }
    auto out = APICall(ctx, cwd, "GET", "/repos/{owner}/{repo}/labels", std::nullopt,
                       fmt::format("limit={}&page={}", kLabelPageRows, page));
    if (!out) return Fail(out.error());
    auto rows = DecodeObjectList(*out);
    if (!rows) return Fail(wrapf(rows.error(), "forge: resolve labels"));
    // Only an empty page ends the listing. A page shorter than asked does not, since a forge may
    // cap its pages below 100 rows.
    if (rows->empty()) break;
    for (const auto& row : *rows) {
      auto n = row.find("name");
      if (n == row.end() || !n->is_string()) continue;
      const std::string& name = n->get_ref<const std::string&>();
      if (name.empty() || !wanted.count(name)) continue;
      found[name] = NormInt(row, "id");
    }
  }
  for (const auto& name : names) {
    auto it = found.find(name);
    if (it == found.end()) return Fail(Errorf("forge: unknown label {} in this repository", Quote(name)));
    ids.push_back(it->second);
  }
  return ids;
}

// Puts the labels into the body in the form each forge takes: a list of ids for Gitea, "bug,ui"
// for GitLab, a list of names for GitHub. No names leaves the body untouched, which EditIssue
// needs for its test of an empty body.
Status CliBackend::AddIssueLabels(const Context& ctx, const std::string& cwd, Sorted& body,
                                  const std::vector<std::string>& names) {
  if (names.empty()) return Ok();
  if (kind == ForgeKind::kGitea) {
    auto ids = LabelIDs(ctx, cwd, names);
    if (!ids) return Fail(ids.error());
    body["labels"] = *ids;
  } else if (kind == ForgeKind::kGitLab) {
    // GitLab's labels are one comma-separated text.
    body["labels"] = fmt::format("{}", fmt::join(names, ","));
  } else {
    body["labels"] = names;
  }
  return Ok();
}

// The PUT replaces the issue's whole label set, so labels not named are removed. An empty list of
// names would clear them all; EditIssue calls this only with at least one.
Status CliBackend::SetIssueLabels(const Context& ctx, const std::string& cwd, std::string_view id,
                                  const std::vector<std::string>& names) {
  auto ids = LabelIDs(ctx, cwd, names);
  if (!ids) return Fail(ids.error());
  Sorted body = Sorted::object();
  body["labels"] = *ids;
  auto out = SendObject(ctx, cwd, "PUT", issuePath(id) + "/labels", body);
  if (!out) return Fail(out.error());
  return Ok();
}

// Returns the body key and value that change the state; EditPull uses it too, and verb serves only
// the error text. For GitLab " Closed " becomes {"state_event", "close"}, while "merged" is
// refused. The other forges get {"state", set_state} exactly as the caller wrote it.
kiv::Result<std::pair<std::string, std::string>> StateEvent(ForgeKind kind, std::string_view verb,
                                                           std::string_view set_state) {
  if (kind != ForgeKind::kGitLab) return std::pair<std::string, std::string>{"state", std::string(set_state)};
  // GitLab moves an issue or merge request by an event, not by naming the state.
  std::string s(TrimSpace(set_state));
  // The cast to unsigned char is required: std::tolower is undefined for a negative char, which a
  // non-ASCII byte can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "closed" || s == "close") return std::pair<std::string, std::string>{"state_event", "close"};
  if (s == "open" || s == "opened" || s == "reopen") return std::pair<std::string, std::string>{"state_event", "reopen"};
  return Fail(Errorf("forge: {}: set_state {} has no gitlab equivalent: gitlab closes and reopens (set_state "
                     "closed or open); a merge request is merged with merge-pull",
                     verb, Quote(set_state)));
}

kiv::Result<std::string> CliBackend::CreateIssue(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (a.title.empty()) return Fail(std::string("forge: create-issue requires title"));
  Sorted body = Sorted::object();
  body["title"] = a.title;
  if (!a.body.empty()) body[kind == ForgeKind::kGitLab ? "description" : "body"] = a.body;
  // Labels are settled before the POST, so on Gitea an unknown name fails the call before an issue
  // exists.
  if (auto st = AddIssueLabels(ctx, cwd, body, a.labels); !st) return Fail(st.error());
  return PostWrite(ctx, cwd, false, "POST", body, "/repos/{owner}/{repo}/issues");
}

// An empty title, body or set_state means "leave as it is", so this verb cannot blank a field.
kiv::Result<std::string> CliBackend::EditIssue(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: edit-issue requires id"));
  Sorted body = Sorted::object();
  if (!a.title.empty()) body["title"] = a.title;
  if (!a.body.empty()) body[kind == ForgeKind::kGitLab ? "description" : "body"] = a.body;
  if (!a.set_state.empty()) {
    auto st = StateEvent(kind, "edit-issue", a.set_state);
    if (!st) return Fail(st.error());
    body[st->first] = st->second;
  }
  // Labels are tested separately because they are not in the body yet, and on Gitea they never
  // will be.
  if (body.empty() && a.labels.empty()) {
    return Fail(std::string("forge: edit-issue requires title, body, labels or set_state"));
  }
  // Gitea's issue edit takes no labels, so they go out as a request of their own. It runs before
  // the PATCH, so an unknown label stops the edit before the other fields are written.
  if (!a.labels.empty() && kind == ForgeKind::kGitea) {
    if (auto st = SetIssueLabels(ctx, cwd, a.id, a.labels); !st) return Fail(st.error());
  } else if (auto st = AddIssueLabels(ctx, cwd, body, a.labels); !st) {
    return Fail(st.error());
  }
  // GitLab edits with PUT.
  if (!body.empty()) {
    return PostWrite(ctx, cwd, false, kind == ForgeKind::kGitLab ? "PUT" : "PATCH", body, issuePath(a.id));
  }
  // Only a Gitea edit of labels alone gets here, since the other forges carry labels in the body.
  // Nothing is left to PATCH, so the issue is read back to give an answer.
  auto is = ReadIssue(ctx, cwd, a.id);
  if (!is) return Fail(is.error());
  return MarshalShape(*is);
}

kiv::Result<std::string> CliBackend::CommentIssue(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: comment-issue requires id"));
  if (a.body.empty()) return Fail(std::string("forge: comment-issue requires body"));
  // The doubled braces make nlohmann build an object with one key, {"body": text}. Unlike an
  // issue's own text, a comment's goes under "body" on GitLab too.
  Sorted body = {{"body", a.body}};
  return PostWrite(ctx, cwd, false, "POST", body, IssueCommentsPath(a.id));
}

}  // namespace kiv::toolhost

// The forge tool's pull verbs: listing, one pull with its merged conversation under the cap, the
// diff under the same cap, commits and files, and the writes (create, edit, merge).
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/format.h"
#include "toolhost/forge.h"

namespace kiv::toolhost {

using json::Sorted;
using json::Value;

namespace {

// The id is escaped before it joins the path, so a slash or question mark in it cannot redirect
// the call. Callers append suffixes such as "/files", "/merge" or ".diff" after the escaped id.
std::string pullPath(std::string_view id) { return "/repos/{owner}/{repo}/pulls/" + PathEscape(id); }

}  // namespace

kiv::Result<std::string> CliBackend::ListPulls(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  // A filter that cannot be applied is refused before any call; dropping it silently would hand
  // back pulls the caller believes were filtered.
  if (!a.head.empty() || !a.base.empty()) {
    return Fail(Errorf("forge: list-pulls serves no head/base filter on the {} backend (§8); ask for the "
                       "listing without them and match head.ref yourself",
                       KindText(kind)));
  }
  // Each parameter is added only when it was given. State "open", page 2 and limit 0 yield
  // "state=open" and "page=2", and the page size is left to the forge.
  std::vector<std::string> q;
  // Escaped so that a state cannot add parameters of its own.
  if (!a.state.empty()) q.push_back("state=" + QueryEscape(a.state));
  if (a.page > 0) q.push_back(fmt::format("page={}", a.page));
  if (a.limit > 0) q.push_back(fmt::format("limit={}", a.limit));
  auto out = APICall(ctx, cwd, "GET", "/repos/{owner}/{repo}/pulls", std::nullopt, JoinQuery(q));
  if (!out) return out;
  auto rows = DecodeObjectList(*out);
  if (!rows) return Fail(Wrap("forge: normalize pulls", rows.error()));
  Value list = Value::array();
  // One row that cannot be mapped fails the whole listing, so a caller never takes a partial list
  // for a complete one.
  for (const auto& row : *rows) {
    auto p = MapPull(row);
    if (!p) return Fail(p.error());
    list.push_back(std::move(*p));
  }
  return MarshalWithFields(list, a.fields);
}

// Answers the mapped pull with its conversation folded in. The pull is read and mapped first, so a
// bad id fails before the several calls PullComments makes. A failure in any of those fails the
// verb too; no pull is returned without its comments.
kiv::Result<std::string> CliBackend::GetPull(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: get-pull requires id"));
  auto out = APICall(ctx, cwd, "GET", pullPath(a.id), std::nullopt, "");
  if (!out) return out;
  auto obj = DecodeObject(*out);
  if (!obj) return Fail(Wrap("forge: normalize pull", obj.error()));
  auto p = MapPull(*obj);
  if (!p) return Fail(p.error());
  // Fresh arguments holding just the id: PullComments narrows itself to one review when review_id
  // is set, and this verb wants the whole conversation whatever the caller passed.
  ForgeArgs whole;
  whole.id = a.id;
  auto comments = PullComments(ctx, cwd, whole);
  if (!comments) return Fail(comments.error());
  // Capping works on the list in place and reports whether it cut anything, so it must run before
  // the list is moved into the answer.
  bool truncated = CapConversation(*comments);
  Value d = std::move(*p);
  d["comment_list"] = std::move(*comments);
  d["truncated"] = truncated;
  d["cap"] = kForgeConversationCap;
  return MarshalWithFields(d, a.fields);
}

kiv::Result<std::string> CliBackend::GetPullDiff(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  // The answer here is plain diff text rather than JSON, so nothing is decoded and the object
  // around it is built by hand.
  if (a.id.empty()) return Fail(std::string("forge: get-pull-diff requires id"));
  auto out = APICall(ctx, cwd, "GET", pullPath(a.id) + ".diff", std::nullopt, "");
  if (!out) return out;
  Value d = Value::object();
  // The diff text has no field to read a number from, so the number comes from the caller's id.
  d["number"] = ParseInt(a.id);
  d["diff"] = ForgeTrimToCap(*out, kForgeConversationCap);
  // Measured on the untrimmed answer, in bytes. A diff of exactly the cap counts as whole; one
  // byte more sets the flag.
  d["truncated"] = static_cast<int64_t>(out->size()) > kForgeConversationCap;
  d["cap"] = kForgeConversationCap;
  return MarshalWithFields(d, a.fields);
}

kiv::Result<std::string> CliBackend::GetPullCommits(const Context& ctx, const std::string& cwd,
                                                    const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: get-pull-commits requires id"));
  auto out = APICall(ctx, cwd, "GET", pullPath(a.id) + "/commits", std::nullopt, "");
  if (!out) return out;
  auto rows = DecodeObjectList(*out);
  if (!rows) return Fail(Wrap("forge: normalize commits", rows.error()));
  Value list = Value::array();
  // MapCommit returns a plain value, so unlike the pull listing no single row can end the loop
  // with an error result.
  for (const auto& row : *rows) list.push_back(MapCommit(row));
  return MarshalWithFields(list, a.fields);
}

kiv::Result<std::string> CliBackend::GetPullFiles(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: get-pull-files requires id"));
  auto out = APICall(ctx, cwd, "GET", pullPath(a.id) + "/files", std::nullopt, "");
  if (!out) return out;
  auto rows = DecodeObjectList(*out);
  if (!rows) return Fail(Wrap("forge: normalize files", rows.error()));
  // A key that is absent or holds something other than a string reads as empty text, so a sparse
  // row still yields all four fields.
  auto text = [](const Sorted& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Value list = Value::array();
  for (const auto& row : *rows) {
    Value f = Value::object();
    f["file"] = text(row, "filename");
    f["status"] = text(row, "status");
    f["additions"] = NormInt(row, "additions");
    f["deletions"] = NormInt(row, "deletions");
    list.push_back(std::move(f));
  }
  return MarshalWithFields(list, a.fields);
}

// Puts the draft flag into a create or edit body. An unset flag passes untouched; a set one is
// written for GitHub and refused for the other kinds, and draft=false is refused there just like
// draft=true. Callers run this before PostWrite, so a refusal means nothing was sent.
Status CliBackend::AddDraft(Sorted& body, const ForgeArgs& a) const {
  if (!a.draft) return Ok();
  if (kind == ForgeKind::kGitHub) {
    body["draft"] = *a.draft;
    return Ok();
  }
  return Fail(Errorf(
      "forge: this backend's pull API carries no draft field, so the forge would drop draft={} and answer a "
      "pull whose draft state it never read (§8); on {} a pull's draft state comes from the title convention "
      "the repository configures, which the API does not expose. Omit draft to take the forge's default",
      *a.draft ? "true" : "false", KindText(kind)));
}

// Head and base are each settled in steps: the caller's value, then what the local checkout in cwd
// reports, then no key at all, which leaves the choice to the forge. Failing to read the checkout
// is therefore not an error.
kiv::Result<std::string> CliBackend::CreatePull(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (a.title.empty()) return Fail(std::string("forge: create-pull requires title"));
  // Trimmed before the test, so a head of blanks counts as not given and falls through to the
  // current branch.
  std::string head(TrimSpace(a.head));
  if (head.empty()) {
    // Unreadable (git fails, or a detached checkout): the forge decides.
    if (auto b = CurrentBranch(ctx, cwd)) head = *b;
  }
  std::string base(TrimSpace(a.base));
  if (base.empty()) {
    // As with head, an error here is swallowed and base stays empty, which keeps the key out of
    // the body below.
    if (auto b = OriginDefaultBranch(ctx, cwd)) base = *b;
  }
  Sorted body = Sorted::object();
  body["title"] = a.title;
  if (!head.empty()) body["head"] = head;
  if (!base.empty()) body["base"] = base;
  if (!a.body.empty()) body["body"] = a.body;
  if (auto st = AddDraft(body, a); !st) return Fail(st.error());
  return PostWrite(ctx, cwd, true, "POST", body, "/repos/{owner}/{repo}/pulls");
}

// Sends just the fields that were given. An empty title or body means "leave as it is", so this
// verb cannot blank either of them.
kiv::Result<std::string> CliBackend::EditPull(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: edit-pull requires id"));
  Sorted body = Sorted::object();
  if (!a.title.empty()) body["title"] = a.title;
  if (!a.body.empty()) body["body"] = a.body;
  if (!a.set_state.empty()) body["state"] = a.set_state;
  // Runs before the emptiness test so that a draft flag alone makes a valid edit on GitHub. Even
  // draft=false fills the body, since the test is whether the flag is set, not its value.
  if (auto st = AddDraft(body, a); !st) return Fail(st.error());
  if (body.empty()) return Fail(std::string("forge: edit-pull requires title, body, draft or set_state"));
  return PostWrite(ctx, cwd, true, "PATCH", body, pullPath(a.id));
}

// Picks the merge style in order: the caller's word, the repository's default_merge_style, its
// merge_method, and finally "merge". A repository that cannot be read is an error rather than a
// reason to use "merge", because the merge might then go against the configured style.
kiv::Result<std::string> CliBackend::MergeStrategy(const Context& ctx, const std::string& cwd,
                                                   std::string_view asked) {
  std::string_view named = TrimSpace(asked);
  // A named style is passed on trimmed but not checked against a list, and it saves the repository
  // read: " squash " becomes "squash" with no call made.
  if (!named.empty()) return std::string(named);
  auto out = APICall(ctx, cwd, "GET", "/repos/{owner}/{repo}", std::nullopt, "");
  if (!out) {
    return Fail(Wrap("forge: merge-pull: cannot read the repository's default merge style, and no "
                     "merge_strategy was named",
                     out.error()));
  }
  auto obj = AnswerObject(*out);
  if (!obj) {
    return Fail(Wrap("forge: merge-pull: the repository's answer is not a JSON object, so its default merge "
                     "style cannot be read",
                     obj.error()));
  }
  for (const char* key : {"default_merge_style", "merge_method"}) {
    auto it = obj->find(key);
    // A null or otherwise non-string value is skipped like a missing key, so the next key still
    // gets its turn.
    if (it == obj->end() || !it->is_string()) continue;
    std::string_view v = TrimSpace(it->get_ref<const std::string&>());
    if (!v.empty()) return std::string(v);
  }
  // Reached when the repository was read but neither key held a usable word.
  return std::string("merge");
}

// Digs the readable reason out of a refusal. The first key with non-blank text wins, so
// {"message":"","error":"conflict"} gives "conflict". Text that is not a JSON object, or an object
// with none of these keys filled, comes back whole and trimmed, so the reason is not lost.
std::string RefusalDetail(std::string_view answer) {
  if (auto v = json::ParseSorted(answer); v && v->is_object()) {
    for (const char* key : {"message", "StdErr", "stderr", "error"}) {
      auto it = v->find(key);
      if (it == v->end() || !it->is_string()) continue;
      std::string_view t = TrimSpace(it->get_ref<const std::string&>());
      if (!t.empty()) return std::string(t);
    }
  }
  return std::string(TrimSpace(answer));
}

// Judges a merge call that itself succeeded. A blank answer means merged. Otherwise the kind
// decides: Gitea's text is read as a refusal, while the others must answer a JSON object, which is
// mapped when it has a number and passed on as it stands when it has none.
kiv::Result<std::string> CliBackend::MergeAnswer(std::string_view answer) const {
  if (TrimSpace(answer).empty()) return std::string(R"({"ok":true})");
  // This must stay after the blank test, since for this kind blank or not is the whole difference
  // between merged and refused.
  if (kind == ForgeKind::kGitea) return Fail(Errorf("forge: merge refused: {}", RefusalDetail(answer)));
  auto obj = AnswerObject(answer);
  if (!obj) return Fail(obj.error());
  // MapIssue is kept for objects that carry a number; an answer merely reporting the merge is
  // encoded again unchanged.
  if (!obj->contains("number")) return json::Encode(*obj);
  auto is = MapIssue(*obj);
  if (!is) return Fail(is.error());
  return MarshalShape(*is);
}

// The style is settled before the merge is posted, so a failure there leaves the pull untouched.
kiv::Result<std::string> CliBackend::MergePull(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: merge-pull requires id"));
  auto strategy = MergeStrategy(ctx, cwd, a.merge_strategy);
  if (!strategy) return Fail(strategy.error());
  Sorted body = Sorted::object();
  body["Do"] = *strategy;
  if (a.delete_branch) body["delete_branch_after_merge"] = true;
  // Two failures are told apart: an error here is the call failing, while a refusal delivered in
  // the text of a successful call is caught by MergeAnswer.
  auto out = SendObject(ctx, cwd, "POST", pullPath(a.id) + "/merge", body);
  if (!out) return out;
  return MergeAnswer(*out);
}

}  // namespace kiv::toolhost

// The forge tool's pull verbs: listing, one pull with its merged conversation under the cap, the
// diff under the same cap, commits and files, and the writes (create, edit, merge).
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/format.h"
#include "toolhost/forge/forge.h"

namespace kiv::toolhost {

using json::Sorted;
using json::Value;

namespace {

constexpr int kListRows = 100;
constexpr int kListMaxPages = 50;

// A GitHub or Gitea file of a pull.
Value hubFile(const Sorted& row) {
  Value f = Value::object();
  f["file"] = ForgeText(row, "filename");
  f["status"] = ForgeText(row, "status");
  f["additions"] = NormInt(row, "additions");
  f["deletions"] = NormInt(row, "deletions");
  return f;
}

// A GitLab diff as a file: GitLab names no file status and counts no lines, so both are read off
// the diff.
Value gitLabFile(const Sorted& d) {
  Value f = Value::object();
  std::string path = ForgeText(d, "new_path");
  f["file"] = path.empty() ? ForgeText(d, "old_path") : path;
  f["status"] = ForgeFlag(d, "new_file")       ? "added"
                : ForgeFlag(d, "deleted_file") ? "removed"
                : ForgeFlag(d, "renamed_file") ? "renamed"
                                            : "modified";
  int64_t add = 0, del = 0;
  const std::string diff = ForgeText(d, "diff");
  std::string_view body = diff;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (line.starts_with('+')) ++add;
    if (line.starts_with('-')) ++del;
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
  }
  f["additions"] = add;
  f["deletions"] = del;
  return f;
}

}  // namespace

kiv::Result<std::string> CliBackend::pullListing(const Context& ctx, const std::string& cwd, std::string_view path,
                                                 std::string_view what, const std::vector<std::string>& fields,
                                                 const std::function<Value(Sorted)>& map) {
  // Each row is written as it comes, so the answer stops at the cap without reading pages past it.
  std::string items, previous;
  size_t kept = 0;
  std::string note;
  auto marker = [](const std::string& why) { return fmt::format("\n\xe2\x80\xa6[truncated: {}]", why); };
  auto capNote = [&](size_t n) {
    return fmt::format("the first {} {} fill the {}-byte answer and the rest were left out; fewer fields fit more", n,
                       what, kForgeConversationCap);
  };
  for (int page = 1; note.empty(); ++page) {
    auto out = APICall(ctx, cwd, "GET", path, std::nullopt, PageQuery(kListRows, page));
    if (!out) return Fail(out.error());
    // A forge that ignores the page answers the first one again.
    if (page > 1 && *out == previous) break;
    auto rows = DecodeObjectList(*out);
    if (!rows) return Fail(Wrap(fmt::format("forge: normalize {}", what), rows.error()));
    if (rows->empty()) break;
    if (page > kListMaxPages) {
      note = fmt::format("the first {} {}; the listing did not end within {} pages", kept, what, kListMaxPages);
      break;
    }
    for (auto& row : *rows) {
      auto text = MarshalWithFields(map(std::move(row)), fields);
      if (!text) return Fail(text.error());
      // The brackets, the commas, this row, and room for the note a later cut adds: the answer
      // holds the cap with its note. The note of the page bound is the shorter of the two.
      if (static_cast<int64_t>(2 + items.size() + (kept ? 1 : 0) + text->size() + marker(capNote(kept + 1)).size()) >
          kForgeConversationCap) {
        note = capNote(kept);
        break;
      }
      if (kept++) items += ',';
      items += *text;
    }
    previous = std::move(*out);
  }
  std::string answer = "[" + items + "]";
  if (!note.empty()) answer += marker(note);
  return answer;
}

kiv::Result<std::string> CliBackend::ListPulls(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (!a.head.empty() || !a.base.empty()) {
    return Fail(Errorf("forge: list-pulls serves no head/base filter on the {} backend; ask for the "
                       "listing without them and match head.ref yourself",
                       KindText(kind)));
  }
  if (kind == ForgeKind::kGitHub && TrimSpace(a.state) == "merged") {
    return Fail(std::string("forge: list-pulls: github filters pulls as open or closed only, and a merged pull is "
                            "closed; list state closed and read merged"));
  }
  std::vector<std::string> q;
  // Escaped so that a state cannot add parameters of its own. GitLab lists every state unless
  // asked; the others list open ones.
  if (!a.state.empty()) {
    q.push_back("state=" + QueryEscape(ForgeStateWord(a.state)));
  } else if (kind == ForgeKind::kGitLab) {
    q.push_back("state=opened");
  }
  const std::vector<std::string> unpaged = q;
  if (a.page > 0) q.push_back(fmt::format("page={}", a.page));
  q.push_back(LimitPair(a.limit));
  std::string path = kind == ForgeKind::kGitLab ? "/repos/{owner}/{repo}/merge_requests" : "/repos/{owner}/{repo}/pulls";
  auto out = APICall(ctx, cwd, "GET", path, std::nullopt, JoinQuery(q));
  if (!out) return out;
  auto rows = DecodeObjectList(*out);
  if (!rows) return Fail(Wrap("forge: normalize pulls", rows.error()));
  Value list = Value::array();
  for (auto& row : *rows) {
    auto p = MapPull(Common(ForgeObject::kPull, std::move(row)));
    if (!p) return Fail(p.error());
    list.push_back(std::move(*p));
  }
  auto text = MarshalWithFields(list, a.fields);
  // A caller who named the page size pages on its own; one who did not is told of the rest.
  if (!text || a.limit > 0) return text;
  return *text + MorePagesNote(ctx, cwd, path, unpaged, a.page, 0, list.size(), *out, "pulls");
}

kiv::Result<Value> CliBackend::ReadPull(const Context& ctx, const std::string& cwd, std::string_view id) {
  auto out = APICall(ctx, cwd, "GET", PullPath(id), std::nullopt, "");
  if (!out) return Fail(out.error());
  auto obj = DecodeObject(*out);
  if (!obj) return Fail(Wrap("forge: normalize pull", obj.error()));
  return MapPull(Common(ForgeObject::kPull, std::move(*obj)));
}

kiv::Result<std::string> CliBackend::GetPull(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: get-pull requires id"));
  auto p = ReadPull(ctx, cwd, a.id);
  if (!p) return Fail(p.error());
  ForgeArgs whole;
  whole.id = a.id;
  auto comments = PullComments(ctx, cwd, whole);
  if (!comments) return Fail(comments.error());
  bool truncated = CapConversation(*comments);
  Value d = std::move(*p);
  d["comment_list"] = std::move(*comments);
  d["truncated"] = truncated;
  d["cap"] = kForgeConversationCap;
  return MarshalWithFields(d, a.fields);
}

kiv::Result<std::vector<Sorted>> CliBackend::gitLabDiffs(const Context& ctx, const std::string& cwd,
                                                         std::string_view iid) {
  auto rows = ReadAllPages(ctx, cwd, PullPath(iid) + "/diffs");
  if (!rows) return Fail(rows.error());
  return rows;
}

kiv::Result<std::string> CliBackend::GetPullDiff(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: get-pull-diff requires id"));
  kiv::Result<std::string> out;
  switch (kind) {
    case ForgeKind::kGitHub:
      // GitHub answers the pull itself as a diff when asked for that media type.
      out = APICall(ctx, cwd, "GET", PullPath(a.id), std::nullopt, "", "application/vnd.github.diff");
      break;
    case ForgeKind::kGitLab: {
      // GitLab hands out each file's hunks; they are put together as one unified diff.
      auto diffs = gitLabDiffs(ctx, cwd, a.id);
      if (!diffs) return Fail(diffs.error());
      out = GitLabDiffText(*diffs);
      break;
    }
    default: out = APICall(ctx, cwd, "GET", PullPath(a.id) + ".diff", std::nullopt, ""); break;
  }
  if (!out) return out;
  Value d = Value::object();
  d["number"] = ParseInt(a.id);
  d["diff"] = ForgeTrimToCap(*out, kForgeConversationCap);
  d["truncated"] = static_cast<int64_t>(out->size()) > kForgeConversationCap;
  d["cap"] = kForgeConversationCap;
  return MarshalWithFields(d, a.fields);
}

kiv::Result<std::string> CliBackend::GetPullCommits(const Context& ctx, const std::string& cwd,
                                                    const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: get-pull-commits requires id"));
  return pullListing(ctx, cwd, PullPath(a.id) + "/commits", "commits", a.fields,
                     [this](Sorted row) { return MapCommit(Common(ForgeObject::kCommit, std::move(row))); });
}

kiv::Result<std::string> CliBackend::GetPullFiles(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: get-pull-files requires id"));
  if (kind == ForgeKind::kGitLab) {
    return pullListing(ctx, cwd, PullPath(a.id) + "/diffs", "files", a.fields,
                       [](Sorted row) { return gitLabFile(row); });
  }
  return pullListing(ctx, cwd, PullPath(a.id) + "/files", "files", a.fields,
                     [](Sorted row) { return hubFile(row); });
}

Status CliBackend::AddDraft(Sorted& body, const ForgeArgs& a) const {
  if (!a.draft) return Ok();
  if (kind == ForgeKind::kGitHub) {
    body["draft"] = *a.draft;
    return Ok();
  }
  if (kind == ForgeKind::kGitLab && body.contains("title")) {
    // GitLab's draft is its title's "Draft:" prefix, which the merge request's draft flag reports.
    body["title"] = GitLabDraftTitle(body["title"].get<std::string>(), *a.draft);
    return Ok();
  }
  return Fail(Errorf(
      "forge: this backend's pull API carries no draft field, so the forge would drop draft={} and answer a "
      "pull whose draft state it never read; on {} a pull's draft state comes from the title convention "
      "the repository configures, which the API does not expose. Omit draft to take the forge's default",
      *a.draft ? "true" : "false", KindText(kind)));
}

kiv::Result<std::string> CliBackend::CreatePull(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (a.title.empty()) return Fail(std::string("forge: create-pull requires title"));
  bool lab = kind == ForgeKind::kGitLab;
  Sorted body = Sorted::object();
  body["title"] = a.title;
  if (!a.body.empty()) body[lab ? "description" : "body"] = a.body;
  // What the call itself settles is refused before anything is asked of the forge.
  if (auto st = AddDraft(body, a); !st) return Fail(st.error());
  std::string head(TrimSpace(a.head));
  if (head.empty()) {
    // Unreadable (git fails, or a detached checkout): the forge decides.
    if (auto b = CurrentBranch(ctx, cwd)) head = *b;
  }
  std::string base(TrimSpace(a.base));
  if (base.empty()) {
    // Every forge refuses a pull without the branch it goes into.
    auto b = DefaultBase(ctx, cwd);
    if (!b) return Fail(b.error());
    base = *b;
  }
  if (!head.empty()) body[lab ? "source_branch" : "head"] = head;
  if (!base.empty()) body[lab ? "target_branch" : "base"] = base;
  return PostWrite(ctx, cwd, true, "POST", body,
                   lab ? "/repos/{owner}/{repo}/merge_requests" : "/repos/{owner}/{repo}/pulls");
}

kiv::Result<std::string> CliBackend::DefaultBase(const Context& ctx, const std::string& cwd) {
  if (auto b = OriginDefaultBranch(ctx, cwd); b && !b->empty()) return *b;
  // No refs/remotes/origin/HEAD (a checkout made by git init and git remote add, or by a tool that
  // does not set it): the repository itself names its default branch.
  auto out = APICall(ctx, cwd, "GET", "/repos/{owner}/{repo}", std::nullopt, "");
  std::string why;
  if (!out) {
    why = out.error().message();
  } else if (auto obj = AnswerObject(*out); !obj) {
    why = "reading the repository: " + obj.error().message();
  } else if (std::string d(TrimSpace(ForgeText(*obj, "default_branch"))); !d.empty()) {
    return d;
  } else {
    why = "the repository's answer names no default_branch";
  }
  return Fail(Errorf("forge: create-pull: no base was named, the checkout has no refs/remotes/origin/HEAD, and "
                     "the forge's default branch is not readable ({}); name the branch to merge into with base=",
                     why));
}

kiv::Result<std::string> CliBackend::gitLabDraftTitle(const Context& ctx, const std::string& cwd,
                                                      const ForgeArgs& a) {
  if (!a.title.empty()) return GitLabDraftTitle(a.title, *a.draft);
  // Only the title says draft, so a change of draft alone rewrites the title the request has.
  auto out = APICall(ctx, cwd, "GET", PullPath(a.id), std::nullopt, "");
  if (!out) return out;
  auto obj = DecodeObject(*out);
  if (!obj) return Fail(Wrap("forge: normalize pull", obj.error()));
  return GitLabDraftTitle(ForgeText(*obj, "title"), *a.draft);
}

kiv::Result<std::string> CliBackend::gitHubSetDraft(const Context& ctx, const std::string& cwd,
                                                    const ForgeArgs& a) {
  // GitHub's REST API cannot turn a pull into a draft or back; its client can (`gh pr ready`).
  if (a.id.starts_with("-")) {
    return Fail(Errorf("forge: edit-pull: id {} names no pull (gh would read it as an option)", Quote(a.id)));
  }
  auto repo = GhRepoArgs(ctx, cwd);
  if (!repo) return Fail(repo.error());
  std::vector<std::string> args = {"pr", "ready", a.id};
  if (*a.draft) args.push_back("--undo");
  args.insert(args.end(), repo->begin(), repo->end());
  return (run ? run : ForgeCmdRunner(RunForgeCmd))(ctx, cwd, program, args, std::nullopt);
}

kiv::Result<std::string> CliBackend::EditPull(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: edit-pull requires id"));
  bool lab = kind == ForgeKind::kGitLab;
  Sorted body = Sorted::object();
  if (!a.title.empty()) body["title"] = a.title;
  if (!a.body.empty()) body[lab ? "description" : "body"] = a.body;
  if (!a.set_state.empty()) {
    auto st = StateEvent(kind, "edit-pull", a.set_state);
    if (!st) return Fail(st.error());
    body[st->first] = st->second;
  }
  bool github_draft = kind == ForgeKind::kGitHub && a.draft.has_value();
  if (lab && a.draft) {
    auto title = gitLabDraftTitle(ctx, cwd, a);
    if (!title) return Fail(title.error());
    body["title"] = *title;
  } else if (!github_draft) {
    if (auto st = AddDraft(body, a); !st) return Fail(st.error());
  }
  if (body.empty() && !github_draft) {
    return Fail(std::string("forge: edit-pull requires title, body, draft or set_state"));
  }
  if (github_draft) {
    if (auto r = gitHubSetDraft(ctx, cwd, a); !r) return Fail(r.error());
    if (body.empty()) {
      // Nothing else to write: the pull as it now stands is the answer.
      auto p = ReadPull(ctx, cwd, a.id);
      if (!p) return Fail(p.error());
      return MarshalShape(*p);
    }
  }
  return PostWrite(ctx, cwd, true, lab ? "PUT" : "PATCH", body, PullPath(a.id));
}

kiv::Result<std::string> CliBackend::MergeStrategy(const Context& ctx, const std::string& cwd,
                                                   std::string_view asked) {
  std::string_view named = TrimSpace(asked);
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
    if (it == obj->end() || !it->is_string()) continue;
    std::string_view v = TrimSpace(it->get_ref<const std::string&>());
    if (!v.empty()) return std::string(v);
  }
  // GitHub names no default, only the methods the repository allows: the first allowed one.
  for (auto [key, method] : {std::pair{"allow_merge_commit", "merge"}, {"allow_squash_merge", "squash"},
                             {"allow_rebase_merge", "rebase"}}) {
    if (ForgeFlag(*obj, key)) return std::string(method);
  }
  return std::string("merge");
}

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

kiv::Result<std::string> CliBackend::MergeAnswer(std::string_view answer) const {
  if (TrimSpace(answer).empty()) return std::string(R"({"ok":true})");
  if (kind == ForgeKind::kGitea) return Fail(Errorf("forge: merge refused: {}", RefusalDetail(answer)));
  auto obj = AnswerObject(answer);
  if (!obj) return Fail(obj.error());
  // GitLab answers the merged merge request, numbered by its iid.
  if (kind == ForgeKind::kGitLab && obj->contains("iid")) *obj = Common(ForgeObject::kPull, std::move(*obj));
  if (!obj->contains("number")) return json::Encode(*obj);
  auto is = MapIssue(*obj);
  if (!is) return Fail(is.error());
  return MarshalShape(*is);
}

kiv::Result<std::string> CliBackend::MergePull(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: merge-pull requires id"));
  Sorted body = Sorted::object();
  std::string head_ref;
  if (kind == ForgeKind::kGitLab) {
    // GitLab merges by the project's own merge method; a merge may only ask to squash.
    std::string_view s = TrimSpace(a.merge_strategy);
    if (s == "squash") {
      body["squash"] = true;
    } else if (s == "merge") {
      body["squash"] = false;
    } else if (!s.empty()) {
      return Fail(Errorf("forge: merge-pull: gitlab merges by the project's merge method (merge commit, "
                         "semi-linear or fast-forward) and takes no merge_strategy {} per merge; name merge or "
                         "squash, or omit merge_strategy to take the project's own",
                         Quote(s)));
    }
    if (a.delete_branch) body["should_remove_source_branch"] = true;
  } else {
    if (kind == ForgeKind::kGitHub && a.delete_branch) {
      // GitHub's merge deletes no branch: the head branch is deleted after it, which only works
      // for a branch of this repository.
      auto out = APICall(ctx, cwd, "GET", PullPath(a.id), std::nullopt, "");
      if (!out) return out;
      auto pull = AnswerObject(*out);
      if (!pull) return Fail(Wrap("forge: normalize pull", pull.error()));
      auto repoName = [&](const char* side) {
        auto it = pull->find(side);
        if (it == pull->end() || !it->is_object()) return std::string();
        auto r = it->find("repo");
        return r != it->end() && r->is_object() ? ForgeText(*r, "full_name") : std::string();
      };
      if (auto h = pull->find("head"); h != pull->end() && h->is_object()) head_ref = ForgeText(*h, "ref");
      if (head_ref.empty()) {
        return Fail(Errorf("forge: merge-pull: pull {} names no head branch to delete; merge without "
                           "delete_branch",
                           a.id));
      }
      if (repoName("head") != repoName("base")) {
        return Fail(Errorf("forge: merge-pull: the head branch {} lives in {}, not in this repository, so "
                           "github cannot delete it here; merge without delete_branch",
                           Quote(head_ref), Quote(repoName("head"))));
      }
    }
    auto strategy = MergeStrategy(ctx, cwd, a.merge_strategy);
    if (!strategy) return Fail(strategy.error());
    if (kind == ForgeKind::kGitHub) {
      body["merge_method"] = *strategy;
    } else {
      body["Do"] = *strategy;
      if (a.delete_branch) body["delete_branch_after_merge"] = true;
    }
  }
  // GitHub and GitLab merge with PUT.
  auto out = SendObject(ctx, cwd, kind == ForgeKind::kGitea ? "POST" : "PUT", PullPath(a.id) + "/merge", body);
  if (!out) return out;
  auto answer = MergeAnswer(*out);
  if (!answer || head_ref.empty()) return answer;
  // A branch name keeps its slashes: they are the ref's own path.
  std::string ref;
  for (std::string_view rest = head_ref; !rest.empty();) {
    size_t slash = rest.find('/');
    if (!ref.empty()) ref += '/';
    ref += PathEscape(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (auto del = APICall(ctx, cwd, "DELETE", "/repos/{owner}/{repo}/git/refs/heads/" + ref, std::nullopt, "");
      !del) {
    return Fail(WrapText(fmt::format("forge: merge-pull: the pull is merged, but deleting its head branch {} "
                                     "failed: {}",
                                     Quote(head_ref), del.error().message()),
                         del.error()));
  }
  return answer;
}

}  // namespace kiv::toolhost

// What differs between the forges beneath the verbs: the paths of pulls and conversations, the
// state words, and the reading of GitHub's and GitLab's objects into the key names the mappers
// take (Gitea's), so that every forge answers the same neutral shapes.
#include <fmt/format.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/format.h"
#include "toolhost/forge/forge.h"

namespace kiv::toolhost {

using json::Sorted;

namespace {

// The first of the keys holding a number, or none.
const Sorted* firstNumber(const Sorted& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    const Sorted* v = ForgeMember(obj, k);
    if (v && v->is_number()) return v;
  }
  return nullptr;
}

// A GitLab user ({id, username, name}) as the mappers read a user.
Sorted gitLabUser(const Sorted* u) {
  if (!u || !u->is_object()) return nullptr;
  Sorted out = Sorted::object();
  out["login"] = ForgeText(*u, "username");
  out["full_name"] = ForgeText(*u, "name");
  if (const Sorted* id = ForgeMember(*u, "id")) out["id"] = *id;
  return out;
}

void gitLabAuthor(Sorted& obj) {
  if (const Sorted* a = ForgeMember(obj, "author"); a && a->is_object()) obj["user"] = gitLabUser(a);
}

void gitLabIssue(Sorted& obj) {
  if (const Sorted* iid = ForgeMember(obj, "iid")) obj["number"] = *iid;
  // GitLab's "opened" is the neutral "open"; closed, merged and locked read as they are.
  if (ForgeText(obj, "state") == "opened") obj["state"] = "open";
  if (const Sorted* d = ForgeMember(obj, "description")) obj["body"] = *d;
  obj["html_url"] = ForgeText(obj, "web_url");
  gitLabAuthor(obj);
  if (const Sorted* list = ForgeMember(obj, "assignees"); list && list->is_array()) {
    Sorted users = Sorted::array();
    for (const auto& u : *list) {
      if (u.is_object()) users.push_back(gitLabUser(&u));
    }
    obj["assignees"] = std::move(users);
  }
  if (const Sorted* one = ForgeMember(obj, "assignee"); one && one->is_object()) obj["assignee"] = gitLabUser(one);
  if (const Sorted* n = ForgeMember(obj, "user_notes_count")) obj["comments"] = *n;
  obj.erase("pull_request");
}

void gitLabMergeRequest(Sorted& obj) {
  gitLabIssue(obj);
  obj["pull_request"] = Sorted::object();
  const Sorted* refs = ForgeMember(obj, "diff_refs");
  std::string head_sha = ForgeText(obj, "sha");
  if (head_sha.empty() && refs) head_sha = ForgeText(*refs, "head_sha");
  obj["head"] = {{"ref", ForgeText(obj, "source_branch")}, {"sha", head_sha}};
  obj["base"] = {{"ref", ForgeText(obj, "target_branch")}, {"sha", refs ? ForgeText(*refs, "base_sha") : ""}};
  obj["merged"] = ForgeText(obj, "state") == "merged";
  obj["mergeable"] =
      ForgeText(obj, "detailed_merge_status") == "mergeable" || ForgeText(obj, "merge_status") == "can_be_merged";
  obj["draft"] = ForgeFlag(obj, "draft") || ForgeFlag(obj, "work_in_progress");
}

// A GitLab note: the author as the user; an inline one (a diff note) carries its file and line
// in its position.
void gitLabNote(Sorted& obj) {
  gitLabAuthor(obj);
  if (const Sorted* pos = ForgeMember(obj, "position"); pos && pos->is_object()) {
    std::string path = ForgeText(*pos, "new_path");
    if (path.empty()) path = ForgeText(*pos, "old_path");
    const Sorted* line = firstNumber(*pos, {"new_line", "old_line"});
    obj["path"] = path;
    obj["position"] = line ? *line : Sorted(0);
  }
}

}  // namespace

std::string CliBackend::PullPath(std::string_view id) const {
  return std::string(kind == ForgeKind::kGitLab ? "/repos/{owner}/{repo}/merge_requests/"
                                                : "/repos/{owner}/{repo}/pulls/") +
         PathEscape(id);
}

std::string CliBackend::IssueCommentsPath(std::string_view id) const {
  return "/repos/{owner}/{repo}/issues/" + PathEscape(id) +
         (kind == ForgeKind::kGitLab ? "/notes" : "/comments");
}

std::string CliBackend::PullConversationPath(std::string_view id) const {
  // Gitea and GitHub keep a pull's conversation as the comments of the issue of its number.
  if (kind == ForgeKind::kGitLab) return PullPath(id) + "/notes";
  return IssueCommentsPath(id);
}

std::string CliBackend::ForgeStateWord(std::string_view neutral) const {
  if (kind == ForgeKind::kGitLab && neutral == "open") return "opened";
  return std::string(neutral);
}

Sorted CliBackend::Common(ForgeObject what, Sorted obj) const {
  if (!obj.is_object() || kind == ForgeKind::kGitea) return obj;
  if (kind == ForgeKind::kGitHub) {
    switch (what) {
      case ForgeObject::kUser:
        if (ForgeText(obj, "full_name").empty()) obj["full_name"] = ForgeText(obj, "name");
        break;
      case ForgeObject::kPull:
        // A listed pull carries no "merged"; its merge time says it.
        if (!ForgeMember(obj, "merged")) obj["merged"] = !ForgeText(obj, "merged_at").empty();
        break;
      case ForgeObject::kReview: {
        std::string s = ForgeText(obj, "state");
        if (s == "CHANGES_REQUESTED") obj["state"] = "REQUEST_CHANGES";
        if (s == "COMMENTED") obj["state"] = "COMMENT";
        break;
      }
      case ForgeObject::kReviewComment:
        // The line in the file; "position" (a line of the diff) is what GitHub retires.
        if (const Sorted* line = firstNumber(obj, {"line", "original_line", "position"})) {
          obj["position"] = *line;
        }
        break;
      case ForgeObject::kCommit:
        if (ForgeText(obj, "created_at").empty()) {
          if (const Sorted* c = ForgeMember(obj, "commit"); c && c->is_object()) {
            for (const char* who : {"author", "committer"}) {
              const Sorted* p = ForgeMember(*c, who);
              if (p && p->is_object() && !ForgeText(*p, "date").empty()) {
                obj["created_at"] = ForgeText(*p, "date");
                break;
              }
            }
          }
        }
        break;
      case ForgeObject::kTimelineEvent: {
        if (!ForgeMember(obj, "type")) obj["type"] = ForgeText(obj, "event");
        if (const Sorted* actor = ForgeMember(obj, "actor"); actor && actor->is_object()) obj["user"] = *actor;
        if (ForgeText(obj, "created_at").empty()) obj["created_at"] = ForgeText(obj, "submitted_at");
        break;
      }
      default: break;
    }
    return obj;
  }
  switch (what) {
    case ForgeObject::kUser: {
      Sorted u = gitLabUser(&obj);
      return u.is_null() ? obj : u;
    }
    case ForgeObject::kRepo: {
      // The repository's name is its path (what owner/repo spells), its owner the namespace.
      if (!ForgeText(obj, "path").empty()) obj["name"] = ForgeText(obj, "path");
      if (const Sorted* ns = ForgeMember(obj, "namespace"); ns && ns->is_object()) {
        obj["owner"] = ForgeText(*ns, "full_path");
      }
      obj["html_url"] = ForgeText(obj, "web_url");
      break;
    }
    case ForgeObject::kIssue: gitLabIssue(obj); break;
    case ForgeObject::kPull: gitLabMergeRequest(obj); break;
    case ForgeObject::kComment:
    case ForgeObject::kReviewComment: gitLabNote(obj); break;
    case ForgeObject::kReview: gitLabAuthor(obj); break;
    case ForgeObject::kCommit: {
      obj["sha"] = ForgeText(obj, "id");
      obj["author"] = {{"login", ""}, {"full_name", ForgeText(obj, "author_name")}};
      if (ForgeText(obj, "created_at").empty()) obj["created_at"] = ForgeText(obj, "authored_date");
      break;
    }
    case ForgeObject::kTimelineEvent: {
      // GitLab keeps an issue's history as notes: its own words for a system event ("closed",
      // "added ~bug label"), a comment otherwise.
      gitLabAuthor(obj);
      obj["type"] = ForgeFlag(obj, "system") ? ForgeText(obj, "body") : std::string("comment");
      break;
    }
  }
  return obj;
}

std::string GitLabDraftTitle(std::string_view title, bool draft) {
  std::string_view t = TrimSpace(title);
  // The markers GitLab reads at the start of a title, in any letter case.
  for (std::string_view marker : {"draft:", "[draft]", "(draft)"}) {
    if (t.size() < marker.size()) continue;
    bool same = true;
    for (size_t i = 0; i < marker.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(t[i])) != marker[i]) same = false;
    }
    if (same) {
      t = TrimSpace(t.substr(marker.size()));
      break;
    }
  }
  return draft ? "Draft: " + std::string(t) : std::string(t);
}

std::string GitLabDiffText(const std::vector<Sorted>& diffs) {
  std::string out;
  for (const auto& d : diffs) {
    std::string old_path = ForgeText(d, "old_path"), new_path = ForgeText(d, "new_path");
    out += fmt::format("diff --git a/{} b/{}\n", old_path, new_path);
    out += ForgeFlag(d, "new_file") ? std::string("--- /dev/null\n") : fmt::format("--- a/{}\n", old_path);
    out += ForgeFlag(d, "deleted_file") ? std::string("+++ /dev/null\n") : fmt::format("+++ b/{}\n", new_path);
    std::string body = ForgeText(d, "diff");
    out += body;
    if (!body.empty() && body.back() != '\n') out += '\n';
  }
  return out;
}

}  // namespace kiv::toolhost

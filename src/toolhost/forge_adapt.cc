// What differs between the forges beneath the verbs: the paths of pulls and conversations, the
// state words, and the reading of GitHub's and GitLab's objects into the key names the mappers
// take (Gitea's), so that every forge answers the same neutral shapes.
#include <fmt/format.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/format.h"
#include "toolhost/forge.h"

namespace kiv::toolhost {

using json::Sorted;

namespace {

const Sorted* member(const Sorted& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text(const Sorted& obj, std::string_view key) {
  const Sorted* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool truthy(const Sorted& obj, std::string_view key) {
  const Sorted* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// The first of the keys holding a number, or none.
const Sorted* firstNumber(const Sorted& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    const Sorted* v = member(obj, k);
    if (v && v->is_number()) return v;
  }
  return nullptr;
}

// A GitLab user ({id, username, name}) as the mappers read a user.
Sorted gitLabUser(const Sorted* u) {
  if (!u || !u->is_object()) return nullptr;
  Sorted out = Sorted::object();
  out["login"] = text(*u, "username");
  out["full_name"] = text(*u, "name");
  if (const Sorted* id = member(*u, "id")) out["id"] = *id;
  return out;
}

void gitLabAuthor(Sorted& obj) {
  if (const Sorted* a = member(obj, "author"); a && a->is_object()) obj["user"] = gitLabUser(a);
}

void gitLabIssue(Sorted& obj) {
  if (const Sorted* iid = member(obj, "iid")) obj["number"] = *iid;
  // GitLab's "opened" is the neutral "open"; closed, merged and locked read as they are.
  if (text(obj, "state") == "opened") obj["state"] = "open";
  if (const Sorted* d = member(obj, "description")) obj["body"] = *d;
  obj["html_url"] = text(obj, "web_url");
  gitLabAuthor(obj);
  if (const Sorted* list = member(obj, "assignees"); list && list->is_array()) {
    Sorted users = Sorted::array();
    for (const auto& u : *list) {
      if (u.is_object()) users.push_back(gitLabUser(&u));
    }
    obj["assignees"] = std::move(users);
  }
  if (const Sorted* one = member(obj, "assignee"); one && one->is_object()) obj["assignee"] = gitLabUser(one);
  if (const Sorted* n = member(obj, "user_notes_count")) obj["comments"] = *n;
  obj.erase("pull_request");
}

void gitLabMergeRequest(Sorted& obj) {
  gitLabIssue(obj);
  obj["pull_request"] = Sorted::object();
  const Sorted* refs = member(obj, "diff_refs");
  std::string head_sha = text(obj, "sha");
  if (head_sha.empty() && refs) head_sha = text(*refs, "head_sha");
  obj["head"] = {{"ref", text(obj, "source_branch")}, {"sha", head_sha}};
  obj["base"] = {{"ref", text(obj, "target_branch")}, {"sha", refs ? text(*refs, "base_sha") : ""}};
  obj["merged"] = text(obj, "state") == "merged";
  obj["mergeable"] =
      text(obj, "detailed_merge_status") == "mergeable" || text(obj, "merge_status") == "can_be_merged";
  obj["draft"] = truthy(obj, "draft") || truthy(obj, "work_in_progress");
}

// A GitLab note: the author as the user; an inline one (a diff note) carries its file and line
// in its position.
void gitLabNote(Sorted& obj) {
  gitLabAuthor(obj);
  if (const Sorted* pos = member(obj, "position"); pos && pos->is_object()) {
    std::string path = text(*pos, "new_path");
    if (path.empty()) path = text(*pos, "old_path");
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
        if (text(obj, "full_name").empty()) obj["full_name"] = text(obj, "name");
        break;
      case ForgeObject::kPull:
        // A listed pull carries no "merged"; its merge time says it.
        if (!member(obj, "merged")) obj["merged"] = !text(obj, "merged_at").empty();
        break;
      case ForgeObject::kReview: {
        std::string s = text(obj, "state");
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
        if (text(obj, "created_at").empty()) {
          if (const Sorted* c = member(obj, "commit"); c && c->is_object()) {
            for (const char* who : {"author", "committer"}) {
              const Sorted* p = member(*c, who);
              if (p && p->is_object() && !text(*p, "date").empty()) {
                obj["created_at"] = text(*p, "date");
                break;
              }
            }
          }
        }
        break;
      case ForgeObject::kTimelineEvent: {
        if (!member(obj, "type")) obj["type"] = text(obj, "event");
        if (const Sorted* actor = member(obj, "actor"); actor && actor->is_object()) obj["user"] = *actor;
        if (text(obj, "created_at").empty()) obj["created_at"] = text(obj, "submitted_at");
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
      if (!text(obj, "path").empty()) obj["name"] = text(obj, "path");
      if (const Sorted* ns = member(obj, "namespace"); ns && ns->is_object()) {
        obj["owner"] = text(*ns, "full_path");
      }
      obj["html_url"] = text(obj, "web_url");
      break;
    }
    case ForgeObject::kIssue: gitLabIssue(obj); break;
    case ForgeObject::kPull: gitLabMergeRequest(obj); break;
    case ForgeObject::kComment:
    case ForgeObject::kReviewComment: gitLabNote(obj); break;
    case ForgeObject::kReview: gitLabAuthor(obj); break;
    case ForgeObject::kCommit: {
      obj["sha"] = text(obj, "id");
      obj["author"] = {{"login", ""}, {"full_name", text(obj, "author_name")}};
      if (text(obj, "created_at").empty()) obj["created_at"] = text(obj, "authored_date");
      break;
    }
    case ForgeObject::kTimelineEvent: {
      // GitLab keeps an issue's history as notes: its own words for a system event ("closed",
      // "added ~bug label"), a comment otherwise.
      gitLabAuthor(obj);
      obj["type"] = truthy(obj, "system") ? text(obj, "body") : std::string("comment");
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
    std::string old_path = text(d, "old_path"), new_path = text(d, "new_path");
    out += fmt::format("diff --git a/{} b/{}\n", old_path, new_path);
    out += truthy(d, "new_file") ? std::string("--- /dev/null\n") : fmt::format("--- a/{}\n", old_path);
    out += truthy(d, "deleted_file") ? std::string("+++ /dev/null\n") : fmt::format("+++ b/{}\n", new_path);
    std::string body = text(d, "diff");
    out += body;
    if (!body.empty() && body.back() != '\n') out += '\n';
  }
  return out;
}

}  // namespace kiv::toolhost

// The forge tool's CI checks: the head commit of a pull, one snapshot of its checks on each forge
// folded into four neutral states, and the wait that polls while they are pending.
#include <fmt/format.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/format.h"
#include "toolhost/forge/forge.h"

namespace kiv::toolhost {

using json::Sorted;
using json::Value;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::nanoseconds kDefaultPoll = 60s;
constexpr int kJobPageRows = 100;
constexpr int kJobMaxPages = 10;

}  // namespace

std::string NormCheckState(std::string_view w) {
  if (w == "fail" || w == "failure" || w == "error" || w == "canceled" || w == "cancelled") return "failure";
  if (w == "pass" || w == "success" || w == "skipped" || w == "skipping" || w == "warning") return "success";
  return "pending";
}

std::string CombinedCheckState(const std::vector<ForgeCheck>& checks) {
  bool pending = false;
  for (const auto& c : checks) {
    if (c.state == "failure") return "failure";
    if (c.state == "pending") pending = true;
  }
  return pending ? "pending" : "success";
}

Status SleepOrCtx(const Context& ctx, std::chrono::nanoseconds d) { return ctx.Sleep(d); }

kiv::Result<std::string> CliBackend::PullHeadSHA(const Context& ctx, const std::string& cwd, std::string_view pull) {
  bool lab = kind == ForgeKind::kGitLab;
  auto out = APICall(ctx, cwd, "GET", PullPath(pull), std::nullopt, "");
  if (!out) return out;
  auto obj = DecodeObject(*out);
  if (!obj) return Fail(Wrap("forge: normalize pull", obj.error()));
  std::string sha;
  if (lab) {
    sha = ForgeText(*obj, "sha");
  } else if (auto head = obj->find("head"); head != obj->end() && head->is_object()) {
    sha = ForgeText(*head, "sha");
  }
  if (sha.empty()) {
    return Fail(Errorf("forge: pull {} carries no head sha; there is nothing to read checks for", pull));
  }
  return sha;
}

kiv::Result<ForgeChecksSnapshot> CliBackend::checksSnapshotGitea(const Context& ctx, const std::string& cwd,
                                                                 std::string_view sha) {
  auto out = APICall(ctx, cwd, "GET", "/repos/{owner}/{repo}/commits/" + PathEscape(sha) + "/status",
                     std::nullopt, "");
  if (!out) return Fail(out.error());
  auto obj = DecodeObject(*out);
  if (!obj) return Fail(Wrap("forge: normalize checks", obj.error()));
  ForgeChecksSnapshot snap;
  auto total = obj->find("total_count");
  if (total == obj->end() || !total->is_number() || NormInt(*obj, "total_count") == 0) {
    snap.state = "none";
    return snap;
  }
  if (auto st = obj->find("statuses"); st != obj->end() && st->is_array()) {
    for (const auto& e : *st) {
      if (!e.is_object()) continue;
      snap.checks.push_back(
          {ForgeText(e, "context"), NormCheckState(ForgeText(e, "status")), ForgeText(e, "target_url")});
    }
  }
  snap.state = NormCheckState(ForgeText(*obj, "state"));
  return snap;
}

kiv::Result<ForgeChecksSnapshot> CliBackend::checksSnapshotGitHub(const Context& ctx, const std::string& cwd,
                                                                  std::string_view pull) {
  auto repo = GhRepoArgs(ctx, cwd);
  if (!repo) return Fail(repo.error());
  std::string out;
  std::vector<std::string> args = {"pr", "checks", std::string(pull), "--json", "name,bucket,link"};
  args.insert(args.end(), repo->begin(), repo->end());
  auto r = run_keep_out ? run_keep_out(ctx, cwd, program, args, &out)
                        : RunForgeCmdKeepOut(ctx, cwd, program, args, &out);
  if (r) out = std::move(*r);
  auto rows = DecodeObjectList(out);
  if (!rows) {
    if (!r) return Fail(r.error());
    return Fail(Wrap("forge: normalize checks", rows.error()));
  }
  ForgeChecksSnapshot snap;
  if (rows->empty()) {
    snap.state = "none";
    return snap;
  }
  for (const auto& e : *rows) {
    std::string word = ForgeText(e, "bucket");
    if (word.empty()) word = ForgeText(e, "state");
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    snap.checks.push_back({ForgeText(e, "name"), NormCheckState(word), ForgeText(e, "link")});
  }
  snap.state = CombinedCheckState(snap.checks);
  return snap;
}

kiv::Result<std::vector<ForgeCheck>> CliBackend::GitLabJobs(const Context& ctx, const std::string& cwd,
                                                            int64_t pipeline) {
  std::vector<ForgeCheck> checks;
  for (int page = 1; page <= kJobMaxPages; ++page) {
    auto out = APICall(ctx, cwd, "GET", fmt::format("/repos/{{owner}}/{{repo}}/pipelines/{}/jobs", pipeline),
                       std::nullopt, fmt::format("per_page={}&page={}", kJobPageRows, page));
    if (!out) return Fail(out.error());
    auto rows = DecodeObjectList(*out);
    if (!rows) return Fail(Wrap("forge: normalize jobs", rows.error()));
    if (rows->empty()) return checks;
    for (const auto& j : *rows) {
      checks.push_back(
          {ForgeText(j, "name"), NormCheckState(ForgeText(j, "status")), ForgeText(j, "web_url")});
    }
  }
  return Fail(Errorf(
      "forge: the jobs listing of pipeline {} is still advancing at the {}-page bound; it is not read whole, so "
      "no state is reported",
      pipeline, kJobMaxPages));
}

kiv::Result<ForgeChecksSnapshot> CliBackend::checksSnapshotGitLab(const Context& ctx, const std::string& cwd,
                                                                  std::string_view pull) {
  auto out = APICall(ctx, cwd, "GET", PullPath(pull), std::nullopt, "");
  if (!out) return Fail(out.error());
  auto obj = DecodeObject(*out);
  if (!obj) return Fail(Wrap("forge: normalize merge request", obj.error()));
  ForgeChecksSnapshot snap;
  auto hp = obj->find("head_pipeline");
  int64_t pipeline = hp != obj->end() && hp->is_object() ? NormInt(*hp, "id") : 0;
  if (pipeline == 0) {
    snap.state = "none";
    return snap;
  }
  auto jobs = GitLabJobs(ctx, cwd, pipeline);
  if (!jobs) return Fail(jobs.error());
  snap.checks = std::move(*jobs);
  snap.state = CombinedCheckState(snap.checks);
  return snap;
}

kiv::Result<ForgeChecksSnapshot> CliBackend::ChecksSnapshot(const Context& ctx, const std::string& cwd,
                                                            std::string_view pull, std::string_view sha) {
  switch (kind) {
    case ForgeKind::kGitHub: return checksSnapshotGitHub(ctx, cwd, pull);
    case ForgeKind::kGitLab: return checksSnapshotGitLab(ctx, cwd, pull);
    default: return checksSnapshotGitea(ctx, cwd, sha);
  }
}

kiv::Result<std::string> CliBackend::GetPullChecks(const Context& ctx, const std::string& cwd, const ForgeArgs& a) {
  if (a.id.empty()) return Fail(std::string("forge: get-pull-checks requires id"));
  // gh takes a pull number, URL or branch for its checks, and a leading dash would read as one of
  // its options; no pull or branch is named that way. Refused before the head is asked for.
  if (kind == ForgeKind::kGitHub && a.id.starts_with("-")) {
    return Fail(Errorf("forge: get-pull-checks: id {} names no pull (gh would read it as an option)", Quote(a.id)));
  }
  auto wait = ForgeWaitOrDefault(a.wait);
  if (!wait) return Fail(Wrap("forge", wait.error()));
  auto sha = PullHeadSHA(ctx, cwd, a.id);
  if (!sha) return Fail(sha.error());
  auto now = std::chrono::steady_clock::now();
  // A wait near the duration's end must not wrap the deadline around.
  auto deadline = *wait >= std::chrono::steady_clock::time_point::max() - now
                      ? std::chrono::steady_clock::time_point::max()
                      : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*wait);
  std::chrono::nanoseconds every = poll_every > 0ns ? poll_every : kDefaultPoll;
  for (;;) {
    auto snap = ChecksSnapshot(ctx, cwd, a.id, *sha);
    if (!snap) return Fail(snap.error());
    bool deadline_hit = false;
    if (snap->state == "pending") {
      if (std::chrono::steady_clock::now() >= deadline) {
        deadline_hit = true;
      } else if (!SleepOrCtx(ctx, every)) {
        deadline_hit = true;
      } else {
        continue;
      }
    }
    Value checks = Value::array();
    for (const auto& c : snap->checks) {
      Value o = Value::object();
      o["name"] = c.name;
      o["state"] = c.state;
      o["url"] = c.url;
      checks.push_back(std::move(o));
    }
    Value ans = Value::object();
    ans["pull"] = ParseInt(a.id);
    ans["sha"] = *sha;
    ans["state"] = snap->state;
    ans["checks"] = std::move(checks);
    ans["deadline_hit"] = deadline_hit;
    return MarshalWithFields(ans, a.fields);
  }
}

}  // namespace kiv::toolhost

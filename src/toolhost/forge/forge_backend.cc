// The forge tool's command-line back end: every request is one run of the forge's own client
// (tea, gh or glab), almost always its `api` subcommand, which brings the server address, the
// login of this unix user and the repository of the working directory.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/format.h"
#include "base/process.h"
#include "toolhost/forge/forge.h"
#include "toolhost/core/internal.h"

namespace kiv::toolhost {

using json::Sorted;
using json::Value;

namespace {
// The most output one client run may hand back; a forge answer is far below it, and a runaway
// client must not fill the memory.
constexpr size_t kMaxClientOutput = 64u << 20;
constexpr int kPageRows = 100;
constexpr int kMaxPages = 50;
}  // namespace

std::string KindText(ForgeKind k) {
  switch (k) {
    case ForgeKind::kGitea: return "gitea";
    case ForgeKind::kGitHub: return "github";
    case ForgeKind::kGitLab: return "gitlab";
  }
  return "unknown";
}

kiv::Result<std::string> KindProgram(ForgeKind k) {
  switch (k) {
    case ForgeKind::kGitea: return std::string("tea");
    case ForgeKind::kGitHub: return std::string("gh");
    case ForgeKind::kGitLab: return std::string("glab");
  }
  return Fail(Errorf("forge: unsupported backend kind {}", static_cast<int>(k)));
}

std::string IdentityScope(ForgeKind k) {
  return k == ForgeKind::kGitLab ? "read_user" : "read:user";
}

std::string APIPath(ForgeKind k, std::string_view path) {
  if (k != ForgeKind::kGitLab) return std::string(path);
  constexpr std::string_view kRepoPrefix = "/repos/{owner}/{repo}";
  if (path.starts_with(kRepoPrefix)) {
    return "/projects/:fullpath" + std::string(path.substr(kRepoPrefix.size()));
  }
  if (path == "/user/repos") return "/projects";
  if (path.starts_with("/users/") && path.ends_with("/repos") &&
      path.size() > std::string_view("/users//repos").size()) {
    std::string_view name = path.substr(7, path.size() - 7 - 6);
    if (name.find('/') == std::string_view::npos) return "/users/" + std::string(name) + "/projects";
  }
  return std::string(path);
}

std::string JoinQuery(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += '&';
    out += p;
  }
  return out;
}

int64_t ParseInt(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return 0;
  bool neg = t[0] == '-';
  std::string_view digits = (t[0] == '-' || t[0] == '+') ? t.substr(1) : t;
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data() + (t[0] == '+' ? 1 : 0), t.data() + t.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return v;
}

namespace {

kiv::Result<std::string> runClient(const Context& ctx, const std::string& cwd,
                              const std::string& program, const std::vector<std::string>& args,
                              const std::optional<std::string>& input, std::string* keep_out) {
  auto [run_ctx, cancel] = Context::WithCancel(ctx);
  std::string out, err;
  bool over = false;
  process::RunOptions opts;
  opts.on_output = [&](process::Stream s, std::string_view b) {
    std::string& dst = s == process::Stream::kStdout ? out : err;
    if (over) return;
    if (out.size() + err.size() + b.size() > kMaxClientOutput) {
      over = true;
      cancel();
      return;
    }
    dst.append(b);
  };
  // The client gets this process's own environment (never a session's scratch variables) and,
  // unless a request body is fed to it, the null device as its input, so a prompt for
  // credentials ends at once.
  opts.input = input;
  process::Spec spec{.program = program, .args = args, .dir = cwd, .env = std::nullopt};
  auto r = process::Run(run_ctx, spec, opts);
  cancel();
  if (!r) {
    return Fail(WrapText(fmt::format("forge: backend program {} is not available on this tool "
                                     "host (exit error: {})",
                                     Quote(program), r.error().message()),
                         r.error()));
  }
  // A failed write shows the body it sent, as the shell would write its input.
  std::string shown = fmt::format("{}", fmt::join(args, " "));
  if (input) shown += " < " + *input;
  if (over) {
    return Fail(Errorf("forge({} {}) exited non-zero: output past {} MiB", program, shown,
                       kMaxClientOutput >> 20));
  }
  if (!r->status.Success()) {
    std::string detail(TrimSpace(err));
    if (detail.empty()) detail = runFailure(r->status).message();
    if (keep_out) *keep_out = std::move(out);
    return Fail(Errorf("forge({} {}) exited non-zero: {}", program, shown, detail));
  }
  return out;
}

}  // namespace

kiv::Result<std::string> RunForgeCmd(const Context& ctx, const std::string& cwd,
                                const std::string& program, const std::vector<std::string>& args,
                                const std::optional<std::string>& input) {
  return runClient(ctx, cwd, program, args, input, nullptr);
}

kiv::Result<std::string> RunForgeCmdKeepOut(const Context& ctx, const std::string& cwd,
                                       const std::string& program,
                                       const std::vector<std::string>& args, std::string* out) {
  return runClient(ctx, cwd, program, args, std::nullopt, out);
}

std::string DetailFromEnvelope(const Sorted& obj, std::string_view message) {
  std::string detail(message);
  if (auto it = obj.find("errors"); it != obj.end() && it->is_array() && !it->empty()) {
    std::vector<std::string> texts;
    for (const auto& e : *it) {
      if (e.is_string()) texts.push_back(e.get<std::string>());
    }
    if (!texts.empty()) detail += fmt::format(": {}", fmt::join(texts, "; "));
  }
  if (TrimSpace(detail).empty()) detail = json::Encode(obj);
  return detail;
}

Error ForgeAPIErrorFromBody(std::string_view out, bool* found) {
  *found = false;
  auto v = json::ParseSorted(out);
  if (!v || !v->is_object()) return Error("");
  auto msg = v->find("message");
  if (msg == v->end() || !msg->is_string()) return Error("");
  if (!v->contains("url") && !v->contains("errors") && !v->contains("documentation_url")) {
    return Error("");
  }
  *found = true;
  return Errorf("forge API error: {}", DetailFromEnvelope(*v, msg->get<std::string>()));
}

kiv::Result<std::string> CliBackend::APICall(const Context& ctx, const std::string& cwd,
                                        std::string_view method, std::string_view path,
                                        const std::optional<std::string>& body,
                                        std::string_view query, std::string_view accept) {
  std::string p = APIPath(kind, path);
  if (!query.empty()) p += "?" + std::string(query);
  auto host_args = HostArgs(ctx, cwd);
  if (!host_args) return Fail(host_args.error());
  std::vector<std::string> args = {"api"};
  args.insert(args.end(), host_args->begin(), host_args->end());
  args.insert(args.end(), {"-X", std::string(method), p});
  if (!accept.empty()) {
    args.push_back("-H");
    args.push_back("Accept: " + std::string(accept));
  }
  std::optional<std::string> input;
  if (body && kind == ForgeKind::kGitea) {
    args.push_back("-d");
    args.push_back(*body);
  } else if (body) {
    // gh and glab take no -d: a raw body comes through --input, here their standard input, and
    // is JSON only when the header says so (GitLab reads an unmarked body as a form).
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--input", "-"});
    input = *body;
  }
  auto out = (run ? run : ForgeCmdRunner(RunForgeCmd))(ctx, cwd, program, args, input);
  if (!out) return out;
  bool found = false;
  Error e = ForgeAPIErrorFromBody(*out, &found);
  if (found) return Fail(e);
  return out;
}

std::string CliBackend::MorePagesNote(const Context& ctx, const std::string& cwd, std::string_view path,
                                      std::vector<std::string> query, int64_t page, int64_t page_size, size_t rows,
                                      std::string_view out, std::string_view what) {
  // A page shorter than the size asked for is the last; with the forge's own size unknown, only
  // an empty page says so.
  if (rows == 0 || (page_size > 0 && static_cast<int64_t>(rows) < page_size)) return {};
  const int64_t next = std::max<int64_t>(page, 1) + 1;
  query.push_back(fmt::format("page={}", next));
  auto more = APICall(ctx, cwd, "GET", path, std::nullopt, JoinQuery(query));
  // A forge that ignores the page answers this one again: there is nothing after it.
  if (more && *more == out) return {};
  auto listed = more ? DecodeObjectList(*more) : kiv::Result<std::vector<Sorted>>(Fail(more.error()));
  if (!listed) {
    return fmt::format("\n\xe2\x80\xa6[truncated: this page holds {} {}; whether more exist is not known ({}); "
                       "page={} asks for the next ones]",
                       rows, what, listed.error().message(), next);
  }
  if (listed->empty()) return {};
  return fmt::format("\n\xe2\x80\xa6[truncated: this page holds {} {} and more exist; page={} lists the next ones, "
                     "limit= sets how many a page holds]",
                     rows, what, next);
}

std::string CliBackend::PageQuery(int64_t rows, int64_t page) const {
  return JoinQuery({LimitPair(rows), fmt::format("page={}", page)});
}

std::string CliBackend::LimitPair(int64_t rows) const {
  if (rows <= 0) return {};
  return fmt::format("{}={}", kind == ForgeKind::kGitea ? "limit" : "per_page", rows);
}

kiv::Result<std::vector<Sorted>> CliBackend::ReadAllPages(const Context& ctx, const std::string& cwd,
                                                     std::string_view path, std::string_view extra,
                                                     bool* more) {
  if (more) *more = false;
  // Failures name the path the client was given (GitLab's, not the placeholder form).
  const std::string sent = APIPath(kind, path);
  std::vector<Sorted> rows;
  std::set<int64_t> seen;
  std::string previous;
  for (int page = 1;; ++page) {
    auto out = APICall(ctx, cwd, "GET", path, std::nullopt,
                       JoinQuery({PageQuery(kPageRows, page), std::string(extra)}));
    if (!out) return Fail(out.error());
    if (page > 1 && *out == previous) break;
    auto v = DecodeObjectList(*out);
    if (!v) return Fail(WrapText(fmt::format("forge: normalize {}: {}", sent, v.error().message()), v.error()));
    if (v->empty()) break;
    if (page > kMaxPages) {
      if (more) {
        *more = true;
        break;
      }
      return Fail(Errorf("forge: {}: the listing did not end within {} pages", sent, kMaxPages));
    }
    for (auto& item : *v) {
      int64_t id = NormInt(item, "id");
      if (id != 0 && !seen.insert(id).second) continue;
      rows.push_back(std::move(item));
    }
    previous = std::move(*out);
  }
  return rows;
}

namespace {
std::string_view typeText(const Sorted& v) {
  if (v.is_string()) return "a string";
  if (v.is_number()) return "a number";
  if (v.is_boolean()) return "a boolean";
  if (v.is_object()) return "an object";
  if (v.is_array()) return "an array";
  return "null";
}
}  // namespace

kiv::Result<std::vector<Sorted>> DecodeObjectList(std::string_view out) {
  auto v = json::ParseSorted(out);
  if (!v) return Fail(v.error());
  if (v->is_null()) return std::vector<Sorted>{};
  if (!v->is_array()) {
    return Fail(Errorf("the answer is {}, not a list", typeText(*v)));
  }
  std::vector<Sorted> rows;
  rows.reserve(v->size());
  for (auto& item : *v) {
    if (!item.is_object()) {
      return Fail(Errorf("a row is {}, not an object", typeText(item)));
    }
    rows.push_back(std::move(item));
  }
  return rows;
}

kiv::Result<Sorted> DecodeObject(std::string_view out) {
  auto v = json::ParseSorted(out);
  if (!v) return Fail(v.error());
  if (!v->is_object()) {
    return Fail(Errorf("the answer is {}, not an object", typeText(*v)));
  }
  return std::move(*v);
}

kiv::Result<std::string> CliBackend::SendObject(const Context& ctx, const std::string& cwd,
                                           std::string_view method, std::string_view path,
                                           const Sorted& body) {
  return APICall(ctx, cwd, method, path, json::Encode(body), "");
}

kiv::Result<Sorted> AnswerObject(std::string_view out) {
  auto v = json::ParseSorted(out);
  if (!v) return Fail(Wrap("the forge's answer is not a JSON object", v.error()));
  if (v->is_null()) return Fail(std::string("the forge's answer is not a JSON object"));
  if (!v->is_object()) {
    return Fail(Errorf("the forge's answer is not a JSON object: it is {}",
                       typeText(*v)));
  }
  return std::move(*v);
}

kiv::Result<std::string> ShapeAnswer(const Sorted& obj, bool pull) {
  if (!obj.contains("number")) return json::Encode(obj);
  auto shaped = pull ? MapPull(obj) : MapIssue(obj);
  if (!shaped) return Fail(shaped.error());
  return MarshalShape(*shaped);
}

kiv::Result<std::string> CliBackend::PostWrite(const Context& ctx, const std::string& cwd, bool pull,
                                          std::string_view method, const Sorted& body,
                                          std::string_view path) {
  auto out = SendObject(ctx, cwd, method, path, body);
  if (!out) return out;
  // The failures name the path the client was given (GitLab's, not the placeholder form).
  const std::string sent = APIPath(kind, path);
  if (TrimSpace(*out).empty()) {
    return Fail(Errorf("forge: {} {}: the write is unconfirmed: the forge's answer is empty",
                       method, sent));
  }
  auto obj = AnswerObject(*out);
  if (!obj) {
    return Fail(WrapText(fmt::format("forge: {} {}: the write is unconfirmed: {}; the request was "
                                     "sent, so the resource may exist",
                                     method, sent, obj.error().message()),
                         obj.error()));
  }
  bool named = false;
  for (const char* key : {"number", "id", "iid"}) {
    auto it = obj->find(key);
    if (it == obj->end()) continue;
    if ((it->is_number() && it->get<double>() > 0) ||
        (it->is_string() && !it->get<std::string>().empty())) {
      named = true;
      break;
    }
  }
  if (!named) {
    return Fail(Errorf(
        "forge: {} {}: the write is unconfirmed: the forge's answer carries no id for the resource",
        method, sent));
  }
  // An issue or pull read as the mappers take it (a GitLab one names itself by iid) answers in
  // the neutral shape; anything else (a comment) passes through.
  if (obj->contains("number") || obj->contains("iid")) {
    *obj = Common(pull ? ForgeObject::kPull : ForgeObject::kIssue, std::move(*obj));
  }
  return ShapeAnswer(*obj, pull);
}

kiv::Result<std::string> CliBackend::Call(const Context& ctx, const std::string& cwd,
                                     const ForgeArgs& a) {
  using Op = kiv::Result<std::string> (CliBackend::*)(const Context&, const std::string&, const ForgeArgs&);
  static const std::map<std::string, Op, std::less<>> ops = {
      {"current-user", &CliBackend::GetCurrentUser},
      {"list-repos", &CliBackend::ListRepos},
      {"discover", &CliBackend::Discover},
      {"list-issues", &CliBackend::ListIssues},
      {"get-issue", &CliBackend::GetIssue},
      {"list-issue-comments", &CliBackend::ListIssueComments},
      {"get-issue-timeline", &CliBackend::GetIssueTimeline},
      {"create-issue", &CliBackend::CreateIssue},
      {"edit-issue", &CliBackend::EditIssue},
      {"comment-issue", &CliBackend::CommentIssue},
      {"list-pulls", &CliBackend::ListPulls},
      {"get-pull", &CliBackend::GetPull},
      {"get-pull-diff", &CliBackend::GetPullDiff},
      {"get-pull-commits", &CliBackend::GetPullCommits},
      {"get-pull-files", &CliBackend::GetPullFiles},
      {"create-pull", &CliBackend::CreatePull},
      {"edit-pull", &CliBackend::EditPull},
      {"merge-pull", &CliBackend::MergePull},
      {"list-pull-reviews", &CliBackend::ListPullReviews},
      {"list-pull-comments", &CliBackend::ListPullComments},
      {"review-pull", &CliBackend::ReviewPull},
      {"comment-pull", &CliBackend::CommentPull},
      {"edit-comment", &CliBackend::EditComment},
      {"delete-comment", &CliBackend::DeleteComment},
      {"get-pull-checks", &CliBackend::GetPullChecks},
  };
  if (auto it = ops.find(a.verb); it != ops.end()) return (this->*(it->second))(ctx, cwd, a);
  return Fail(Errorf("forge: unknown verb {} (want one of {})", Quote(a.verb), SortedForgeVerbs()));
}

// ---- identity, repositories and discovery ----

kiv::Result<std::string> CliBackend::GetCurrentUser(const Context& ctx, const std::string& cwd,
                                               const ForgeArgs& a) {
  auto out = APICall(ctx, cwd, "GET", "/user", std::nullopt, "");
  Value user;
  if (out) {
    auto v = json::ParseSorted(*out);
    if (v && !v->is_object()) v = Fail(std::string("the answer is not an object"));
    if (!v) return Fail(Wrap("forge: normalize user", v.error()));
    Sorted common = Common(ForgeObject::kUser, std::move(*v));
    user = NormUser(&common);
  } else {
    auto login = CredentialLogin(ctx, cwd);
    if (!login) {
      return Fail(WrapText2(
          fmt::format("{}; the login this host's credentials act as is not readable locally "
                      "either ({}) — a token carrying the {} scope answers this",
                      out.error().message(), login.error().message(), IdentityScope(kind)),
          out.error(), login.error()));
    }
    user = Value::object();
    user["login"] = *login;
    user["name"] = "";
    user["id"] = 0;
  }
  return MarshalWithFields(user, a.fields);
}

std::string LoginForHost(const std::vector<CliLogin>& logins, std::string_view host) {
  if (!host.empty()) {
    std::string h(host);
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& l : logins) {
      std::string ssh = l.ssh_host;
      for (char& c : ssh) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (ssh == h || URLHost(l.url) == h) return std::string(TrimSpace(l.user));
    }
  }
  for (const auto& l : logins) {
    if (l.is_default && !l.user.empty()) return std::string(TrimSpace(l.user));
  }
  if (logins.size() == 1) return std::string(TrimSpace(logins[0].user));
  return {};
}

namespace {
// host:port of a URL, lower case (the host alone when it has no port); empty when it is no URL.
std::string urlAuthority(std::string_view url) {
  std::string host = URLHost(url);
  if (host.empty()) return {};
  std::string_view rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string out(rest);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

std::string LoginNameForHost(const std::vector<CliLogin>& logins, std::string_view host) {
  std::string h(host);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& l : logins) {
    std::string ssh = l.ssh_host;
    for (char& c : ssh) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ssh == h || URLHost(l.url) == h || urlAuthority(l.url) == h) return std::string(TrimSpace(l.name));
  }
  return {};
}

kiv::Result<std::vector<std::string>> CliBackend::HostArgs(const Context& ctx, const std::string& cwd) {
  if (given_host.empty()) return std::vector<std::string>{};
  if (kind != ForgeKind::kGitea) return std::vector<std::string>{"--hostname", given_host};
  // tea is told a host by the login it keeps for it.
  if (!tea_login_) {
    auto logins = teaLogins(ctx, cwd);
    if (!logins) return Fail(logins.error());
    std::string name = LoginNameForHost(*logins, given_host);
    if (name.empty()) {
      return Fail(Errorf("forge: host {}: tea's login config records no login for it, so tea would talk to "
                         "another forge; add one (tea login add), or leave host out to use the checkout's "
                         "remote",
                         given_host));
    }
    tea_login_ = std::move(name);
  }
  return std::vector<std::string>{"--login", *tea_login_};
}

kiv::Result<std::vector<std::string>> CliBackend::GhRepoArgs(const Context& ctx, const std::string& cwd) {
  if (given_host.empty()) return std::vector<std::string>{};
  auto path = OriginRepoPath(ctx, cwd);
  if (!path) return Fail(path.error());
  if (path->empty()) {
    return Fail(Errorf("forge: the origin remote names no repository for gh to address on {}", given_host));
  }
  return std::vector<std::string>{"--repo", given_host + "/" + *path};
}

kiv::Result<std::vector<CliLogin>> CliBackend::teaLogins(const Context& ctx, const std::string& cwd) {
  if (tea_logins_) return *tea_logins_;
  auto out = (run ? run : ForgeCmdRunner(RunForgeCmd))(ctx, cwd, program,
                                                        {"login", "list", "-o", "json"}, std::nullopt);
  if (!out) return Fail(out.error());
  auto v = json::ParseSorted(*out);
  if (v && !v->is_array()) v = Fail(std::string("the login list is not a JSON list"));
  std::vector<CliLogin> logins;
  if (v) {
    for (const auto& item : *v) {
      if (!item.is_object()) {
        v = Fail(Errorf("a login entry is {}, not an object", json::TypeText(Value::parse(item.dump()))));
        break;
      }
      CliLogin l;
      for (auto [key, dst] : std::initializer_list<std::pair<const char*, std::string*>>{
               {"name", &l.name}, {"url", &l.url}, {"ssh_host", &l.ssh_host}, {"user", &l.user}}) {
        auto it = item.find(key);
        if (it == item.end() || it->is_null()) continue;
        if (!it->is_string()) {
          v = Fail(Errorf("login entry {}: {} where a string is expected", key,
                          json::TypeText(Value::parse(it->dump()))));
          break;
        }
        *dst = it->get<std::string>();
      }
      if (!v) break;
      if (auto it = item.find("default"); it != item.end()) {
        l.is_default = (it->is_boolean() && it->get<bool>()) ||
                       (it->is_string() && it->get<std::string>() == "true");
      }
      logins.push_back(std::move(l));
    }
  }
  if (!v) {
    return Fail(WrapText(fmt::format("reading {}'s login config: {}", program, v.error().message()),
                         v.error()));
  }
  tea_logins_ = logins;
  return logins;
}

kiv::Result<std::string> CliBackend::CredentialLogin(const Context& ctx, const std::string& cwd) {
  if (kind != ForgeKind::kGitea) {
    return Fail(Errorf("no login record is read for the {} backend", program));
  }
  auto logins = teaLogins(ctx, cwd);
  if (!logins) return Fail(logins.error());
  std::string login = LoginForHost(*logins, host);
  if (login.empty()) return Fail(Errorf("{}'s login config records no login for {}", program, host));
  return login;
}

kiv::Result<std::string> CliBackend::ResolveLogin(const Context& ctx, const std::string& cwd,
                                             std::string_view login) {
  auto out = APICall(ctx, cwd, "GET", "/users/" + PathEscape(login), std::nullopt, "");
  if (!out) {
    return Fail(WrapText(fmt::format("forge: assignee {}: {}", Quote(login), out.error().message()),
                         out.error()));
  }
  auto v = json::ParseSorted(*out);
  if (v && !v->is_object()) v = Fail(std::string("the answer is not an object"));
  if (!v) {
    return Fail(WrapText(fmt::format("forge: assignee {}: normalize user: {}", Quote(login),
                                     v.error().message()),
                         v.error()));
  }
  auto it = v->find("login");
  if (it == v->end() || !it->is_string() || it->get<std::string>().empty()) {
    return Fail(Errorf("forge: assignee {}: the user lookup carries no login", Quote(login)));
  }
  return it->get<std::string>();
}

kiv::Result<std::string> CliBackend::ListRepos(const Context& ctx, const std::string& cwd,
                                          const ForgeArgs& a) {
  std::string path = a.owner.empty() ? "/user/repos" : "/users/" + PathEscape(a.owner) + "/repos";
  // GitLab's /projects lists every project the caller may see, the whole public instance
  // included; the user's own are the ones they are a member of.
  std::string member = kind == ForgeKind::kGitLab && a.owner.empty() ? "membership=true" : "";
  std::string query = JoinQuery({member, LimitPair(a.limit)});
  auto out = APICall(ctx, cwd, "GET", path, std::nullopt, query);
  if (!out) return out;
  // A listing of nothing may come as null; it is an empty list like [].
  auto rows = DecodeObjectList(*out);
  if (!rows) return Fail(Wrap("forge: normalize repos", rows.error()));
  Value repos = Value::array();
  for (auto& item : *rows) repos.push_back(MapRepo(Common(ForgeObject::kRepo, std::move(item))));
  return MarshalWithFields(repos, a.fields);
}

std::string CliBackend::APIBase() const {
  switch (kind) {
    case ForgeKind::kGitHub: return "https://api.github.com";
    case ForgeKind::kGitLab: return "https://" + host + "/api/v4";
    default: return "https://" + host + "/api/v1";
  }
}

kiv::Result<std::string> OriginDefaultBranch(const Context& ctx, const std::string& cwd) {
  auto r = gitCapture(ctx, cwd, {"symbolic-ref", "refs/remotes/origin/HEAD"}, false);
  if (!r) return Fail(r.error());
  if (!r->status.Success()) return Fail(runFailure(r->status));
  // A branch name may hold slashes of its own (release/2.0): only the remote's prefix goes.
  constexpr std::string_view kPrefix = "refs/remotes/origin/";
  std::string_view t = TrimSpace(r->out);
  if (!t.starts_with(kPrefix)) return Fail(Errorf("origin's HEAD points outside origin: {}", Quote(t)));
  return std::string(t.substr(kPrefix.size()));
}

kiv::Result<std::string> CurrentBranch(const Context& ctx, const std::string& cwd) {
  auto r = gitCapture(ctx, cwd, {"rev-parse", "--abbrev-ref", "HEAD"}, false);
  if (!r) return Fail(r.error());
  if (!r->status.Success()) return Fail(runFailure(r->status));
  std::string b(TrimSpace(r->out));
  if (b == "HEAD") return Fail(std::string("forge: checkout is on a detached HEAD"));
  return b;
}

kiv::Result<std::string> CliBackend::Discover(const Context& ctx, const std::string& cwd,
                                         const ForgeArgs& a) {
  Value d = Value::object();
  d["type"] = KindText(kind);
  d["api_version"] = kind == ForgeKind::kGitHub ? "v3" : kind == ForgeKind::kGitLab ? "v4" : "v1";
  d["api_base"] = APIBase();
  auto branch = OriginDefaultBranch(ctx, cwd);
  d["default_branch"] = branch && !branch->empty() ? *branch : std::string("main");
  d["backend"] = program;
  return MarshalWithFields(d, a.fields);
}

}  // namespace kiv::toolhost

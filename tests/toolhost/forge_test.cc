// The forge tool against fake command-line clients: a small sh script put first on PATH as tea,
// gh and glab, which logs its argument vector and working directory and replays canned output.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/duration.h"
#include "toolhost/forge/forge.h"
#include "toolhost/forge/forge_verbs.h"
#include "toolhost/forge_fixture.h"

namespace kiv::toolhost {
namespace {

using namespace std::chrono_literals;

TEST_F(ForgeTest, EntryRefusalsRunNoClient) {
  Origin("https://git.example.com/owner/repo.git");
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"({"verb":"  "})", "forge: verb is required"},
      {R"({"verb":" list-issues"})", "forge: unknown verb \" list-issues\" (want one of comment-issue, comment-pull, create-issue, create-pull, current-user, delete-comment, discover, edit-comment, edit-issue, edit-pull, get-issue, get-issue-timeline, get-pull, get-pull-checks, get-pull-commits, get-pull-diff, get-pull-files, list-issue-comments, list-issues, list-pull-comments, list-pull-reviews, list-pulls, list-repos, merge-pull, review-pull)"},
      {R"({"verb":"get-issue","id":true})", "forge args: id: want a number or a string, got true"},
      {R"({"verb":"list-issues","limit":"5"})", "forge args: "},
      {R"({"verb":"list-issues","limit":1.5})", "forge args: "},
      {R"({"verb":"create-pull","draft":"yes"})", "forge args: "},
      {R"({"verb":"get-issue","query":"x"})", "forge: verb \"get-issue\" takes no query (list-issues is the only verb that searches)"},
      {R"({"verb":"list-pulls","assignee":"bob"})", "forge: verb \"list-pulls\" takes no assignee (list-issues is the only verb that filters by assignee)"},
      {R"({"verb":"get-pull","review_id":3})", "forge: verb \"get-pull\" takes no review_id (list-pull-comments is the only verb that narrows by review)"},
      {R"({"verb":"comment-issue","comment_id":3})", "forge: verb \"comment-issue\" takes no comment_id (edit-comment and delete-comment are the only verbs that take one)"},
      {R"({"verb":"review-pull","title":"t"})", "forge: review-pull takes no title; the review text goes in body"},
      {R"({"verb":"comment-pull","title":"t"})", "forge: verb \"comment-pull\" takes no title (create-issue, edit-issue, create-pull and edit-pull are the verbs that take one)"},
      {R"({"verb":"list-issues","wait":0})", "forge: verb \"list-issues\" takes no wait (get-pull-checks is the only verb that waits)"},
      {R"({"verb":"get-pull-checks","wait":7201})", "forge: wait 2h0m1s is past the hard cap of 2h0m0s: poll get-pull-checks instead of waiting past it"},
      {R"({"verb":"get-pull-checks","wait":"-5m"})", "forge: bad wait: wait is negative: -5m"},
      {R"({"verb":"get-pull-checks","wait":"-1"})", "forge: bad wait: wait is negative: -1"},
      {R"({"verb":"get-pull-checks","wait":"NaN"})", "forge: bad wait: wait must be a finite number of seconds, got NaN"},
      {R"({"verb":"get-pull-checks","wait":"Inf"})", "forge: bad wait: wait must be a finite number of seconds, got Inf"},
      {R"({"verb":"get-pull-checks","wait":"-Inf"})", "forge: bad wait: wait is negative: -Inf"},
      {R"({"verb":"get-pull-checks","wait":true})", "forge: bad wait: want a duration (\"5m\", \"2h\"), a number of seconds, or 0, got true"},
      {R"({"verb":"get-pull-checks","wait":"soon"})", "forge: bad wait: want a duration (\"5m\", \"2h\"), a number of seconds, or 0: "},
      {R"({"verb":"get-pull-checks","wait":1e300})", "overflows the duration it is read into"},
      {R"({"verb":"create-issue","fields":["number"]})", "forge: verb \"create-issue\" does not take fields: it returns no filterable shape"},
      {R"({"verb":"list-issues","fields":["number","nope"]})", "forge: verb \"list-issues\" returns assignees, author, body, comments, created_at, is_pull, labels, number, state, title, updated_at, url; cannot include field \"nope\""},
      {R"({"verb":"list-issues","query":"q","fields":["body"]})", "forge: verb \"list-issues\" returns assignees, labels, number, state, title; cannot include field \"body\""},
      {R"({"verb":"get-issue","id":".."})", "forge args: id: \"..\" is no single path segment"},
      {R"({"verb":"delete-comment","comment_id":"."})", "forge args: comment_id: \".\" is no single path segment"},
      {R"({"verb":"list-repos","owner":".."})", "forge args: owner: \"..\" is no single path segment"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.args);
    ASSERT_FALSE(r.has_value()) << c.args << " answered " << r->Output;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos)
        << c.args << ": " << r.error().message();
  }
  EXPECT_EQ(ClientLog(), "");
}

TEST_F(ForgeTest, RepositoryRequiredOnlyWhereAVerbAddressesOne) {
  Origin("https://git.example.com");
  Answer(R"({"login":"me","full_name":"Me","id":7})");
  auto r = Call(R"({"verb":"list-issues"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("forge: cannot resolve the repository verb \"list-issues\" addresses (`{owner}/{repo}` in its endpoint): the origin remote \"https://git.example.com\" names no repository (want owner/repo in an ssh or http URL)"),
            std::string::npos)
      << r.error().message();
  EXPECT_EQ(ClientLog(), "");
  r = Call(R"({"verb":"current-user"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Output, R"({"login":"me","name":"Me","id":7})");
  EXPECT_EQ(Runs(), std::vector<std::string>{"tea: api -X GET /user"});

  // A local path gives no host at all, and the refusal says what to do instead.
  Sh(repo_, "git remote set-url origin /srv/git/plain");
  r = Call(R"({"verb":"current-user"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "forge: the origin remote \"/srv/git/plain\" of " + repo_ +
                                     " is a local path, which names no forge host; name the forge with host=<forge "
                                     "host> (a host name such as gitlab.example.com), or point origin at the forge's "
                                     "URL");
  EXPECT_EQ(Runs().size(), 1u);

  std::string bare = tmp_.Join("bare");
  Sh(tmp_.path(), "mkdir bare");
  r = Call(R"({"verb":"get-issue","id":1})", bare);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("no origin remote names a repository in " + bare +
                                     " (git config --get remote.origin.url: "),
            std::string::npos)
      << r.error().message();
}

TEST_F(ForgeTest, ClientArgumentVectorsPerKind) {
  Origin("git@gitlab.example.com:group/sub/app.git");
  Answer(R"([{"name":"The App","path":"app","namespace":{"full_path":"group/sub"},"owner":{"username":"u"},"default_branch":"main","web_url":"https://x/app"}])");
  auto r = Call(R"({"verb":"list-repos","limit":5,"page":3})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_EQ(r->Output, R"([{"name":"app","owner":"group/sub","default_branch":"main","url":"https://x/app"}])");
  r = Call(R"({"verb":"list-repos","owner":"some one","limit":0,"fields":["url","name"]})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Output, R"([{"name":"app","url":"https://x/app"}])");
  r = Call(R"({"verb":"list-repos","host":"github.com"})");
  ASSERT_TRUE(r.has_value());
  Answer(R"([{"name":"work","url":"https://gitea.example.com","user":"me"}])", 0, "", 4);
  r = Call(R"({"verb":"list-repos","host":"gitea.example.com","owner":"a/b"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Runs(), (std::vector<std::string>{
                        "glab: api -X GET /projects?membership=true&per_page=5",
                        "glab: api -X GET /users/some%20one/projects",
                        "gh: api --hostname github.com -X GET /user/repos",
                        "tea: login list -o json",
                        "tea: api --login work -X GET /users/a%2Fb/repos",
                    }));
  // The client runs in the checkout with the host's own environment.
  EXPECT_NE(ClientLog().find("cwd=" + repo_ + " mark=host-env"), std::string::npos) << ClientLog();

  EXPECT_EQ(APIPath(ForgeKind::kGitLab, "/repos/{owner}/{repo}/issues/4"), "/projects/:fullpath/issues/4");
  EXPECT_EQ(APIPath(ForgeKind::kGitLab, "/user"), "/user");
  EXPECT_EQ(APIPath(ForgeKind::kGitea, "/repos/{owner}/{repo}/issues"), "/repos/{owner}/{repo}/issues");
  EXPECT_EQ(APIPath(ForgeKind::kGitHub, "/user/repos"), "/user/repos");
}

TEST_F(ForgeTest, FailuresReachTheCallerAsErrorOutput) {
  Origin("https://gitea.example.com/o/r");
  struct Case {
    std::string out, err;
    int status;
    bool kill;
    std::string want;
  } cases[] = {
      {R"({"message":"Not Found","url":"https://docs"})", "", 0, false, "ERROR: forge API error: Not Found"},
      {R"({"message":"bad","errors":["one",2,"two"]})", "", 0, false, "ERROR: forge API error: bad: one; two"},
      {R"({"message":"","errors":[1]})", "", 0, false, R"(ERROR: forge API error: {"errors":[1],"message":""})"},
      {"", "  boom\n", 3, false, "ERROR: forge(tea api -X GET /user/repos) exited non-zero: boom"},
      {"", "", 4, false, "ERROR: forge(tea api -X GET /user/repos) exited non-zero: exit status 4"},
      {"", "", 0, true, "ERROR: forge(tea api -X GET /user/repos) exited non-zero: signal: killed"},
      {"[1]", "", 0, false, "ERROR: forge: normalize repos: "},
  };
  for (const auto& c : cases) {
    Sh(fake_, "rm -f kill.1 count");
    Answer(c.out, c.status, c.err);
    if (c.kill) Write(fake_ + "/kill.1", "");
    auto r = Call(R"({"verb":"list-repos"})");
    ASSERT_TRUE(r.has_value()) << c.want << ": " << r.error().message();
    EXPECT_EQ(r->ExitCode, 1) << c.want;
    EXPECT_TRUE(r->Output.starts_with(c.want)) << r->Output;
  }
  // An object with a message but none of the envelope keys is an answer.
  Answer(R"({"message":"hi","login":"x"})");
  auto r = Call(R"({"verb":"current-user"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Output, R"({"login":"x","name":"","id":0})");

  // A client that is not installed.
  env_.Set("PATH", "/nonexistent");
  r = Call(R"({"verb":"list-repos","host":"gitea.example.com"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->Output.starts_with("ERROR: forge: backend program \"tea\" is not available on this tool host (exit error: "))
      << r->Output;
}

TEST_F(ForgeTest, CurrentUserFallsBackToTeaLogin) {
  Origin("ssh://git@gitea.example.com:2222/o/r.git");
  Answer(R"({"message":"token lacks scope","url":"u"})", 0, "", 1);
  Answer(R"([{"url":"https://other.example","user":"x"},{"ssh_host":"gitea.example.com:2222","user":" me "}])", 0, "", 2);
  auto r = Call(R"({"verb":"current-user"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Output, R"({"login":"me","name":"","id":0})");
  EXPECT_EQ(Runs(), (std::vector<std::string>{"tea: api -X GET /user", "tea: login list -o json"}));

  for (auto [host, scope] : {std::pair{"github.com", "read:user"}, {"gitlab.com", "read_user"}}) {
    Sh(fake_, "rm -f count log");
    auto r2 = Call(std::string(R"({"verb":"current-user","host":")") + host + "\"}");
    ASSERT_TRUE(r2.has_value());
    EXPECT_EQ(r2->ExitCode, 1);
    EXPECT_NE(r2->Output.find("forge API error: token lacks scope; the login this host's credentials act as is not readable locally either (no login record is read for the "),
              std::string::npos)
        << r2->Output;
    EXPECT_NE(r2->Output.find(std::string("a token carrying the ") + scope + " scope answers this"),
              std::string::npos)
        << r2->Output;
    EXPECT_EQ(Runs().size(), 1u);
  }
  Sh(fake_, "rm -f count log");
  Answer(R"([{"url":"https://a","user":"x"},{"url":"https://b","user":"y"}])", 0, "", 2);
  r = Call(R"({"verb":"current-user"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->Output.find("tea's login config records no login for gitea.example.com:2222"), std::string::npos)
      << r->Output;
}

TEST(ForgeLogin, LoginForHost) {
  std::vector<CliLogin> two = {{"https://a.example", "", "x", false}, {"https://b.example", "", "y", true}};
  EXPECT_EQ(LoginForHost(two, "c.example"), "y");
  two[1].is_default = false;
  EXPECT_EQ(LoginForHost(two, "c.example"), "");
  std::vector<CliLogin> byurl = {{"https://GIT.Example.com/sub/path", "", "u1", false},
                                 {"", "git.example.com", "u2", true}};
  EXPECT_EQ(LoginForHost(byurl, "git.example.com"), "u1");
  std::vector<CliLogin> byssh = {{"", "Git.Example.com", "s1", false},
                                 {"https://git.example.com", "", "u2", false}};
  EXPECT_EQ(LoginForHost(byssh, "git.example.com"), "s1");
  // A host with a port matches no URL host; it falls to the default, then to a lone entry.
  std::vector<CliLogin> one = {{"https://git.example.com:3000", "", "solo", false}};
  EXPECT_EQ(LoginForHost(one, "git.example.com:3000"), "solo");
  EXPECT_EQ(LoginForHost({}, "x"), "");
}

TEST_F(ForgeTest, DiscoverRunsNoClient) {
  Origin("https://user:pw@gitea.example.com:3000/o/r.git/");
  auto r = Call(R"({"verb":"discover"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Output, R"({"type":"gitea","api_version":"v1","api_base":"https://gitea.example.com:3000/api/v1","default_branch":"main","backend":"tea"})");
  Sh(repo_, "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/release/2");
  r = Call(R"({"verb":"discover","host":"my.github.example","fields":["default_branch","api_base"]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Output, R"({"api_base":"https://api.github.com","default_branch":"release/2"})");
  r = Call(R"({"verb":"discover","host":"gitlab.example.com"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Output, R"({"type":"gitlab","api_version":"v4","api_base":"https://gitlab.example.com/api/v4","default_branch":"release/2","backend":"glab"})");
  EXPECT_EQ(ClientLog(), "");
}

TEST_F(ForgeTest, GitQuestions) {
  Sh(repo_, "git commit -q --allow-empty -m one && git checkout -q -b feature");
  auto b = CurrentBranch(Context::Background(), repo_);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, "feature");
  Sh(repo_, "git checkout -q --detach");
  b = CurrentBranch(Context::Background(), repo_);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "forge: checkout is on a detached HEAD");
}

TEST_F(ForgeTest, ClientGetsTheHostEnvironmentNotTheSessions) {
  Origin("https://gitea.example.com/o/r");
  Answer("[]");
  Executor ex;
  Context ctx = WithProjectEnv(Context::Background(), {"FORGE_FAKE_MARK=session"});
  auto r = ex.Run(ctx, repo_, "forge", R"({"verb":"list-repos"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Output, "[]");
  EXPECT_NE(ClientLog().find("mark=host-env"), std::string::npos) << ClientLog();
}

TEST(ForgeArgs, IdsKeepTheirLiteralText) {
  struct Case {
    std::string args, id;
  } cases[] = {{R"({"verb":"get-issue","id":403})", "403"},
               {R"({"verb":"get-issue","id":"403"})", "403"},
               {R"({"verb":"get-issue","id": 403.0 })", "403.0"},
               {R"({"verb":"get-issue","id":" 7 "})", " 7 "},
               {R"({"verb":"get-issue","id":null})", ""},
               {R"({"verb":"get-issue","ID":9})", "9"}};
  for (const auto& c : cases) {
    auto a = ParseForgeArgs(c.args);
    ASSERT_TRUE(a.has_value()) << c.args << ": " << a.error().message();
    EXPECT_EQ(a->id, c.id) << c.args;
  }
  auto a = ParseForgeArgs(R"({"verb":"edit-pull","draft":false,"unknown":[1],"inline_comments":[{"file":"a.c","line":3,"body":"b"}]})");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(a->draft.has_value());
  EXPECT_FALSE(*a->draft);
  ASSERT_EQ(a->inline_comments.size(), 1u);
  EXPECT_EQ(a->inline_comments[0].line, 3);
  a = ParseForgeArgs(R"({"verb":"edit-pull"})");
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->draft.has_value());
}

TEST(ForgeArgs, Waits) {
  struct Case {
    std::string raw;
    bool given;
    std::chrono::nanoseconds want;
  } cases[] = {{"", false, 0ns},          {"null", false, 0ns},   {R"("90m")", true, 90min},
               {"5400", true, 90min},     {R"("5400")", true, 90min}, {R"("0")", true, 0ns},
               {"0", true, 0ns},          {"7200", true, 2h},     {"1.5", true, 1500ms},
               {R"(" 1h30m ")", true, 90min}};
  for (const auto& c : cases) {
    Error err("");
    ForgeWait w = ForgeWaitValue(c.raw, &err);
    EXPECT_EQ(err.message(), "") << c.raw;
    EXPECT_EQ(w.given, c.given) << c.raw;
    EXPECT_EQ(w.wait, c.want) << c.raw;
  }
  EXPECT_EQ(ForgeCallTimeout(R"({"verb":"get-pull-checks"})"), 6min);
  EXPECT_EQ(ForgeCallTimeout(R"({"verb":"get-pull-checks","wait":"2h"})"), 2h + 1min);
  EXPECT_EQ(ForgeCallTimeout(R"({"verb":"get-pull-checks","wait":0})"), 1min);
  EXPECT_EQ(ForgeCallTimeout(R"({"verb":"list-issues"})"), 2min);
  EXPECT_EQ(ForgeCallTimeout(R"({"verb":)"), 2min);
  // A wait far past the cap (refused by the entry) must not wrap the limit around.
  EXPECT_EQ(ForgeCallTimeout(R"({"verb":"get-pull-checks","wait":"2562047h47m"})"), std::chrono::nanoseconds::max());
  EXPECT_EQ(ForgeWaitNote(5min), "5 min");
  EXPECT_EQ(ForgeWaitNote(2h), "2 h");
  EXPECT_EQ(ForgeWaitNote(90s), "1m30s");
}

TEST(ForgeRemote, SplitRemoteURL) {
  struct Case {
    std::string url, host, path;
  } cases[] = {
      {"https://user:tok@git.example.com:8443/owner/repo.git/", "git.example.com:8443", "owner/repo"},
      {"git@github.com:owner/repo.git", "github.com", "owner/repo"},
      {"ssh://git@gitlab.example.com:2222/group/sub/app.git", "gitlab.example.com:2222", "group/sub/app"},
      {"/srv/git/repo", "", "srv/git/repo"},
      {"https://host.only", "host.only", ""},
      {"host.example/owner/repo", "host.example", "owner/repo"},
  };
  for (const auto& c : cases) {
    auto p = SplitRemoteURL(c.url);
    EXPECT_EQ(p.host, c.host) << c.url;
    EXPECT_EQ(p.path, c.path) << c.url;
  }
  EXPECT_EQ(StripUserinfo("a/b@c"), "a/b@c");
  EXPECT_EQ(KindForHost("GitHub-gitlab.example"), ForgeKind::kGitHub);
  EXPECT_EQ(KindForHost("code.GITLAB.io"), ForgeKind::kGitLab);
  EXPECT_EQ(KindForHost("codeberg.org"), ForgeKind::kGitea);
}

// The back end with its runner seam filled by the test: canned outputs, one per run.
struct Scripted {
  std::vector<std::string> outs;
  std::vector<std::vector<std::string>> calls;
  CliBackend Backend(ForgeKind k = ForgeKind::kGitea) {
    CliBackend b;
    b.kind = k;
    b.program = "tea";
    b.host = "h";
    b.run = [this](const Context&, const std::string&, const std::string&,
                   const std::vector<std::string>& args,
                   const std::optional<std::string>&) -> kiv::Result<std::string> {
      calls.push_back(args);
      size_t i = calls.size() - 1;
      return i < outs.size() ? outs[i] : std::string("[]");
    };
    return b;
  }
};

TEST(ForgePaging, ReadAllPages) {
  Scripted s;
  s.outs = {R"([{"id":1},{"id":2}])", R"([{"id":2},{"id":3},{"x":1},{"x":1}])", R"([{"id":2},{"id":3},{"x":1},{"x":1}])"};
  auto b = s.Backend();
  auto rows = b.ReadAllPages(Context::Background(), "/", "/repos/{owner}/{repo}/issues/1/comments");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->size(), 5u);
  ASSERT_EQ(s.calls.size(), 3u);
  EXPECT_EQ(s.calls[1], (std::vector<std::string>{"api", "-X", "GET", "/repos/{owner}/{repo}/issues/1/comments?limit=100&page=2"}));

  Scripted endless;
  for (int i = 1; i <= 51; ++i) endless.outs.push_back(fmt::format(R"([{{"id":{}}}])", i));
  auto b2 = endless.Backend();
  rows = b2.ReadAllPages(Context::Background(), "/", "/p");
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(), "forge: /p: the listing did not end within 50 pages");

  Scripted bad;
  bad.outs = {"{}"};
  auto b3 = bad.Backend();
  rows = b3.ReadAllPages(Context::Background(), "/", "/p");
  ASSERT_FALSE(rows.has_value());
  EXPECT_TRUE(rows.error().message().starts_with("forge: normalize /p: ")) << rows.error().message();
}

TEST(ForgeWrites, PostWrite) {
  struct Case {
    std::string answer;
    bool pull;
    std::string want;  // the answer, or the failure's text
    bool ok;
  } cases[] = {
      {"  ", false, "forge: POST /repos/{owner}/{repo}/issues: the write is unconfirmed: the forge's answer is empty", false},
      {"[1]", false, "forge: POST /repos/{owner}/{repo}/issues: the write is unconfirmed: the forge's answer is not a JSON object: it is an array; the request was sent, so the resource may exist", false},
      {"null", false, "forge: POST /repos/{owner}/{repo}/issues: the write is unconfirmed: the forge's answer is not a JSON object; the request was sent, so the resource may exist", false},
      {R"({"number":0,"id":"","iid":-1})", false, "forge: POST /repos/{owner}/{repo}/issues: the write is unconfirmed: the forge's answer carries no id for the resource", false},
      {R"({"z":1,"iid":5,"a":"<b>"})", false, R"({"a":"\u003cb\u003e","iid":5,"z":1})", true},
      {R"({"number":4,"title":"t","body":null})", false, R"({"number":4,"title":"t","state":"","body":null,"url":"","author":{"login":"","name":"","id":0},"assignees":[],"labels":[],"comments":0,"created_at":"","updated_at":"","is_pull":false})", true},
      {R"({"number":4})", true, R"({"number":4,"title":"","state":"","body":null,"url":"","author":{"login":"","name":"","id":0},"assignees":[],"labels":[],"comments":0,"created_at":"","updated_at":"","is_pull":true,"head":{"ref":"","sha":""},"base":{"ref":"","sha":""},"merged":false,"mergeable":false,"draft":false})", true},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.outs = {c.answer};
    auto b = s.Backend();
    json::Sorted body = {{"title", "t"}, {"body", "b"}};
    auto r = b.PostWrite(Context::Background(), "/", c.pull, "POST", body, "/repos/{owner}/{repo}/issues");
    ASSERT_EQ(r.has_value(), c.ok) << c.answer;
    EXPECT_EQ(c.ok ? *r : r.error().message(), c.want);
    EXPECT_EQ(s.calls[0], (std::vector<std::string>{"api", "-X", "POST", "/repos/{owner}/{repo}/issues", "-d", R"({"body":"b","title":"t"})"}));
  }
}

json::Sorted J(const char* text) { return json::Sorted::parse(text); }

TEST(ForgeShapes, Mappers) {
  auto body = [](const char* text) { return json::Encode((*MapIssue(J(text)))["body"]); };
  EXPECT_EQ(body(R"({"number":1,"body":null})"), "null");
  EXPECT_EQ(body(R"({"number":1})"), "null");
  EXPECT_EQ(body(R"({"number":1,"body":5})"), "null");
  EXPECT_EQ(body(R"({"number":1,"body":""})"), R"("")");

  auto is = MapIssue(J(R"({"number":12.0,"labels":["bug",3,{"name":"x","color":"f00"}],"assignees":[],"assignee":{"login":"a"},"pull_request":null})"));
  ASSERT_TRUE(is.has_value());
  EXPECT_EQ((*is)["number"], 12);
  EXPECT_EQ(json::Encode((*is)["labels"]), R"([{"name":"bug","color":""},{"name":"x","color":"f00"}])");
  EXPECT_EQ(json::Encode((*is)["assignees"]), R"([{"login":"a","name":"","id":0}])");
  EXPECT_EQ((*is)["is_pull"], false);
  EXPECT_EQ((*MapIssue(J(R"({"number":"12","pull_request":{}})")))["number"], 0);
  EXPECT_EQ((*MapIssue(J(R"({"number":1,"pull_request":{}})")))["is_pull"], true);
  EXPECT_EQ(json::Encode((*MapIssue(J(R"({"number":1})")))["assignees"]), "[]");
  EXPECT_EQ(MapIssue(J(R"({"title":"x"})")).error().message(), "normalize issue: no number field");
  EXPECT_EQ(MapIssue(J("[]")).error().message(), "normalize issue: response is not an object");

  auto p = MapPull(J(R"({"number":2,"merged":1,"mergeable":"true","head":{"ref":"f","sha":"abc"}})"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)["merged"], true);
  EXPECT_EQ((*p)["mergeable"], false);
  EXPECT_EQ((*p)["is_pull"], true);
  EXPECT_EQ(json::Encode((*p)["head"]), R"({"ref":"f","sha":"abc"})");

  EXPECT_EQ(json::Encode(MapCommit(J(R"({"sha":"s","author":{"login":"l"},"commit":{"message":"m","author":{"name":"Git Name"}},"created":"t"})"))),
            R"({"sha":"s","message":"m","author":{"login":"l","name":"Git Name","id":0},"created_at":"t"})");
  EXPECT_EQ(json::Encode(MapReviewComment(J(R"({"id":3,"path":"a.c","position":9,"body":"<b> & </b>"})"))),
            R"({"id":3,"author":{"login":"","name":"","id":0},"body":"\u003cb\u003e \u0026 \u003c/b\u003e","created_at":"","file":"a.c","line":9,"path":"a.c"})");
  EXPECT_EQ(json::Encode(MapRepo(J(R"({"name":"n","owner":"o"})"))), R"({"name":"n","owner":"o","default_branch":"","url":""})");
  EXPECT_EQ(json::Encode(MapReview(J(R"({"id":1,"state":"APPROVED"})"))),
            R"({"id":1,"author":{"login":"","name":"","id":0},"state":"APPROVED","body":"","submitted_at":"","comments":[]})");
}

TEST(ForgeShapes, FieldFilter) {
  auto is = *MapIssue(J(R"({"number":9007199254740993,"title":"t","user":{"login":"u","id":2}})"));
  auto out = MarshalWithFields(is, {"author"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"({"author":{"id":2,"login":"u","name":""}})");
  json::Value list = json::Value::array({*MapPull(J(R"({"number":1,"title":"a"})")), *MapPull(J(R"({"number":2,"title":"b"})"))});
  EXPECT_EQ(*MarshalWithFields(list, {"title", "number"}), R"([{"number":1,"title":"a"},{"number":2,"title":"b"}])");
  EXPECT_EQ(*MarshalWithFields(is, {"number"}), R"({"number":9007199254740993})");
  EXPECT_EQ(ForgeVerbShapeFields("get-pull", false)->size(), 20u);
  EXPECT_FALSE(ForgeVerbShapeFields("merge-pull", false).has_value());
}

TEST(ForgeRegistry, EntryOfferedToSessions) {
  for (const auto& t : Tools()) {
    if (t.Name != "forge") continue;
    EXPECT_NE(t.Description.find("the wait is 5 min by default"), std::string::npos);
    EXPECT_NE(t.Description.find("a wait past 2 h is refused"), std::string::npos);
    EXPECT_NE(t.Description.find("every other verb keeps the 2 min default."), std::string::npos);
    EXPECT_EQ(t.Timeout, 2min);
    ASSERT_TRUE(t.CallTimeout);
    EXPECT_EQ(t.CallTimeout(R"({"verb":"get-pull-checks","wait":"10m"})"), 11min);
    EXPECT_FALSE(t.ReadOnly);
    EXPECT_TRUE(t.ModelBounded);
    return;
  }
  FAIL() << "no forge tool in the registry";
}

TEST(ForgeBase, DurationsAndURLs) {
  struct Case {
    std::string text;
    bool ok;
    std::chrono::nanoseconds want;
  } cases[] = {{"90m", true, 90min},   {"1h30m", true, 90min}, {"-1.5s", true, -1500ms},
               {"0", true, 0ns},       {"+2ms", true, 2ms},    {"1µs", true, 1us},
               {"1.5us", true, 1500ns}, {"", false, 0ns},      {"5", false, 0ns},
               {"1x", false, 0ns},     {".s", false, 0ns},     {"3000000h", false, 0ns},
               {"-2562047h47m16.854775808s", true, std::chrono::nanoseconds(INT64_MIN)}};
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_EQ(d.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*d, c.want) << c.text;
    }
  }
  EXPECT_EQ(PathEscape("a b/c..@"), "a%20b%2Fc..@");
  EXPECT_EQ(QueryEscape("a b&c"), "a+b%26c");
  EXPECT_EQ(URLHost("https://u@Git.Example.com:3000/x"), "git.example.com");
  EXPECT_EQ(URLHost("https://[::1]:80/"), "::1");
  EXPECT_EQ(URLHost("git.example.com"), "");
}

TEST(ForgeVerbSets, OneCopyReadByTheGate) {
  EXPECT_EQ(ForgeReadOnlyVerbs().size(), 15u);
  EXPECT_EQ(ForgeWriteVerbs().size(), 10u);
  for (const auto& v : ForgeReadOnlyVerbs()) EXPECT_TRUE(KnownForgeVerb(v)) << v;
  for (const auto& v : ForgeWriteVerbs()) EXPECT_TRUE(KnownForgeVerb(v)) << v;
  EXPECT_FALSE(KnownForgeVerb("merge"));
}

}  // namespace
}  // namespace kiv::toolhost

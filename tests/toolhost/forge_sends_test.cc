// What the forge verbs send where the call leaves something to them, against the fake clients:
// the base of a pull in a checkout without the origin's HEAD, GitLab's state when none is asked,
// the named host on each client's command line, and a pull's files and commits page by page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "toolhost/forge_fixture.h"

namespace kiv::toolhost {
namespace {

using Strings = std::vector<std::string>;

struct Case {
  std::string origin;  // the checkout's origin URL
  std::string args;
  Strings answers;     // one per run in order; later runs answer []
  int failing_run;     // a run that prints nothing and exits 1 with "404 Not Found"
  Strings runs;
  std::string out;     // the whole output
};

class ForgeSends : public ForgeTest {
 protected:
  void SetUp() override {
    ForgeTest::SetUp();
    // A checkout made by git init and git remote add: a branch, and no refs/remotes/origin/HEAD.
    Sh(repo_, "git commit -q --allow-empty -m one && git checkout -q -b feature/x");
    Origin("https://gitea.example.com/o/r.git");
  }
  void Check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      Reset();
      Sh(repo_, "git remote set-url origin '" + c.origin + "'");
      Answers(c.answers);
      if (c.failing_run) Answer("", 1, "404 Not Found", c.failing_run);
      auto r = Call(c.args);
      ASSERT_TRUE(r.has_value()) << c.args << ": " << r.error().message();
      EXPECT_EQ(r->ExitCode, r->Output.starts_with("ERROR: ") ? 1 : 0) << r->Output;
      EXPECT_EQ(Runs(), c.runs) << c.origin << " " << c.args;
      EXPECT_EQ(r->Output, c.out) << c.origin << " " << c.args;
    }
  }
};

TEST_F(ForgeSends, CreatePullTakesTheForgesDefaultBranchWhenTheOriginHasNoHead) {
  const std::string hub = "https://github.com/o/r.git", lab = "https://gitlab.com/o/r.git",
                    tea = "https://gitea.example.com/o/r.git";
  const std::string pull = R"({"number":9,"title":"t"})";
  const std::string pullOut =
      R"({"number":9,"title":"t","state":"","body":null,"url":"","author":{"login":"","name":"","id":0},)"
      R"("assignees":[],"labels":[],"comments":0,"created_at":"","updated_at":"","is_pull":true,)"
      R"("head":{"ref":"","sha":""},"base":{"ref":"","sha":""},"merged":false,"mergeable":false,"draft":false})";
  const std::string refusal =
      "ERROR: forge: create-pull: no base was named, the checkout has no refs/remotes/origin/HEAD, and the "
      "forge's default branch is not readable ({}); name the branch to merge into with base=";
  auto refused = [&](const std::string& why) {
    std::string s = refusal;
    s.replace(s.find("{}"), 2, why);
    return s;
  };
  Check({
      {tea, R"({"verb":"create-pull","title":"t","body":"b"})", {R"({"name":"r","default_branch":"main"})", pull}, 0,
       {"tea: api -X GET /repos/{owner}/{repo}",
        R"(tea: api -X POST /repos/{owner}/{repo}/pulls -d {"base":"main","body":"b","head":"feature/x","title":"t"})"},
       pullOut},
      {hub, R"({"verb":"create-pull","title":"t","body":"b"})", {R"({"full_name":"o/r","default_branch":"main"})", pull},
       0,
       {"gh: api -X GET /repos/{owner}/{repo}",
        "gh: api -X POST /repos/{owner}/{repo}/pulls" + kIn + R"({"base":"main","body":"b","head":"feature/x","title":"t"})"},
       pullOut},
      {lab, R"({"verb":"create-pull","title":"t","body":"b"})",
       {R"({"path_with_namespace":"o/r","default_branch":"develop"})", R"({"iid":9,"title":"t"})"}, 0,
       {"glab: api -X GET /projects/:fullpath",
        "glab: api -X POST /projects/:fullpath/merge_requests" + kIn +
            R"({"description":"b","source_branch":"feature/x","target_branch":"develop","title":"t"})"},
       pullOut},
      // A base given, even with the origin's HEAD missing, asks the forge nothing.
      {hub, R"({"verb":"create-pull","title":"t","base":"release"})", {pull}, 0,
       {"gh: api -X POST /repos/{owner}/{repo}/pulls" + kIn + R"({"base":"release","head":"feature/x","title":"t"})"},
       pullOut},
      // Nothing is sent that the forge would refuse: the call names base=.
      {tea, R"({"verb":"create-pull","title":"t"})", {}, 1, {"tea: api -X GET /repos/{owner}/{repo}"},
       refused("forge(tea api -X GET /repos/{owner}/{repo}) exited non-zero: 404 Not Found")},
      {hub, R"({"verb":"create-pull","title":"t"})", {R"({"full_name":"o/r","default_branch":"  "})"}, 0,
       {"gh: api -X GET /repos/{owner}/{repo}"}, refused("the repository's answer names no default_branch")},
      {lab, R"({"verb":"create-pull","title":"t"})", {"[]"}, 0, {"glab: api -X GET /projects/:fullpath"},
       refused("reading the repository: the forge's answer is not a JSON object: it is an array")},
  });

  // With the origin's HEAD set, that branch is the base and the forge is not asked.
  Sh(repo_, "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/trunk");
  Check({{tea, R"({"verb":"create-pull","title":"t"})", {pull}, 0,
          {R"(tea: api -X POST /repos/{owner}/{repo}/pulls -d {"base":"trunk","head":"feature/x","title":"t"})"},
          pullOut}});
}

// A default branch with slashes of its own: only the remote's prefix of origin's HEAD goes.
TEST_F(ForgeSends, ADefaultBranchKeepsItsSlashes) {
  const std::string tea = "https://gitea.example.com/o/r.git", lab = "https://gitlab.com/o/r.git";
  const std::string pullOut =
      R"({"number":9,"title":"t","state":"","body":null,"url":"","author":{"login":"","name":"","id":0},)"
      R"("assignees":[],"labels":[],"comments":0,"created_at":"","updated_at":"","is_pull":true,)"
      R"("head":{"ref":"","sha":""},"base":{"ref":"","sha":""},"merged":false,"mergeable":false,"draft":false})";
  Sh(repo_, "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/release/2.0");
  Check({
      {tea, R"({"verb":"create-pull","title":"t"})", {R"({"number":9,"title":"t"})"}, 0,
       {R"(tea: api -X POST /repos/{owner}/{repo}/pulls -d {"base":"release/2.0","head":"feature/x","title":"t"})"},
       pullOut},
      {lab, R"({"verb":"create-pull","title":"t"})", {R"({"iid":9,"title":"t"})"}, 0,
       {"glab: api -X POST /projects/:fullpath/merge_requests" + kIn +
        R"({"source_branch":"feature/x","target_branch":"release/2.0","title":"t"})"},
       pullOut},
      {tea, R"({"verb":"discover","fields":["default_branch"]})", {}, 0, {}, R"({"default_branch":"release/2.0"})"},
  });
}

// What the call alone settles is refused before anything is asked of the forge.
TEST_F(ForgeSends, ARefusalTheCallSettlesSendsNothing) {
  const std::string tea = "https://gitea.example.com/o/r.git", hub = "https://github.com/o/r.git";
  const std::string noDraft =
      "ERROR: forge: this backend's pull API carries no draft field, so the forge would drop draft={} and answer a "
      "pull whose draft state it never read; on gitea a pull's draft state comes from the title convention "
      "the repository configures, which the API does not expose. Omit draft to take the forge's default";
  auto draft = [&](const char* v) {
    std::string s = noDraft;
    s.replace(s.find("{}"), 2, v);
    return s;
  };
  // The checkout has no origin HEAD, so a base would be asked of the forge.
  Check({
      {tea, R"({"verb":"create-pull","title":"t","draft":false})", {R"({"default_branch":"main"})"}, 0, {},
       draft("false")},
      {tea, R"({"verb":"create-pull","title":"t","draft":true,"head":"h"})", {R"({"default_branch":"main"})"}, 0, {},
       draft("true")},
      {hub, R"({"verb":"get-pull-checks","id":"-x"})", {R"({"head":{"sha":"abc"}})"}, 0, {},
       "ERROR: forge: get-pull-checks: id \"-x\" names no pull (gh would read it as an option)"},
  });
}

// Issues or pulls numbered from..from+n-1, as the forge lists them (GitLab numbers them by iid).
std::string numbered(int from, int n, const char* key = "number") {
  nlohmann::json page = nlohmann::json::array();
  for (int i = from; i < from + n; ++i) page.push_back({{key, i}, {"title", "t" + std::to_string(i)}});
  return page.dump();
}

// The numbers of a listing as the tool answers it with fields ["number"].
std::string numbers(int from, int n) {
  nlohmann::json page = nlohmann::json::array();
  for (int i = from; i < from + n; ++i) page.push_back({{"number", i}});
  return page.dump();
}

// A listing without a limit is the forge's own page: when the next page holds rows the answer says
// so, and a caller who named the page size pages on its own.
TEST_F(ForgeSends, AListingOfTheForgesPageSaysWhenMoreExist) {
  const std::string hub = "https://github.com/o/r.git", lab = "https://gitlab.com/o/r.git",
                    tea = "https://gitea.example.com/o/r.git";
  const std::string ellipsis = "\n\xe2\x80\xa6[truncated: ";
  auto more = [&](int rows, const char* what, int next) {
    return ellipsis + "this page holds " + std::to_string(rows) + " " + what + " and more exist; page=" +
           std::to_string(next) + " lists the next ones, limit= sets how many a page holds]";
  };
  Check({
      // 45 open issues, 30 a page.
      {hub, R"({"verb":"list-issues","fields":["number"]})", {numbered(1, 30), numbered(31, 15)}, 0,
       {"gh: api -X GET /repos/{owner}/{repo}/issues", "gh: api -X GET /repos/{owner}/{repo}/issues?page=2"},
       numbers(1, 30) + more(30, "issues", 2)},
      {hub, R"({"verb":"list-issues","page":2,"fields":["number"]})", {numbered(31, 15)}, 0,
       {"gh: api -X GET /repos/{owner}/{repo}/issues?page=2", "gh: api -X GET /repos/{owner}/{repo}/issues?page=3"},
       numbers(31, 15)},
      {tea, R"({"verb":"list-issues","state":"open","labels":["bug"],"fields":["number"]})",
       {numbered(1, 30), numbered(31, 15)}, 0,
       {"tea: api -X GET /repos/{owner}/{repo}/issues?state=open&labels=bug",
        "tea: api -X GET /repos/{owner}/{repo}/issues?state=open&labels=bug&page=2"},
       numbers(1, 30) + more(30, "issues", 2)},
      // A search asks for 20 a page: a shorter page is the last, a full one is followed.
      {tea, R"({"verb":"list-issues","query":"x","fields":["number"]})", {numbered(1, 15)}, 0,
       {"tea: api -X GET /repos/{owner}/{repo}/issues?q=x&type=issues&limit=20"}, numbers(1, 15)},
      {tea, R"({"verb":"list-issues","query":"x","fields":["number"]})", {numbered(1, 20), numbered(21, 1)}, 0,
       {"tea: api -X GET /repos/{owner}/{repo}/issues?q=x&type=issues&limit=20",
        "tea: api -X GET /repos/{owner}/{repo}/issues?q=x&type=issues&limit=20&page=2"},
       numbers(1, 20) + more(20, "issues", 2)},
      // A named page size: the caller pages on its own, and the forge is asked once.
      {hub, R"({"verb":"list-issues","limit":30,"fields":["number"]})", {numbered(1, 30), numbered(31, 15)}, 0,
       {"gh: api -X GET /repos/{owner}/{repo}/issues?per_page=30"}, numbers(1, 30)},
      {lab, R"({"verb":"list-pulls","fields":["number"]})", {numbered(1, 20, "iid"), numbered(21, 25, "iid")}, 0,
       {"glab: api -X GET /projects/:fullpath/merge_requests?state=opened",
        "glab: api -X GET /projects/:fullpath/merge_requests?state=opened&page=2"},
       numbers(1, 20) + more(20, "pulls", 2)},
      {tea, R"({"verb":"list-pulls","state":"closed","page":3,"fields":["number"]})", {numbered(61, 30), numbered(91, 1)},
       0,
       {"tea: api -X GET /repos/{owner}/{repo}/pulls?state=closed&page=3",
        "tea: api -X GET /repos/{owner}/{repo}/pulls?state=closed&page=4"},
       numbers(61, 30) + more(30, "pulls", 4)},
      // A forge that ignores the page answers this one again: nothing follows it.
      {hub, R"({"verb":"list-pulls","fields":["number"]})", {numbered(1, 30), numbered(1, 30)}, 0,
       {"gh: api -X GET /repos/{owner}/{repo}/pulls", "gh: api -X GET /repos/{owner}/{repo}/pulls?page=2"},
       numbers(1, 30)},
      // An empty listing asks for no next page.
      {hub, R"({"verb":"list-pulls"})", {"[]"}, 0, {"gh: api -X GET /repos/{owner}/{repo}/pulls"}, "[]"},
      // The next page cannot be read: the rows stand, and the answer says what is not known.
      {hub, R"({"verb":"list-issues","fields":["number"]})", {numbered(1, 30)}, 2,
       {"gh: api -X GET /repos/{owner}/{repo}/issues", "gh: api -X GET /repos/{owner}/{repo}/issues?page=2"},
       numbers(1, 30) + ellipsis +
           "this page holds 30 issues; whether more exist is not known (forge(gh api -X GET "
           "/repos/{owner}/{repo}/issues?page=2) exited non-zero: 404 Not Found); page=2 asks for the next ones]"},
  });
}

TEST_F(ForgeSends, GitLabListingsAskForOpenItemsWhenNoStateIsNamed) {
  const std::string hub = "https://github.com/o/r.git", lab = "https://gitlab.com/o/r.git",
                    tea = "https://gitea.example.com/o/r.git";
  Check({
      {lab, R"({"verb":"list-issues","fields":["number"]})", {R"([{"iid":3,"state":"opened"}])"}, 0,
       {"glab: api -X GET /projects/:fullpath/issues?state=opened",
        "glab: api -X GET /projects/:fullpath/issues?state=opened&page=2"},
       R"([{"number":3}])"},
      {lab, R"({"verb":"list-issues","labels":["bug"],"limit":5})", {"[]"}, 0,
       {"glab: api -X GET /projects/:fullpath/issues?state=opened&labels=bug&per_page=5"}, "[]"},
      {lab, R"({"verb":"list-issues","state":"closed"})", {"[]"}, 0,
       {"glab: api -X GET /projects/:fullpath/issues?state=closed"}, "[]"},
      {lab, R"({"verb":"list-issues","state":"all"})", {"[]"}, 0,
       {"glab: api -X GET /projects/:fullpath/issues?state=all"}, "[]"},
      {lab, R"({"verb":"list-pulls","fields":["number"]})", {R"([{"iid":4,"state":"opened"}])"}, 0,
       {"glab: api -X GET /projects/:fullpath/merge_requests?state=opened",
        "glab: api -X GET /projects/:fullpath/merge_requests?state=opened&page=2"},
       R"([{"number":4}])"},
      {lab, R"({"verb":"list-pulls","page":2})", {"[]"}, 0,
       {"glab: api -X GET /projects/:fullpath/merge_requests?state=opened&page=2"}, "[]"},
      {lab, R"({"verb":"list-pulls","state":"merged"})", {"[]"}, 0,
       {"glab: api -X GET /projects/:fullpath/merge_requests?state=merged"}, "[]"},
      // GitHub and Gitea list open items unless asked: no state is sent.
      {hub, R"({"verb":"list-issues"})", {"[]"}, 0, {"gh: api -X GET /repos/{owner}/{repo}/issues"}, "[]"},
      {tea, R"({"verb":"list-pulls"})", {"[]"}, 0, {"tea: api -X GET /repos/{owner}/{repo}/pulls"}, "[]"},
  });
}

TEST_F(ForgeSends, TheNamedHostReachesTheClient) {
  const std::string hub = "https://github.com/o/r.git", lab = "https://gitlab.com/o/r.git",
                    tea = "https://gitea.example.com/o/r.git";
  const std::string logins =
      R"([{"name":"home","url":"https://gitea.example.com","user":"a","default":"true"},)"
      R"({"name":"corp","url":"https://Git.Corp.Example/","ssh_host":"","user":"b"},)"
      R"({"name":"lab","url":"https://git.lab.example:3000","user":"c"}])";
  const std::string pull = R"({"number":5,"head":{"ref":"f","sha":"abc"}})";
  Check({
      {lab, R"({"verb":"list-issues","host":"gitlab.corp.example"})", {"[]"}, 0,
       {"glab: api --hostname gitlab.corp.example -X GET /projects/:fullpath/issues?state=opened"}, "[]"},
      {hub, R"({"verb":"discover","host":"gitlab.corp.example","fields":["api_base"]})", {}, 0, {},
       R"({"api_base":"https://gitlab.corp.example/api/v4"})"},
      {hub, R"({"verb":"list-pulls","host":"github.corp.example"})", {"[]"}, 0,
       {"gh: api --hostname github.corp.example -X GET /repos/{owner}/{repo}/pulls"}, "[]"},
      // gh's pull commands take the host inside the repository they address.
      {hub, R"({"verb":"get-pull-checks","id":5,"wait":0,"host":"github.corp.example","fields":["state"]})",
       {pull, R"([{"name":"ci","bucket":"pass","link":"l"}])"}, 0,
       {"gh: api --hostname github.corp.example -X GET /repos/{owner}/{repo}/pulls/5",
        "gh: pr checks 5 --json name,bucket,link --repo github.corp.example/o/r"},
       R"({"state":"success"})"},
      {hub, R"({"verb":"edit-pull","id":5,"draft":true,"host":"github.corp.example"})", {"", pull}, 0,
       {"gh: pr ready 5 --undo --repo github.corp.example/o/r",
        "gh: api --hostname github.corp.example -X GET /repos/{owner}/{repo}/pulls/5"},
       R"({"number":5,"title":"","state":"","body":null,"url":"","author":{"login":"","name":"","id":0},)"
       R"("assignees":[],"labels":[],"comments":0,"created_at":"","updated_at":"","is_pull":true,)"
       R"("head":{"ref":"f","sha":"abc"},"base":{"ref":"","sha":""},"merged":false,"mergeable":false,"draft":false})"},
      // tea is pointed at a host by the login it keeps for it, read once a call.
      {tea, R"({"verb":"get-issue","id":2,"host":"git.corp.example","fields":["number"]})",
       {logins, R"({"number":2})"}, 0,
       {"tea: login list -o json", "tea: api --login corp -X GET /repos/{owner}/{repo}/issues/2",
        "tea: api --login corp -X GET /repos/{owner}/{repo}/issues/2/comments?limit=100&page=1"},
       R"({"number":2})"},
      {tea, R"({"verb":"list-pulls","host":"git.lab.example:3000"})", {logins}, 0,
       {"tea: login list -o json", "tea: api --login lab -X GET /repos/{owner}/{repo}/pulls"}, "[]"},
      // No login for the host: nothing goes to another forge.
      {tea, R"({"verb":"list-pulls","host":"git.other.example"})", {logins}, 0, {"tea: login list -o json"},
       "ERROR: forge: host git.other.example: tea's login config records no login for it, so tea would talk to "
       "another forge; add one (tea login add), or leave host out to use the checkout's remote"},
      // Without host the client is left to the checkout's remote.
      {lab, R"({"verb":"list-pulls","state":"closed"})", {"[]"}, 0,
       {"glab: api -X GET /projects/:fullpath/merge_requests?state=closed"}, "[]"},
  });

  // A host that a client would read as an option, or that is no host at all, is refused before
  // anything runs.
  for (const char* host : {"-R", "https://gitlab.corp.example", "gitlab.corp.example/x", "a b"}) {
    Reset();
    auto r = Call(std::string(R"({"verb":"list-pulls","host":")") + host + "\"}");
    ASSERT_FALSE(r.has_value()) << host;
    EXPECT_EQ(r.error().message(),
              std::string("forge: host \"") + host +
                  "\" is not a host name (want one such as gitlab.example.com, with :port when the forge needs one)");
    EXPECT_EQ(ClientLog(), "");
  }
}

TEST_F(ForgeSends, GitLabFailuresNameThePathSent) {
  const std::string lab = "https://gitlab.com/o/r.git";
  Check({
      {lab, R"({"verb":"comment-pull","id":17,"body":"hi"})", {"  "}, 0,
       {"glab: api -X POST /projects/:fullpath/merge_requests/17/notes" + kIn + R"({"body":"hi"})"},
       "ERROR: forge: POST /projects/:fullpath/merge_requests/17/notes: the write is unconfirmed: the forge's "
       "answer is empty"},
      {lab, R"({"verb":"create-issue","title":"t"})", {R"({"title":"t"})"}, 0,
       {"glab: api -X POST /projects/:fullpath/issues" + kIn + R"({"title":"t"})"},
       "ERROR: forge: POST /projects/:fullpath/issues: the write is unconfirmed: the forge's answer carries no id "
       "for the resource"},
      {lab, R"({"verb":"get-issue","id":3})", {R"({"iid":3})", "7"}, 0,
       {"glab: api -X GET /projects/:fullpath/issues/3",
        "glab: api -X GET /projects/:fullpath/issues/3/notes?per_page=100&page=1&sort=asc&order_by=created_at"},
       "ERROR: forge: normalize /projects/:fullpath/issues/3/notes: the answer is a number, not a list"},
  });
}

// Pages of n files or commits, each row's text of about the given width.
std::string filesPage(int from, int n, size_t width) {
  nlohmann::json page = nlohmann::json::array();
  for (int i = from; i < from + n; ++i) {
    std::string name = "f" + std::to_string(i) + ".c";
    if (name.size() < width) name += std::string(width - name.size(), 'x');
    page.push_back({{"filename", name}, {"status", "modified"}, {"additions", 1}, {"deletions", 0}});
  }
  return page.dump();
}

TEST_F(ForgeSends, PullFilesAndCommitsReadEveryPage) {
  const std::string hub = "https://github.com/o/r.git", lab = "https://gitlab.com/o/r.git",
                    tea = "https://gitea.example.com/o/r.git";
  const std::string hubCommit = R"({"sha":"s{}","commit":{"message":"m{}"},"author":{"login":"a"}})";
  auto commits = [&](int from, int n) {
    std::string out = "[";
    for (int i = from; i < from + n; ++i) {
      std::string c = hubCommit;
      for (size_t at; (at = c.find("{}")) != std::string::npos;) c.replace(at, 2, std::to_string(i));
      out += (i > from ? "," : "") + c;
    }
    return out + "]";
  };
  auto labDiff = [](const std::string& path) {
    return R"({"old_path":")" + path + R"(","new_path":")" + path + R"(","new_file":true,"diff":"+a\n"})";
  };
  Check({
      {tea, R"({"verb":"get-pull-files","id":5,"fields":["file"]})",
       {filesPage(1, 2, 0), filesPage(3, 2, 0), filesPage(5, 1, 0)}, 0,
       {"tea: api -X GET /repos/{owner}/{repo}/pulls/5/files?limit=100&page=1",
        "tea: api -X GET /repos/{owner}/{repo}/pulls/5/files?limit=100&page=2",
        "tea: api -X GET /repos/{owner}/{repo}/pulls/5/files?limit=100&page=3",
        "tea: api -X GET /repos/{owner}/{repo}/pulls/5/files?limit=100&page=4"},
       R"([{"file":"f1.c"},{"file":"f2.c"},{"file":"f3.c"},{"file":"f4.c"},{"file":"f5.c"}])"},
      {hub, R"({"verb":"get-pull-files","id":5})", {filesPage(1, 1, 0), filesPage(2, 1, 0), filesPage(3, 1, 0)}, 0,
       {"gh: api -X GET /repos/{owner}/{repo}/pulls/5/files?per_page=100&page=1",
        "gh: api -X GET /repos/{owner}/{repo}/pulls/5/files?per_page=100&page=2",
        "gh: api -X GET /repos/{owner}/{repo}/pulls/5/files?per_page=100&page=3",
        "gh: api -X GET /repos/{owner}/{repo}/pulls/5/files?per_page=100&page=4"},
       R"([{"file":"f1.c","status":"modified","additions":1,"deletions":0},)"
       R"({"file":"f2.c","status":"modified","additions":1,"deletions":0},)"
       R"({"file":"f3.c","status":"modified","additions":1,"deletions":0}])"},
      {lab, R"({"verb":"get-pull-files","id":5,"fields":["file","additions"]})",
       {"[" + labDiff("a") + "]", "[" + labDiff("b") + "]", "[" + labDiff("c") + "]"}, 0,
       {"glab: api -X GET /projects/:fullpath/merge_requests/5/diffs?per_page=100&page=1",
        "glab: api -X GET /projects/:fullpath/merge_requests/5/diffs?per_page=100&page=2",
        "glab: api -X GET /projects/:fullpath/merge_requests/5/diffs?per_page=100&page=3",
        "glab: api -X GET /projects/:fullpath/merge_requests/5/diffs?per_page=100&page=4"},
       R"([{"additions":1,"file":"a"},{"additions":1,"file":"b"},{"additions":1,"file":"c"}])"},
      {hub, R"({"verb":"get-pull-commits","id":5,"fields":["sha"]})", {commits(1, 2), commits(3, 2), commits(5, 2)}, 0,
       {"gh: api -X GET /repos/{owner}/{repo}/pulls/5/commits?per_page=100&page=1",
        "gh: api -X GET /repos/{owner}/{repo}/pulls/5/commits?per_page=100&page=2",
        "gh: api -X GET /repos/{owner}/{repo}/pulls/5/commits?per_page=100&page=3",
        "gh: api -X GET /repos/{owner}/{repo}/pulls/5/commits?per_page=100&page=4"},
       R"([{"sha":"s1"},{"sha":"s2"},{"sha":"s3"},{"sha":"s4"},{"sha":"s5"},{"sha":"s6"}])"},
      {tea, R"({"verb":"get-pull-commits","id":5,"fields":["message"]})", {commits(1, 1), commits(2, 1), commits(3, 1)},
       0,
       {"tea: api -X GET /repos/{owner}/{repo}/pulls/5/commits?limit=100&page=1",
        "tea: api -X GET /repos/{owner}/{repo}/pulls/5/commits?limit=100&page=2",
        "tea: api -X GET /repos/{owner}/{repo}/pulls/5/commits?limit=100&page=3",
        "tea: api -X GET /repos/{owner}/{repo}/pulls/5/commits?limit=100&page=4"},
       R"([{"message":"m1"},{"message":"m2"},{"message":"m3"}])"},
      {lab, R"({"verb":"get-pull-commits","id":5,"fields":["sha"]})",
       {R"([{"id":"c1"},{"id":"c2"}])", R"([{"id":"c3"}])", R"([{"id":"c4"}])"}, 0,
       {"glab: api -X GET /projects/:fullpath/merge_requests/5/commits?per_page=100&page=1",
        "glab: api -X GET /projects/:fullpath/merge_requests/5/commits?per_page=100&page=2",
        "glab: api -X GET /projects/:fullpath/merge_requests/5/commits?per_page=100&page=3",
        "glab: api -X GET /projects/:fullpath/merge_requests/5/commits?per_page=100&page=4"},
       R"([{"sha":"c1"},{"sha":"c2"},{"sha":"c3"},{"sha":"c4"}])"},
      // A forge that ignores the page answers the first again: the listing ends there.
      {tea, R"({"verb":"get-pull-files","id":5,"fields":["file"]})", {filesPage(1, 2, 0), filesPage(1, 2, 0)}, 0,
       {"tea: api -X GET /repos/{owner}/{repo}/pulls/5/files?limit=100&page=1",
        "tea: api -X GET /repos/{owner}/{repo}/pulls/5/files?limit=100&page=2"},
       R"([{"file":"f1.c"},{"file":"f2.c"}])"},
  });
}

TEST_F(ForgeSends, APullListingPastTheCapIsCutAndSaysSo) {
  // Three full pages of 300-byte names: the answer stops within the cap, in the second page, and
  // the third is never asked for.
  Answers({filesPage(1, 100, 300), filesPage(101, 100, 300), filesPage(201, 100, 300)});
  auto r = Call(R"({"verb":"get-pull-files","id":5})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->ExitCode, 0);
  const std::string row = nlohmann::json::parse(filesPage(1, 1, 300))[0]["filename"].get<std::string>();
  const size_t width = std::string(R"({"file":"","status":"modified","additions":1,"deletions":0})").size() + 300;
  auto markerFor = [](size_t n) {
    return "\n\xe2\x80\xa6[truncated: the first " + std::to_string(n) +
           " files fill the 65536-byte answer and the rest were left out; fewer fields fit more]";
  };
  // The most rows whose answer, the brackets, the commas and the note included, holds the cap.
  size_t fit = 0;
  while (2 + (fit + 1) * width + fit + markerFor(fit + 1).size() <= 65536) ++fit;
  const std::string marker = markerFor(fit);
  ASSERT_TRUE(r->Output.ends_with(marker)) << r->Output.substr(r->Output.size() - 200);
  EXPECT_LE(r->Output.size(), 65536u);
  const std::string list = r->Output.substr(0, r->Output.size() - marker.size());
  auto v = nlohmann::json::parse(list);
  ASSERT_EQ(v.size(), fit);
  EXPECT_EQ(v[0]["file"], row);
  EXPECT_EQ(Runs(), (Strings{"tea: api -X GET /repos/{owner}/{repo}/pulls/5/files?limit=100&page=1",
                             "tea: api -X GET /repos/{owner}/{repo}/pulls/5/files?limit=100&page=2"}));

  // Fewer fields fit every row.
  Reset();
  Answers({filesPage(1, 100, 300), filesPage(101, 100, 300), filesPage(201, 100, 300)});
  r = Call(R"({"verb":"get-pull-files","id":5,"fields":["additions"]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(nlohmann::json::parse(r->Output).size(), 300u);
  EXPECT_EQ(Runs().size(), 4u);

  // A listing still going after 50 pages answers those 50 and says it did not end.
  Reset();
  Strings pages;
  for (int i = 1; i <= 51; ++i) pages.push_back(R"([{"sha":"s)" + std::to_string(i) + R"("}])");
  Answers(pages);
  r = Call(R"({"verb":"get-pull-commits","id":5,"fields":["sha"]})");
  ASSERT_TRUE(r.has_value());
  const std::string pagesMarker = "\n\xe2\x80\xa6[truncated: the first 50 commits; the listing did not end within 50 pages]";
  ASSERT_TRUE(r->Output.ends_with(pagesMarker)) << r->Output;
  EXPECT_EQ(nlohmann::json::parse(r->Output.substr(0, r->Output.size() - pagesMarker.size())).size(), 50u);
  EXPECT_EQ(Runs().size(), 51u);
}

}  // namespace
}  // namespace kiv::toolhost

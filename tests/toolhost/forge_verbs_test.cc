// The forge verbs on issues, pulls, reviews, comments and CI checks against the fake clients:
// the exact request sequences and bodies each forge gets, and the answers' bytes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "toolhost/forge_fixture.h"

namespace kiv::toolhost {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// This is what a normalized user looks like when the forge's answer names nobody. Expected texts
// splice it in and are compared as whole strings, so its key order (login, name, id) and lack of
// spaces matter as much as its values.
constexpr const char* kEmptyUser = R"({"login":"","name":"","id":0})";

// Table tests here run the same cycle: Reset, Answers with the forge's scripted replies, Out with
// the call's JSON, then Runs to compare the commands the fake clients were started with. A reply
// is matched to a run by position, so an added, dropped or reordered request changes both the
// recorded runs and the answers later requests receive.
class ForgeVerbs : public ForgeTest {
 protected:
  // The origin set here is why a call without a host argument is expected to run tea. Rows that
  // name github.com or gitlab.com override it and expect gh or glab. The origin outlives Reset,
  // since later rows of a table still rely on it.
  void SetUp() override {
    ForgeTest::SetUp();
    Origin("https://gitea.example.com/o/r.git");
  }
  // The call's output; a refusal before the back end fails the test.
  std::string Out(const std::string& args) {
    // A call can fail in two ways. An error result means it was refused before the back end and is
    // a test failure here, while a verb's own failure comes back as ordinary output that starts
    // with "ERROR: " and is returned for the test to compare.
    auto r = Call(args);
    EXPECT_TRUE(r.has_value()) << args << ": " << (r ? "" : r.error().message());
    // EXPECT does not stop the function, so this return is what keeps the lines below from
    // dereferencing a result that holds no value. The table loop then goes on to its next row.
    if (!r) return "";
    // The exit code must agree with the text: 1 when the output starts with "ERROR: ", 0
    // otherwise. Because the check sits here, it also covers rows that leave their output
    // uncompared.
    EXPECT_EQ(r->ExitCode, r->Output.starts_with("ERROR: ") ? 1 : 0) << r->Output;
    return r->Output;
  }
};

// Without a limit the listing is followed page by page until a page adds nothing, and the first
// request carries no page parameter. A limit makes it a single request, and a query brings its own
// limit of 20. An assignee on Gitea is looked up first, and the login in the answer goes into the
// search: "bob" is answered by "Bob", so the search asks for assignee%3ABob. A failed lookup, or
// one without a login, ends the verb before any listing.
TEST_F(ForgeVerbs, ListIssuesQueriesPerForge) {
  // One raw issue serves several rows, so their differences come from the call: a query without
  // fields gives the short form with labels and assignees as plain names, an assignee alone gives
  // the full form, and fields cuts the issue down to the keys asked for.
  const std::string issues =
      R"([{"number":3,"title":"Flaky test","state":"open","labels":[{"name":"ci","color":"f00"}],"assignees":[{"login":"bob"}]}])";
  struct Case {
    std::string args;
    // These are given out in run order. A row may script fewer answers than it has runs: the
    // page=2 requests here have none, and such a run ends the listing without adding an item.
    Strings answers;
    // A row that is refused up front has an empty list here, which proves that no client was
    // started.
    Strings runs;
    std::string out;  // empty: not compared
  } cases[] = {
      {R"({"verb":"list-issues","query":"flaky test","state":"open"})", {issues},
       {"tea: api -X GET /repos/{owner}/{repo}/issues?state=open&q=flaky+test&type=issues&limit=20"},
       R"([{"number":3,"title":"Flaky test","state":"open","labels":["ci"],"assignees":["bob"]}])"},
      {R"({"verb":"list-issues","query":"flaky test","limit":5,"page":2})", {issues},
       {"tea: api -X GET /repos/{owner}/{repo}/issues?q=flaky+test&type=issues&limit=5&page=2"}, ""},
      {R"({"verb":"list-issues","assignee":"bob"})", {R"({"login":"Bob"})", issues},
       {"tea: api -X GET /users/bob", "tea: api -X GET /repos/{owner}/{repo}/issues?q=assignee%3ABob",
        "tea: api -X GET /repos/{owner}/{repo}/issues?q=assignee%3ABob&page=2"},
       R"([{"number":3,"title":"Flaky test","state":"open","body":null,"url":"","author":{"login":"","name":"","id":0},"assignees":[{"login":"bob","name":"","id":0}],"labels":[{"name":"ci","color":"f00"}],"comments":0,"created_at":"","updated_at":"","is_pull":false}])"},
      {R"({"verb":"list-issues","assignee":"bob","query":"flaky"})", {R"({"login":"Bob"})", "null"},
       {"tea: api -X GET /users/bob",
        "tea: api -X GET /repos/{owner}/{repo}/issues?q=flaky+assignee%3ABob&type=issues&limit=20"},
       "[]"},
      {R"({"verb":"list-issues","labels":["docs","ui"],"limit":3})", {"[]"},
       {"tea: api -X GET /repos/{owner}/{repo}/issues?labels=docs%2Cui&limit=3"}, "[]"},
      // A state cannot smuggle a search past the checks.
      {R"({"verb":"list-issues","state":"open&q=x"})", {"[]"},
       {"tea: api -X GET /repos/{owner}/{repo}/issues?state=open%26q%3Dx"}, "[]"},
      {R"({"verb":"list-issues","query":"x","host":"github.com"})", {}, {},
       "ERROR: forge: list-issues query is not supported by the github backend"},
      {R"({"verb":"list-issues","assignee":"x","query":"y","host":"gitlab.com"})", {}, {},
       "ERROR: forge: list-issues assignee is not supported by the gitlab backend"},
      {R"({"verb":"list-issues","state":"all","host":"gitlab.com","fields":["number"]})", {issues},
       {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/issues?state=all",
        "glab: api --hostname gitlab.com -X GET /projects/:fullpath/issues?state=all&page=2"},
       R"([{"number":3}])"},
      {R"({"verb":"list-issues","assignee":"ghost"})", {R"({"message":"user does not exist","url":"u"})"},
       {"tea: api -X GET /users/ghost"}, "ERROR: forge: assignee \"ghost\": forge API error: user does not exist"},
      {R"({"verb":"list-issues","assignee":"anon"})", {R"({"id":4})"}, {"tea: api -X GET /users/anon"},
       "ERROR: forge: assignee \"anon\": the user lookup carries no login"},
      {R"({"verb":"list-issues"})", {R"([{"number":1},{"title":"x"}])"},
       {"tea: api -X GET /repos/{owner}/{repo}/issues"}, "ERROR: normalize issue: no number field"},
      {R"({"verb":"list-issues"})", {R"({"number":1})"}, {"tea: api -X GET /repos/{owner}/{repo}/issues"},
       "ERROR: forge: normalize issues: the answer is an object, not a list"},
  };
  for (const auto& c : cases) {
    // Reset empties the record of runs and the script, so a row cannot pass or fail on what an
    // earlier one left behind.
    Reset();
    Answers(c.answers);
    std::string out = Out(c.args);
    // The whole list is compared, not just searched, so an extra request fails the row even when
    // the output is right. This is what pins where paging stops and which checks come before the
    // first request.
    EXPECT_EQ(Runs(), c.runs) << c.args;
    // An empty expectation skips only the comparison of bytes. The row has still checked the
    // requests and, inside Out, the exit code.
    if (!c.out.empty()) {
      EXPECT_EQ(out, c.out) << c.args;
    }
  }
}

// get-issue joins two sources: the issue itself, then its comments in pages of 100. The comment
// pages end at an empty page, not at a short one: page 1 holds a single comment and page 2 is
// still asked for.
TEST_F(ForgeVerbs, GetIssueInlinesItsConversation) {
  // The raw comment carries user and full_name, which come out as author and name. Only the issue
  // and the first comment page are scripted; the third run gets no answer of its own and closes
  // the listing.
  Answers({R"({"number":7,"title":"t","body":"b","comments":1})",
           R"([{"id":1,"user":{"login":"a","full_name":"A","id":2},"body":"hi","created_at":"2024-01-01T00:00:00Z"}])"});
  // The conversation keys come after the normalized issue: comment_list, then truncated, then cap.
  // The state is absent from the raw issue and becomes an empty string, while a missing body would
  // be null, as other tests here show.
  EXPECT_EQ(Out(R"({"verb":"get-issue","id":7})"),
            std::string(R"({"number":7,"title":"t","state":"","body":"b","url":"","author":)") + kEmptyUser +
                R"(,"assignees":[],"labels":[],"comments":1,"created_at":"","updated_at":"","is_pull":false,)"
                R"("comment_list":[{"id":1,"author":{"login":"a","name":"A","id":2},"body":"hi","created_at":"2024-01-01T00:00:00Z"}],"truncated":false,"cap":65536})");
  EXPECT_EQ(Runs(), (Strings{"tea: api -X GET /repos/{owner}/{repo}/issues/7",
                             "tea: api -X GET /repos/{owner}/{repo}/issues/7/comments?limit=100&page=1",
                             "tea: api -X GET /repos/{owner}/{repo}/issues/7/comments?limit=100&page=2"}));

  // No comments; fields keep whole values, keys in byte order; an id holding a slash stays one
  // segment.
  Reset();
  Answers({R"({"number":8})"});
  EXPECT_EQ(Out(R"({"verb":"get-issue","id":"a/b","fields":["truncated","comment_list","cap"]})"),
            R"({"cap":65536,"comment_list":[],"truncated":false})");
  // Unescaped, the slash would add a path segment and address another resource. The path is built
  // from the id of the call, not from the number 8 in the answer.
  EXPECT_EQ(Runs()[0], "tea: api -X GET /repos/{owner}/{repo}/issues/a%2Fb");

  // Two 40,000-byte bodies: the second is cut to the rest of the budget and marked.
  Reset();
  // The sizes are chosen to cross the 65,536-byte budget inside the second body: 40,000 fits,
  // which leaves 25,536 for a body of 40,000.
  std::string big(40000, 'x');
  Answers({R"({"number":9})", R"([{"id":1,"body":")" + big + R"("},{"id":2,"body":")" + big +
                                   R"("},{"id":3,"body":""}])"});
  auto v = nlohmann::json::parse(Out(R"({"verb":"get-issue","id":9})"));
  // The third comment is gone although its body is empty, because the second one used up the
  // budget and nothing is listed after that. The check is an ASSERT since the lines below index
  // into the list.
  ASSERT_EQ(v["comment_list"].size(), 2u);
  EXPECT_EQ(v["comment_list"][0]["body"].get<std::string>(), big);
  // The cut body is 25,536 bytes of text followed by the marker. The marker is not charged to the
  // budget, so the bodies together can be longer than cap by the marker's length.
  EXPECT_EQ(v["comment_list"][1]["body"].get<std::string>(),
            std::string(65536 - 40000, 'x') + "\n\xe2\x80\xa6[truncated]");
  EXPECT_EQ(v["truncated"], true);

  Reset();
  // The client exits with zero here. The failure is recognized from the shape of the answer, an
  // object with a message where an issue was expected, and the run count below shows that no
  // comments are requested afterwards.
  Answers({R"({"message":"Not Found","url":"u"})"});
  EXPECT_EQ(Out(R"({"verb":"get-issue","id":9})"), "ERROR: forge API error: Not Found");
  EXPECT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Out(R"({"verb":"get-issue"})"), "ERROR: forge: get-issue requires id");
}

// ForgeCapCommentBodies shortens the bodies in place and returns a pair: how many leading comments
// to keep, and whether anything was cut or dropped. The caller has to act on the count, as
// get-issue does when it leaves out its third comment.
TEST(ForgeCap, ConversationBudget) {
  // Two bodies of 32,768 bytes add up to exactly 65,536. Filling the budget to the last byte is
  // not a truncation, so both are kept and the flag stays false.
  std::vector<std::string> exact = {std::string(32768, 'a'), std::string(32768, 'b')};
  EXPECT_EQ(ForgeCapCommentBodies(exact, 65536), (std::pair<size_t, bool>{2, false}));
  // With no budget left even an empty body is dropped, and dropping it counts as truncation. The
  // count stays at 2 and the flag turns true.
  exact.push_back("");
  EXPECT_EQ(ForgeCapCommentBodies(exact, 65536), (std::pair<size_t, bool>{2, true}));
  // A single body over the budget is cut rather than dropped, so the count is 1 and not 0. A
  // conversation thus keeps the start of its first comment however long that comment is.
  std::vector<std::string> one = {std::string(70000, 'c')};
  EXPECT_EQ(ForgeCapCommentBodies(one, 65536), (std::pair<size_t, bool>{1, true}));
  // The 15 extra bytes are the marker: one for the newline, three for the ellipsis in UTF-8 and
  // eleven for "[truncated]".
  EXPECT_EQ(one[0].size(), 65536u + 15u);
  EXPECT_TRUE(one[0].ends_with("\n\xe2\x80\xa6[truncated]"));
  // A cap of 0 means no limit, not an empty result. The next line shows an ordinary cut: two bytes
  // kept out of three, then the marker.
  EXPECT_EQ(ForgeTrimToCap("abc", 0), "abc");
  EXPECT_EQ(ForgeTrimToCap("abc", 2), "ab\n\xe2\x80\xa6[truncated]");
}

// Unlike get-issue, list-issue-comments passes the caller's page and limit through and makes one
// request for them. The timeline is likewise read with a single request.
TEST_F(ForgeVerbs, CommentsAndTimeline) {
  Answers({R"([{"id":5,"user":{"login":"u"},"body":"x","created_at":"t"}])"});
  // The fields are asked for as id, body but come out as body, id: a selection is written with its
  // keys in byte order, whatever order the call used.
  EXPECT_EQ(Out(R"({"verb":"list-issue-comments","id":3,"page":2,"limit":10,"fields":["id","body"]})"),
            R"([{"body":"x","id":5}])");
  EXPECT_EQ(Runs(), Strings{"tea: api -X GET /repos/{owner}/{repo}/issues/3/comments?page=2&limit=10"});

  Reset();
  // The second event has values of the wrong type: an id that is a string and a type that is a
  // number. They become 0 and an empty string, and the missing actor becomes the empty user, so
  // one odd event does not fail the listing.
  Answers({R"([{"id":5,"type":"comment","user":{"login":"u","full_name":"U","id":9},"created_at":"t"},{"id":"x","type":3}])"});
  EXPECT_EQ(Out(R"({"verb":"get-issue-timeline","id":3})"),
            std::string(R"([{"id":5,"type":"comment","actor":{"login":"u","name":"U","id":9},"created_at":"t"},{"id":0,"type":"","actor":)") +
                kEmptyUser + R"(,"created_at":""}])");
  EXPECT_EQ(Runs(), Strings{"tea: api -X GET /repos/{owner}/{repo}/issues/3/timeline"});

  Reset();
  // The two calls below share this script without a Reset between them. The first takes null,
  // which counts as an empty list; the second takes 7, which is neither null nor a list and is an
  // error.
  Answers({"null", "7"});
  EXPECT_EQ(Out(R"({"verb":"list-issue-comments","id":3})"), "[]");
  EXPECT_TRUE(Out(R"({"verb":"get-issue-timeline","id":3})").starts_with("ERROR: forge: normalize timeline: "));
  for (auto [verb, msg] : {std::pair{"list-issue-comments", "list-issue-comments requires id"},
                           {"get-issue-timeline", "get-issue-timeline requires id"}}) {
    EXPECT_EQ(Out(std::string(R"({"verb":")") + verb + "\"}"), std::string("ERROR: forge: ") + msg);
  }
}

TEST_F(ForgeVerbs, IssueWritesAndLabels) {
  // The expected form of a created issue whose answer held only number, title and state: the other
  // keys are filled with defaults, and body is null rather than an empty string.
  const std::string issue12 = std::string(R"({"number":12,"title":"T","state":"open","body":null,"url":"","author":)") +
                              kEmptyUser +
                              R"(,"assignees":[],"labels":[],"comments":0,"created_at":"","updated_at":"","is_pull":false})";
  // In the first row the labels a, b, a become [1,2,1]: page 1 gives a=1, page 2 gives b=2, and
  // page 3 is not asked for because no name is still open. Order and repeats are kept. An unknown
  // name is known to be unknown only after an empty page, and then nothing is posted. GitHub gets
  // the names as they are, with no lookup.
  struct Case {
    std::string args;
    Strings answers;
    // For edit-issue on Gitea the order matters: labels are put first and the other fields patched
    // after. When a PATCH follows, its answer is the result; with labels alone there is none, so
    // the issue is read back. On GitHub labels travel inside the PATCH.
    Strings runs;
    std::string out;
  } cases[] = {
      // Gitea takes label ids; resolution stops at the page holding the last name asked.
      {R"({"verb":"create-issue","title":"T","labels":["a","b","a"]})",
       {R"([{"id":1,"name":"a"},{"id":9,"name":"c"}])", R"([{"id":2,"name":"b"}])", R"({"number":12,"title":"T","state":"open"})"},
       {"tea: api -X GET /repos/{owner}/{repo}/labels?limit=100&page=1",
        "tea: api -X GET /repos/{owner}/{repo}/labels?limit=100&page=2",
        R"(tea: api -X POST /repos/{owner}/{repo}/issues -d {"labels":[1,2,1],"title":"T"})"},
       issue12},
      {R"({"verb":"create-issue","title":"T","labels":["a","zz"]})", {R"([{"id":1,"name":"a"}])"},
       {"tea: api -X GET /repos/{owner}/{repo}/labels?limit=100&page=1",
        "tea: api -X GET /repos/{owner}/{repo}/labels?limit=100&page=2"},
       "ERROR: forge: unknown label \"zz\" in this repository"},
      {R"({"verb":"create-issue","title":"T","body":"B","labels":["a","b"],"host":"github.com"})",
       {R"({"number":12,"title":"T","state":"open"})"},
       {R"(gh: api --hostname github.com -X POST /repos/{owner}/{repo}/issues -H Content-Type: application/json --input - < {"body":"B","labels":["a","b"],"title":"T"})"}, ""},
      {R"({"verb":"create-issue","title":"T","host":"gitlab.com"})", {R"({"iid":4,"title":"T"})"},
       {R"(glab: api --hostname gitlab.com -X POST /projects/:fullpath/issues -H Content-Type: application/json --input - < {"title":"T"})"},
       std::string(R"({"number":4,"title":"T","state":"","body":null,"url":"","author":)") + kEmptyUser +
           R"(,"assignees":[],"labels":[],"comments":0,"created_at":"","updated_at":"","is_pull":false})"},
      {R"({"verb":"create-issue","body":"B"})", {}, {}, "ERROR: forge: create-issue requires title"},
      // Labels alone on Gitea: replaced with a PUT, then the issue read back.
      {R"({"verb":"edit-issue","id":3,"labels":["bug"]})",
       {R"([{"id":4,"name":"bug"}])", "[]", R"({"number":3,"title":"x"})"},
       {"tea: api -X GET /repos/{owner}/{repo}/labels?limit=100&page=1",
        R"(tea: api -X PUT /repos/{owner}/{repo}/issues/3/labels -d {"labels":[4]})",
        "tea: api -X GET /repos/{owner}/{repo}/issues/3"},
       std::string(R"({"number":3,"title":"x","state":"","body":null,"url":"","author":)") + kEmptyUser +
           R"(,"assignees":[],"labels":[],"comments":0,"created_at":"","updated_at":"","is_pull":false})"},
      {R"({"verb":"edit-issue","id":3,"labels":["bug"],"title":"N"})",
       {R"([{"id":4,"name":"bug"}])", "", R"({"number":3,"title":"N"})"},
       {"tea: api -X GET /repos/{owner}/{repo}/labels?limit=100&page=1",
        R"(tea: api -X PUT /repos/{owner}/{repo}/issues/3/labels -d {"labels":[4]})",
        R"(tea: api -X PATCH /repos/{owner}/{repo}/issues/3 -d {"title":"N"})"},
       ""},
      {R"({"verb":"edit-issue","id":3,"labels":["bug"],"host":"github.com"})", {R"({"number":3})"},
       {R"(gh: api --hostname github.com -X PATCH /repos/{owner}/{repo}/issues/3 -H Content-Type: application/json --input - < {"labels":["bug"]})"}, ""},
      {R"({"verb":"edit-issue","id":3,"set_state":"closed"})", {R"({"number":3,"state":"closed"})"},
       {R"(tea: api -X PATCH /repos/{owner}/{repo}/issues/3 -d {"state":"closed"})"}, ""},
      {R"({"verb":"edit-issue","id":3})", {}, {}, "ERROR: forge: edit-issue requires title, body, labels or set_state"},
      {R"({"verb":"edit-issue","title":"x"})", {}, {}, "ERROR: forge: edit-issue requires id"},
      {R"({"verb":"comment-issue","id":3,"body":"hi <b>"})", {R"({"id":77,"body":"hi <b>","user":{"login":"me"}})"},
       {R"(tea: api -X POST /repos/{owner}/{repo}/issues/3/comments -d {"body":"hi \u003cb\u003e"})"},
       R"({"body":"hi \u003cb\u003e","id":77,"user":{"login":"me"}})"},
      {R"({"verb":"comment-issue","id":3,"body":"x"})", {"  "},
       {R"(tea: api -X POST /repos/{owner}/{repo}/issues/3/comments -d {"body":"x"})"},
       "ERROR: forge: POST /repos/{owner}/{repo}/issues/3/comments: the write is unconfirmed: the forge's answer is empty"},
      {R"({"verb":"comment-issue","body":"x"})", {}, {}, "ERROR: forge: comment-issue requires id"},
      {R"({"verb":"comment-issue","id":3})", {}, {}, "ERROR: forge: comment-issue requires body"},
  };
  for (const auto& c : cases) {
    Reset();
    Answers(c.answers);
    std::string out = Out(c.args);
    EXPECT_EQ(Runs(), c.runs) << c.args;
    if (!c.out.empty()) {
      EXPECT_EQ(out, c.out) << c.args;
    }
  }
}

// Values are converted with care for odd input: an id such as "x5" is sent as it is but reported
// as number 0, deletions of 1.0 becomes the integer 1, and a file name that is a number becomes an
// empty string. A commit's author takes the login from the forge user and the name from the Git
// commit. GitLab pull listings ask for state=opened when the call names no state.
TEST_F(ForgeVerbs, PullReadsDiffCommitsFiles) {
  // These sit on both sides of the cap. 65,536 bytes must come back whole with truncated false,
  // and one byte more must set the flag.
  std::string exact(65536, 'd'), over(65537, 'd');
  struct Case {
    std::string args;
    Strings answers;
    Strings runs;
    std::string out;
  } cases[] = {
      {R"({"verb":"list-pulls","state":"open","page":2,"limit":10,"fields":["title","number"]})",
       {R"([{"number":1,"title":"a"},{"number":2,"title":"b"}])"},
       {"tea: api -X GET /repos/{owner}/{repo}/pulls?state=open&page=2&limit=10"},
       R"([{"number":1,"title":"a"},{"number":2,"title":"b"}])"},
      {R"({"verb":"list-pulls","head":"feature"})", {}, {},
       "ERROR: forge: list-pulls serves no head/base filter on the gitea backend; ask for the listing without "
       "them and match head.ref yourself"},
      {R"({"verb":"list-pulls","base":"main","host":"github.com"})", {}, {},
       "ERROR: forge: list-pulls serves no head/base filter on the github backend; ask for the listing without "
       "them and match head.ref yourself"},
      {R"({"verb":"list-pulls","host":"gitlab.com"})", {R"([{"iid":1}])"},
       {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests?state=opened",
        "glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests?state=opened&page=2"},
       std::string(R"([{"number":1,"title":"","state":"","body":null,"url":"","author":)") + kEmptyUser +
           R"(,"assignees":[],"labels":[],"comments":0,"created_at":"","updated_at":"","is_pull":true,"head":{"ref":"","sha":""},"base":{"ref":"","sha":""},"merged":false,"mergeable":false,"draft":false}])"},
      {R"({"verb":"get-pull-diff","id":5})", {exact}, {"tea: api -X GET /repos/{owner}/{repo}/pulls/5.diff"},
       R"({"number":5,"diff":")" + exact + R"(","truncated":false,"cap":65536})"},
      {R"({"verb":"get-pull-diff","id":"x5","fields":["number","truncated"]})", {over},
       {"tea: api -X GET /repos/{owner}/{repo}/pulls/x5.diff"}, R"({"number":0,"truncated":true})"},
      {R"({"verb":"get-pull-commits","id":5})",
       {R"([{"sha":"s","author":{"login":"l"},"commit":{"message":"m","author":{"name":"Git Name"}},"created":"t"}])"},
       {"tea: api -X GET /repos/{owner}/{repo}/pulls/5/commits?limit=100&page=1",
        "tea: api -X GET /repos/{owner}/{repo}/pulls/5/commits?limit=100&page=2"},
       R"([{"sha":"s","message":"m","author":{"login":"l","name":"Git Name","id":0},"created_at":"t"}])"},
      {R"({"verb":"get-pull-files","id":5})",
       {R"([{"filename":"a.c","status":"modified","additions":3,"deletions":1.0},{"filename":7}])"},
       {"tea: api -X GET /repos/{owner}/{repo}/pulls/5/files?limit=100&page=1",
        "tea: api -X GET /repos/{owner}/{repo}/pulls/5/files?limit=100&page=2"},
       R"([{"file":"a.c","status":"modified","additions":3,"deletions":1},{"file":"","status":"","additions":0,"deletions":0}])"},
      {R"({"verb":"get-pull-files","id":5})", {"{}"}, {"tea: api -X GET /repos/{owner}/{repo}/pulls/5/files?limit=100&page=1"},
       "ERROR: forge: normalize files: the answer is an object, not a list"},
      {R"({"verb":"get-pull-diff"})", {}, {}, "ERROR: forge: get-pull-diff requires id"},
      {R"({"verb":"get-pull-commits"})", {}, {}, "ERROR: forge: get-pull-commits requires id"},
      {R"({"verb":"get-pull-files"})", {}, {}, "ERROR: forge: get-pull-files requires id"},
      {R"({"verb":"get-pull"})", {}, {}, "ERROR: forge: get-pull requires id"},
  };
  for (const auto& c : cases) {
    Reset();
    Answers(c.answers);
    std::string out = Out(c.args);
    EXPECT_EQ(Runs(), c.runs) << c.args;
    // The diff row is over 65,000 bytes long, and a failed comparison prints both sides. Only the
    // first 400 bytes are compared, so the next line checks the full length, which would reveal a
    // cut or a marker further back.
    EXPECT_EQ(out.substr(0, 400), c.out.substr(0, 400)) << c.args;
    EXPECT_EQ(out.size(), c.out.size()) << c.args;
  }
  Reset();
  // The table's oversized row asks only for number and truncated. This call looks at the text:
  // exactly the first 65,536 bytes, then the marker.
  Answers({over});
  auto v = nlohmann::json::parse(Out(R"({"verb":"get-pull-diff","id":5})"));
  EXPECT_EQ(v["diff"].get<std::string>(), exact + "\n\xe2\x80\xa6[truncated]");
}

// A pull's conversation: its own comments, each review's text and each review's inline comments.
const Strings kConversation = {
    R"([{"id":10,"user":{"login":"a"},"body":"c1","created_at":"10:00"}])",
    "[]",
    R"([{"id":20,"user":{"login":"r"},"body":"LGTM","state":"APPROVED","submitted_at":"10:05"},{"id":21,"body":"","submitted_at":"10:06"}])",
    "[]",
    R"([{"id":30,"user":{"login":"r"},"body":"nit","path":"a.c","position":4,"created_at":"10:04"}])",
    "[]",
    R"([{"id":31,"body":"same time","path":"b.c","created_at":"10:00"}])",
    "[]",
};
// The runs pair up with the eight answers above, two pages per listing. Review 21 has an empty
// body but its inline comments are still requested, because a review without text of its own can
// carry them; here that is comment 31.
const Strings kConversationRuns = {
    "tea: api -X GET /repos/{owner}/{repo}/issues/5/comments?limit=100&page=1",
    "tea: api -X GET /repos/{owner}/{repo}/issues/5/comments?limit=100&page=2",
    "tea: api -X GET /repos/{owner}/{repo}/pulls/5/reviews?limit=100&page=1",
    "tea: api -X GET /repos/{owner}/{repo}/pulls/5/reviews?limit=100&page=2",
    "tea: api -X GET /repos/{owner}/{repo}/pulls/5/reviews/20/comments?limit=100&page=1",
    "tea: api -X GET /repos/{owner}/{repo}/pulls/5/reviews/20/comments?limit=100&page=2",
    "tea: api -X GET /repos/{owner}/{repo}/pulls/5/reviews/21/comments?limit=100&page=1",
    "tea: api -X GET /repos/{owner}/{repo}/pulls/5/reviews/21/comments?limit=100&page=2",
};

// The three sources are merged into one list ordered by created_at and then by id. A review counts
// by its submitted_at, and a review with no text gives no entry of its own.
TEST_F(ForgeVerbs, MergedPullConversation) {
  Answers(kConversation);
  // 10 and 31 share the time 10:00, so the lower id comes first although 31 was read last. Then
  // come 30 at 10:04 and review 20 at 10:05. Review 21 has an empty body and is absent.
  EXPECT_EQ(Out(R"({"verb":"list-pull-comments","id":5,"fields":["id","created_at"]})"),
            R"([{"created_at":"10:00","id":10},{"created_at":"10:00","id":31},{"created_at":"10:04","id":30},{"created_at":"10:05","id":20}])");
  EXPECT_EQ(Runs(), kConversationRuns);

  Reset();
  // get-pull reads the pull first and then makes the same eight requests, so its script is the
  // shared conversation with one answer put in front.
  Strings withPull = {R"({"number":5,"title":"p","head":{"ref":"f","sha":"abc"}})"};
  withPull.insert(withPull.end(), kConversation.begin(), kConversation.end());
  Answers(withPull);
  std::string out = Out(R"({"verb":"get-pull","id":5})");
  EXPECT_TRUE(out.starts_with(R"({"number":5,"title":"p","state":"","body":null,)")) << out;
  // Plain comments and review texts carry file, line and path too, left empty or 0, so entries
  // have one shape. For an inline comment, position becomes line, and the raw path appears under
  // both file and path.
  EXPECT_NE(out.find(R"("head":{"ref":"f","sha":"abc"},"base":{"ref":"","sha":""},"merged":false,"mergeable":false,"draft":false,"comment_list":[{"id":10,"author":{"login":"a","name":"","id":0},"body":"c1","created_at":"10:00","file":"","line":0,"path":""},{"id":31,)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"({"id":30,"author":{"login":"r","name":"","id":0},"body":"nit","created_at":"10:04","file":"a.c","line":4,"path":"a.c"},{"id":20,"author":{"login":"r","name":"","id":0},"body":"LGTM","created_at":"10:05","file":"","line":0,"path":""}],"truncated":false,"cap":65536})"),
            std::string::npos)
      << out;
  Strings runs = {"tea: api -X GET /repos/{owner}/{repo}/pulls/5"};
  runs.insert(runs.end(), kConversationRuns.begin(), kConversationRuns.end());
  EXPECT_EQ(Runs(), runs);

  // One review: its text and its inline comments, in time order.
  Reset();
  // With review_id the pull's own comments and its other reviews are not read. The script needs
  // just the review and its inline comments; the second page has no scripted answer and ends the
  // listing.
  Answers({R"({"id":20,"body":"LGTM","submitted_at":"10:05"})", kConversation[4]});
  EXPECT_EQ(Out(R"({"verb":"list-pull-comments","id":5,"review_id":20,"fields":["id"]})"), R"([{"id":30},{"id":20}])");
  EXPECT_EQ(Runs(), (Strings{"tea: api -X GET /repos/{owner}/{repo}/pulls/5/reviews/20",
                             "tea: api -X GET /repos/{owner}/{repo}/pulls/5/reviews/20/comments?limit=100&page=1",
                             "tea: api -X GET /repos/{owner}/{repo}/pulls/5/reviews/20/comments?limit=100&page=2"}));
  Reset();
  // A review_id of 0, here given as a string, names no review: the answer is an empty list and no
  // client is started. It must not be taken for a missing review_id, which would list the whole
  // conversation.
  EXPECT_EQ(Out(R"({"verb":"list-pull-comments","id":5,"review_id":"0"})"), "[]");
  EXPECT_EQ(Runs(), Strings{});

  // Reviews with their inline comments.
  Reset();
  // The indexes pick the review listing (2) and the inline comments of review 20 (4) and review 21
  // (6), each followed by the empty page that ends it.
  Answers({kConversation[2], "[]", kConversation[4], "[]", kConversation[6], "[]"});
  out = Out(R"({"verb":"list-pull-reviews","id":5,"fields":["id","comments"]})");
  // Reviews keep the forge's order, and their comments are nested rather than merged. Review 21 is
  // listed here despite its empty body. Selecting fields also sorts the keys of nested objects, so
  // author begins with id, unlike in the full form.
  EXPECT_EQ(out, R"([{"comments":[{"author":{"id":0,"login":"r","name":""},"body":"nit","created_at":"10:04","file":"a.c","id":30,"line":4,"path":"a.c"}],"id":20},{"comments":[{"author":{"id":0,"login":"","name":""},"body":"same time","created_at":"10:00","file":"b.c","id":31,"line":0,"path":"b.c"}],"id":21}])");
  EXPECT_EQ(Runs().size(), 6u);

  // A failing listing inside the conversation fails the whole verb.
  Reset();
  // The first two answers complete the comment listing and the error arrives on the review
  // listing. The comment already read is discarded, so a caller cannot mistake part of a
  // conversation for all of it.
  Answers({kConversation[0], "[]", R"({"message":"boom","errors":[]})"});
  EXPECT_EQ(Out(R"({"verb":"list-pull-comments","id":5})"), "ERROR: forge API error: boom");
  EXPECT_EQ(Out(R"({"verb":"list-pull-reviews"})"), "ERROR: forge: list-pull-reviews requires id");
  EXPECT_EQ(Out(R"({"verb":"list-pull-comments"})"), "ERROR: forge: list-pull-comments requires id");
}

// create-pull fills in what the call leaves out: the head from the current branch, the base from
// the origin's default branch. Both are trimmed, and a blank one counts as left out: " mine " is
// sent as mine, and a base of two spaces becomes trunk.
TEST_F(ForgeVerbs, PullWrites) {
  // The commit gives the checkout a history to branch from. The symbolic ref makes trunk the
  // origin's default without a fetch; the ref may name a branch that does not exist, since only
  // the name is used.
  Sh(repo_, "git commit -q --allow-empty -m one && git checkout -q -b feature/x && "
            "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/trunk");
  // The answer has a number but no title, so outputs built from it show that the title comes from
  // the forge's answer and not from the call.
  const std::string pull8 = R"({"number":8,"head":{"ref":"feature/x"}})";
  struct Case {
    // A setup changes the checkout for the rows after it as well, because Reset does not restore
    // the repository: the branch made above the table outlives it. The row that detaches HEAD must
    // therefore stay last.
    std::string setup;  // shell run in the checkout first
    std::string args;
    Strings answers;
    // Where the draft flag has no field in the API, the route differs. Gitea's rows expect a
    // refusal even for draft=false, GitLab's needs the current title first ("[Draft] Tidy" becomes
    // "Draft: Tidy"), and GitHub's edit needs two commands, the second to fetch the pull to
    // return.
    Strings runs;
    // An answer with a number is normalized into a pull. One without, such as {"id":99}, is passed
    // through as the forge sent it instead of failing an edit that was already made.
    std::string out;
  } cases[] = {
      {"", R"({"verb":"create-pull","title":"T","body":"B"})", {pull8},
       {R"(tea: api -X POST /repos/{owner}/{repo}/pulls -d {"base":"trunk","body":"B","head":"feature/x","title":"T"})"},
       std::string(R"({"number":8,"title":"","state":"","body":null,"url":"","author":)") + kEmptyUser +
           R"(,"assignees":[],"labels":[],"comments":0,"created_at":"","updated_at":"","is_pull":true,"head":{"ref":"feature/x","sha":""},"base":{"ref":"","sha":""},"merged":false,"mergeable":false,"draft":false})"},
      {"", R"({"verb":"create-pull","title":"T","head":" mine ","base":"  "})", {pull8},
       {R"(tea: api -X POST /repos/{owner}/{repo}/pulls -d {"base":"trunk","head":"mine","title":"T"})"}, ""},
      {"", R"({"verb":"create-pull","title":"T","draft":false})", {}, {},
       "ERROR: forge: this backend's pull API carries no draft field, so the forge would drop draft=false and "
       "answer a pull whose draft state it never read; on gitea a pull's draft state comes from the title "
       "convention the repository configures, which the API does not expose. Omit draft to take the forge's default"},
      // GitLab's draft is the title's prefix: a change of draft alone rewrites the title it reads.
      {"", R"({"verb":"edit-pull","id":8,"draft":true,"host":"gitlab.com"})",
       {R"({"iid":8,"title":"[Draft] Tidy"})", R"({"iid":8,"title":"Draft: Tidy","draft":true})"},
       {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/8",
        R"(glab: api --hostname gitlab.com -X PUT /projects/:fullpath/merge_requests/8 -H Content-Type: application/json --input - < {"title":"Draft: Tidy"})"},
       std::string(R"({"number":8,"title":"Draft: Tidy","state":"","body":null,"url":"","author":)") + kEmptyUser +
           R"(,"assignees":[],"labels":[],"comments":0,"created_at":"","updated_at":"","is_pull":true,"head":{"ref":"","sha":""},"base":{"ref":"","sha":""},"merged":false,"mergeable":false,"draft":true})"},
      {"", R"({"verb":"create-pull","title":"T","draft":false,"host":"github.com"})", {pull8},
       {R"(gh: api --hostname github.com -X POST /repos/{owner}/{repo}/pulls -H Content-Type: application/json --input - < {"base":"trunk","draft":false,"head":"feature/x","title":"T"})"}, ""},
      // GitHub's REST API changes no draft flag: its client does, and the pull is read back.
      {"", R"({"verb":"edit-pull","id":8,"draft":true,"host":"github.com"})", {"", pull8},
       {"gh: pr ready 8 --undo --repo github.com/o/r", "gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/8"}, ""},
      {"", R"({"verb":"edit-pull","id":8,"set_state":"closed","title":"N"})", {R"({"id":99})"},
       {R"(tea: api -X PATCH /repos/{owner}/{repo}/pulls/8 -d {"state":"closed","title":"N"})"}, R"({"id":99})"},
      {"", R"({"verb":"edit-pull","id":8})", {}, {}, "ERROR: forge: edit-pull requires title, body, draft or set_state"},
      {"", R"({"verb":"edit-pull","title":"x"})", {}, {}, "ERROR: forge: edit-pull requires id"},
      {"", R"({"verb":"create-pull"})", {}, {}, "ERROR: forge: create-pull requires title"},
      // Neither the current branch nor the origin's default is readable: the forge's default branch
      // is the base, and the forge decides the head.
      {"git checkout -q --detach && git symbolic-ref --delete refs/remotes/origin/HEAD",
       R"({"verb":"create-pull","title":"T"})", {R"({"default_branch":"main"})", pull8},
       {"tea: api -X GET /repos/{owner}/{repo}", R"(tea: api -X POST /repos/{owner}/{repo}/pulls -d {"base":"main","title":"T"})"},
       ""},
  };
  for (const auto& c : cases) {
    Reset();
    // The setup has to run before the call, which reads the branch and the origin's default from
    // this checkout.
    if (!c.setup.empty()) Sh(repo_, c.setup);
    Answers(c.answers);
    std::string out = Out(c.args);
    EXPECT_EQ(Runs(), c.runs) << c.args;
    if (!c.out.empty()) {
      EXPECT_EQ(out, c.out) << c.args;
    }
  }
}

// With no merge_strategy on Gitea, the style comes from the repository: default_merge_style, then
// merge_method, then plain merge. Values are trimmed, so " squash " becomes squash and a blank one
// falls through to the next. A named strategy skips that read.
TEST_F(ForgeVerbs, MergeStrategyAndAnswers) {
  struct Case {
    std::string args;
    Strings answers;
    Strings runs;
    // A blank answer to the merge means success and gives {"ok":true}. Text that is not JSON is a
    // refusal and is quoted, and an object with a blank message is explained by its stderr
    // instead. On GitHub and GitLab the strategy goes into the body under other keys: merge_method
    // and squash.
    std::string out;
  } cases[] = {
      {R"({"verb":"merge-pull","id":5})", {R"({"default_merge_style":" squash ","merge_method":"rebase"})", ""},
       {"tea: api -X GET /repos/{owner}/{repo}", R"(tea: api -X POST /repos/{owner}/{repo}/pulls/5/merge -d {"Do":"squash"})"},
       R"({"ok":true})"},
      {R"({"verb":"merge-pull","id":5,"delete_branch":true})", {R"({"default_merge_style":"  ","merge_method":"rebase"})", "\n"},
       {"tea: api -X GET /repos/{owner}/{repo}",
        R"(tea: api -X POST /repos/{owner}/{repo}/pulls/5/merge -d {"Do":"rebase","delete_branch_after_merge":true})"},
       R"({"ok":true})"},
      {R"({"verb":"merge-pull","id":5})", {"{}", ""},
       {"tea: api -X GET /repos/{owner}/{repo}", R"(tea: api -X POST /repos/{owner}/{repo}/pulls/5/merge -d {"Do":"merge"})"},
       R"({"ok":true})"},
      {R"({"verb":"merge-pull","id":5,"merge_strategy":" rebase "})", {R"({"message":" ","stderr":" conflict in a.c "})"},
       {R"(tea: api -X POST /repos/{owner}/{repo}/pulls/5/merge -d {"Do":"rebase"})"},
       "ERROR: forge: merge refused: conflict in a.c"},
      {R"({"verb":"merge-pull","id":5,"merge_strategy":"merge"})", {"Please try again later"},
       {R"(tea: api -X POST /repos/{owner}/{repo}/pulls/5/merge -d {"Do":"merge"})"},
       "ERROR: forge: merge refused: Please try again later"},
      {R"({"verb":"merge-pull","id":5,"merge_strategy":"squash","host":"github.com"})",
       {R"({"merged":true,"sha":"x","message":"Pull Request successfully merged"})"},
       {R"(gh: api --hostname github.com -X PUT /repos/{owner}/{repo}/pulls/5/merge -H Content-Type: application/json --input - < {"merge_method":"squash"})"},
       R"({"merged":true,"message":"Pull Request successfully merged","sha":"x"})"},
      {R"({"verb":"merge-pull","id":5,"merge_strategy":"squash","host":"gitlab.com"})", {"[1]"},
       {R"(glab: api --hostname gitlab.com -X PUT /projects/:fullpath/merge_requests/5/merge -H Content-Type: application/json --input - < {"squash":true})"},
       "ERROR: the forge's answer is not a JSON object: it is an array"},
      // GitLab merges by the project's own method: nothing to read first.
      {R"({"verb":"merge-pull","id":5,"host":"gitlab.com"})", {R"({"iid":5,"state":"merged"})"},
       {R"(glab: api --hostname gitlab.com -X PUT /projects/:fullpath/merge_requests/5/merge -H Content-Type: application/json --input - < {})"},
       std::string(R"({"number":5,"title":"","state":"merged","body":null,"url":"","author":)") + kEmptyUser +
           R"(,"assignees":[],"labels":[],"comments":0,"created_at":"","updated_at":"","is_pull":true})"},
      {R"({"verb":"merge-pull","id":5})", {"[]"}, {"tea: api -X GET /repos/{owner}/{repo}"},
       "ERROR: forge: merge-pull: the repository's answer is not a JSON object, so its default merge style cannot be read: the forge's answer is not a JSON object: it is an array"},
      {R"({"verb":"merge-pull"})", {}, {}, "ERROR: forge: merge-pull requires id"},
  };
  for (const auto& c : cases) {
    Reset();
    Answers(c.answers);
    std::string out = Out(c.args);
    EXPECT_EQ(Runs(), c.runs) << c.args;
    EXPECT_EQ(out, c.out) << c.args;
  }
  Reset();
  // The run exits with 1, so the default style cannot be learned. The verb stops there rather than
  // fall back to plain merge; that fallback is for a repository that was read and names no style.
  Answer("", 1, "boom");
  EXPECT_EQ(Out(R"({"verb":"merge-pull","id":5})"),
            "ERROR: forge: merge-pull: cannot read the repository's default merge style, and no merge_strategy was "
            "named: forge(tea api -X GET /repos/{owner}/{repo}) exited non-zero: boom");
}

// Writes are checked before or after they are sent. edit-comment and delete-comment first fetch
// the comment and send nothing if that fails, is blank or is no object. review-pull looks at the
// answer instead: if the call had text and the returned review has none, the verb fails.
TEST_F(ForgeVerbs, ReviewsAndCommentWrites) {
  struct Case {
    std::string args;
    Strings answers;
    Strings runs;
    // For delete-comment the DELETE's answer need not be JSON: "gone" still gives {"ok":true}. An
    // object that reads as an API error, like the Forbidden one, fails the verb.
    std::string out;
  } cases[] = {
      {R"({"verb":"review-pull","id":5,"review_event":" Approve ","body":"verdict: ok","inline_comments":[{"file":"a.go","line":0,"body":""},{"file":"a.go","line":12,"body":"x"},{"line":3,"body":"y"}]})",
       {R"({"id":3,"body":"verdict: ok","state":"APPROVED"})"},
       {R"(tea: api -X POST /repos/{owner}/{repo}/pulls/5/reviews -d {"body":"verdict: ok","comments":[{"body":"","path":"a.go"},{"body":"x","new_position":12,"path":"a.go"},{"body":"y","new_position":3}],"event":"APPROVED"})"},
       R"({"body":"verdict: ok","id":3,"state":"APPROVED"})"},
      {R"({"verb":"review-pull","id":5,"review_event":"request_changes","host":"gitlab.com"})", {}, {},
       "ERROR: forge: review-pull: gitlab has no request-changes verdict; post the verdict in body with review_event "
       "comment and leave the merge request unapproved"},
      {R"({"verb":"review-pull","id":5,"review_event":"request-changes","body":"   "})", {R"({"id":3})"},
       {R"(tea: api -X POST /repos/{owner}/{repo}/pulls/5/reviews -d {"body":"   ","event":"REQUEST_CHANGES"})"}, R"({"id":3})"},
      {R"({"verb":"review-pull","id":5,"review_event":"comment","body":"see inline"})", {R"({"id":3,"body":" "})"},
       {R"(tea: api -X POST /repos/{owner}/{repo}/pulls/5/reviews -d {"body":"see inline","event":"COMMENT"})"},
       "ERROR: forge: review-pull: the forge answered with a review that carries no body, though the call carried "
       "one: the review's text did not land, and a session reads its verdict off the review's body"},
      {R"({"verb":"review-pull","id":5,"review_event":"approved"})", {}, {},
       "ERROR: forge: review-pull: unknown review_event \"approved\" (want approve, request-changes, comment)"},
      {R"({"verb":"review-pull","id":5})", {}, {},
       "ERROR: forge: review-pull requires review_event (approve, request-changes or comment)"},
      {R"({"verb":"review-pull","review_event":"approve"})", {}, {}, "ERROR: forge: review-pull requires id"},
      {R"({"verb":"comment-pull","id":5,"body":"hi"})", {R"({"id":50,"body":"hi"})"},
       {R"(tea: api -X POST /repos/{owner}/{repo}/issues/5/comments -d {"body":"hi"})"}, R"({"body":"hi","id":50})"},
      {R"({"verb":"comment-pull","id":5})", {}, {}, "ERROR: forge: comment-pull requires body"},
      {R"({"verb":"comment-pull","body":"x"})", {}, {}, "ERROR: forge: comment-pull requires id"},
      {R"({"verb":"edit-comment","comment_id":44,"body":"new"})", {R"({"id":44,"body":"old"})", R"({"id":44,"body":"new"})"},
       {"tea: api -X GET /repos/{owner}/{repo}/issues/comments/44",
        R"(tea: api -X PATCH /repos/{owner}/{repo}/issues/comments/44 -d {"body":"new"})"},
       R"({"body":"new","id":44})"},
      {R"({"verb":"edit-comment","comment_id":"44","body":"new"})", {" \n"},
       {"tea: api -X GET /repos/{owner}/{repo}/issues/comments/44"},
       "ERROR: forge: comment_id 44 names a comment of a kind neither verb writes — a review's own comment or an "
       "inline review comment — so no write was sent; take a comment_id from list-issue-comments"},
      {R"({"verb":"delete-comment","comment_id":44})", {"[1]"}, {"tea: api -X GET /repos/{owner}/{repo}/issues/comments/44"},
       "ERROR: forge: comment_id 44: the forge's answer is not a comment: the forge's answer is not a JSON object: it is an array"},
      {R"({"verb":"delete-comment","comment_id":44})", {R"({"id":44})", "gone"},
       {"tea: api -X GET /repos/{owner}/{repo}/issues/comments/44",
        "tea: api -X DELETE /repos/{owner}/{repo}/issues/comments/44"},
       R"({"ok":true})"},
      {R"({"verb":"delete-comment","comment_id":44})", {R"({"id":44})", R"({"message":"Forbidden","documentation_url":"d"})"},
       {"tea: api -X GET /repos/{owner}/{repo}/issues/comments/44",
        "tea: api -X DELETE /repos/{owner}/{repo}/issues/comments/44"},
       "ERROR: forge API error: Forbidden"},
      {R"({"verb":"edit-comment","comment_id":44})", {}, {}, "ERROR: forge: edit-comment requires body"},
      {R"({"verb":"edit-comment","body":"x"})", {}, {}, "ERROR: forge: edit-comment requires comment_id"},
      {R"({"verb":"delete-comment"})", {}, {}, "ERROR: forge: delete-comment requires comment_id"},
  };
  for (const auto& c : cases) {
    Reset();
    Answers(c.answers);
    std::string out = Out(c.args);
    EXPECT_EQ(Runs(), c.runs) << c.args;
    EXPECT_EQ(out, c.out) << c.args;
  }
  // A comment id that names nothing: the forge's failure behind the refusal, no write.
  Reset();
  Answer("", 1, "404 Not Found");
  EXPECT_EQ(Out(R"({"verb":"edit-comment","comment_id":44,"body":"x"})"),
            "ERROR: forge: comment_id 44 names no comment on this repository, so no write was sent: "
            "forge(tea api -X GET /repos/{owner}/{repo}/issues/comments/44) exited non-zero: 404 Not Found");
  // The one run is the lookup. A second would mean that the PATCH was sent to a comment that could
  // not be found.
  EXPECT_EQ(Runs().size(), 1u);
}

// ReviewStateFor trims, ignores case and takes underscore and hyphen alike, then gives the state
// word Gitea expects. SortPullComments reorders the list in place.
TEST(ForgeReviews, EventsAndOrder) {
  EXPECT_EQ(ReviewStateFor(" Approve "), "APPROVED");
  EXPECT_EQ(ReviewStateFor("REQUEST_CHANGES"), "REQUEST_CHANGES");
  EXPECT_EQ(ReviewStateFor("request-changes"), "REQUEST_CHANGES");
  EXPECT_EQ(ReviewStateFor("comment"), "COMMENT");
  // The event is "approve"; "approved" is the result word and is not accepted as input. The empty
  // optional is what lets review-pull refuse the call before it sends anything.
  EXPECT_FALSE(ReviewStateFor("approved").has_value());
  // The two entries with id 1 and time b differ only in n, so they show that equal keys keep their
  // input order. The rest follows from time, then id: 2 at a, both 1s at b, then 3 at b.
  json::Value list = json::Value::parse(
      R"([{"id":3,"created_at":"b"},{"id":2,"created_at":"a"},{"id":1,"created_at":"b"},{"id":1,"created_at":"b","n":2}])");
  SortPullComments(list);
  EXPECT_EQ(json::Encode(list),
            R"([{"id":2,"created_at":"a"},{"id":1,"created_at":"b"},{"id":1,"created_at":"b","n":2},{"id":3,"created_at":"b"}])");
}

// The first run fetches the pull for its head sha, and without one the verb stops. Gitea then
// reads the commit's combined status, gh lists the checks with its own command, and GitLab reads
// the merge request again for its pipeline and then pages through the jobs.
TEST_F(ForgeVerbs, ChecksOnEachForge) {
  // The sha abc reappears in Gitea's status path and in the outputs. GitLab rows script their own
  // first answer instead, since a merge request has its sha at the top level.
  const std::string pull = R"({"number":5,"head":{"sha":"abc"}})";
  const std::string job = R"([{"name":"j","status":"success","web_url":"w"}])";
  struct Case {
    std::string args;
    Strings answers;
    // Counted from 1, with 0 for none. The rows that use it say 2, the gh checks command that
    // follows the pull's fetch.
    int failing_run;  // a run that exits 1 after printing its answer
    Strings runs;
    // Gitea's overall state comes from the combined answer, not from the list: "warning" gives
    // success although lint failed. A total_count of 0 gives none even when the forge says
    // pending. On GitLab a missing pipeline gives none, but a pipeline without jobs gives success.
    // If the state is pending and wait is 0, deadline_hit is true.
    std::string out;
  } cases[] = {
      {R"({"verb":"get-pull-checks","id":5})", {pull, R"({"total_count":0,"state":"pending"})"}, 0,
       {"tea: api -X GET /repos/{owner}/{repo}/pulls/5", "tea: api -X GET /repos/{owner}/{repo}/commits/abc/status"},
       R"({"pull":5,"sha":"abc","state":"none","checks":[],"deadline_hit":false})"},
      {R"({"verb":"get-pull-checks","id":5,"wait":"0"})",
       {pull, R"({"total_count":4,"state":"warning","statuses":[{"context":"ci","status":"warning","target_url":"u"},{"context":"lint","status":"error"},1,{"context":"x","status":""}]})"},
       0, {"tea: api -X GET /repos/{owner}/{repo}/pulls/5", "tea: api -X GET /repos/{owner}/{repo}/commits/abc/status"},
       R"({"pull":5,"sha":"abc","state":"success","checks":[{"name":"ci","state":"success","url":"u"},{"name":"lint","state":"failure","url":""},{"name":"x","state":"pending","url":""}],"deadline_hit":false})"},
      // Pending with no wait: the first snapshot, marked.
      {R"({"verb":"get-pull-checks","id":" 5 ","wait":0})", {pull, R"({"total_count":1,"state":"pending","statuses":[]})"}, 0,
       {"tea: api -X GET /repos/{owner}/{repo}/pulls/%205%20", "tea: api -X GET /repos/{owner}/{repo}/commits/abc/status"},
       R"({"pull":5,"sha":"abc","state":"pending","checks":[],"deadline_hit":true})"},
      {R"({"verb":"get-pull-checks","id":5})", {R"({"number":5,"head":{"ref":"x"}})"}, 0,
       {"tea: api -X GET /repos/{owner}/{repo}/pulls/5"},
       "ERROR: forge: pull 5 carries no head sha; there is nothing to read checks for"},
      // gh exits non-zero while a check fails, but its list is read.
      {R"({"verb":"get-pull-checks","id":5,"host":"github.com"})",
       {pull, R"([{"name":"build","bucket":"fail","link":"l"},{"name":"t","state":"SUCCESS"},{"name":"p","bucket":"pending"}])"}, 2,
       {"gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/5", "gh: pr checks 5 --json name,bucket,link --repo github.com/o/r"},
       R"({"pull":5,"sha":"abc","state":"failure","checks":[{"name":"build","state":"failure","url":"l"},{"name":"t","state":"success","url":""},{"name":"p","state":"pending","url":""}],"deadline_hit":false})"},
      {R"({"verb":"get-pull-checks","id":5,"host":"github.com"})", {pull, "[]"}, 0,
       {"gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/5", "gh: pr checks 5 --json name,bucket,link --repo github.com/o/r"},
       R"({"pull":5,"sha":"abc","state":"none","checks":[],"deadline_hit":false})"},
      {R"({"verb":"get-pull-checks","id":5,"host":"github.com"})", {pull, "no checks reported"}, 2,
       {"gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/5", "gh: pr checks 5 --json name,bucket,link --repo github.com/o/r"},
       "ERROR: forge(gh pr checks 5 --json name,bucket,link --repo github.com/o/r) exited non-zero: exit status 1"},
      {R"({"verb":"get-pull-checks","id":5,"host":"github.com"})", {pull, "{}"}, 0,
       {"gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/5", "gh: pr checks 5 --json name,bucket,link --repo github.com/o/r"},
       "ERROR: forge: normalize checks: the answer is an object, not a list"},
      // Refused before anything is asked of the forge.
      {R"({"verb":"get-pull-checks","id":"-w","host":"github.com"})", {pull}, 0, {},
       "ERROR: forge: get-pull-checks: id \"-w\" names no pull (gh would read it as an option)"},
      // GitLab: status words are not lower-cased, so FAILED is still pending.
      {R"({"verb":"get-pull-checks","id":5,"host":"gitlab.com","wait":0})",
       {R"({"sha":"abc"})", R"({"head_pipeline":{"id":77}})", R"([{"name":"j1","status":"success","web_url":"w"},{"name":"j2","status":"FAILED"}])"}, 0,
       {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/5", "glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/5",
        "glab: api --hostname gitlab.com -X GET /projects/:fullpath/pipelines/77/jobs?per_page=100&page=1",
        "glab: api --hostname gitlab.com -X GET /projects/:fullpath/pipelines/77/jobs?per_page=100&page=2"},
       R"({"pull":5,"sha":"abc","state":"pending","checks":[{"name":"j1","state":"success","url":"w"},{"name":"j2","state":"pending","url":""}],"deadline_hit":true})"},
      {R"({"verb":"get-pull-checks","id":5,"host":"gitlab.com"})", {R"({"sha":"abc"})", R"({"head_pipeline":null})"}, 0,
       {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/5", "glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/5"},
       R"({"pull":5,"sha":"abc","state":"none","checks":[],"deadline_hit":false})"},
      {R"({"verb":"get-pull-checks","id":5,"host":"gitlab.com"})", {R"({"sha":"abc"})", R"({"head_pipeline":{"id":77}})", "[]"}, 0,
       {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/5", "glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/5",
        "glab: api --hostname gitlab.com -X GET /projects/:fullpath/pipelines/77/jobs?per_page=100&page=1"},
       R"({"pull":5,"sha":"abc","state":"success","checks":[],"deadline_hit":false})"},
      {R"({"verb":"get-pull-checks","id":5,"host":"gitlab.com"})", {R"({"iid":5})"}, 0,
       {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/5"},
       "ERROR: forge: pull 5 carries no head sha; there is nothing to read checks for"},
      {R"({"verb":"get-pull-checks"})", {}, 0, {}, "ERROR: forge: get-pull-checks requires id"},
  };
  for (const auto& c : cases) {
    Reset();
    Answers(c.answers);
    // The file is named after the run's number, and its content is the exit code the fake client
    // ends with after printing its answer. It has to be in place before Out starts the clients.
    if (c.failing_run) Write(fake_ + "/status." + std::to_string(c.failing_run), "1");
    std::string out = Out(c.args);
    EXPECT_EQ(Runs(), c.runs) << c.args;
    EXPECT_EQ(out, c.out) << c.args;
  }

  // Nine full pages of jobs and an empty tenth are read whole; a tenth that still holds jobs
  // fails the verb.
  for (bool endless : {false, true}) {
    // Both passes end with an empty page in the script. With nine pages of jobs it is the tenth
    // and closes the listing; with ten it would be the eleventh, which is beyond the bound and is
    // not asked for.
    Reset();
    Strings answers = {R"({"sha":"abc"})", R"({"head_pipeline":{"id":77}})"};
    for (int i = 0; i < (endless ? 10 : 9); ++i) answers.push_back(job);
    answers.push_back("[]");
    Answers(answers);
    std::string out = Out(R"({"verb":"get-pull-checks","id":5,"host":"gitlab.com"})");
    if (endless) {
      EXPECT_EQ(out,
                "ERROR: forge: the jobs listing of pipeline 77 is still advancing at the 10-page bound; it is not "
                "read whole, so no state is reported");
      // Two reads of the merge request and ten pages of jobs. The scripted empty page stays
      // unused, which proves that the bound stops the loop.
      EXPECT_EQ(Runs().size(), 12u);
    } else {
      EXPECT_EQ(nlohmann::json::parse(out)["checks"].size(), 9u);
      // The same 12 runs as the endless case, with the tenth page empty this time. The bound is on
      // requests, so the largest listing that can be read whole has nine pages with jobs.
      EXPECT_EQ(Runs().size(), 12u);
    }
  }
}

// This test builds the back end by hand instead of going through Out, because it needs to set the
// pause between polls, replace the runner and pass a context it can cancel.
TEST_F(ForgeVerbs, ChecksPollUntilSettledOrTheCallEnds) {
  CliBackend b;
  b.kind = ForgeKind::kGitea;
  b.program = "tea";
  b.host = "gitea.example.com";
  b.run = RunForgeCmd;
  // A short pause keeps the polling fast. The wait below is an hour, so the loop ends because the
  // checks settle and not because time runs out.
  b.poll_every = 1ms;
  ForgeArgs a;
  a.verb = "get-pull-checks";
  a.id = "5";
  // The field holds the argument as JSON text, so the quotes are part of the value.
  a.wait = "\"1h\"";
  const std::string pending = R"({"total_count":1,"state":"pending","statuses":[{"context":"ci","status":"pending"}]})";
  // One answer for the pull and three snapshots: pending, pending, success.
  Answers({R"({"head":{"sha":"abc"}})", pending, pending,
           R"({"total_count":1,"state":"success","statuses":[{"context":"ci","status":"success"}]})"});
  auto r = b.Call(Context::Background(), repo_, a);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, R"({"pull":5,"sha":"abc","state":"success","checks":[{"name":"ci","state":"success","url":""}],"deadline_hit":false})");
  // The pull is fetched once and each poll asks just for the status, so the sha stays the same for
  // the whole wait even if the branch moves on.
  EXPECT_EQ(Runs().size(), 4u);

  // The call's context ends during a pause: the snapshot in hand, marked.
  Reset();
  Answers({R"({"head":{"sha":"abc"}})", pending});
  // With a pause of an hour a third request cannot happen by chance during the test. Ending the
  // context is the one quick way out, so a loop that ignored it would hang here.
  b.poll_every = 1h;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int runs = 0;
  // The init capture gives the lambda its own copy of cancel, which is a structured binding and
  // could not be captured by name before C++20. The parameter c is the context passed to the
  // runner and is handed on unchanged.
  b.run = [&, cancel = cancel](const Context& c, const std::string& cwd, const std::string& program,
                               const std::vector<std::string>& args, const std::optional<std::string>& input) {
    auto out = RunForgeCmd(c, cwd, program, args, input);
    // Run 1 is the pull and run 2 the first snapshot. The cancel comes after the command has
    // finished, so its output is complete and the context is found ended in the pause that
    // follows, not during the request.
    if (++runs == 2) cancel();
    return out;
  };
  r = b.Call(ctx, repo_, a);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // An ended context is not an error once a snapshot exists: the last state is returned, and
  // deadline_hit tells the caller that it is not final.
  EXPECT_EQ(*r, R"({"pull":5,"sha":"abc","state":"pending","checks":[{"name":"ci","state":"pending","url":""}],"deadline_hit":true})");
  EXPECT_EQ(runs, 2);

  // gh prints its list and exits non-zero while checks are pending; the loop reads it and polls on.
  Reset();
  CliBackend gh = b;
  gh.kind = ForgeKind::kGitHub;
  gh.program = "gh";
  // The copy also took over the counting runner, which holds references to this test's locals and
  // its cancel. The plain runner replaces it.
  gh.run = RunForgeCmd;
  gh.poll_every = 1ms;
  Answers({R"({"head":{"sha":"abc"}})", R"([{"name":"ci","bucket":"pending","link":"l"}])",
           R"([{"name":"ci","bucket":"pass","link":"l"}])"});
  // Run 2 is the first checks command, made to exit with 8, the code gh uses for checks that are
  // still pending. The loop must trust the printed list over the exit code, or it would fail here
  // instead of polling again.
  Write(fake_ + "/status.2", "8");
  r = gh.Call(Context::Background(), repo_, a);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, R"({"pull":5,"sha":"abc","state":"success","checks":[{"name":"ci","state":"success","url":"l"}],"deadline_hit":false})");
  EXPECT_EQ(Runs(), (Strings{"gh: api -X GET /repos/{owner}/{repo}/pulls/5", "gh: pr checks 5 --json name,bucket,link",
                             "gh: pr checks 5 --json name,bucket,link"}));

  // A failing snapshot after good ones fails the verb.
  Reset();
  // The pending snapshot was good, but the next poll is answered with an API error. Unlike an
  // ended context, this discards the snapshot in hand, so the caller does not take an old state
  // for a current one.
  Answers({R"({"head":{"sha":"abc"}})", pending, R"({"message":"gone","url":"u"})"});
  b.run = RunForgeCmd;
  b.poll_every = 1ms;
  r = b.Call(Context::Background(), repo_, a);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "forge API error: gone");
}

// NormCheckState reduces the forges' words to three states, and CombinedCheckState folds a list of
// them into one. The verbs use the fold where the forge gives no overall state, as in the gh and
// GitLab rows above.
TEST(ForgeChecks, StatusWords) {
  for (const char* w : {"fail", "failure", "error", "canceled", "cancelled"}) EXPECT_EQ(NormCheckState(w), "failure") << w;
  for (const char* w : {"pass", "success", "skipped", "skipping", "warning"}) EXPECT_EQ(NormCheckState(w), "success") << w;
  // A word that is not recognized is pending, so an unfamiliar status keeps a wait going instead
  // of reporting a result. Case matters: "Success" is unknown here, and callers that want it
  // accepted must lower it first, as the SUCCESS in the gh rows shows.
  for (const char* w : {"", "Success", "queued", "running"}) EXPECT_EQ(NormCheckState(w), "pending") << w;
  // An empty list has nothing failing or pending and so counts as success. The state "none" has to
  // be decided before this call, by the code that knows whether there was anything to check.
  EXPECT_EQ(CombinedCheckState({}), "success");
  // Failure outranks pending, so a wait can end at the first failed check without the others
  // finishing. On the next line pending outranks success, which therefore needs every check to
  // have passed.
  EXPECT_EQ(CombinedCheckState({{"a", "pending", ""}, {"b", "failure", ""}}), "failure");
  EXPECT_EQ(CombinedCheckState({{"a", "pending", ""}, {"b", "success", ""}}), "pending");
  EXPECT_EQ(CombinedCheckState({{"a", "success", ""}, {"b", "success", ""}}), "success");
}

}  // namespace
}  // namespace kiv::toolhost

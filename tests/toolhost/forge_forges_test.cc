// Each forge verb on GitHub and GitLab against stand-in gh and glab clients answering in those
// forges' own JSON: the client's flags, method, path, query and body of every request (a body on
// standard input), and the neutral answer the verb makes of the forge's.
#include <gtest/gtest.h>

#include "toolhost/forge_fixture.h"

namespace kiv::toolhost {
namespace {

using Strings = std::vector<std::string>;

// ---- GitHub's answers ----
const std::string kHubIssue =
    R"({"id":1001,"node_id":"I_1","number":7,"title":"Crash on start","state":"open","body":"It crashes",)"
    R"("html_url":"https://github.com/o/r/issues/7","user":{"login":"ann","id":11,"type":"User"},)"
    R"("assignees":[{"login":"bob","id":12}],"labels":[{"id":5,"name":"bug","color":"d73a4a"}],"comments":1,)"
    R"("created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-03T03:04:05Z"})";
// What the tool must make of kHubIssue: html_url turns into url, user into author, and the issue's
// own id, its node_id and the label's id fall away. GitHub's short user objects carry no display
// name, so name is an empty string instead of being absent. Outputs are compared as text, so the
// order of the keys counts as much as their values.
const std::string kHubIssueNeutral =
    R"({"number":7,"title":"Crash on start","state":"open","body":"It crashes","url":"https://github.com/o/r/issues/7",)"
    R"("author":{"login":"ann","name":"","id":11},"assignees":[{"login":"bob","name":"","id":12}],)"
    R"("labels":[{"name":"bug","color":"d73a4a"}],"comments":1,"created_at":"2026-01-02T03:04:05Z",)"
    R"("updated_at":"2026-01-03T03:04:05Z","is_pull":false})";
// This pull has a null merged_at and carries no merged, mergeable or comments field, which makes
// it show the values the neutral form falls back on.
const std::string kHubPull =
    R"({"id":2001,"number":8,"title":"Tidy","state":"open","body":"B","html_url":"https://github.com/o/r/pull/8",)"
    R"("user":{"login":"ann","id":11},"assignees":[],"labels":[],"draft":true,"merged_at":null,)"
    R"("head":{"ref":"feature","sha":"h1","repo":{"full_name":"o/r"}},"base":{"ref":"main","sha":"b1","repo":{"full_name":"o/r"}},)"
    R"("created_at":"2026-01-04T00:00:00Z","updated_at":"2026-01-05T00:00:00Z"})";
// Fields that kHubPull lacks take zero values: comments is 0 and mergeable is false even though
// the forge said nothing about either. Head and base keep their ref and sha and lose the repo. A
// pull has the keys of an issue in the same order, followed by head, base, merged, mergeable and
// draft.
const std::string kHubPullNeutral =
    R"({"number":8,"title":"Tidy","state":"open","body":"B","url":"https://github.com/o/r/pull/8",)"
    R"("author":{"login":"ann","name":"","id":11},"assignees":[],"labels":[],"comments":0,)"
    R"("created_at":"2026-01-04T00:00:00Z","updated_at":"2026-01-05T00:00:00Z","is_pull":true,)"
    R"("head":{"ref":"feature","sha":"h1"},"base":{"ref":"main","sha":"b1"},"merged":false,"mergeable":false,"draft":true})";
// Serves as the answer to reads and to writes. The reading verbs turn user into author with an
// empty name, while comment-issue, comment-pull and edit-comment hand the object on with user as
// it is and the keys sorted.
const std::string kHubComment =
    R"({"id":501,"user":{"login":"bob","id":12},"body":"Seen it too","created_at":"2026-01-02T05:00:00Z"})";
// Its state comes out as REQUEST_CHANGES in list-pull-reviews. When the review's text is listed as
// a comment of the conversation, submitted_at supplies created_at, since a review has no field of
// that name here.
const std::string kHubReview =
    R"({"id":91,"user":{"login":"rev","id":13},"body":"fix it","state":"CHANGES_REQUESTED","submitted_at":"2026-01-06T00:00:00Z"})";
const std::string kHubReviewComment =
    R"({"id":92,"user":{"login":"rev","id":13},"body":"nit","path":"a.go","position":3,"line":12,"side":"RIGHT",)"
    R"("created_at":"2026-01-05T12:00:00Z"})";

// ---- GitLab's answers ----
const std::string kLabUser = R"({"id":11,"username":"ann","name":"Ann Lee","state":"active"})";
// GitLab numbers an issue twice: id 9001 is unique across the server and iid 7 within the project.
// Only the iid may appear in request paths and as number, so the two differ on purpose-built data
// such as this. The singular assignee repeats the first of assignees and must not add a second
// entry.
const std::string kLabIssue =
    R"({"id":9001,"iid":7,"project_id":3,"title":"Crash on start","description":"It crashes","state":"opened",)"
    R"("created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-03T03:04:05Z","labels":["bug"],)"
    R"("author":{"id":11,"username":"ann","name":"Ann Lee"},"assignees":[{"id":12,"username":"bob","name":"Bob"}],)"
    R"("assignee":{"id":12,"username":"bob","name":"Bob"},"user_notes_count":1,"web_url":"https://gitlab.com/o/r/-/issues/7"})";
// The renames differ from GitHub's: iid to number, description to body, username to login,
// user_notes_count to comments, and the state "opened" to "open". Labels arrive as bare names, so
// color is empty. The keys match kHubIssueNeutral in name and order, which is the point of the
// neutral form.
const std::string kLabIssueNeutral =
    R"({"number":7,"title":"Crash on start","state":"open","body":"It crashes","url":"https://gitlab.com/o/r/-/issues/7",)"
    R"("author":{"login":"ann","name":"Ann Lee","id":11},"assignees":[{"login":"bob","name":"Bob","id":12}],)"
    R"("labels":[{"name":"bug","color":""}],"comments":1,"created_at":"2026-01-02T03:04:05Z",)"
    R"("updated_at":"2026-01-03T03:04:05Z","is_pull":false})";
// The base commit b1 appears only inside diff_refs. Review rows replay this object too, because an
// inline comment has to repeat all three of its commit hashes. The title carries the draft marker,
// which edit-pull removes when it clears the draft state.
const std::string kLabMR =
    R"({"id":9101,"iid":8,"title":"Draft: Tidy","description":"B","state":"opened","draft":true,)"
    R"("source_branch":"feature","target_branch":"main","sha":"h1","merge_status":"can_be_merged",)"
    R"("diff_refs":{"base_sha":"b1","head_sha":"h1","start_sha":"s1"},"author":{"id":11,"username":"ann","name":"Ann Lee"},)"
    R"("assignees":[],"labels":[],"user_notes_count":2,"web_url":"https://gitlab.com/o/r/-/merge_requests/8",)"
    R"("created_at":"2026-01-04T00:00:00Z","updated_at":"2026-01-05T00:00:00Z"})";
// The merge_status value can_be_merged becomes mergeable true, and base.sha is taken from
// diff_refs. Reading leaves the Draft prefix in the title and reports draft as well, so a caller
// sees both.
const std::string kLabMRNeutral =
    R"({"number":8,"title":"Draft: Tidy","state":"open","body":"B","url":"https://gitlab.com/o/r/-/merge_requests/8",)"
    R"("author":{"login":"ann","name":"Ann Lee","id":11},"assignees":[],"labels":[],"comments":2,)"
    R"("created_at":"2026-01-04T00:00:00Z","updated_at":"2026-01-05T00:00:00Z","is_pull":true,)"
    R"("head":{"ref":"feature","sha":"h1"},"base":{"ref":"main","sha":"b1"},"merged":false,"mergeable":true,"draft":true})";
// A plain note: system is false and type is null. Such a note counts as a comment, and it is the
// kind that edit-comment agrees to write to.
const std::string kLabNote =
    R"({"id":601,"type":null,"body":"Seen it too","author":{"id":12,"username":"bob","name":"Bob"},)"
    R"("created_at":"2026-01-02T05:00:00Z","system":false,"noteable_type":"Issue"})";
// With system true the note records an event and its body names it. Comment lists therefore leave
// it out, while the timeline turns the body "closed" into the entry's type; an ordinary note gets
// the type "comment" there.
const std::string kLabSystemNote =
    R"({"id":602,"type":null,"body":"closed","author":{"id":11,"username":"ann","name":"Ann Lee"},)"
    R"("created_at":"2026-01-02T06:00:00Z","system":true,"noteable_type":"Issue"})";
// A note tied to a place in the diff. Its new_path and new_line become file and line, and path
// repeats file. It shares the notes list with ordinary comments, so it turns up in a merge
// request's conversation, yet edit-comment refuses it by its type.
const std::string kLabDiffNote =
    R"({"id":603,"type":"DiffNote","body":"nit","author":{"id":13,"username":"rev","name":"Rev"},)"
    R"("created_at":"2026-01-05T12:00:00Z","system":false,"noteable_type":"MergeRequest",)"
    R"("position":{"base_sha":"b1","start_sha":"s1","head_sha":"h1","old_path":"a.go","new_path":"a.go","position_type":"text","old_line":null,"new_line":12}})";
// One changed and one new file, with hunks only, as GitLab sends no file headers here. The tool
// has to build the header lines itself, and uses /dev/null as the old side of b.go because
// new_file is true. Counting the plus and minus lines gives 1 and 1 for a.go, 2 and 0 for b.go. In
// these raw strings \n stays a JSON escape and is not a line break.
const std::string kLabDiffs =
    R"([{"old_path":"a.go","new_path":"a.go","new_file":false,"renamed_file":false,"deleted_file":false,)"
    R"("diff":"@@ -1 +1 @@\n-a\n+b\n"},{"old_path":"b.go","new_path":"b.go","new_file":true,"renamed_file":false,)"
    R"("deleted_file":false,"diff":"@@ -0,0 +1,2 @@\n+x\n+y\n"}])";

// One tool call with the canned client answers it meets and everything expected of it. A row whose
// runs are empty states that the tool refuses the call before starting any client, so nothing has
// reached the forge.
struct Row {
  std::string args;
  Strings answers;  // the forge's answers, one per run in order; later runs answer []
  // Counts from 1, and 0 means that no run fails. The row still keeps an empty entry for that run
  // in answers, so the answers after it stay on their own run numbers.
  int failing_run;  // a run that prints nothing and exits 1 with "404 Not Found"
  // Compared whole and in order, so one request too many, such as a further page, fails the row
  // just as a missing one does.
  Strings runs;
  // The exact output text. A refusal begins with "ERROR: ", and Check then expects exit code 1
  // without the row having to say so.
  std::string out;
};

// The origin points at a host that is neither GitHub nor GitLab, so the host argument in a row
// decides which client runs. The owner and repository name still come from the origin, as the
// edit-pull row shows by passing o/r to gh.
class ForgeOnEachForge : public ForgeTest {
 protected:
  // The base class has to run first, because it creates the repository that Origin adds a remote
  // to.
  void SetUp() override {
    ForgeTest::SetUp();
    Origin("https://gitea.example.com/o/r.git");
  }
  // Plays the rows one after another in the same repository, each from a clean slate. A call that
  // returns an error instead of a result ends the whole table, since ASSERT returns from this
  // function, while a mismatch in exit code, runs or output is recorded and the next row still
  // runs. The row's arguments are streamed into the run and output checks, so a failure can be
  // traced to its row.
  void Check(const std::vector<Row>& rows) {
    for (const auto& c : rows) {
      // Also deletes the run counter, so the client's runs count from 1 again and match the
      // numbered answers of the next row.
      Reset();
      Answers(c.answers);
      // Has to follow Answers, because it overwrites the files written for that run number with
      // empty output, status 1 and the 404 text.
      if (c.failing_run) Answer("", 1, "404 Not Found", c.failing_run);
      auto r = Call(c.args);
      ASSERT_TRUE(r.has_value()) << c.args << ": " << r.error().message();
      // A failure reported by the tool is still a result, with its text in Output. This line ties
      // the two signs together: exit code 1 exactly when the output starts with "ERROR: ".
      EXPECT_EQ(r->ExitCode, r->Output.starts_with("ERROR: ") ? 1 : 0) << r->Output;
      EXPECT_EQ(Runs(), c.runs) << c.args;
      EXPECT_EQ(r->Output, c.out) << c.args;
    }
  }
};

TEST_F(ForgeOnEachForge, IdentityAndIssues) {
  // A conversation is read until a page comes back empty, not until one is short: one comment on
  // page 1 still leads to a request for page 2, which the default answer [] ends. A verb given
  // page or limit here makes a single request. With fields, the keys come out sorted whatever
  // order was asked for, so comment_list precedes number; without them the fixed neutral order
  // holds. In the timeline the committed event has no id or actor, so it gets id 0 and an empty
  // actor, and its git author is not used.
  Check({
      // current-user
      {R"({"verb":"current-user","host":"github.com"})", {R"({"login":"ann","id":11,"name":"Ann Lee"})"}, 0,
       {"gh: api --hostname github.com -X GET /user"}, R"({"login":"ann","name":"Ann Lee","id":11})"},
      {R"({"verb":"current-user","host":"gitlab.com"})", {kLabUser}, 0, {"glab: api --hostname gitlab.com -X GET /user"},
       R"({"login":"ann","name":"Ann Lee","id":11})"},
      // list-repos
      {R"({"verb":"list-repos","limit":5,"host":"github.com"})",
       {R"([{"name":"r","full_name":"o/r","owner":{"login":"o","id":1},"default_branch":"main","html_url":"https://github.com/o/r"}])"},
       0, {"gh: api --hostname github.com -X GET /user/repos?per_page=5"},
       R"([{"name":"r","owner":"o","default_branch":"main","url":"https://github.com/o/r"}])"},
      {R"({"verb":"list-repos","limit":5,"host":"gitlab.com"})",
       {R"([{"id":3,"name":"R app","path":"r","path_with_namespace":"grp/sub/r","namespace":{"id":4,"full_path":"grp/sub"},"default_branch":"main","web_url":"https://gitlab.com/grp/sub/r"}])"},
       0, {"glab: api --hostname gitlab.com -X GET /projects?membership=true&per_page=5"},
       R"([{"name":"r","owner":"grp/sub","default_branch":"main","url":"https://gitlab.com/grp/sub/r"}])"},
      {R"({"verb":"list-repos","owner":"grp","limit":3,"host":"gitlab.com","fields":["name"]})", {"[]"}, 0,
       {"glab: api --hostname gitlab.com -X GET /users/grp/projects?per_page=3"}, "[]"},
      // list-issues
      {R"({"verb":"list-issues","state":"open","labels":["bug","ui"],"limit":10,"page":2,"host":"github.com"})",
       {"[" + kHubIssue + "]"}, 0,
       {"gh: api --hostname github.com -X GET /repos/{owner}/{repo}/issues?state=open&labels=bug%2Cui&per_page=10&page=2"},
       "[" + kHubIssueNeutral + "]"},
      {R"({"verb":"list-issues","state":"open","labels":["bug","ui"],"limit":10,"page":2,"host":"gitlab.com"})",
       {"[" + kLabIssue + "]"}, 0,
       {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/issues?state=opened&labels=bug%2Cui&per_page=10&page=2"},
       "[" + kLabIssueNeutral + "]"},
      // get-issue: the issue, then its conversation page by page (GitLab's system notes are history)
      {R"({"verb":"get-issue","id":7,"host":"github.com","fields":["number","comment_list","truncated"]})",
       {kHubIssue, "[" + kHubComment + "]"}, 0,
       {"gh: api --hostname github.com -X GET /repos/{owner}/{repo}/issues/7",
        "gh: api --hostname github.com -X GET /repos/{owner}/{repo}/issues/7/comments?per_page=100&page=1",
        "gh: api --hostname github.com -X GET /repos/{owner}/{repo}/issues/7/comments?per_page=100&page=2"},
       R"({"comment_list":[{"author":{"id":12,"login":"bob","name":""},"body":"Seen it too","created_at":"2026-01-02T05:00:00Z","id":501}],"number":7,"truncated":false})"},
      {R"({"verb":"get-issue","id":7,"host":"gitlab.com","fields":["number","comment_list","truncated"]})",
       {kLabIssue, "[" + kLabNote + "," + kLabSystemNote + "]"}, 0,
       {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/issues/7",
        "glab: api --hostname gitlab.com -X GET /projects/:fullpath/issues/7/notes?per_page=100&page=1&sort=asc&order_by=created_at",
        "glab: api --hostname gitlab.com -X GET /projects/:fullpath/issues/7/notes?per_page=100&page=2&sort=asc&order_by=created_at"},
       R"({"comment_list":[{"author":{"id":12,"login":"bob","name":"Bob"},"body":"Seen it too","created_at":"2026-01-02T05:00:00Z","id":601}],"number":7,"truncated":false})"},
      // list-issue-comments
      {R"({"verb":"list-issue-comments","id":7,"page":2,"limit":5,"host":"github.com"})", {"[" + kHubComment + "]"},
       0, {"gh: api --hostname github.com -X GET /repos/{owner}/{repo}/issues/7/comments?page=2&per_page=5"},
       R"([{"id":501,"author":{"login":"bob","name":"","id":12},"body":"Seen it too","created_at":"2026-01-02T05:00:00Z"}])"},
      {R"({"verb":"list-issue-comments","id":7,"page":2,"limit":5,"host":"gitlab.com"})", {"[" + kLabNote + "]"},
       0, {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/issues/7/notes?page=2&per_page=5&sort=asc&order_by=created_at"},
       R"([{"id":601,"author":{"login":"bob","name":"Bob","id":12},"body":"Seen it too","created_at":"2026-01-02T05:00:00Z"}])"},
      // get-issue-timeline
      {R"({"verb":"get-issue-timeline","id":7,"host":"github.com"})",
       {R"([{"id":801,"event":"labeled","actor":{"login":"ann","id":11},"created_at":"t1","label":{"name":"bug"}},)"
        R"({"event":"committed","sha":"abc","author":{"name":"A","date":"t3"}}])"},
       0, {"gh: api --hostname github.com -X GET /repos/{owner}/{repo}/issues/7/timeline?per_page=100"},
       R"([{"id":801,"type":"labeled","actor":{"login":"ann","name":"","id":11},"created_at":"t1"},)"
       R"({"id":0,"type":"committed","actor":{"login":"","name":"","id":0},"created_at":""}])"},
      {R"({"verb":"get-issue-timeline","id":7,"host":"gitlab.com"})", {"[" + kLabSystemNote + "," + kLabNote + "]"}, 0,
       {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/issues/7/notes?per_page=100&sort=asc&order_by=created_at"},
       R"([{"id":602,"type":"closed","actor":{"login":"ann","name":"Ann Lee","id":11},"created_at":"2026-01-02T06:00:00Z"},)"
       R"({"id":601,"type":"comment","actor":{"login":"bob","name":"Bob","id":12},"created_at":"2026-01-02T05:00:00Z"}])"},
      // create-issue: GitHub takes label names as a list, GitLab as one text and the body as description
      {R"({"verb":"create-issue","title":"T","body":"B","labels":["bug","ui"],"host":"github.com"})", {kHubIssue}, 0,
       {"gh: api --hostname github.com -X POST /repos/{owner}/{repo}/issues" + kIn + R"({"body":"B","labels":["bug","ui"],"title":"T"})"},
       kHubIssueNeutral},
      {R"({"verb":"create-issue","title":"T","body":"B","labels":["bug","ui"],"host":"gitlab.com"})", {kLabIssue}, 0,
       {"glab: api --hostname gitlab.com -X POST /projects/:fullpath/issues" + kIn + R"({"description":"B","labels":"bug,ui","title":"T"})"},
       kLabIssueNeutral},
      // edit-issue: GitLab edits with PUT and moves the state by an event
      {R"({"verb":"edit-issue","id":7,"title":"N","set_state":"closed","host":"github.com"})", {kHubIssue}, 0,
       {"gh: api --hostname github.com -X PATCH /repos/{owner}/{repo}/issues/7" + kIn + R"({"state":"closed","title":"N"})"},
       kHubIssueNeutral},
      {R"({"verb":"edit-issue","id":7,"title":"N","set_state":"closed","body":"D","host":"gitlab.com"})", {kLabIssue}, 0,
       {"glab: api --hostname gitlab.com -X PUT /projects/:fullpath/issues/7" + kIn + R"({"description":"D","state_event":"close","title":"N"})"},
       kLabIssueNeutral},
      {R"({"verb":"edit-issue","id":7,"set_state":"open","host":"gitlab.com","labels":["a"]})", {kLabIssue}, 0,
       {"glab: api --hostname gitlab.com -X PUT /projects/:fullpath/issues/7" + kIn + R"({"labels":"a","state_event":"reopen"})"},
       kLabIssueNeutral},
      {R"({"verb":"edit-issue","id":7,"set_state":"merged","host":"gitlab.com"})", {}, 0, {},
       "ERROR: forge: edit-issue: set_state \"merged\" has no gitlab equivalent: gitlab closes and reopens "
       "(set_state closed or open); a merge request is merged with merge-pull"},
      // comment-issue: the forge's comment passed through
      {R"({"verb":"comment-issue","id":7,"body":"hi","host":"github.com"})", {kHubComment}, 0,
       {"gh: api --hostname github.com -X POST /repos/{owner}/{repo}/issues/7/comments" + kIn + R"({"body":"hi"})"},
       R"({"body":"Seen it too","created_at":"2026-01-02T05:00:00Z","id":501,"user":{"id":12,"login":"bob"}})"},
      {R"({"verb":"comment-issue","id":7,"body":"hi","host":"gitlab.com"})", {R"({"id":604,"body":"hi","system":false})"}, 0,
       {"glab: api --hostname gitlab.com -X POST /projects/:fullpath/issues/7/notes" + kIn + R"({"body":"hi"})"},
       R"({"body":"hi","id":604,"system":false})"},
  });
}

// GitHub spreads a pull's conversation over issue comments, reviews and the inline comments of
// each review, so get-pull needs seven runs: the pull, then two pages for each of the three
// sources. The "[]" entries among its answers are the empty pages that end a source; the last one
// comes from the default. GitLab keeps it all in one notes list. There the diff note is answered
// first although it is the later one, so the expected order shows that the tool sorts by time, and
// the system note is left out.
TEST_F(ForgeOnEachForge, PullReads) {
  Check({
      // list-pulls: GitLab's merge requests and state words; GitHub has no merged filter
      {R"({"verb":"list-pulls","state":"open","limit":5,"host":"github.com"})", {"[" + kHubPull + "]"}, 0,
       {"gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls?state=open&per_page=5"}, "[" + kHubPullNeutral + "]"},
      {R"({"verb":"list-pulls","state":"open","limit":5,"host":"gitlab.com"})", {"[" + kLabMR + "]"}, 0,
       {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests?state=opened&per_page=5"}, "[" + kLabMRNeutral + "]"},
      {R"({"verb":"list-pulls","state":"merged","page":3,"host":"gitlab.com","fields":["number","merged","state"]})",
       {R"([{"iid":4,"state":"merged"}])"}, 0,
       {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests?state=merged&page=3",
        "glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests?state=merged&page=4"},
       R"([{"merged":true,"number":4,"state":"merged"}])"},
      {R"({"verb":"list-pulls","state":"merged","host":"github.com"})", {}, 0, {},
       "ERROR: forge: list-pulls: github filters pulls as open or closed only, and a merged pull is closed; list "
       "state closed and read merged"},
      // get-pull: the pull and its merged conversation
      {R"({"verb":"get-pull","id":8,"host":"github.com","fields":["number","comment_list"]})",
       {kHubPull, "[" + kHubComment + "]", "[]", "[" + kHubReview + "]", "[]", "[" + kHubReviewComment + "]"}, 0,
       {"gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/8",
        "gh: api --hostname github.com -X GET /repos/{owner}/{repo}/issues/8/comments?per_page=100&page=1",
        "gh: api --hostname github.com -X GET /repos/{owner}/{repo}/issues/8/comments?per_page=100&page=2",
        "gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/8/reviews?per_page=100&page=1",
        "gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/8/reviews?per_page=100&page=2",
        "gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/8/reviews/91/comments?per_page=100&page=1",
        "gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/8/reviews/91/comments?per_page=100&page=2"},
       R"({"comment_list":[)"
       R"({"author":{"id":12,"login":"bob","name":""},"body":"Seen it too","created_at":"2026-01-02T05:00:00Z","file":"","id":501,"line":0,"path":""},)"
       R"({"author":{"id":13,"login":"rev","name":""},"body":"nit","created_at":"2026-01-05T12:00:00Z","file":"a.go","id":92,"line":12,"path":"a.go"},)"
       R"({"author":{"id":13,"login":"rev","name":""},"body":"fix it","created_at":"2026-01-06T00:00:00Z","file":"","id":91,"line":0,"path":""}],"number":8})"},
      {R"({"verb":"get-pull","id":8,"host":"gitlab.com","fields":["number","draft","comment_list"]})",
       {kLabMR, "[" + kLabDiffNote + "," + kLabNote + "," + kLabSystemNote + "]"}, 0,
       {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/8",
        "glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/8/notes?per_page=100&page=1&sort=asc&order_by=created_at",
        "glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/8/notes?per_page=100&page=2&sort=asc&order_by=created_at"},
       R"({"comment_list":[)"
       R"({"author":{"id":12,"login":"bob","name":"Bob"},"body":"Seen it too","created_at":"2026-01-02T05:00:00Z","file":"","id":601,"line":0,"path":""},)"
       R"({"author":{"id":13,"login":"rev","name":"Rev"},"body":"nit","created_at":"2026-01-05T12:00:00Z","file":"a.go","id":603,"line":12,"path":"a.go"}],"draft":true,"number":8})"},
      // get-pull-diff: GitHub's pull in the diff media type; GitLab's file diffs put together
      {R"({"verb":"get-pull-diff","id":8,"host":"github.com"})", {"diff --git a/a.go b/a.go\n-a\n+b\n"}, 0,
       {"gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/8 -H Accept: application/vnd.github.diff"},
       R"({"number":8,"diff":"diff --git a/a.go b/a.go\n-a\n+b\n","truncated":false,"cap":65536})"},
      {R"({"verb":"get-pull-diff","id":8,"host":"gitlab.com"})", {kLabDiffs}, 0,
       {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/8/diffs?per_page=100&page=1",
        "glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/8/diffs?per_page=100&page=2"},
       R"({"number":8,"diff":"diff --git a/a.go b/a.go\n--- a/a.go\n+++ b/a.go\n@@ -1 +1 @@\n-a\n+b\n)"
       R"(diff --git a/b.go b/b.go\n--- /dev/null\n+++ b/b.go\n@@ -0,0 +1,2 @@\n+x\n+y\n","truncated":false,"cap":65536})"},
      // get-pull-commits
      {R"({"verb":"get-pull-commits","id":8,"host":"github.com"})",
       {R"([{"sha":"abc","commit":{"message":"Fix","author":{"name":"Ann Lee","date":"2026-01-04T01:00:00Z"}},"author":{"login":"ann","id":11}}])"},
       0, {"gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/8/commits?per_page=100&page=1",
        "gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/8/commits?per_page=100&page=2"},
       R"([{"sha":"abc","message":"Fix","author":{"login":"ann","name":"Ann Lee","id":11},"created_at":"2026-01-04T01:00:00Z"}])"},
      {R"({"verb":"get-pull-commits","id":8,"host":"gitlab.com"})",
       {R"([{"id":"abc","short_id":"abc","title":"Fix","message":"Fix\n","author_name":"Ann Lee","authored_date":"2026-01-04T01:00:00Z"}])"},
       0, {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/8/commits?per_page=100&page=1",
        "glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/8/commits?per_page=100&page=2"},
       R"([{"sha":"abc","message":"Fix\n","author":{"login":"","name":"Ann Lee","id":0},"created_at":"2026-01-04T01:00:00Z"}])"},
      // get-pull-files: GitLab's status and counts read off its diffs
      {R"({"verb":"get-pull-files","id":8,"host":"github.com"})",
       {R"([{"sha":"f1","filename":"a.go","status":"modified","additions":1,"deletions":1,"changes":2}])"}, 0,
       {"gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/8/files?per_page=100&page=1",
        "gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/8/files?per_page=100&page=2"},
       R"([{"file":"a.go","status":"modified","additions":1,"deletions":1}])"},
      {R"({"verb":"get-pull-files","id":8,"host":"gitlab.com"})", {kLabDiffs}, 0,
       {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/8/diffs?per_page=100&page=1",
        "glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/8/diffs?per_page=100&page=2"},
       R"([{"file":"a.go","status":"modified","additions":1,"deletions":1},{"file":"b.go","status":"added","additions":2,"deletions":0}])"},
      // list-pull-reviews: GitLab's one verdict is an approval
      {R"({"verb":"list-pull-reviews","id":8,"host":"github.com"})",
       {"[" + kHubReview + "]", "[]", "[" + kHubReviewComment + "]"}, 0,
       {"gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/8/reviews?per_page=100&page=1",
        "gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/8/reviews?per_page=100&page=2",
        "gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/8/reviews/91/comments?per_page=100&page=1",
        "gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/8/reviews/91/comments?per_page=100&page=2"},
       R"([{"id":91,"author":{"login":"rev","name":"","id":13},"state":"REQUEST_CHANGES","body":"fix it","submitted_at":"2026-01-06T00:00:00Z",)"
       R"("comments":[{"id":92,"author":{"login":"rev","name":"","id":13},"body":"nit","created_at":"2026-01-05T12:00:00Z","file":"a.go","line":12,"path":"a.go"}]}])"},
      {R"({"verb":"list-pull-reviews","id":8,"host":"gitlab.com"})",
       {R"({"id":9101,"iid":8,"approved":true,"approved_by":[{"user":{"id":13,"username":"rev","name":"Rev"}}]})"}, 0,
       {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/8/approvals"},
       R"([{"id":0,"author":{"login":"rev","name":"Rev","id":13},"state":"APPROVED","body":"","submitted_at":"","comments":[]}])"},
      // list-pull-comments: one review on GitHub; GitLab has none to narrow by
      {R"({"verb":"list-pull-comments","id":8,"review_id":91,"host":"github.com","fields":["id","line"]})",
       {kHubReview, "[" + kHubReviewComment + "]"}, 0,
       {"gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/8/reviews/91",
        "gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/8/reviews/91/comments?per_page=100&page=1",
        "gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/8/reviews/91/comments?per_page=100&page=2"},
       R"([{"id":92,"line":12},{"id":91,"line":0}])"},
      {R"({"verb":"list-pull-comments","id":8,"host":"gitlab.com","fields":["id","path"]})", {"[" + kLabDiffNote + "]"}, 0,
       {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/8/notes?per_page=100&page=1&sort=asc&order_by=created_at",
        "glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/8/notes?per_page=100&page=2&sort=asc&order_by=created_at"},
       R"([{"id":603,"path":"a.go"}])"},
      {R"({"verb":"list-pull-comments","id":8,"review_id":91,"host":"gitlab.com"})", {}, 0, {},
       "ERROR: forge: list-pull-comments: gitlab keeps no reviews to narrow by (an approval carries no comments); "
       "list the merge request's comments without review_id"},
  });
}

// Request bodies are expected with their keys in alphabetical order, whatever order the arguments
// had. Several writes need reads first: clearing a GitLab draft needs the current title, and
// deleting a GitHub branch needs to know where the head lives. The refusals show where the tool
// stops: the rebase strategy on GitLab is turned down with no run at all, and the branch of a fork
// after a single GET, so in both cases nothing has been merged.
TEST_F(ForgeOnEachForge, PullWrites) {
  // The merge answer as GitHub sends it, with the keys in another order than the output below.
  const std::string hubMerged = R"({"sha":"m1","merged":true,"message":"Pull Request successfully merged"})";
  // The same answer after the tool has parsed and encoded it again: merge-pull passes GitHub's
  // fields through, and only the order changes, to alphabetical.
  const std::string hubMergedOut = R"({"merged":true,"message":"Pull Request successfully merged","sha":"m1"})";
  // Without a strategy the GitHub merge asks the repository which methods it allows: merge commits
  // are off and squash is on, so squash is sent. The branch is deleted only in the run after the
  // merge, and the slash in feature/x stays unescaped in the path. In the edit-pull rows gh's "pr
  // ready" prints nothing, hence the empty first answer, and its --repo joins the host argument to
  // the origin's o/r. On GitLab the title "Draft: Tidy" is fetched and sent back as "Tidy" along
  // with the close event. The sparse GitLab merge answer gives a null body and no head or base.
  Check({
      // create-pull: GitLab names the branches source and target, and a draft by its title
      {R"({"verb":"create-pull","title":"T","body":"B","head":"feature","base":"main","draft":true,"host":"github.com"})",
       {kHubPull}, 0,
       {"gh: api --hostname github.com -X POST /repos/{owner}/{repo}/pulls" + kIn +
        R"({"base":"main","body":"B","draft":true,"head":"feature","title":"T"})"},
       kHubPullNeutral},
      {R"({"verb":"create-pull","title":"T","body":"B","head":"feature","base":"main","draft":true,"host":"gitlab.com"})",
       {kLabMR}, 0,
       {"glab: api --hostname gitlab.com -X POST /projects/:fullpath/merge_requests" + kIn +
        R"({"description":"B","source_branch":"feature","target_branch":"main","title":"Draft: T"})"},
       kLabMRNeutral},
      // edit-pull: GitHub's draft flag through its client, GitLab's through the title
      {R"({"verb":"edit-pull","id":8,"title":"N","draft":false,"host":"github.com"})", {"", kHubPull}, 0,
       {"gh: pr ready 8 --repo github.com/o/r", "gh: api --hostname github.com -X PATCH /repos/{owner}/{repo}/pulls/8" + kIn + R"({"title":"N"})"},
       kHubPullNeutral},
      {R"({"verb":"edit-pull","id":8,"draft":false,"set_state":"closed","host":"gitlab.com"})", {kLabMR, kLabMR}, 0,
       {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/8",
        "glab: api --hostname gitlab.com -X PUT /projects/:fullpath/merge_requests/8" + kIn + R"({"state_event":"close","title":"Tidy"})"},
       kLabMRNeutral},
      // merge-pull: PUT on both; GitHub's merge_method, GitLab's squash and branch removal
      {R"({"verb":"merge-pull","id":8,"merge_strategy":"squash","host":"github.com"})", {hubMerged}, 0,
       {"gh: api --hostname github.com -X PUT /repos/{owner}/{repo}/pulls/8/merge" + kIn + R"({"merge_method":"squash"})"}, hubMergedOut},
      {R"({"verb":"merge-pull","id":8,"delete_branch":true,"host":"github.com"})",
       {R"({"number":8,"head":{"ref":"feature/x","repo":{"full_name":"o/r"}},"base":{"ref":"main","repo":{"full_name":"o/r"}}})",
        R"({"full_name":"o/r","allow_merge_commit":false,"allow_squash_merge":true,"allow_rebase_merge":true})", hubMerged, ""},
       0,
       {"gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/8", "gh: api --hostname github.com -X GET /repos/{owner}/{repo}",
        "gh: api --hostname github.com -X PUT /repos/{owner}/{repo}/pulls/8/merge" + kIn + R"({"merge_method":"squash"})",
        "gh: api --hostname github.com -X DELETE /repos/{owner}/{repo}/git/refs/heads/feature/x"},
       hubMergedOut},
      {R"({"verb":"merge-pull","id":8,"delete_branch":true,"merge_strategy":"merge","host":"github.com"})",
       {R"({"number":8,"head":{"ref":"fix","repo":{"full_name":"fork/r"}},"base":{"ref":"main","repo":{"full_name":"o/r"}}})"},
       0, {"gh: api --hostname github.com -X GET /repos/{owner}/{repo}/pulls/8"},
       "ERROR: forge: merge-pull: the head branch \"fix\" lives in \"fork/r\", not in this repository, so github "
       "cannot delete it here; merge without delete_branch"},
      {R"({"verb":"merge-pull","id":8,"merge_strategy":"squash","delete_branch":true,"host":"gitlab.com"})",
       {R"({"iid":8,"title":"Tidy","state":"merged","web_url":"https://gitlab.com/o/r/-/merge_requests/8"})"}, 0,
       {"glab: api --hostname gitlab.com -X PUT /projects/:fullpath/merge_requests/8/merge" + kIn +
        R"({"should_remove_source_branch":true,"squash":true})"},
       R"({"number":8,"title":"Tidy","state":"merged","body":null,"url":"https://gitlab.com/o/r/-/merge_requests/8",)"
       R"("author":{"login":"","name":"","id":0},"assignees":[],"labels":[],"comments":0,"created_at":"","updated_at":"","is_pull":true})"},
      {R"({"verb":"merge-pull","id":8,"merge_strategy":"rebase","host":"gitlab.com"})", {}, 0, {},
       "ERROR: forge: merge-pull: gitlab merges by the project's merge method (merge commit, semi-linear or "
       "fast-forward) and takes no merge_strategy \"rebase\" per merge; name merge or squash, or omit "
       "merge_strategy to take the project's own"},
  });
}

// One review is one request on GitHub but up to four on GitLab: a GET for the commit hashes, a
// note for the text, a discussion for each inline comment, and the approval last. The tool returns
// the answer to the note when there is one, and the answer to the approval when that is all it
// sent. Arguments that cannot work, such as an inline comment without a line or a comment review
// with no text, are refused before the first request, so no part of a review is left behind.
TEST_F(ForgeOnEachForge, ReviewsAndComments) {
  // Used twice: as the last answer of the full review, where it must not show in the output, and
  // as the only answer of a bare approval, where it is the output with its keys sorted.
  const std::string labApproval = R"({"id":9101,"iid":8,"approved":true})";
  // Comment edits and deletions read the comment before writing. A GitLab number may belong to an
  // issue or a merge request, so the note is looked up under the issue first; in the rows where
  // run 1 fails with a 404 the tool tries the merge request next, and a delete then goes to the
  // place where the note was found. The diff note 603 is found that way too, but its type rules it
  // out and no PUT follows. A delete has an empty answer, which the tool reports as {"ok":true}.
  Check({
      // review-pull: GitHub's APPROVE with comments on lines of the new file
      {R"({"verb":"review-pull","id":8,"review_event":"approve","body":"ok","inline_comments":[{"file":"a.go","line":12,"body":"nit"}],"host":"github.com"})",
       {R"({"id":93,"body":"ok","state":"APPROVED","user":{"login":"rev"}})"}, 0,
       {"gh: api --hostname github.com -X POST /repos/{owner}/{repo}/pulls/8/reviews" + kIn +
        R"({"body":"ok","comments":[{"body":"nit","line":12,"path":"a.go","side":"RIGHT"}],"event":"APPROVE"})"},
       R"({"body":"ok","id":93,"state":"APPROVED","user":{"login":"rev"}})"},
      {R"({"verb":"review-pull","id":8,"review_event":"comment","body":"x","inline_comments":[{"file":"a.go","body":"nit"}],"host":"github.com"})",
       {}, 0, {},
       "ERROR: forge: review-pull: inline_comments[0] needs a file and a line above 0 on github, which places a "
       "comment on a line of a file; put a remark without a place in body"},
      // GitLab: the text as a note, inline comments as discussions on the diff, then the approval
      {R"({"verb":"review-pull","id":8,"review_event":"approve","body":"ok","inline_comments":[{"file":"a.go","line":12,"body":"nit"}],"host":"gitlab.com"})",
       {kLabMR, R"({"id":605,"body":"ok","system":false})", R"({"id":"d1","notes":[{"id":606,"body":"nit"}]})", labApproval},
       0,
       {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/8",
        "glab: api --hostname gitlab.com -X POST /projects/:fullpath/merge_requests/8/notes" + kIn + R"({"body":"ok"})",
        "glab: api --hostname gitlab.com -X POST /projects/:fullpath/merge_requests/8/discussions" + kIn +
            R"({"body":"nit","position":{"base_sha":"b1","head_sha":"h1","new_line":12,"new_path":"a.go","old_path":"a.go","position_type":"text","start_sha":"s1"}})",
        "glab: api --hostname gitlab.com -X POST /projects/:fullpath/merge_requests/8/approve"},
       R"({"body":"ok","id":605,"system":false})"},
      {R"({"verb":"review-pull","id":8,"review_event":"approve","host":"gitlab.com"})", {labApproval}, 0,
       {"glab: api --hostname gitlab.com -X POST /projects/:fullpath/merge_requests/8/approve"}, R"({"approved":true,"id":9101,"iid":8})"},
      {R"({"verb":"review-pull","id":8,"review_event":"comment","host":"gitlab.com"})", {}, 0, {},
       "ERROR: forge: review-pull: a comment review on gitlab is its notes, so it needs a body or inline_comments"},
      // comment-pull: a merge request's conversation is its notes
      {R"({"verb":"comment-pull","id":8,"body":"hi","host":"github.com"})", {kHubComment}, 0,
       {"gh: api --hostname github.com -X POST /repos/{owner}/{repo}/issues/8/comments" + kIn + R"({"body":"hi"})"},
       R"({"body":"Seen it too","created_at":"2026-01-02T05:00:00Z","id":501,"user":{"id":12,"login":"bob"}})"},
      {R"({"verb":"comment-pull","id":8,"body":"hi","host":"gitlab.com"})", {R"({"id":607,"body":"hi"})"}, 0,
       {"glab: api --hostname gitlab.com -X POST /projects/:fullpath/merge_requests/8/notes" + kIn + R"({"body":"hi"})"},
       R"({"body":"hi","id":607})"},
      // edit-comment and delete-comment: a GitLab note is found under its issue or merge request
      {R"({"verb":"edit-comment","comment_id":501,"body":"new","host":"github.com"})", {kHubComment, kHubComment}, 0,
       {"gh: api --hostname github.com -X GET /repos/{owner}/{repo}/issues/comments/501",
        "gh: api --hostname github.com -X PATCH /repos/{owner}/{repo}/issues/comments/501" + kIn + R"({"body":"new"})"},
       R"({"body":"Seen it too","created_at":"2026-01-02T05:00:00Z","id":501,"user":{"id":12,"login":"bob"}})"},
      {R"({"verb":"edit-comment","id":7,"comment_id":601,"body":"new","host":"gitlab.com"})", {kLabNote, kLabNote}, 0,
       {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/issues/7/notes/601",
        "glab: api --hostname gitlab.com -X PUT /projects/:fullpath/issues/7/notes/601" + kIn + R"({"body":"new"})"},
       R"({"author":{"id":12,"name":"Bob","username":"bob"},"body":"Seen it too","created_at":"2026-01-02T05:00:00Z","id":601,"noteable_type":"Issue","system":false,"type":null})"},
      {R"({"verb":"edit-comment","comment_id":601,"body":"new","host":"gitlab.com"})", {}, 0, {},
       "ERROR: forge: edit-comment on gitlab requires id: a gitlab note lives under its issue or merge request, so "
       "give that number as id beside comment_id"},
      {R"({"verb":"edit-comment","id":8,"comment_id":603,"body":"new","host":"gitlab.com"})", {"", kLabDiffNote}, 1,
       {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/issues/8/notes/603",
        "glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/8/notes/603"},
       "ERROR: forge: comment_id 603 names a note neither verb writes — a system note or an inline comment of a "
       "merge request — so no write was sent; take a comment_id from list-issue-comments"},
      {R"({"verb":"delete-comment","comment_id":501,"host":"github.com"})", {kHubComment, ""}, 0,
       {"gh: api --hostname github.com -X GET /repos/{owner}/{repo}/issues/comments/501",
        "gh: api --hostname github.com -X DELETE /repos/{owner}/{repo}/issues/comments/501"},
       R"({"ok":true})"},
      {R"({"verb":"delete-comment","id":8,"comment_id":608,"host":"gitlab.com"})",
       {"", R"({"id":608,"body":"x","system":false})", ""}, 1,
       {"glab: api --hostname gitlab.com -X GET /projects/:fullpath/issues/8/notes/608",
        "glab: api --hostname gitlab.com -X GET /projects/:fullpath/merge_requests/8/notes/608",
        "glab: api --hostname gitlab.com -X DELETE /projects/:fullpath/merge_requests/8/notes/608"},
       R"({"ok":true})"},
  });
}

// A write's body reaches gh on its standard input, whole, and a failed write shows it.
TEST_F(ForgeOnEachForge, AFailedWriteShowsTheBodyItSent) {
  // With no run number the answer applies to every run, so a second attempt would fail in the same
  // way and show up in the log.
  Answer("", 1, "gh: Validation Failed (HTTP 422)");
  auto r = Call(R"({"verb":"comment-issue","id":7,"body":"a \"quoted\" <b>","host":"github.com"})");
  // The client's exit status 1 is reported inside a result, not as an error of the call, so a
  // value is expected even here.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Output,
            "ERROR: forge(gh api --hostname github.com -X POST /repos/{owner}/{repo}/issues/7/comments -H Content-Type: application/json "
            R"(--input - < {"body":"a \"quoted\" \u003cb\u003e"}) exited non-zero: gh: Validation Failed (HTTP 422))");
  // The body that reached standard input has the same bytes as the one in the message above,
  // escapes included, and there is exactly one run, so a failed write is not sent again.
  EXPECT_EQ(Runs(), Strings{"gh: api --hostname github.com -X POST /repos/{owner}/{repo}/issues/7/comments" + kIn +
                            R"({"body":"a \"quoted\" \u003cb\u003e"})"});
}

// A listing of nothing may come as JSON null: an empty list, on every forge and every verb that
// answers a list.
TEST_F(ForgeOnEachForge, ANullListingIsEmpty) {
  // Each entry is a piece of JSON, the quoted verb and any arguments it needs, placed straight
  // after the "verb" key below. That is why the entries carry quotes of their own.
  const Strings verbs = {R"("list-repos")",          R"("list-issues")",         R"("list-pulls")",
                         R"("list-issue-comments","id":7)", R"("get-issue-timeline","id":7)",
                         R"("get-pull-commits","id":8)",    R"("get-pull-files","id":8)",
                         R"("list-pull-reviews","id":8)",   R"("list-pull-comments","id":8)"};
  // Gitea by the origin's host; the other two named.
  for (const char* host : {"", "github.com", "gitlab.com"}) {
    for (const auto& verb : verbs) {
      // GitLab's reviews are its approvals, one object rather than a list.
      if (std::string(host) == "gitlab.com" && verb.starts_with(R"("list-pull-reviews")")) continue;
      // Every pair of host and verb starts with an empty log and a run counter back at its
      // beginning.
      Reset();
      // Every run answers null, so verbs that read page after page or from several sources meet it
      // each time. A reader that did not take null for an empty page would find no end to its
      // pages.
      Answer("null");
      // For list-pulls on GitLab this gives {"verb":"list-pulls","host":"gitlab.com"}. An empty
      // host leaves the key out entirely, which hands the choice of forge to the origin.
      const std::string args = R"({"verb":)" + verb + (*host ? R"(,"host":")" + std::string(host) + "\"" : "") + "}";
      auto r = Call(args);
      ASSERT_TRUE(r.has_value()) << args << ": " << r.error().message();
      // The output has to be an empty list, not null passed through, so a caller can always treat
      // the answer to these verbs as an array.
      EXPECT_EQ(r->Output, "[]") << args;
    }
  }
}

}  // namespace
}  // namespace kiv::toolhost

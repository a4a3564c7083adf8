// The todo, settings and memory verbs run from the shell: the real binary as a one-shot command
// against a real server on loopback with a real store file.
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/service.h"
#include "base/format.h"
#include "base/log.h"
#include "base/terminal.h"
#include "db/config/aliases.h"
#include "db/config/fragments.h"
#include "db/config/models.h"
#include "db/config/prompts.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "db/projects/project_edits.h"
#include "db/projects/projects.h"
#include "db/transcript/apilog.h"
#include "db/transcript/messages.h"
#include "db/transcript/session_workspace.h"
#include "db/transcript/sessions.h"
#include "db/work/todos.h"
#include "llm/mock.h"
#include "netcfg/cert.h"
#include "rpc/server.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "served_store.h"
#include "testing/http_stub.h"
#include "testing/key_spellings.h"
#include "testing/pty_screen.h"

namespace kiv::cmd {
namespace {

using Outcome = kiv::testing::Finished;

using ::testing::HasSubstr;
using ::testing::Not;

using kiv::testing::WithoutLogLines;

// Adds short helpers to the served store fixture. The tests work from both ends: they drive the
// real command through run and ok, and they prepare or inspect rows through db_ where the
// command's output alone would not prove enough.
class StateVerbs : public ServedStoreTest {
 protected:
  StateVerbs() : ServedStoreTest('d') {}
  void SetUp() override { ServeAndLogin(); }
  // Accepts every outcome, so tests of refusals use this one and check the status themselves.
  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    return RunBinary(args, input);
  }
  // Runs a command that must succeed and answers its standard output.
  std::string ok(const std::vector<std::string>& args) {
    // Anything on standard error counts as a failure too, so a command that succeeds with a
    // warning does not pass. The checks do not stop the test; the output is returned in any case.
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << ": " << r.err;
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(args);
    return r.out;
  }

  Context ctx_ = Context::Background();
};

TEST_F(StateVerbs, SettingsAreListedAndSetAndARefusalSaysWhetherTheKeyOrTheValueIsWrong) {
  // A fresh store already lists the setting with its default, although nobody has set it.
  EXPECT_EQ(ok({"settings", "list"}), "elision_notice\toff\n");
  EXPECT_EQ(ok({"settings", "list", "-v"}), "elision_notice\toff\n");
  EXPECT_EQ(ok({"settings", "set", "elision_notice", "trial"}), "elision_notice\ttrial\n");
  EXPECT_EQ(ok({"settings", "list"}), "elision_notice\ttrial\n");

  // A refusal says which is wrong: the value, naming the ones the key takes, or the key, naming
  // the known ones and the verb that lists them.
  struct Refused {
    std::vector<std::string> args;
    std::string err;
  };
  // The ending shared by the refusals of a known key. "ON" is among them because values are
  // matched by exact case, and the text says so.
  const std::string values = "; its values are [off on trial] (case matters)\n";
  // The ending for an unknown key. "Elision_notice" with a capital falls here and not under the
  // wrong values: the key is matched by exact case as well.
  const std::string keys = " not found; the known keys are [elision_notice] (`settings list` shows them)\n";
  const std::vector<Refused> refusals = {
      {{"settings", "set", "elision_notice", "maybe"},
       "kiv-agent: rpc -32000: setting \"elision_notice\" does not take \"maybe\"" + values},
      {{"settings", "set", "elision_notice", "ON"},
       "kiv-agent: rpc -32000: setting \"elision_notice\" does not take \"ON\"" + values},
      {{"settings", "set", "colour", "dark"}, "kiv-agent: rpc -32000: setting \"colour\"" + keys},
      {{"settings", "set", "Elision_notice", "on"}, "kiv-agent: rpc -32000: setting \"Elision_notice\"" + keys},
  };
  // The server refuses these, hence status 1, and the whole error text is compared so that a
  // message blaming the wrong part would fail.
  for (const Refused& r : refusals) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    Outcome refused = run(r.args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, r.err);
  }
  EXPECT_EQ(ok({"settings", "list"}), "elision_notice\ttrial\n") << "nothing refused was stored";
  // One word too many and one too few are misuses of the command and exit 2, unlike the refusals
  // above.
  EXPECT_EQ(run({"settings", "list", "all"}).status, 2);
  EXPECT_EQ(run({"settings", "set", "elision_notice"}).status, 2);
}

TEST_F(StateVerbs, TodoListsAreListedShownAndRemoved) {
  EXPECT_EQ(ok({"todo", "list"}), "no todo lists\n");
  auto child = db::CreateTodoListWithItems(*db_, ctx_, "child steps", {{"c1", "do c1"}});
  // One character more than the title column holds. The table cuts it to 31 letters and an
  // ellipsis, 32 characters together, so the number columns stay aligned.
  const std::string long_title(33, 'L');
  auto other = db::CreateTodoListWithItems(*db_, ctx_, long_title, {{"x", "y"}});
  auto parent = db::CreateTodoListWithItems(*db_, ctx_, "Release 2", {{"build", "run make"}, {"ship", "tag it"}});
  ASSERT_TRUE(child && other && parent);
  auto items = db::TodoItems(*db_, ctx_, parent->ID);
  ASSERT_TRUE(items && items->size() == 2);
  // Makes the child list hang on the item "build". This gives the arrow in the shown list and
  // later the refusal to remove the child.
  ASSERT_TRUE(db::SetItemChildList(*db_, ctx_, (*items)[0].ID, child->ID).has_value());
  // The two empty optionals leave title and prompt as they are; only the state changes. One of two
  // items is then done, which the table shows as 2 items and 1 open.
  ASSERT_TRUE(db::UpdateTodoItem(*db_, ctx_, (*items)[1].ID, std::nullopt, std::nullopt, std::string("done")));

  // The newest list comes first, so the parent, created last, heads the table.
  EXPECT_EQ(ok({"todo", "list"}), "TITLE                            ITEMS  OPEN\n"
                                  "Release 2                            2     1\n" +
                                      std::string(31, 'L') + "…     1     1\n"
                                      "child steps                          1     1\n");
  // The words after show are joined into one title and matched without regard to case: "release"
  // and "2" find "Release 2", which is printed as it was stored.
  EXPECT_EQ(ok({"todo", "show", "release", "2"}), "\"Release 2\" — 2 items, 1 open\n"
                                                  "  1. [open] build → child list \"child steps\"\n"
                                                  "      prompt: run make\n"
                                                  "  2. [done] ship\n"
                                                  "      prompt: tag it\n");

  Outcome missing = run({"todo", "show", "no", "such"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("no todo list titled \"no such\""));
  EXPECT_EQ(run({"todo", "rm", "nothing"}).status, 1);

  // A list that an item still points to cannot be removed.
  Outcome in_use = run({"todo", "rm", "child", "steps"});
  EXPECT_EQ(in_use.status, 1);
  EXPECT_THAT(in_use.err, HasSubstr("todo list is referenced as a child list by an item"));
  // Removing the parent takes its items with it and so frees the child. The same command that was
  // refused above now succeeds, which is why the order of these two lines matters.
  EXPECT_EQ(ok({"todo", "rm", "RELEASE", "2"}), "removed todo list \"Release 2\"\n");
  EXPECT_EQ(ok({"todo", "rm", "child", "steps"}), "removed todo list \"child steps\"\n");
}

// Ids count up from 1 in a fresh store and the list shows the newest first. Separate words and one
// quoted argument are both accepted as the text, the words joined by single spaces.
TEST_F(StateVerbs, MemoriesAreAddedListedAndRemoved) {
  EXPECT_EQ(ok({"memory", "list"}), "no memories\n");
  EXPECT_EQ(ok({"memory", "add", "prefers", "tabs"}), "memory #1 stored\n");
  EXPECT_EQ(ok({"memory", "add", "ships on fridays"}), "memory #2 stored\n");
  EXPECT_EQ(ok({"memory", "list"}), "2  ships on fridays\n1  prefers tabs\n");
  EXPECT_EQ(ok({"memory", "rm", "1"}), "memory #1 deleted\n");
  EXPECT_EQ(ok({"memory", "list"}), "2  ships on fridays\n");

  // "delete" works as another word for "rm". Removing a memory that is already gone is an error
  // with status 1, not a quiet success.
  Outcome gone = run({"memory", "delete", "1"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "kiv-agent: rpc -32000: memory 1 not found; `memory list` shows the ones that exist\n");
  // An id that is no number and an empty text are rejected as misuse, so they exit 2.
  EXPECT_EQ(run({"memory", "rm", "one"}).status, 2);
  EXPECT_EQ(run({"memory", "add", ""}).status, 2);
  // Two were added and one deleted, so a single row shows that the empty text was not stored.
  auto rows = db::ListMemories(*db_, ctx_);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}


// A session whose turns run on the mock provider, with its caller tools run by the one-shot
// command in a workspace of the test's own.
class SessionStateVerbs : public StateVerbs {
 protected:
  void SetUp() override {
    // Has to come first: the store, the service and the login used below exist only after the base
    // fixture has served them.
    StateVerbs::SetUp();
    ASSERT_EQ(::mkdir(dir_.Join("work").c_str(), 0700), 0);
    auto prov = db::AddProvider(*db_, ctx_, "mock", "http://127.0.0.1:9/", "", "mock");
    ASSERT_TRUE(prov) << prov.error().message();
    auto model = db::AddModel(*db_, ctx_, prov->ID, "echo", "");
    ASSERT_TRUE(model) << model.error().message();
    // Turns in these tests run on the model behind the alias "main". A test that wants another
    // provider points this alias elsewhere.
    ASSERT_TRUE(db::AddModelAlias(*db_, ctx_, "main", model->ID, ""));
    auto mock = std::make_shared<llm::Mock>();
    // The prefix marks a reply as the mock's own.
    mock->prefix = "[mock] ";
    // Registered under the same name as the provider row above; the name is what connects the
    // stored row with this client.
    svc_->SetProvider("mock", mock);
    // The project has no base. The directory its tools work in is set on the session instead, a
    // few lines down.
    db::Project p;
    p.Name = "app";
    p.Host = "caller";
    auto proj = db::AddProject(*db_, ctx_, p);
    ASSERT_TRUE(proj) << proj.error().message();
    auto s = db::CreateSession(*db_, ctx_, "t", proj->ID, "");
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(db::SetSessionWorkspace(*db_, ctx_, s->ID, dir_.Join("work")));
    // The same id in two forms: the number for calls on the store and the text for command
    // arguments.
    sid_ = s->ID;
    id_ = std::to_string(sid_);
  }
  // One turn whose model calls the named tool with the JSON arguments; answers the reply.
  std::string toolTurn(const std::string& tool, const std::string& args) {
    return ok({"chat", id_, "TOOL:" + tool + ":" + args});
  }
  int64_t sid_ = 0;
  std::string id_;
};

TEST_F(SessionStateVerbs, TodoListsMadeByTheTodoToolAreListedShownAndRemoved) {
  const std::string long_title = "Migrate every service to the new queue";  // 38 bytes
  // The child list is created first because the add-item call below refers to it by its title.
  EXPECT_THAT(toolTurn("todo", R"({"verb":"create","title":"child steps","items":[{"title":"c1","prompt":"do c1"}]})"),
              HasSubstr("tool result (ok): created todo list \"child steps\""));
  EXPECT_THAT(toolTurn("todo", R"({"verb":"create","title":")" + long_title +
                                   R"(","items":[{"title":"build","prompt":"run make"},{"title":"ship","prompt":"tag it"}]})"),
              HasSubstr("tool result (ok): created todo list"));
  // Adds a third item after the two the list was created with, and links it to the child list in
  // the same call.
  EXPECT_THAT(toolTurn("todo", R"({"verb":"edit","op":"add-item","list":")" + long_title +
                                   R"(","item_title":"follow up","item_prompt":"see child","child_list":"child steps"})"),
              HasSubstr("tool result (ok): added item"));

  // The title of 38 bytes is cut after 31 and closed with an ellipsis. The count of 3 is made up
  // of two items from the creation and the one added later.
  EXPECT_EQ(ok({"todo", "list"}), "TITLE                            ITEMS  OPEN\n"
                                  "Migrate every service to the ne…     3     3\n"
                                  "child steps                          1     1\n");
  // The full title has to be given, though in any case and as separate words; the cut form appears
  // only in the table.
  EXPECT_EQ(ok({"todo", "show", "migrate", "every", "service", "to", "the", "new", "queue"}),
            "\"Migrate every service to the new queue\" — 3 items, 3 open\n"
            "  1. [open] build\n"
            "      prompt: run make\n"
            "  2. [open] ship\n"
            "      prompt: tag it\n"
            "  3. [open] follow up → child list \"child steps\"\n"
            "      prompt: see child\n");

  Outcome missing = run({"todo", "show", "no", "such", "list"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_THAT(missing.err, HasSubstr("no todo list titled \"no such list\""));
  EXPECT_EQ(run({"todo", "rm", "child", "steps"}).status, 1);  // still a child of an item
  // Here the title goes in as one argument with its spaces, which works just like the separate
  // words above. With this list gone nothing refers to the child any more, so the next removal is
  // allowed.
  EXPECT_EQ(ok({"todo", "rm", long_title}), "removed todo list \"" + long_title + "\"\n");
  EXPECT_EQ(ok({"todo", "rm", "child", "steps"}), "removed todo list \"child steps\"\n");
  EXPECT_EQ(ok({"todo", "list"}), "no todo lists\n");
}

TEST_F(StateVerbs, SystemPromptVersionsAreSetFromStandardInputListedAndUsed) {
  // A fresh store holds the built-in prompt as version 1.
  EXPECT_THAT(ok({"prompt", "list"}), ::testing::MatchesRegex("\\* v1  [^\n]+\n"));
  // The text ends in two newlines on purpose: the check of the stored rows below would fail if the
  // command or the server trimmed them.
  Outcome first = run({"prompt", "set"}, "You are terse.\nAlways answer briefly.\n\n");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "system prompt v2 is now active\n");
  // Input without a final newline is accepted too. Each set makes a new version and activates it
  // at once, so this one becomes version 3.
  Outcome second = run({"prompt", "set"}, "You are thorough.");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "system prompt v3 is now active\n");
  // Stored unchanged, trailing newlines included.
  auto rows = db::ListSystemPrompts(*db_, ctx_);
  ASSERT_TRUE(rows) << rows.error().message();
  bool found = false;
  // Looks through all versions, so the check does not depend on the order in which the store
  // returns them.
  for (const auto& r : *rows) found = found || r.Content == "You are terse.\nAlways answer briefly.\n\n";
  EXPECT_TRUE(found);

  // Newest first, with a star on the active version. Only the first line of a prompt is shown: the
  // second line of version 2 does not appear.
  const std::string listed = ok({"prompt", "list"});
  EXPECT_THAT(listed, ::testing::StartsWith("* v3  You are thorough.\n  v2  You are terse.\n  v1  "));
  // Going back to version 2 moves the star and creates nothing; version 3 stays in the list.
  EXPECT_EQ(ok({"prompt", "use", "2"}), "system prompt v2 is now active\n");
  EXPECT_THAT(ok({"prompt", "list"}), ::testing::StartsWith("  v3  You are thorough.\n* v2  You are terse.\n  v1  "));

  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
  };
  // Input of nothing but white space counts as no prompt, and words on the command line are not
  // taken in place of standard input. Version 9 is a proper number, so that request reaches the
  // server and fails there with status 1.
  const std::vector<Case> refused = {
      {{"prompt", "set"}, " \n\t\n", 2, "prompt set"},
      {{"prompt", "set", "inline"}, "", 2, "prompt set"},
      {{"prompt", "use", "one"}, "", 2, "prompt use <version>"},
      {{"prompt", "use", "9"}, "", 1, "rpc -32000: "},
  };
  for (const auto& c : refused) {
    Outcome r = run(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
  }
  // Version 2 is still active, so none of the refused calls stored or activated anything.
  EXPECT_THAT(ok({"prompt", "list"}), HasSubstr("* v2  You are terse.\n"));
}

TEST_F(StateVerbs, PromptFragmentsAreAddedChangedListedShownAndRemoved) {
  // Remembered before anything is added, because the final check compares against it. The test
  // thus need not know which fragments a fresh store brings along.
  const std::string seeded = ok({"prompt", "fragment", "list"});
  // The requirements are split at commas and the blank entry between them is dropped, so "lang:go,
  // ,purpose:code" ends up as two entries, as the stored row shows below.
  EXPECT_THAT(ok({"prompt", "fragment", "add", "go-style", "Use gofmt.", "--requires", "lang:go, ,purpose:code",
                  "--category", "env", "--order", "7"}),
              ::testing::MatchesRegex("prompt fragment \"go-style\" added \\(id [0-9]+\\)\n"));
  // Compares only the first 27 bytes, which end inside the word "added"; the id that follows is
  // not fixed.
  EXPECT_EQ(ok({"prompt", "fragment", "add", "always", "Be kind."}).substr(0, 27), "prompt fragment \"always\" ad");
  // Only the fields given change.
  EXPECT_EQ(ok({"prompt", "fragment", "set", "go-style", "--disabled"}), "prompt fragment \"go-style\" updated\n");
  // Reads the row itself, since the confirmation does not tell whether the other fields survived
  // the change.
  auto f = db::GetPromptFragment(*db_, ctx_, "go-style");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Content, "Use gofmt.");
  EXPECT_EQ(f->Requires, (std::vector<std::string>{"lang:go", "purpose:code"}));
  EXPECT_EQ(f->Category, "env");
  EXPECT_EQ(f->SortOrder, 7);
  EXPECT_FALSE(f->Enabled);

  const std::string listed = ok({"prompt", "fragment", "list"});
  // The disabled fragment is still listed, marked "off". Its requirements are joined again without
  // the blank entry, and a dash stands for an empty list.
  EXPECT_THAT(listed, HasSubstr("go-style                 env        order=7   off  requires=lang:go,purpose:code "
                                "forbids=-\n"));
  EXPECT_THAT(listed, HasSubstr("always                   "));

  const std::string shown = ok({"prompt", "show"});
  EXPECT_THAT(shown, ::testing::StartsWith("assembled prompt:============================\n  [0] \""));
  EXPECT_THAT(shown, HasSubstr("\n    go-style                 env      "));
  // The page also names fragments that did not make it into the prompt. This one is both not
  // selected and disabled, and both marks are shown.
  EXPECT_THAT(shown, HasSubstr("order=7  [not selected]  [disabled]\n"));
  EXPECT_THAT(shown, HasSubstr("\n    always                   "));
  // Without a further word, prompt does the same as prompt show.
  EXPECT_EQ(ok({"prompt"}), shown);

  EXPECT_EQ(ok({"prompt", "fragment", "rm", "go-style"}), "prompt fragment \"go-style\" deleted\n");
  EXPECT_EQ(ok({"prompt", "fragment", "delete", "always"}), "prompt fragment \"always\" deleted\n");
  // Both removals, one with each spelling of the verb, bring the list back to exactly what it was
  // at the start.
  EXPECT_EQ(ok({"prompt", "fragment", "list"}), seeded);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 is for wrong words and 1 for a fragment the server does not know. The last row has an
  // empty error text, which every output contains, so it checks only the status and the empty
  // standard output.
  const std::vector<Case> refused = {
      {{"prompt", "fragment", "add", "n"}, 2, "prompt fragment"},
      {{"prompt", "fragment", "set", "n", "--enabled", "maybe"}, 2, "prompt fragment"},
      {{"prompt", "fragment", "show"}, 2, "prompt fragment"},
      {{"prompt", "fragment", "rm", "gone"}, 1, "rpc -32000: "},
      {{"prompt", "show", "x"}, 2, "prompt show [session]"},
      {{"prompt", "bogus"}, 2, ""},
  };
  for (const auto& c : refused) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
  }
}

TEST_F(SessionStateVerbs, AttributesAndToolSetLiveAndForARecordedTurn) {
  // Asked before any turn has run, so the answer describes the current state and not a recorded
  // one.
  const std::string live = ok({"session", "attributes", id_});
  EXPECT_THAT(live, ::testing::StartsWith("session " + id_ + " (live):\n"));
  EXPECT_THAT(live, HasSubstr("  project:\n    project:name:app\n"));
  // What depends on a running turn cannot be decided now. The output says so and gives the reason
  // instead of showing the attribute as false.
  EXPECT_THAT(live, ::testing::EndsWith("  caller/host: turn:driven not evaluated — no turn in flight "
                                        "(client:attached and host:up reflect the current state)\n\n"));

  const std::string tools = ok({"tool", "list", id_});
  EXPECT_THAT(tools, ::testing::StartsWith("session " + id_ + " tool set (live — no turn in flight; "
                                           "client:attached and host:up reflect the current state):\n"));
  // The four letters of the name and 21 blanks put the state in column 26. A change of the column
  // width has to be made here and in the recorded check below.
  EXPECT_THAT(tools, ::testing::ContainsRegex("\n  todo {21}present\n"));
  // At least one tool must be absent with a reason after the dash. The pattern leaves open which
  // tool, so the set can change without touching this test.
  EXPECT_THAT(tools, ::testing::ContainsRegex("\n  [a-z_]+ +absent  — [^\n]+\n"));

  // Creates the turn that the recorded views below ask for. It is an ASSERT because without turn 1
  // none of them could succeed.
  ASSERT_THAT(toolTurn("todo", R"({"verb":"list"})"), HasSubstr("tool result (ok)"));
  const std::string recorded = ok({"session", "attributes", id_, "--turn", "1"});
  EXPECT_THAT(recorded, ::testing::StartsWith("session " + id_ + ", turn 1 (recorded):\n"));
  EXPECT_THAT(recorded, HasSubstr("  project:\n    project:name:app\n"));
  // The remark about a missing turn belongs to the live view only; for a recorded turn there is no
  // such line.
  EXPECT_THAT(recorded, ::testing::Not(HasSubstr("caller/host:")));
  // The flag stands before the id here and after it above; both orders are accepted.
  const std::string at_turn = ok({"tool", "list", "--turn", "1", id_});
  EXPECT_THAT(at_turn, ::testing::StartsWith("session " + id_ + " tool set, turn 1 (recorded):\n"));
  EXPECT_THAT(at_turn, ::testing::ContainsRegex("\n  todo {21}present\n"));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Turn 5 and session 999 are well formed but do not exist, so the server refuses them with
  // status 1. The rows before them fail on the words alone.
  const std::vector<Case> refused = {
      // Wrong words are a misuse (2), and say which word is wrong.
      {{"session", "attributes", id_, "--turn", "0"}, 2, "kiv-agent: --turn \"0\": want a positive turn number\n"},
      {{"session", "attributes", id_, "-v"}, 2,
       "kiv-agent: unknown flag \"-v\" (usage: session attributes <id> [--turn N])\n"},
      {{"tool", "list", id_, "8"}, 2, "kiv-agent: tool list: one session id, got a second: \"8\"\n"},
      // No id fails the command's arity check first: its help line.
      {{"tool", "list", "--turn", "2"}, 2,
       "kiv-agent: tool list: missing arguments (want at least 1, got 0)\ntool list <id> [--turn N]"},
      {{"tool", "list", "x"}, 2, "kiv-agent: invalid session id: x\n"},
      {{"tool", "list", id_, "--turn", "5"}, 1, "rpc -32000: "},
      {{"session", "attributes", "999"}, 1, "rpc -32000: "},
  };
  for (const auto& c : refused) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
  }
}

TEST_F(SessionStateVerbs, RawLogPrintsEveryEntryWithItsPinnedMark) {
  // A session without entries prints a sentence and still succeeds.
  EXPECT_EQ(ok({"raw-log", id_}), "session " + id_ + ": no raw API log entries\n");
  ASSERT_TRUE(db::AppendAPILog(*db_, ctx_, sid_, "request", R"({"model":"echo"})"));
  ASSERT_TRUE(db::AppendAPILogPinned(*db_, ctx_, sid_, "response", "bad gateway\n"));
  // Read back for the time stamps, which the test cannot know beforehand; the expected text
  // formats them with the same function.
  auto entries = db::APILog(*db_, ctx_, sid_);
  ASSERT_TRUE(entries && entries->size() == 2);
  const std::string out = ok({"raw-log", id_});
  // The sizes count the stored bytes: 16 for the request and 12 for the response, whose final
  // newline is included. A newline is printed after every payload, so the response, which brings
  // its own, is followed by an empty line.
  EXPECT_EQ(out, "=== " + RFC3339((*entries)[0].CreatedAt, true) + " request (16 bytes) ===\n{\"model\":\"echo\"}\n" +
                     "=== " + RFC3339((*entries)[1].CreatedAt, true) + " response (12 bytes) [pinned] ===\nbad gateway\n\n");
  EXPECT_EQ(run({"raw-log"}).status, 2);
  EXPECT_EQ(run({"raw-log", "zero"}).status, 2);
}


// Rows kept before keys were hidden on their way into the log: raw-log hides every provider's key
// when it prints them, and the rows stay as they are.
TEST_F(SessionStateVerbs, RawLogHidesTheProvidersKeysInOldRows) {
  const std::string key = "sk-stored-secret-1";
  // No turn uses this provider. Its key has to be hidden merely because it is stored on a provider
  // row, whichever model the session talks to.
  ASSERT_TRUE(db::AddProvider(*db_, ctx_, "paid", "https://api.example.com/", key, "openai"));
  // Puts the key into both the payload and the headers of one entry, since either could carry it
  // to the output.
  ASSERT_TRUE(db::AppendAPILogHeaders(*db_, ctx_, sid_, "request", R"({"note":")" + key + R"("})",
                                      R"({"Authorization":["Bearer )" + key + R"("]})"));
  ASSERT_TRUE(db::AppendAPILogPinned(*db_, ctx_, sid_, "response", "401 invalid key " + key));
  const std::string out = ok({"raw-log", id_});
  EXPECT_THAT(out, Not(HasSubstr(key)));
  // Only the key is replaced; the text around it stays readable, so the log remains useful.
  EXPECT_THAT(out, HasSubstr(R"({"note":"<redacted>"})"));
  EXPECT_THAT(out, HasSubstr("401 invalid key <redacted>"));
  auto rows = db::APILog(*db_, ctx_, sid_);
  ASSERT_TRUE(rows && rows->size() == 2);
  // The second row is the response. It still holds the key, which shows that the hiding happens on
  // the way out and not by rewriting the store.
  EXPECT_THAT((*rows)[1].Payload, HasSubstr(key));
}

// A provider that refuses the key and echoes it in JSON escapes: no spelling of the key reaches
// the command's error line, the stored error message, the raw API log or the server's log.
TEST_F(SessionStateVerbs, AKeyEchoedInEscapesIsShownAndStoredNowhere) {
  // The slash is deliberate: JSON may write it plain or with a backslash before it, so the same
  // key can arrive in more than one spelling.
  const std::string key = "sk-echo/secret-1";
  kiv::testing::HttpStub stub;
  auto prov = db::AddProvider(*db_, ctx_, "stub", stub.url(), key, "openai");
  ASSERT_TRUE(prov) << prov.error().message();
  // The client is built from the stored row, so it carries the row's key and address. Its name
  // must equal the provider's.
  svc_->SetProvider("stub", agent::ClientFor(*prov));
  auto model = db::AddModel(*db_, ctx_, prov->ID, "gpt", "");
  ASSERT_TRUE(model) << model.error().message();
  // The fixture has already set "main" to the mock. Setting it again points the session's turns at
  // the stub.
  ASSERT_TRUE(db::AddModelAlias(*db_, ctx_, "main", model->ID, ""));
  // One round for each spelling, with one queued answer and one chat. The session is the same
  // throughout, so its messages and log entries pile up from round to round.
  for (const auto& k : kiv::testing::KeySpellings(key)) {
    const std::string said = R"({"error":{"message":"Incorrect API key provided: )";
    // The spelling is placed in the body as it is, escapes included, so the server receives it
    // exactly as a provider might send it.
    stub.Enqueue(kiv::testing::StubResponse::Status(401, said + k.text + R"("}})"));
    Outcome r = run({"chat", id_, "hi"});
    EXPECT_NE(r.status, 0) << k.name;
    EXPECT_THAT(r.err, HasSubstr("Incorrect API key provided: <redacted>")) << k.name << ": " << r.err;

    // Gathers all messages, payloads and headers of the session in one text, earlier rounds
    // included, so a single search covers everything stored so far.
    std::string stored;
    auto msgs = db::ListMessages(*db_, ctx_, sid_);
    ASSERT_TRUE(msgs) << msgs.error().message();
    ASSERT_FALSE(msgs->empty());
    // The failed turn leaves a message of its own, with the role "error", as the last one of the
    // session.
    EXPECT_EQ(msgs->back().Role, "error") << k.name;
    EXPECT_THAT(msgs->back().Content, HasSubstr("Incorrect API key provided: <redacted>")) << k.name;
    for (const auto& m : *msgs) stored += m.Content + "\n";
    auto log = db::APILog(*db_, ctx_, sid_);
    ASSERT_TRUE(log) << log.error().message();
    for (const auto& e : *log) stored += e.Payload + "\n" + e.Headers + "\n";
    // Makes sure the refusal really was stored. Without this the searches below could pass on
    // empty text.
    EXPECT_THAT(stored, HasSubstr("Incorrect API key provided: <redacted>")) << k.name;
    // Covers the command's two streams, the store and the server's log. Each is searched for the
    // spelling that was sent and for the plain key, since decoding the answer could turn one into
    // the other.
    for (const std::string& text : {r.out + r.err, stored, sink_->Text()}) {
      EXPECT_THAT(text, Not(HasSubstr(k.text))) << k.name;
      EXPECT_THAT(text, Not(HasSubstr(key))) << k.name;
    }
  }
  stub.Stop();
}

TEST_F(SessionStateVerbs, TheLineClientSetsThePromptFromItsOwnLine) {
  // Three commands on three lines. In the first the run of blanks shrinks to one, so "Be   brief."
  // is stored as "Be brief.", unlike a prompt from standard input, which is kept unchanged.
  Outcome r = run({"client", "-text", "-session", id_}, "/prompt set Be   brief.\n/prompt set\n/exit\n");
  // The second command fails, but the client carries on to /exit and ends with status 0.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("system prompt v2 is now active\n"));
  // No text: the direct caller's usage error, after the command word.
  EXPECT_THAT(r.err, HasSubstr("/prompt : usage: prompt set <text...>\n"));
  auto active = db::ActiveSystemPrompt(*db_, ctx_);
  ASSERT_TRUE(active) << active.error().message();
  // Still the text of the first line: the empty set that followed stored nothing.
  EXPECT_EQ(active->Content, "Be brief.");
}

// Sets the title, clears the screen, turns text red and rings the bell, in 7-bit and 8-bit forms.
const std::string kHostile = "\x1b]0;owned\x07\x1b[2J\x1b[31mred\xc2\x9b" "1m";

// Compares what a command writes to a pipe with what it writes to a terminal. The pipe must keep
// control bytes from outside unchanged, and the terminal must get them in a visible form that it
// cannot act on.
class TerminalOutput : public SessionStateVerbs {
 protected:
  // The command's output on a terminal, every byte, once it has ended; typed is typed first. A
  // shell runs it and then writes a line of its own, which shows every byte of the command has
  // been read back.
  std::string onTerminal(const std::vector<std::string>& args, const std::string& typed = "") {
    testing::PtyScreen::Options o;
    // The word "sh" after the script fills $0, so "$@" passes on the binary and its arguments
    // without splitting them again. The first echo ends a line the command may have left open, so
    // the marker starts a line of its own. The database is named explicitly because the options
    // here set no home directory.
    o.argv = {"/bin/sh", "-c", "\"$@\"; echo; echo '#ended'", "sh", KIV_AGENT_PATH, "-db",
              home() + "/.kiv-agent/agent.db"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir_.Join("work");
    o.cols = 200;
    auto screen = testing::PtyScreen::Start(o);
    EXPECT_TRUE(screen) << screen.error().message();
    if (!screen) return "";
    if (!typed.empty()) {
      EXPECT_TRUE((*screen)->Type(typed));
    }
    // The marker can appear only after the command has ended, so no fixed delay is needed; the 30
    // seconds are the limit for a command that hangs.
    EXPECT_TRUE((*screen)->WaitForText("#ended", std::chrono::seconds(30))) << ::testing::PrintToString(args);
    std::string out = (*screen)->Output();
    // Takes the last marker and cuts from the line end before it, which comes from the extra echo.
    // A command that prints "a" and a newline leaves "a\r\n\r\n#ended", and "a\r\n" is returned:
    // its own newline stays. Without a marker the whole output is returned.
    size_t end = out.rfind("\r\n#ended");
    return end == std::string::npos ? out : out.substr(0, end);
  }

  // The terminal's bytes as the command wrote them: the terminal turns each newline into a
  // carriage return and a newline on the way.
  static std::string written(std::string shown) {
    std::string out;
    for (size_t i = 0; i < shown.size(); ++i) {
      // Skips the carriage return only when a newline follows, so "a\r\nb" becomes "a\nb" and a
      // lone carriage return is kept. At the last byte compare sees just one character, so nothing
      // past the end is read.
      if (shown.compare(i, 2, "\r\n") == 0) ++i;
      out.push_back(shown[i]);
    }
    // Comes after the newlines are restored, so the log lines are matched in the form they have on
    // a pipe.
    return testing::WithoutLogLines(out);
  }

  // Runs the command both ways: the pipe gets the outside bytes as they are, and the terminal the
  // same text with every control shown, byte for byte.
  void expectBothWays(const std::vector<std::string>& args) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // The command runs twice, first here and then on the terminal, so it has to give the same
    // answer both times. Queued replies must be provided in pairs, and a command that adds rows
    // adds them twice.
    testing::Finished pipe = RunBinary(args);
    EXPECT_THAT(pipe.out + pipe.err, HasSubstr("\x1b]0;owned\x07")) << "the pipe keeps the bytes: " << pipe.out << pipe.err;
    const std::string shown = written(onTerminal(args));
    // On the terminal both streams arrive as one text. The expected text puts standard output
    // before standard error, which fits commands that write to only one of them or to both in that
    // order.
    EXPECT_EQ(shown, TerminalText(pipe.out) + TerminalText(pipe.err));
    EXPECT_THAT(shown, HasSubstr("^[]0;owned^G^[[2J^[[31mred\\u009b1m"));
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
    EXPECT_EQ(shown.find('\x07'), std::string::npos);
    // These two bytes are the UTF-8 form of U+009B, the one-character equivalent of escape and
    // "[". A search for the escape byte alone would miss it.
    EXPECT_EQ(shown.find("\xc2\x9b"), std::string::npos);
  }

  std::string file(const std::string& name, const std::string& text) {
    std::string path = dir_.Join(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
};

TEST_F(TerminalOutput, OneShotVerbsShowOutsideControls) {
  const std::string id = id_;
  // A model's answer, and the stored transcript it lands in.
  expectBothWays({"chat", id, "say " + kHostile + " now"});
  // The chat above ran twice, so the transcript holds two turns with the controls in both the
  // question and the answer.
  expectBothWays({"session", "messages", id});
  // The raw API log as the provider sent it.
  ASSERT_TRUE(db::AppendAPILog(*db_, ctx_, sid_, "response", "data: " + kHostile + "\n"));
  expectBothWays({"raw-log", id});
  // Names a provider and a model carry into a list: as a store written before names were checked
  // may hold them (the store refuses such names now).
  auto prov = db_->Exec(ctx_, "INSERT INTO providers (name, base_url, api_key, kind, created_at) VALUES (?, ?, '', 'mock', 1)",
                        "p" + kHostile, "http://127.0.0.1:9/");
  ASSERT_TRUE(prov) << prov.error().message();
  // Ties the model to the provider row just inserted, so the list shows both names with controls
  // in them.
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO models (provider_id, name, reasoning_effort, created_at) VALUES (?, ?, '', 1)",
                        prov->last_insert_id, "m" + kHostile));
  expectBothWays({"model", "list"});
  // A remote's URL the project carries, on the project's page.
  auto remote = db::UpdateProjectField(*db_, ctx_, "app", "git_remotes", "https://forge.example/x" + kHostile);
  ASSERT_TRUE(remote) << remote.error().message();
  expectBothWays({"project", "show", "app"});
  // A repository's configuration file in the drift report (an error line, on standard error).
  expectBothWays({"config", "check",
                  file("config.yaml", "config: 1\nprojects:\n  app:\n    instructions: \"new\\e]0;owned\\a"
                                      "\\e[2J\\e[31mred\\u009b1m\"\n")});
}

TEST_F(TerminalOutput, ServerErrorTextsShowOutsideControls) {
  // A provider whose refusal carries the controls: the server's error text comes back to the
  // command and is printed as its error line.
  kiv::testing::HttpStub stub;
  // Two identical refusals, because expectBothWays runs the command once on the pipe and once on
  // the terminal.
  for (int i = 0; i < 2; ++i) {
    stub.Enqueue(kiv::testing::StubResponse::Status(401, R"({"error":{"message":"bad )" + kHostile + R"("}})"));
  }
  auto prov = db::AddProvider(*db_, ctx_, "stub", stub.url(), "", "openai");
  ASSERT_TRUE(prov) << prov.error().message();
  svc_->SetProvider("stub", agent::ClientFor(*prov));
  auto model = db::AddModel(*db_, ctx_, prov->ID, "gpt", "");
  ASSERT_TRUE(model) << model.error().message();
  // Moves the alias from the fixture's mock to the stub, so the chat below meets the refusal.
  ASSERT_TRUE(db::AddModelAlias(*db_, ctx_, "main", model->ID, ""));
  expectBothWays({"chat", id_, "hi"});
  stub.Stop();
}

TEST_F(TerminalOutput, TheLineClientShowsOutsideControls) {
  const std::string id = id_;
  // The typed line holds no control bytes itself. JSON turns the doubled backslash into one, and
  // printf turns \033 and \007 into escape and bell, so the controls first appear in the tool's
  // output.
  const std::string line = R"(TOOL:shell:{"cmd":"printf 'x\\033]0;owned\\007\\033[2Jy'"})";
  // The /exit line ends the client. The terminal run needs it as well, since the shell prints its
  // marker only once the client has returned.
  testing::Finished pipe = RunBinary({"client", "-text", "-session", id}, line + "\n/exit\n");
  ASSERT_EQ(pipe.status, 0) << pipe.err;
  EXPECT_THAT(pipe.out, HasSubstr("x\x1b]0;owned\x07\x1b[2Jy"));
  const std::string shown = onTerminal({"client", "-text", "-session", id}, line + "\n/exit\n");
  // Looks for the tool's text within the output and does not compare the two runs as a whole,
  // because the line client is interactive and its terminal session may show more than the answer.
  EXPECT_THAT(shown, HasSubstr("x^[]0;owned^G^[[2Jy"));
  // Searched over the whole session, so the client may not send an escape byte of its own either
  // in this mode.
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;
}

}  // namespace
}  // namespace kiv::cmd

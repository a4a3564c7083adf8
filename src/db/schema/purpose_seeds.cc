// The built-in purposes: the seeds of migrations 42 and 72, the mapping of the old per-project
// workflow field onto purposes, and the later steps that bring an older seed up to date.
//
// A rewrite touches a row only while the tested field still holds what an earlier seed wrote
// (the whole value or, twice, a superseded phrase inside it), so an operator's edit survives
// every upgrade.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/format.h"
#include "db/schema/schema_steps.h"
#include "prompt/prompt.h"

namespace kiv::db::schema_steps {

// ---- the current texts ----

const std::string_view kWatcherText =
    "You are a watcher.\n"
    "You have one job and one question: is the job still going as briefed?\n"
    "Watch the thresholds in your brief, and escalate to your parent when one of them trips.\n"
    "Take on no other job, and no other context.\n"
    "On failure, report what failed: the answer carries the\n"
    "failing stream's tail and the lines that match the failure pattern.\n"
    "If the tail is not all, search the spool with the job tool's grep verb.";

// MigrateV42 seeds this text, and MigrateV76 and MigrateV95 rewrite superseded seeds to it, so an
// edit changes what all three write. A row that already holds the former wording matches neither
// the old texts of MigrateV76 nor the digest of MigrateV95, and would need a step of its own.
const std::string_view kOrchestratorText =
    "Choose what is next and drive the loop. Break the work down and spawn children into the projects that the "
    "project's `spawns` field allows; read what they hand off on the pull request rather than a child's transcript, "
    "and merge a pull request that a reviewer has approved. A spawn prompt is a pointer, a number and a "
    "verb such as an issue to implement or a pull request to review, never instructions on how to implement or "
    "review: that is in the issue, the thread, the tool schemas and the system prompt, and children are stronger "
    "models. If the texts given seem insufficient, file an issue instead of taking the work on. Free text from the "
    "user is a filter for choosing what to pick up, never a work request; when unsure, ask the user or present "
    "options.";

// MigrateV72 inserts this text and MigrateV95 writes it over a superseded one. The raw literal
// keeps quotes and backquotes unescaped, and its line breaks are part of the stored value. Step 3
// already holds the phrase that MigrateV88 puts in place, so that step finds nothing to replace in
// a row seeded from it.
const std::string_view kHealthSetupText = R"txt(Set this project's code-health benchmark up as one branch and one pull request. Commit nothing to the default branch and configure nothing on the server: where the server needs configuring, list what the operator must run instead. The steps below are the method, and `kiv-agent manual health-setup` describes the verbs they run; follow their order and do not skip a step.

1. Survey. Run `kiv-agent health-setup survey -checkout .` and quote the numbers of its JSON: they justify every later choice, so name them where you use them.
2. Sample. Run `kiv-agent health-setup sample -checkout .` for anchor candidates, stratified by where changes land in the history of the checkout. Keep its output: the later steps read it.
3. Questions. For each candidate spawn a subagent whose tool set is exactly the one tool `manual`: tools: ["manual"]. It gets no read and no edit. Give it only the candidate's anchor kind and content, and read one question back. Write no question yourself, and do not reword the questions you get.
4. Leak check. Write the questions to a file keyed by candidate id and run `kiv-agent health-setup leak` with the candidate file and the question file. Report each rejected question with its reason; a rejected question does not come back, and is not replaced by one you write.
5. Question set. Keep at most 15 questions in `.kiv/health/questions.json`; fewer is correct on a small project, and padding the set is wrong. The file carries the anchors version. Ask the user for a benchmark project (a purpose of write level none bound to this checkout, and a model alias): this session does not configure the server.
6. Pilot. Run `kiv-agent navbench -runs 3 -tag setup`, then `kiv-agent health-setup select` on the runs. Keep the survivors and name every drop with its reason. Quote the measured spend: totals, tokens per run and tokens per question, and derive the nightly cost from it at the benchmark model's rate. The ceiling is 200k input tokens per run; fix a pilot over the ceiling by shrinking the sample's candidate cap or the question set, then run the pilot again. Always report the spend as measured, never as estimated.
7. Measures, baseline and workflow. Choose the metric commands the survey justifies: `kiv-agent structreport -totals` for Go, `kiv-agent health-setup totals` otherwise. Arm the effort ledger's half at its minimum session count, with no baseline at setup: the ledger builds its own from the sessions that follow. Assemble the benchmark's baseline yourself from the pilot's own runs, keyed on model and question-set version, and make it pass the baseline reader's load checks before the pull request. Add a CI workflow that runs the totals and the anchors gate, so that a change which moves an anchor fails where the author sees it.
8. Pull request. Describe the survey, the decisions, the drops, the spend and the operator's notes: which timer runs the benchmark, which alias it uses, and what the runner needs. Open it, report its number to the user, and then stop here.)txt";

namespace {

// Stored as this exact JSON text by MigrateV87 and MigrateV90. A later step that replaces it would
// have to compare against the same bytes, spacing included.
constexpr std::string_view kMonitorToolsCurrent = R"(["keep_watching","job","ask_parent"])";

// ---- superseded seeds ----
//
// What earlier releases seeded and later records compare against, byte for byte. A store this
// build seeded never holds any of them (its seeds are the current texts above), so their exact
// bytes matter only to stores seeded by those releases; the wording below is this build's fixed
// choice and must not change.

// The monitor tool list that migration 78 replaces, and the six-name list that migration 42
// seeds and migration 87 replaces.
constexpr std::string_view kMonitorToolsFive = R"(["keep_watching","job_output","job_ps","ask_parent","job_kill"])";
// MigrateV42 writes this list, MigrateV78 upgrades the five-name list to it, and MigrateV87 looks
// for it. The three agree because they share the constant; a changed byte would leave rows stored
// with the former spelling unmatched.
constexpr std::string_view kMonitorToolsSix =
    R"(["keep_watching","job_output","job_ps","ask_parent","job_kill","job_grep"])";

// The first setup text (migration 74): no command-line guidance, the skill does the work.
constexpr std::string_view kSetupTextFirst =
    "This is the built-in setup project. It applies to a session when a kiv-agent client starts for the first "
    "time.\n\nHelp the user configure a first real project: ask what they want to work on and where its checkout "
    "is, then run the configure-project skill with the answers.\n\nFinally, tell the user to start a new session "
    "bound to the project: /new <name> <project>.";

// The second setup text (migration 79): the skill, and the manual printed whole or by section.
constexpr std::string_view kSetupTextSecond =
    "This is the built-in setup project. It applies to a session when a kiv-agent client starts for the first "
    "time, before the user has a real project.\n\nHelp the user configure a first real project:\n\n1. Ask what "
    "they want to work on and where its checkout is, with the `question` tool.\n2. Run the configure-project "
    "skill with the name and the path from their answers; it does `project add` + `project detect`.\n3. Further "
    "configuration is command-line work the user does in their own shell: `kiv-agent project set`, `kiv-agent "
    "project unset`, `kiv-agent project show -v`, `kiv-agent project list` and `kiv-agent project template`. "
    "Section 4 of the manual documents every project field: `kiv-agent manual` prints the whole manual and "
    "`kiv-agent manual 4` prints that section.\n4. Finally, tell the user to start a new session bound to the "
    "project: /new <name> <project>.";

// The third setup text (migration 80): the manual's chapters, still the skill.
constexpr std::string_view kSetupTextThird =
    "This is the built-in setup project. It applies to a session when a kiv-agent client starts for the first "
    "time, before the user has a real project.\n\nHelp the user configure a first real project:\n\n1. Ask what "
    "they want to work on and where its checkout is, with the `question` tool.\n2. Run the configure-project "
    "skill with the name and the path from their answers; it does `project add` + `project detect`.\n3. Further "
    "configuration is command-line work the user does in their own shell: `kiv-agent project set`, `kiv-agent "
    "project unset`, `kiv-agent project show -v`, `kiv-agent project list` and `kiv-agent project template`. "
    "The manual's projects chapter documents every project field: `kiv-agent manual` lists the chapters and "
    "`kiv-agent manual projects` prints that one.\n4. Finally, tell the user to start a new session bound to the "
    "project: /new <name> <project>.";

// The first orchestrator text (migration 76), and the same after migration 57's phrase rewrite.
constexpr std::string_view kOrchestratorFirst =
    "Choose what is next and drive it: spawn children where `spawns` allows, read what they return, and decide "
    "the next step. If the texts given seem insufficient, file an issue instead of taking the work on. Free text "
    "from the user is a filter for choosing what to pick up, never a work request; when unsure, ask the user or "
    "present options.";

// Has to occur word for word in kOrchestratorFirst. If it did not, OrchestratorSecond would equal
// the first text, and MigrateV76 would pass over rows that hold the rewritten phrase.
constexpr std::string_view kOrchestratorOldPhrase = "read what they return";
constexpr std::string_view kOrchestratorNewPhrase =
    "read what they hand off on the pull request rather than a child's transcript (RLM-12)";

// Copies text with each occurrence of from replaced, scanning left to right and going on after the
// match, so text that was put in is not searched again. The parameter from must not be empty: an
// empty match would leave pos where it is and the loop would not end.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  // Adds what follows the last match, which is the whole text when nothing matched.
  out.append(text.substr(pos));
  return out;
}

// Rebuilt from the first text rather than written out a second time, so the two differ in the
// replaced phrase alone. It is made once, on first use, and MigrateV76 accepts either form as an
// unedited seed.
const std::string& OrchestratorSecond() {
  static const std::string text = ReplaceAll(kOrchestratorFirst, kOrchestratorOldPhrase, kOrchestratorNewPhrase);
  return text;
}

// The watcher text before its last four lines were added (migration 78): its first three lines.
const std::string& WatcherThreeSentences() {
  // After three rounds end is just past the third line break, and end - 1 leaves that break out,
  // so the result stops at "when one of them trips." The text must keep at least three line
  // breaks, since a failed find would wrap end round to 0. Editing the first three lines of
  // kWatcherText also changes the old text that MigrateV78 looks for.
  static const std::string text = [] {
    size_t end = 0;
    for (int line = 0; line < 3; ++line) end = kWatcherText.find('\n', end) + 1;
    return std::string(kWatcherText.substr(0, end - 1));
  }();
  return text;
}

// The watcher text that named the retired job_grep tool (migration 87).
const std::string& WatcherJobGrep() {
  // Derived from the current text by putting the tool name back, so its last line reads "search
  // the spool with job_grep." A new wording of kWatcherText therefore changes what MigrateV87
  // recognises; an old seed would then count as an operator's edit and stay.
  static const std::string text = ReplaceAll(kWatcherText, "the job tool's grep verb", "job_grep");
  return text;
}

// The orchestrator and health-setup texts as seeded before they stopped citing a design document
// that does not ship and a rule label nobody can look up (migration 95 rewrites them). A stored
// text is known by the SHA-256 of its bytes, so the retired words need not be kept here.
constexpr std::string_view kOrchestratorCitedSha256 = "2c5e1f4eb4aba7dc754133ada152bcc41affbc7e6e8a532120979fbde01c0bf4";
// Compared as a string with what Sha256Hex returns. With one digit changed, MigrateV95 would match
// no row and still report success.
constexpr std::string_view kHealthSetupCitedSha256 = "788b4f59e322b31181f3a634c310f32b0464c3acc148e4d04d5dbbd3d74556d1";

// The seed table fills these fields by position. The first three share a type, so swapping two of
// them would compile and put values in the wrong columns.
struct Seed {
  const char* name;
  const char* description;
  const char* write;
  std::optional<std::string> tools;  // JSON list; none = open tool set
  std::string instructions;
  bool bare;
};

// The content of a prompt fragment, when it exists (also when empty).
Result<std::optional<std::string>> FragmentContent(const Context& ctx, Tx& tx, std::string_view name) {
  std::string content;
  auto st = tx.QueryRow(ctx, "SELECT content FROM prompt_fragments WHERE name = ?", name).Scan({&content});
  if (!st) {
    // A missing fragment is a normal answer, and MigrateV42 then uses its built-in text. Other
    // failures must stay errors, or a failed read would pass for a missing fragment and the user's
    // own text would be lost from the seed.
    if (Is(st.error(), ErrNoRows)) return std::optional<std::string>();
    return Fail(st.error());
  }
  return std::optional<std::string>(std::move(content));
}

// UPDATE purposes SET instructions = new WHERE name = purpose AND instructions = old.
Status RewriteInstructions(const Context& ctx, Tx& tx, std::string_view purpose, std::string_view old_text,
                           std::string_view new_text) {
  // The comparison with the old text sits in the WHERE clause, so test and write are one
  // statement. Matching no row counts as success: the purpose may be gone or edited, and its
  // updated_at then stays as it was. Running it again changes nothing once the new text is in
  // place.
  auto r = tx.Exec(ctx, "UPDATE purposes SET instructions = ?, updated_at = ? WHERE name = ? AND instructions = ?",
                   new_text, NowMs(), purpose, old_text);
  if (!r) return Fail(r.error());
  return Ok();
}

// RewriteInstructions for an old text known only by its digest: an operator's edit has another
// digest and is kept.
Status RewriteInstructionsByDigest(const Context& ctx, Tx& tx, std::string_view purpose, std::string_view old_sha256,
                                   std::string_view new_text) {
  std::string stored;
  auto st = tx.QueryRow(ctx, "SELECT instructions FROM purposes WHERE name = ?", purpose).Scan({&stored});
  if (!st) {
    // A purpose the operator deleted is not brought back, and its absence does not stop the
    // upgrade.
    if (Is(st.error(), ErrNoRows)) return Ok();
    return Fail(st.error());
  }
  if (Sha256Hex(stored) != old_sha256) return Ok();
  // Passes the text just read as the old text, so the update goes through the same exact
  // comparison as the other rewrites.
  return RewriteInstructions(ctx, tx, purpose, stored, new_text);
}

}  // namespace

// Seeds the built-in purposes, maps projects and sessions onto them and then drops the old
// workflow column. It neither commits nor rolls back; on an error the caller's transaction still
// holds whatever was done up to then.
Status MigrateV42(const Context& ctx, Tx& tx) {
  // The monitor and setup instructions may already exist as prompt fragments. A stored fragment
  // wins over the built-in text, even when it is empty, because value_or falls back just when
  // there is no row.
  auto monitor_fragment = FragmentContent(ctx, tx, "purpose-monitor");
  if (!monitor_fragment) return Fail(monitor_fragment.error());
  std::string setup_block = prompt::SetupBlock();
  auto setup_fragment = FragmentContent(ctx, tx, "setup-help");
  if (!setup_fragment) return Fail(setup_fragment.error());

  // One timestamp for the whole batch, so the seeded rows share their created_at and updated_at.
  const int64_t now = NowMs();
  const Seed seeds[] = {
      {"freehand", "work directly on whatever is checked out, as the user asks", "any", std::nullopt,
       "Make changes directly on the default branch from the user's prompts, and commit there immediately. Do not "
       "create feature branches or pull requests.",
       false},
      {"code", "implement one issue or one finding set on its own branch, and land it as a pull request", "branch",
       std::nullopt,
       "Issues are the unit of work: implement one at a time, each on its own branch, and land it as a pull "
       "request. The user may question or direct you; the issue stays the frame.",
       false},
      {"review", "read a change, build and test it, and report findings", "no-commit", std::nullopt,
       "Review the change in front of you: read it, build and test it, and report findings \u2014 what is wrong, "
       "where, and why it matters. Leave the fixing to the change's author.",
       false},
      {"research", "look and report", "none", std::nullopt, "Answer questions and explain; never change the workspace.",
       false},
      {"orchestrate", "break work down, spawn children, decide what is next", "no-commit", std::nullopt,
       std::string(kOrchestratorText), false},
      {"monitor", "watch a job and report; nothing else", "none", std::string(kMonitorToolsSix),
       monitor_fragment->value_or(std::string(kWatcherText)), true},
      {"setup", "explain how to set kiv-agent up, then hand over to a new session", "none", std::nullopt,
       setup_fragment->value_or(setup_block), false},
  };
  for (const Seed& s : seeds) {
    auto r = tx.Exec(ctx,
                     "INSERT INTO purposes (name, description, write, tools, instructions, bare, created_at, "
                     "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     s.name, s.description, s.write, s.tools, s.instructions, s.bare, now, now);
    if (!r) return Fail(Wrap(fmt::format("seed purpose {}", Quote(s.name)), r.error()));
  }
  // Has to run before the column is dropped, since it reads projects.workflow to choose the
  // purposes.
  if (auto st = MigrateV42Purposes(ctx, tx); !st) return st;
  if (auto r = tx.Exec(ctx, "ALTER TABLE projects DROP COLUMN workflow"); !r) {
    return Fail(Wrap("drop projects.workflow", r.error()));
  }
  return Ok();
}

// Works in three passes: load the projects, compute a new purpose for every one of them in memory,
// then write projects and sessions from that map. Nothing is written before the map is complete,
// so the result does not depend on the order of the rows or on values this step has already
// changed.
Status MigrateV42Purposes(const Context& ctx, Tx& tx) {
  // The optional fields keep NULL apart from an empty string. NULL means the value is inherited,
  // while an empty string is a value of its own and ends the search up the chain.
  struct Project {
    int64_t id = 0;
    std::string name;
    std::optional<int64_t> parent_id;
    std::optional<std::string> purpose;
    std::optional<std::string> workflow;
    std::optional<std::string> kind;
  };
  std::vector<Project> projects;
  {
    auto rows = tx.Query(ctx, "SELECT id, name, parent_id, purpose, workflow, kind FROM projects ORDER BY id");
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      Project p;
      if (auto st = rows->Scan({&p.id, &p.name, &p.parent_id, &p.purpose, &p.workflow, &p.kind}); !st) return st;
      projects.push_back(std::move(p));
    }
    if (auto st = rows->Err(); !st) return st;
  }
  // Holds pointers into the projects vector, which must not grow or be reordered from this point
  // on.
  std::map<int64_t, const Project*> by_id;
  for (const Project& p : projects) by_id[p.id] = &p;

  // The first non-NULL value of a field on the chain that starts at p and follows parent_id. The
  // walk stops at a parent id that names no project, and after as many steps as there are
  // projects, so a loop in parent_id ends.
  auto first_on_chain = [&](const Project& start, auto field) -> std::optional<std::string> {
    const Project* p = &start;
    // If two projects are each other's parent and neither sets the field, the walk visits first,
    // second, first and then gives up with no value.
    for (size_t steps = 0; p != nullptr && steps <= projects.size(); ++steps) {
      if (const auto& v = p->*field; v) return v;
      if (!p->parent_id) break;
      auto it = by_id.find(*p->parent_id);
      p = it == by_id.end() ? nullptr : it->second;
    }
    return std::nullopt;
  };

  std::map<int64_t, std::string> next;
  // The order of the tests is the precedence: the setup project by name, then the project's own
  // kind, then an old monitor or review purpose, then the workflow. Kind is read from the row
  // itself, while purpose and workflow are searched up the chain. For example, a child with no
  // values under a parent with workflow "readonly" becomes "research", as its parent does.
  for (const Project& p : projects) {
    std::string purpose;
    if (p.name == "__setup__") {
      purpose = "setup";
    } else if (p.kind && *p.kind == "watcher") {
      purpose = "monitor";
    } else if (auto old = first_on_chain(p, &Project::purpose); old && (*old == "monitor" || *old == "review")) {
      purpose = *old;
    } else {
      auto workflow = first_on_chain(p, &Project::workflow);
      if (workflow && *workflow == "readonly") {
        purpose = "research";
      } else if (workflow && *workflow == "issue-to-pr") {
        purpose = "code";
      } else {
        // Reached with no workflow on the chain and with any word other than the two above, so
        // every project ends up with a purpose that is not empty.
        purpose = "freehand";
      }
    }
    next[p.id] = std::move(purpose);
  }

  // A child whose purpose equals its parent's keeps its column as it is and inherits.
  for (const Project& p : projects) {
    std::string parent_purpose;
    if (p.parent_id) {
      if (auto it = next.find(*p.parent_id); it != next.end()) parent_purpose = it->second;
    }
    // A root, or a project whose parent id names no row, compares with the empty string and is
    // therefore written. A child under a "code" parent that maps to "code" is skipped; one that
    // maps to "research" gets its own value.
    if (next[p.id] == parent_purpose) continue;
    auto r = tx.Exec(ctx, "UPDATE projects SET purpose = ? WHERE id = ?", next[p.id], p.id);
    if (!r) return Fail(Wrap(fmt::format("set project {} purpose", Quote(p.name)), r.error()));
  }

  struct Session {
    int64_t id = 0;
    std::optional<int64_t> project_id;
    std::string purpose;
  };
  std::vector<Session> sessions;
  {
    auto rows = tx.Query(ctx, "SELECT id, project_id, purpose FROM sessions ORDER BY id");
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      Session s;
      if (auto st = rows->Scan({&s.id, &s.project_id, &s.purpose}); !st) return st;
      sessions.push_back(std::move(s));
    }
    if (auto st = rows->Err(); !st) return st;
  }
  // A session stores its purpose itself rather than inheriting it, so the mapped value is copied
  // into its row, even where it equals the old one.
  for (const Session& s : sessions) {
    std::string purpose = s.purpose;
    // Monitor and review sessions keep their purpose whatever their project maps to. The rest take
    // the project's new purpose, or an empty one when they have no project. A project id that
    // names no row leaves the old word in place.
    if (purpose != "monitor" && purpose != "review") {
      if (!s.project_id) {
        purpose.clear();
      } else if (auto it = next.find(*s.project_id); it != next.end()) {
        purpose = it->second;
      }
    }
    auto r = tx.Exec(ctx, "UPDATE sessions SET purpose = ? WHERE id = ?", purpose, s.id);
    if (!r) return Fail(Wrap(fmt::format("set session {} purpose", s.id), r.error()));
  }
  return Ok();
}

Status MigrateV72(const Context& ctx, Tx& tx) {
  int64_t n = 0;
  if (auto st = tx.QueryRow(ctx, "SELECT COUNT(*) FROM purposes WHERE name = ?", "health-setup").Scan({&n}); !st) {
    return Fail(Wrap("migrate purposes_health_setup: check", st.error()));
  }
  // Returning success lets the upgrade go on; an insert beside the existing row could leave two
  // purposes of one name or fail on a key.
  if (n > 0) return Ok();  // an operator's own purpose of that name stays as it is
  const int64_t now = NowMs();
  // The null tools value stores the open tool set. An empty JSON list would instead mean a session
  // with no tools at all.
  auto r = tx.Exec(ctx,
                   "INSERT INTO purposes (name, description, write, tools, instructions, bare, created_at, updated_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   "health-setup",
                   "set a project's code-health benchmark up: survey it, ask answer-first questions, land the setup "
                   "as a pull request",
                   "branch", nullptr, kHealthSetupText, false, now, now);
  if (!r) return Fail(Wrap("migrate purposes_health_setup: insert", r.error()));
  return Ok();
}

// Goes straight to the current setup block, not to the second text, so a row rewritten by this
// step no longer matches what MigrateV79 and MigrateV80 look for. Instructions that MigrateV42
// took from a setup-help fragment are tested in the same way.
Status MigrateV74(const Context& ctx, Tx& tx) {
  if (auto st = RewriteInstructions(ctx, tx, "setup", kSetupTextFirst, prompt::SetupBlock()); !st) {
    return Fail(Wrap("migrate purposes_setup_manual", st.error()));
  }
  return Ok();
}

Status MigrateV76(const Context& ctx, Tx& tx) {
  // Write level and text change in one statement under one test, so a row whose instructions were
  // edited keeps its write level as well.
  auto r = tx.Exec(ctx,
                   "UPDATE purposes SET write = ?, instructions = ?, updated_at = ? WHERE name = ? AND instructions "
                   "IN (?, ?)",
                   "no-commit", kOrchestratorText, NowMs(), "orchestrate", kOrchestratorFirst, OrchestratorSecond());
  if (!r) return Fail(Wrap("migrate purposes_orchestrate_merge", r.error()));
  return Ok();
}

// Tools and instructions are tested separately, so an operator who edited one of them still gets
// the update of the other. The text goes directly to the current wording, which leaves MigrateV87
// no instructions to rewrite in such a row.
Status MigrateV78(const Context& ctx, Tx& tx) {
  auto r = tx.Exec(ctx, "UPDATE purposes SET tools = ?, updated_at = ? WHERE name = ? AND tools = ?", kMonitorToolsSix,
                   NowMs(), "monitor", kMonitorToolsFive);
  if (!r) return Fail(Wrap("migrate purposes_monitor_grep: tools", r.error()));
  if (auto st = RewriteInstructions(ctx, tx, "monitor", WatcherThreeSentences(), kWatcherText); !st) {
    return Fail(Wrap("migrate purposes_monitor_grep: instructions", st.error()));
  }
  return Ok();
}

// Takes rows that still hold the second setup text to the current block; a row with any other text
// is left alone.
Status MigrateV79(const Context& ctx, Tx& tx) {
  if (auto st = RewriteInstructions(ctx, tx, "setup", kSetupTextSecond, prompt::SetupBlock()); !st) {
    return Fail(Wrap("migrate purposes_setup_manual_chapters", st.error()));
  }
  return Ok();
}

// Does the same for the third setup text, the last one that sent the user to the configure-project
// skill.
Status MigrateV80(const Context& ctx, Tx& tx) {
  if (auto st = RewriteInstructions(ctx, tx, "setup", kSetupTextThird, prompt::SetupBlock()); !st) {
    return Fail(Wrap("migrate skills_configure_project_retired", st.error()));
  }
  return Ok();
}

Status MigrateV87(const Context& ctx, Tx& tx) {
  // The cast is needed because SQLite holds a blob and a text unequal even when their bytes agree,
  // and a list stored as a blob would be missed without it. The new list is compared with nothing
  // else, so an edited list stays.
  auto r = tx.Exec(ctx, "UPDATE purposes SET tools = ?, updated_at = ? WHERE name = ? AND CAST(tools AS TEXT) = ?",
                   kMonitorToolsCurrent, NowMs(), "monitor", kMonitorToolsSix);
  if (!r) return Fail(Wrap("migrate purposes_monitor_job_tool: tools", r.error()));
  if (auto st = RewriteInstructions(ctx, tx, "monitor", WatcherJobGrep(), kWatcherText); !st) {
    return Fail(Wrap("migrate purposes_monitor_job_tool: instructions", st.error()));
  }
  return Ok();
}

Status MigrateV88(const Context& ctx, Tx& tx) {
  constexpr std::string_view kOld = R"(tools: ["tool_explain"])";
  constexpr std::string_view kNew = R"(tools: ["manual"])";
  // Replaces a phrase inside the text instead of comparing the whole, so instructions the operator
  // edited elsewhere are updated too and keep those edits. The percent signs let LIKE find the
  // phrase anywhere in the text.
  auto r = tx.Exec(ctx,
                   "UPDATE purposes SET instructions = REPLACE(instructions, ?, ?), updated_at = ? WHERE name = ? AND "
                   "instructions LIKE ?",
                   kOld, kNew, NowMs(), "health-setup", fmt::format("%{}%", kOld));
  if (!r) return Fail(Wrap("migrate purposes_health_setup_tool_explain", r.error()));
  return Ok();
}

Status MigrateV90(const Context& ctx, Tx& tx) {
  // Tests how the value is stored, not what it says: a list held as text stays, edited or not.
  // Lists that MigrateV87 matched through its cast were already written anew there.
  auto r = tx.Exec(ctx, "UPDATE purposes SET tools = ?, updated_at = ? WHERE name = ? AND typeof(tools) = 'blob'",
                   kMonitorToolsCurrent, NowMs(), "monitor");
  if (!r) return Fail(Wrap("migrate purposes_monitor_tools_seed_blob", r.error()));
  return Ok();
}

// The two purposes are handled one after the other and independently: an edited or missing
// orchestrate row does not keep the health-setup text from being rewritten. An error in either
// ends the step, and its prefix names the purpose concerned.
Status MigrateV95(const Context& ctx, Tx& tx) {
  if (auto st = RewriteInstructionsByDigest(ctx, tx, "orchestrate", kOrchestratorCitedSha256, kOrchestratorText); !st) {
    return Fail(Wrap("migrate purposes_texts_uncited: orchestrate", st.error()));
  }
  if (auto st = RewriteInstructionsByDigest(ctx, tx, "health-setup", kHealthSetupCitedSha256, kHealthSetupText); !st) {
    return Fail(Wrap("migrate purposes_texts_uncited: health-setup", st.error()));
  }
  return Ok();
}

}  // namespace kiv::db::schema_steps

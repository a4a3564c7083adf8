// The `navbench` verb: its options, the projects it measures, the checks before any session, and
// the run loop that writes one record per run.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/jsonrecord.h"
#include "base/paths.h"
#include "base/process.h"
#include "navbench/navbench.h"

namespace kiv::navbench {

namespace {

// Largest question file read.
constexpr size_t kMaxQuestionFile = 16u << 20;

// mkdir -p with mode 0755.
Status makeDirs(const std::string& path) {
  // Without this return, the loop would create nothing for an empty path and the stat at the end
  // would then fail on it.
  if (path.empty()) return Ok();
  std::string sofar;
  size_t i = 0;
  // Creates one prefix per turn, shortest first, since mkdir needs the parent to exist. For "a/b"
  // the first turn finds the slash at 1 and makes "a", and the second finds none, takes slash = 3
  // and makes "a/b".
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    sofar = path.substr(0, slash);
    i = slash + 1;
    // An absolute path such as "/a" starts with a slash at 0, which gives an empty prefix; the
    // root needs no mkdir.
    if (sofar.empty()) continue;
    if (::mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) return Fail(process::OsError("mkdir " + sofar, errno));
    if (slash == path.size()) break;
  }
  // EEXIST was accepted above for whatever already had the name, a regular file included, so the
  // result is checked once more. stat follows links, so a symbolic link to a directory passes.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(process::OsError("mkdir " + path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(process::OsError("mkdir " + path, ENOTDIR));
  return Ok();
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The clock's own tick differs between platforms, so the count is cut to the milliseconds that are
// handed to RFC3339.
std::string nowRFC3339() {
  const auto now = std::chrono::system_clock::now();
  return RFC3339(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

}  // namespace

// The text is built at the first call and stays in place for the rest of the program, so callers
// may hold on to the reference.
const std::string& Usage() {
  static const std::string text =
      "Usage: kiv-agent [global flags] navbench [-project <name>] [-tag <tag>] [-per-question <dur>] "
      "[-questions <file>] [-out <file.jsonl> | -state-dir <dir>] [-runs <n>] [-health-config <file>]\n"
      "\n"
      "Run the navigation benchmark: one fresh session per question in the given\n"
      "project, one turn per session, each answer graded against the question's\n"
      "file + anchor. Each measured project's question list, model alias, per-\n"
      "question budget and run count live in that project's health config, read\n"
      "from its base checkout (kiv-agent manual health-setup). With no\n"
      "-project, every project that carries a health config is measured, each into\n"
      "its own state file under -state-dir. Prints one JSON object per run\n"
      "(stdout, or appended to -out / the per-project state file as one JSON line);\n"
      "-runs n runs each project's question list n times and prints n objects, how\n"
      "a schedule fills the trigger's window from one invocation. The project must\n"
      "exist, its purpose must have write level none, and its model alias must be\n"
      "bound to the alias the config names.\n";
  return text;
}

// All checks of the options come before Navbench, so a usage error returns 2 without a connection
// being made. A 1 means that Navbench itself failed, and by then some runs may already be written.
int RunNavbench(const Context& ctx, const std::string& server, const std::string& db_path,
                const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Connector& conn) {
  flags::FlagSet fs("navbench");
  NavbenchConfig cfg;
  std::string per_question;
  fs.String("project", &cfg.project, "",
            "project to measure (default: every project whose base carries a health config)");
  fs.String("tag", &cfg.tag, "", "label for the run record (e.g. scheduled, manual)");
  fs.String("per-question", &per_question, "",
            "wall clock budget per question, overriding the config's (default from the project's health config)");
  fs.String("questions", &cfg.questions_path, "", "questions JSON file, overriding the config's (requires -project)");
  fs.String("out", &cfg.out, "",
            "append the run's JSON object to this JSONL file instead of stdout (requires -project; one file holds "
            "one project's runs)");
  fs.String("state-dir", &cfg.state_dir, "",
            "append each project's run to <dir>/<project>.jsonl (how a schedule writes one state file per project)");
  fs.Int("runs", &cfg.runs, 0, "how many runs to execute in this invocation, overriding the config's runs_per_night");
  fs.String("health-config", &cfg.health_config_path, "",
            "health config file, overriding the project's base checkout's (requires -project)");
  if (auto st = fs.Parse(args); !st) return flags::ParseFailed(st.error(), Usage(), out, err);
  // The flag is read as text and parsed here, only when it was given. A duration of zero leaves
  // cfg.per_question at its "not set" value, so NavbenchBudget then takes the config's budget.
  if (fs.IsSet("per-question")) {
    auto d = ParseDuration(per_question);
    if (!d) {
      err << fmt::format("invalid value {} for flag -per-question: {}\n", Quote(per_question), d.error().message());
      err << Usage();
      return 2;
    }
    cfg.per_question = *d;
  }
  // A word after the flags would be silently ignored otherwise (a project named without -project
  // would measure every project).
  if (!fs.Args().empty()) {
    err << "navbench takes no arguments after its flags, got " << Quote(fs.Args()[0]) << "\n";
    err << Usage();
    return 2;
  }
  // NavbenchBudget takes any count other than 0 from the options, so -1 would reach the run loop,
  // execute nothing and still end as a success.
  if (cfg.runs < 0) {
    err << "kiv-agent: -runs must not be negative\n";
    return 2;
  }
  // NavbenchRunProject looks at out first and would ignore the state directory if both were let
  // through.
  if (!cfg.out.empty() && !cfg.state_dir.empty()) {
    err << "kiv-agent: -out and -state-dir are alternatives\n";
    return 2;
  }
  // With no project named, one cfg serves every measured project, so a single output, question
  // file or health config would be applied to all of them. -state-dir is not in the list because
  // it yields a separate file per project.
  if (cfg.project.empty() && (!cfg.out.empty() || !cfg.questions_path.empty() || !cfg.health_config_path.empty())) {
    err << "kiv-agent: -out, -questions and -health-config override one project; name it with -project\n";
    return 2;
  }
  if (auto st = Navbench(ctx, server, db_path, cfg, out, err, conn); !st) {
    err << "kiv-agent: " << st.error().message() << "\n";
    err.flush();
    return 1;
  }
  return 0;
}

// Measures the selected projects one after the other over a single connection. Failing to connect,
// list or select ends the call at once, while a failing project is only noted and the next one
// still runs.
Status Navbench(const Context& ctx, const std::string& server, const std::string& db_path, const NavbenchConfig& cfg,
                std::ostream& out, std::ostream& err, const Connector& conn) {
  auto ep = conn.resolve(ctx, server, db_path);
  if (!ep) return Fail(ep.error());
  auto dialed = conn.dial(ctx, *ep);
  if (!dialed) return Fail(Wrap("connect", dialed.error()));
  std::unique_ptr<rpc::Client> client = std::move(*dialed);
  // Every way out says goodbye on the connection.
  struct Closer {
    rpc::Client& c;
    // The closer is declared after client and therefore destroyed before it, so Close runs on a
    // client that still exists.
    ~Closer() { c.Close(); }
  } closer{*client};
  // Set up before the first call on the connection, so the service is in place by the time a
  // session can ask for a tool. A connector may leave it empty.
  if (conn.serve_tools) conn.serve_tools(*client);

  json::Value listed;
  if (auto st = client->Call(ctx, "project.list", std::nullopt, &listed); !st) return st;
  auto all = ProjectsFromList(listed);
  if (!all) return Fail(all.error());
  auto sel = NavbenchSelectProjects(*all, cfg.project);
  if (!sel) return Fail(sel.error());
  // The notice goes to err because out may be carrying the JSON records.
  if (!sel->skipped.empty()) {
    err << fmt::format("navbench: {} of {} projects carry no health config, skipping: {}\n", sel->skipped.size(),
                       all->size(), join(sel->skipped, ", "))
        << std::flush;
  }
  std::vector<std::string> failures;
  for (const auto& p : sel->measured) {
    if (auto st = NavbenchRunProject(ctx, *client, cfg, p, out, err); !st) {
      failures.push_back(fmt::format("{}: {}", p.name, st.error().message()));
    }
  }
  // One failure among three projects gives "1 of 3 project(s) failed: " followed by the project's
  // name and reason. The records of the other two have been written by then and stay.
  if (!failures.empty()) {
    return Fail(Errorf("{} of {} project(s) failed: {}", failures.size(), sel->measured.size(), join(failures, "; ")));
  }
  return Ok();
}

Result<Selection> NavbenchSelectProjects(const std::vector<NavbenchProject>& all, const std::string& name) {
  Selection sel;
  // A named project is taken without looking at its base, since its health config may come from
  // -health-config instead. A missing config then shows up as an error when NavbenchRunProject
  // loads it.
  if (!name.empty()) {
    for (const auto& p : all) {
      if (p.name == name) {
        sel.measured.push_back(p);
        return sel;
      }
    }
    return Fail(Errorf(
        "project {} is not configured on this server (navbench runs a project that is already configured; it does "
        "not configure one)",
        name));
  }
  for (const auto& p : all) {
    // A project without a base has no checkout to carry a configuration (an empty base would
    // otherwise look in whatever directory the verb runs in).
    if (!p.base.empty() && codehealth::HasConfig(p.base)) {
      sel.measured.push_back(p);
    } else {
      sel.skipped.push_back(p.name);
    }
  }
  // Finding nothing to measure is an error, so a schedule that measures no project does not pass
  // for a successful one. An empty project list ends here as well.
  if (sel.measured.empty()) {
    return Fail(Errorf(
        "no project carries a health config: nothing to measure (each project's base checkout needs {} — "
        "kiv-agent manual health-setup)",
        ".kiv/health/config.json"));
  }
  return sel;
}

Result<NavbenchResolved> NavbenchResolveModel(const Context& ctx, rpc::Client& client, const std::string& project) {
  json::Value answer;
  if (auto st = client.Call(ctx, "model.resolve", json::Value{{"project", project}}, &answer); !st) return Fail(st.error());
  return NavbenchModelFromResolve(answer);
}

NavbenchModelResolved WithObservation(const NavbenchResolved& r, const Context& ctx, rpc::Client& client) {
  NavbenchModelResolved rec;
  rec.provider = r.provider;
  rec.model = r.model;
  rec.effort = r.effort;
  rec.local = r.local;
  json::Value answer;
  // The observation is optional: when the call fails, the record goes out with served, fingerprint
  // and observed_at empty, and the finished run is not lost.
  if (auto st = client.Call(ctx, "model.observed", json::Value{{"provider", r.provider}, {"model", r.model}}, &answer);
      !st) {
    return rec;
  }
  return NavbenchApplyObservation(std::move(rec), answer);
}

// All or nothing: the first question whose anchor does not resolve in root fails the whole load.
// NavbenchRunProject calls this before it asks anything, so a stale anchor costs no model calls.
Result<LoadedQuestions> NavbenchLoadQuestions(const std::string& root, const std::string& path) {
  auto bytes = codehealth::ReadRecordFile(path, kMaxQuestionFile);
  if (!bytes) return Fail(bytes.error());
  auto qs = anchors::Load(*bytes);
  if (!qs) return Fail(qs.error());
  LoadedQuestions out;
  out.asked.reserve(qs->size());
  for (const auto& q : *qs) {
    auto normal = anchors::Resolve(root, q);
    if (!normal) {
      return Fail(WrapText(fmt::format("question {}: {} anchor {}: {}", q.id, q.anchor.kind, Quote(q.anchor.value),
                                       normal.error().message()),
                           normal.error()));
    }
    out.asked.push_back(NavbenchAsked{q, *normal});
  }
  // Computed from the questions as loaded, not from the literals they resolved to in this
  // checkout.
  out.version = anchors::Version(*qs);
  return out;
}

// Zero means "not given" in each option, and the two are decided independently. With
// runs_per_night at 3, a cfg.runs of 0 gives 3 and a cfg.runs of 5 gives 5.
Budget NavbenchBudget(const NavbenchConfig& cfg, const codehealth::HealthConfig& hc) {
  Budget b;
  b.per_question = cfg.per_question != std::chrono::nanoseconds::zero() ? cfg.per_question : hc.per_question.value;
  b.runs = cfg.runs != 0 ? cfg.runs : hc.runs_per_night;
  return b;
}

// Purpose, model, config, questions and output path are settled in this order before the first
// question is asked, so a project that is set up wrongly fails without using any model calls.
Status NavbenchRunProject(const Context& ctx, rpc::Client& client, const NavbenchConfig& cfg,
                          const NavbenchProject& project, std::ostream& out, std::ostream& err) {
  json::Value answer;
  if (auto st = client.Call(ctx, "purpose.get", json::Value{{"name", project.purpose}}, &answer); !st) {
    return Fail(WrapText(fmt::format("its purpose {}: {}", Quote(project.purpose), st.error().message()), st.error()));
  }
  struct Purpose {
    std::string name, write;
  };
  struct Answer {
    Purpose purpose;
  };
  static const json::Fields<Purpose> purpose_fields{
      {"name", &Purpose::name},
      {"write", &Purpose::write},
  };
  static const json::Fields<Answer> fields{{"purpose", &Answer::purpose, purpose_fields}};
  auto read = fields.Decode(answer);
  if (!read) return Fail(read.error());
  // These two refer into read, which must stay alive and unchanged until the runs are done, as
  // purpose_name is copied into each record.
  const std::string& purpose_name = read->purpose.name;
  const std::string& write = read->purpose.write;
  // Only the exact word "none" passes; any other level refuses the project.
  if (write != "none") {
    return Fail(Errorf(
        "its purpose {} has write level {}, and the benchmark only runs read-only — give the project a purpose with "
        "write level {}",
        project.purpose, write, "none"));
  }
  auto resolved = NavbenchResolveModel(ctx, client, project.name);
  if (!resolved) return Fail(Wrap("refusing to run", resolved.error()));

  const std::string config_path =
      !cfg.health_config_path.empty() ? cfg.health_config_path : codehealth::ConfigPath(project.base);
  auto hc = codehealth::LoadConfig(config_path);
  if (!hc) return Fail(hc.error());
  // Each run is recorded under the resolved alias, so going on after a mismatch would measure a
  // model other than the one the config was written for.
  if (hc->alias != resolved->alias) {
    return Fail(Errorf(
        "the health config names alias {} but the project resolves {} — the config and the project must name the "
        "same model",
        hc->alias, resolved->alias));
  }
  // A path from -questions is used as given, while the config's own path is joined to the
  // project's base.
  const std::string questions_path =
      !cfg.questions_path.empty() ? cfg.questions_path : JoinPath(project.base, hc->questions);
  // Answers live in the base checkout, wherever the question file came from.
  auto loaded = NavbenchLoadQuestions(project.base, questions_path);
  if (!loaded) return Fail(loaded.error());
  const Budget budget = NavbenchBudget(cfg, *hc);

  err << fmt::format("navbench {}: {} questions, question set {}, {} run(s) at {} per question\n", project.name,
                     loaded->asked.size(), loaded->version, budget.runs, DurationText(budget.per_question))
      << std::flush;

  std::string out_path = cfg.out;
  // When neither option is set, out_path stays empty and NavbenchWriteRun writes to out.
  if (out_path.empty() && !cfg.state_dir.empty()) {
    // The file name is checked before makeDirs, so a project name that is refused leaves no new
    // directory behind.
    auto path = NavbenchStatePath(cfg.state_dir, project.name);
    if (!path) return Fail(path.error());
    if (auto st = makeDirs(cfg.state_dir); !st) return st;
    out_path = *path;
  }

  // Each turn builds a new record from scratch. The questions are loaded once for all runs, but
  // the tree is read again each time, so a HEAD that moves between two runs shows in the records.
  for (int64_t i = 0; i < budget.runs; ++i) {
    NavbenchRun run;
    run.tag = cfg.tag;
    run.started = nowRFC3339();
    run.project = project.name;
    run.model = resolved->alias;
    run.purpose = purpose_name;
    run.tree = NavbenchTree(ctx, project.base);
    run.question_set = loaded->version;
    for (const auto& asked : loaded->asked) {
      // A question that goes wrong comes back as an outcome, so it is counted in questions and the
      // loop carries on; only scored depends on ok.
      NavbenchOutcome o = NavbenchRunQuestion(ctx, client, project.name, budget.per_question, asked);
      ++run.questions;
      if (o.ok) ++run.scored;
      err << fmt::format("navbench {} {}: {} ({} tool calls, {} model calls, in {} / out {} tokens)\n", project.name,
                         o.id, NavbenchVerdict(o), o.tool_calls, o.model_calls, o.input_tokens, o.output_tokens)
          << std::flush;
      // Has to follow the progress line, which still reads o; the move empties it.
      run.outcomes.push_back(std::move(o));
    }
    // Asked after the run's last question and again for each run, so the record carries what the
    // provider had reported by then.
    run.model_resolved = WithObservation(*resolved, ctx, client);
    // Needs the complete list of outcomes and must come before the write, because the tallies it
    // fills are part of the record.
    Split(run);
    // A failed write ends this project's remaining runs; the lines already appended for earlier
    // runs are kept.
    if (auto st = NavbenchWriteRun(out_path, run, out); !st) return st;
  }
  return Ok();
}

}  // namespace kiv::navbench

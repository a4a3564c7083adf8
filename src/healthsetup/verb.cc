// `kiv-agent health-setup`: each mechanical step of the health setup as one command whose inputs
// are files and whose output is JSON on standard output.
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/flags.h"
#include "base/jsonrecord.h"
#include "base/format.h"
#include "base/osfile.h"
#include "base/process.h"
#include "codehealth/codehealth.h"
#include "db/core/db.h"
#include "db/work/harvest.h"
#include "healthsetup/healthsetup.h"

namespace kiv::healthsetup {
namespace {

// Input files of the steps: a survey, candidates and questions are a few megabytes at most; a
// benchmark state file gains one line per run.
constexpr size_t kMaxInputFile = 64u << 20;
// The product is formed in unsigned int before it widens to size_t: 256u << 20 is 268435456 and
// fits 32 bits, while 4096u << 20 would wrap to 0.
constexpr size_t kMaxRunsFile = 256u << 20;

// Shown by runHealthSetup when the flags of survey do not parse; the other subcommands get the
// flag set's own listing instead.
const char kSurveyUsage[] = "Usage: kiv-agent health-setup survey [-checkout DIR]\n";


// An empty list is null; the callers that must show [] build it themselves.
template <class T>
json::Value recordsOrNull(const std::vector<T>& items, const json::Fields<T>& fields) {
  return json::WriteList(items, fields, json::Empty::kNull);
}

// The writer's questions: an object from candidate id to question text (null reads as "").
Result<std::map<std::string, std::string>> decodeQuestions(const json::Value& v) {
  std::map<std::string, std::string> out;
  // A file holding just null gives an empty map, the same as an empty object or no -questions at
  // all.
  if (v.is_null()) return out;
  if (!v.is_object()) return Fail(Errorf("{} where an object of questions is expected", json::TypeText(v)));
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.value().is_null()) {
      out[it.key()] = "";
    } else if (it.value().is_string()) {
      out[it.key()] = it.value().get<std::string>();
    } else {
      // One bad value refuses the whole file, so no partly filled map reaches the leak check. The
      // key is encoded as JSON, so quotes or control characters in it stay readable in the
      // message.
      return Fail(Errorf("[{}]: {} where a string is expected", json::Encode(json::Value(it.key())),
                         json::TypeText(it.value())));
    }
  }
  return out;
}

// Ties each way a step can end to its exit code, so the step functions just return what these
// methods give them: 0 for printed JSON, 1 for a step that failed, 2 for a command line that lacks
// something. JSON goes to out_ and messages to err_, which keeps standard output parseable.
class Step {
 public:
  Step(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

  int Fail(std::string_view text) {
    err_ << "health-setup: " << text << "\n" << std::flush;
    return 1;
  }
  int Usage(std::string_view line) {
    err_ << "health-setup: " << line << "\n" << std::flush;
    return 2;
  }
  int Print(const json::Value& v) {
    // A refused write turns the step into a failure with code 1, even though part of the JSON may
    // already be out.
    if (auto st = printJSON(out_, v); !st) return Fail(st.error().message());
    return 0;
  }

 private:
  // Both streams are borrowed from the caller of runHealthSetup and must outlive the step.
  std::ostream& out_;
  std::ostream& err_;
};

// One set of values shared by all the subcommands. runHealthSetup registers just the flags of the
// chosen one, so a field belonging to another subcommand keeps its initial value here. max serves
// two of them with different defaults: 36 for sample and 24 for harvest.
struct Flags {
  std::string checkout;
  std::string survey;
  int64_t per_area = 0, max = 0;
  std::string candidates, questions, runs, db;
  std::string project;
  int64_t since = 0;
};

int healthSetupSurvey(const Context& ctx, const Flags& f, Step& step) {
  auto report = Survey(ctx, f.checkout);
  if (!report) return step.Fail(report.error().message());
  return step.Print(ToJSON(*report));
}

int healthSetupSample(const Context& ctx, const Flags& f, Step& step) {
  SurveyReport report;
  // A saved survey replaces the survey of the checkout, but the checkout is still passed to Sample
  // below, so -checkout matters in both cases.
  if (!f.survey.empty()) {
    auto text = codehealth::ReadRecordFile(f.survey, kMaxInputFile);
    if (!text) return step.Fail(text.error().message());
    auto v = json::Parse(*text);
    if (!v) return step.Fail(v.error().message());
    auto decoded = DecodeSurvey(*v);
    if (!decoded) return step.Fail(decoded.error().message());
    report = std::move(*decoded);
  } else {
    auto surveyed = Survey(ctx, f.checkout);
    if (!surveyed) return step.Fail(surveyed.error().message());
    report = std::move(*surveyed);
  }
  SampleOptions opts{.CandidatesPerArea = f.per_area, .MaxCandidates = f.max, .ContentLines = 0};
  return step.Print(recordsOrNull(Sample(f.checkout, report, opts), CandidateFields()));
}

int healthSetupLeak(const Flags& f, Step& step) {
  auto candidates = readCandidates(f.candidates);
  if (!candidates) return step.Fail(candidates.error().message());
  std::map<std::string, std::string> questions;
  // Without -questions the map stays empty and LeakFilter has just the candidates to go by.
  if (!f.questions.empty()) {
    auto text = codehealth::ReadRecordFile(f.questions, kMaxInputFile);
    if (!text) return step.Fail(text.error().message());
    auto v = json::Parse(*text);
    // Parse and decode errors get the path in front because this step reads two files, and the
    // message must tell which one is bad.
    if (!v) return step.Fail(fmt::format("{}: {}", f.questions, v.error().message()));
    auto decoded = decodeQuestions(*v);
    if (!decoded) return step.Fail(fmt::format("{}: {}", f.questions, decoded.error().message()));
    questions = std::move(*decoded);
  }
  LeakResult r = LeakFilter(*candidates, questions);
  json::Value v = json::Value::object();
  v["clean"] = recordsOrNull(r.clean, CandidateFields());
  v["rejected"] = recordsOrNull(r.dropped, RejectedFields());
  return step.Print(v);
}

int healthSetupSelect(const Flags& f, Step& step) {
  // Checked before any reading, so a forgotten flag ends with the usage code 2 and not as a read
  // failure with code 1.
  if (f.runs.empty()) return step.Usage("select needs -runs (navbench -out's file)");
  auto text = codehealth::ReadRecordFile(f.runs, kMaxRunsFile);
  if (!text) return step.Fail(text.error().message());
  std::vector<codehealth::Run> runs;
  // rest and line are views into *text, which has to stay alive and unchanged until the loop is
  // done.
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack its newline. With "a\nb" the first turn takes "a" and leaves "b"; the
    // second finds no newline, takes "b" whole and empties rest, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (TrimSpace(line).empty()) continue;
    auto run = codehealth::ParseRun(line);
    // A single unreadable record fails the step with nothing printed, so the survival rule is
    // never applied to part of a pilot.
    if (!run) return step.Fail(fmt::format("{}: {}", f.runs, run.error().message()));
    runs.push_back(std::move(*run));
  }
  Selection sel = Select(runs);
  json::Value v = json::Value::object();
  v["kept"] = recordsOrNull(sel.kept, SurvivalFields());
  v["dropped"] = recordsOrNull(sel.dropped, SurvivalFields());
  // The spend is taken over all the runs read, not just those behind the kept candidates.
  v["spend"] = ToJSON(SpendOf(runs));
  return step.Print(v);
}

int healthSetupTotals(const Flags& f, Step& step) {
  auto totals = Totals(f.checkout);
  if (!totals) return step.Fail(totals.error().message());
  // Starting from an object makes an empty set of totals print as {} and not as null.
  json::Value v = json::Value::object();
  for (const auto& [name, n] : *totals) v[name] = n;
  return step.Print(v);
}

int healthSetupHarvest(const Context& ctx, const Flags& f, Step& step) {
  if (f.db.empty() || f.project.empty()) return step.Usage("harvest needs -db (the server database) and -project");
  // The casts to size_t below rely on this check: -1 would become the largest size_t, the
  // comparison with the clean count would be false, and the limit would vanish.
  if (f.max < 0) return step.Usage(fmt::format("harvest -max must be 0 or more, not {}", f.max));
  auto opened = db::DB::OpenReadOnly(f.db);
  if (!opened) return step.Fail(opened.error().message());
  std::unique_ptr<db::DB> store = std::move(*opened);
  auto sessions = db::HarvestInputs(*store, ctx, f.project, f.since);
  // Nothing more is read from the store: let it go before the files are read.
  (void)store->Close();
  store.reset();
  // The result is looked at only after the store is closed, so a failed query lets go of the
  // database just as a good one does.
  if (!sessions) {
    if (Is(sessions.error(), db::ErrNotFound)) {
      return step.Fail(fmt::format("project {}: {}", Quote(f.project), sessions.error().message()));
    }
    return step.Fail(sessions.error().message());
  }
  std::vector<Candidate> candidates;
  for (const db::HarvestSession& s : *sessions) {
    // Candidates are appended in session order. Both the choice of question and the cut to the
    // newest further down rely on the sessions coming oldest first.
    std::vector<Candidate> got = CandidatesFromEdits(f.checkout, s.Request, s.Edited);
    for (Candidate& c : got) candidates.push_back(std::move(c));
  }
  // The newest session's request wins for an id met twice, and every copy carries it.
  std::map<std::string, std::string> questions;
  for (const Candidate& c : candidates) {
    // A later entry overwrites an earlier one, but an empty question never does: an id met with
    // "a", then "b", then "" ends with "b". The map is completed before LeakFilter runs, so the
    // earlier copies are judged by the final question too.
    if (!c.question.empty()) questions[c.ID()] = c.question;
  }
  LeakResult r = LeakFilter(candidates, questions);
  const size_t clean = r.clean.size();
  json::Value proposed;
  if (clean > static_cast<size_t>(f.max)) {
    // Built by hand so that -max 0 with clean candidates prints [], as the loop then adds nothing.
    // With no clean candidate at all the other branch runs and prints null.
    proposed = json::Value::array();
    // Keeps the tail of the list, where the newest are: 30 clean with a limit of 24 starts at
    // index 6 and copies 6 to 29, in their old order.
    for (size_t i = clean - static_cast<size_t>(f.max); i < clean; ++i) proposed.push_back(ToJSON(r.clean[i]));
  } else {
    proposed = recordsOrNull(r.clean, CandidateFields());
  }
  json::Value v = json::Value::object();
  v["sessions_read"] = static_cast<int64_t>(sessions->size());
  // The count before the cut, so a reader can tell that proposed was shortened.
  v["clean"] = static_cast<int64_t>(clean);
  v["proposed"] = std::move(proposed);
  v["rejected"] = recordsOrNull(r.dropped, RejectedFields());
  return step.Print(v);
}

}  // namespace

const std::string& HealthSetupUsage() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::string text =
      "Usage: kiv-agent health-setup <subcommand> [flags]\n"
      "\n"
      "The health setup's mechanical steps (kiv-agent manual health-setup). Subcommands:\n"
      "\n"
      "  survey   [-checkout DIR]\n"
      "      Read what the project is: languages, non-code work, CI, forge, and\n"
      "      where the git history says changes land.\n"
      "  sample   [-checkout DIR] [-survey FILE] [-per-area N] [-max N]\n"
      "      Stratify anchor candidates by where changes land; print candidates\n"
      "      whose content is all a writer ever sees.\n"
      "  leak     -candidates FILE [-questions FILE]\n"
      "      Run the leak check: FILE holds the candidates; -questions (default:\n"
      "      each candidate's own question field) maps candidate id to question\n"
      "      text. Print the clean set and the rejected with their reasons.\n"
      "  select   [-runs FILE]\n"
      "      Apply the pilot's survival rule to navbench run records; print the\n"
      "      survivors, the dropped with their reasons, and the pilot's spend.\n"
      "  totals   [-checkout DIR]\n"
      "      Print the size totals a project without a language analyzer reports.\n"
      "  harvest  -db PATH -project NAME [-checkout DIR] [-since EPOCH_MS]\n"
      "      Map ended sessions' requests and edits onto anchor candidates; print\n"
      "      the leak-clean proposals.\n"
      "\n"
      "Every subcommand prints JSON on stdout and diagnostics on stderr.\n";
  return text;
}

Status printJSON(std::ostream& out, const json::Value& v) {
  out << json::EncodeIndent(v) << "\n" << std::flush;
  // Tested after the flush, since a buffered stream may accept the bytes and show the failure only
  // when they are pushed out.
  if (!out) return kiv::Fail("write standard output: the stream refused the bytes");
  return Ok();
}

Result<std::vector<Candidate>> readCandidates(const std::string& path) {
  auto text = codehealth::ReadRecordFile(path, kMaxInputFile);
  if (!text) return kiv::Fail(text.error());
  auto v = json::Parse(*text);
  // The path is added to the text, while the underlying error is handed to WrapText along with it.
  if (!v) return kiv::Fail(WrapText(fmt::format("{}: {}", path, v.error().message()), v.error()));
  auto list = DecodeCandidates(*v);
  if (!list) return kiv::Fail(WrapText(fmt::format("{}: {}", path, list.error().message()), list.error()));
  return list;
}

int runHealthSetup(const Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Must come before args[0] is read. Usage that was not asked for goes to err with code 2; when
  // asked for, as below, it goes to out.
  if (args.empty()) {
    err << HealthSetupUsage() << std::flush;
    return 2;
  }
  const std::string& sub = args[0];
  if (flags::IsHelpWord(sub) || sub == "help") {
    out << HealthSetupUsage() << std::flush;
    return flags::kExitDone;
  }
  flags::FlagSet fs("health-setup");
  Flags f;
  // Registered for all the subcommands, though leak and select do not use it.
  fs.String("checkout", &f.checkout, ".", "the checkout to read (default: the current directory)");
  if (sub == "sample") {
    fs.String("survey", &f.survey, "", "a survey's JSON, from health-setup survey (default: survey the checkout)");
    fs.Int("per-area", &f.per_area, 2, "candidates per area");
    fs.Int("max", &f.max, 36, "the most candidates sampled");
  } else if (sub == "leak") {
    fs.String("candidates", &f.candidates, "",
              "the candidates with their question fields filled, or the questions keyed by candidate id via -questions");
    fs.String("questions", &f.questions, "", "the writer's questions, JSON object from candidate id to question text");
  } else if (sub == "select") {
    fs.String("runs", &f.runs, "", "navbench's state file, one run object per JSON line");
  } else if (sub == "harvest") {
    fs.String("db", &f.db, "", "the server database to read (required; opened read-only)");
    fs.String("project", &f.project, "", "the project whose tree's sessions are read (required)");
    fs.Int("since", &f.since, 0, "only sessions created after this ms epoch (default: all time)");
    fs.Int("max", &f.max, 24, "the most candidates proposed (the newest)");
  } else if (sub != "survey" && sub != "totals") {
    // Help asked for after a word that is no subcommand is still help.
    if (flags::HelpAmong(args)) {
      out << HealthSetupUsage() << std::flush;
      return flags::kExitDone;
    }
    err << "health-setup: unknown subcommand " << Quote(sub) << "\n" << HealthSetupUsage() << std::flush;
    return 2;
  }
  // Words after the flags are ignored.
  if (auto st = fs.Parse(std::vector<std::string>(args.begin() + 1, args.end())); !st) {
    return flags::ParseFailed(st.error(),
                              sub == "survey" ? std::string(kSurveyUsage) : "Usage of health-setup:\n" + fs.Defaults(),
                              out, err);
  }
  Step step(out, err);
  if (sub == "survey") return healthSetupSurvey(ctx, f, step);
  if (sub == "sample") return healthSetupSample(ctx, f, step);
  if (sub == "leak") return healthSetupLeak(f, step);
  if (sub == "select") return healthSetupSelect(f, step);
  if (sub == "totals") return healthSetupTotals(f, step);
  // Only harvest can be left, because unknown names returned above. A subcommand added to the flag
  // chain needs its own line before this one, or it would run as harvest.
  return healthSetupHarvest(ctx, f, step);
}

}  // namespace kiv::healthsetup

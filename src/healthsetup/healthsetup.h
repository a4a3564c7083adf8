// The health setup's mechanical steps: what a checkout is made of and where its history says
// changes land (the survey), which anchors become benchmark answers with the excerpt a question
// writer may see (sampling), which written questions name their own answer (the leak check),
// which piloted questions survive and what the pilot cost (selection and spend), the size totals
// a project without a language analyser measures, and the `health-setup` verb that runs each step
// as one command printing JSON.
//
// Everything reads files, runs git with -C, and (harvest alone) reads the per-user store
// read-only; nothing writes. No state is kept between calls; every function may run on any
// thread, each call on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "anchors/anchors.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/jsonrecordfwd.h"
#include "codehealth/codehealth.h"

namespace kiv::healthsetup {

// ---- the survey ----

struct LangStat {
  std::string ext;  // with its dot, lower-cased
  int64_t files = 0;
  int64_t bytes = 0;
  bool operator==(const LangStat&) const = default;
};

struct FileStat {
  std::string path;  // relative to the root
  int64_t bytes = 0;
  bool operator==(const FileStat&) const = default;
};

struct AreaStat {
  std::string name;
  int64_t touches = 0;
  bool operator==(const AreaStat&) const = default;
};

struct SurveyReport {
  std::string root;  // as the caller passed it
  int64_t files = 0;
  int64_t bytes = 0;
  std::vector<LangStat> langs;
  std::vector<FileStat> config_with_sql;
  std::vector<FileStat> docs;  // the 25 largest
  int64_t docs_files = 0;
  int64_t docs_bytes = 0;
  std::vector<FileStat> scripts;
  std::vector<std::string> ci;
  std::string forge;
  std::vector<AreaStat> areas;
  std::map<std::string, int64_t> file_touches;  // repository path -> non-merge commits touching it

  // The paths sampling visits for an area: for "(session entry)" the entry files present under
  // root, else the area's paths of file_touches by touches descending, then path.
  std::vector<std::string> filesInArea(std::string_view area, const std::vector<std::string>& entry_files) const;
  // Whether name exists under root, whatever its kind.
  bool hasRoot(std::string_view name) const;
};

json::Value ToJSON(const SurveyReport& r);
// Reads a survey back from its JSON, leniently.
Result<SurveyReport> DecodeSurvey(const json::Value& v);

// The extensions the survey tests as configuration (lower-cased first) and the size totals test
// as written; the script extensions; the directories no walk enters; the files a session reads
// first, in the order sampling visits them.
const std::vector<std::string>& configExts();
const std::vector<std::string>& totalsConfigExts();
const std::vector<std::string>& scriptExts();
const std::vector<std::string>& surveySkipDirs();
const std::vector<std::string>& entryFiles();

// Largest configuration file tested for SQL.
inline constexpr int64_t kMaxSQLFileBytes = 8 << 20;
// How many documents the survey lists.
inline constexpr size_t kMaxDocs = 25;

Result<SurveyReport> Survey(const Context& ctx, const std::string& root);

// Calls visit for every regular file under root in lexical order, links never followed, skipped
// directories and per-session workspaces left out. The first error ends the walk.
using Visitor = std::function<Status(const std::string& path, int64_t size)>;
Status walkTree(const std::string& root, const Visitor& visit);

std::string relPath(const std::string& root, const std::string& path);
// The text before the first "/", or "(root files)".
std::string areaOf(std::string_view path);
std::vector<AreaStat> areaStats(const std::map<std::string, int64_t>& touches);

Status surveyWalk(const std::string& root, SurveyReport& report);
Status surveyHistory(const Context& ctx, const std::string& root, SurveyReport& report);

// A git run that ended badly: its exit status and what it wrote on standard error (kept for the
// test below, never printed). Carried as an error's payload.
struct GitFailure {
  int status = 0;
  std::string stderr_text;
};
// The failure says the checkout has no history: git ran and exited non-zero saying the
// repository has no commits yet or is no repository. A git that could not start does not count.
bool isNoHistory(const Error& failure);

bool sqlInFile(const std::string& path);
std::vector<std::string> surveyCI(const std::string& root);
int64_t countEntries(const std::string& dir);
std::string forgeHost(const Context& ctx, const std::string& root);
std::string remoteHost(std::string_view url);

// ---- sampling and the leak check ----

inline constexpr std::string_view kSessionEntry = "(session entry)";
inline constexpr std::string_view kRootFiles = "(root files)";

struct Candidate {
  std::string area;
  std::string file;
  anchors::Anchor anchor;
  std::string content;
  int64_t touches = 0;
  std::string question;

  // file "#" kind ":" value
  std::string ID() const;
  bool operator==(const Candidate&) const = default;
};

const json::Fields<Candidate>& CandidateFields();
json::Value ToJSON(const Candidate& c);
Result<std::vector<Candidate>> DecodeCandidates(const json::Value& v);

struct SampleOptions {
  int64_t CandidatesPerArea = 0;  // below 1: 2
  int64_t MaxCandidates = 0;      // below 1: 36
  int64_t ContentLines = 0;       // below 1: 120
};

struct Rejected {
  std::string id;
  std::string why;
  bool operator==(const Rejected&) const = default;
};

const json::Fields<Rejected>& RejectedFields();
json::Value ToJSON(const Rejected& r);

std::vector<Candidate> Sample(const std::string& root, const SurveyReport& report, SampleOptions opts);

// A file's candidates that have an excerpt (anchor and content only), in anchor order.
Result<std::vector<Candidate>> candidatesFor(const std::string& root, const std::string& path, int64_t limit);

// Candidates of a past session's edits: the first two of each edited path inside the checkout,
// each carrying the request as its question.
std::vector<Candidate> CandidatesFromEdits(const std::string& root, const std::string& request,
                                           const std::vector<std::string>& edited);

struct LeakResult {
  std::vector<Candidate> clean;
  std::vector<Rejected> dropped;
};
LeakResult LeakFilter(const std::vector<Candidate>& candidates, const std::map<std::string, std::string>& questions);
// Why the question names its own answer, or "" when it does not.
std::string LeakReason(std::string_view question, std::string_view file, const anchors::Anchor& anchor);
// Unicode lower case, "_" and "-" as blanks.
std::string foldIdentity(std::string_view s);

// lines[start, end) clamped; past limit lines the rest is one line "… (N more lines)".
std::string excerpt(const std::vector<std::string>& lines, int64_t start, int64_t end, int64_t limit);
std::vector<std::string> headingExcerpts(const std::vector<std::string>& lines,
                                         const std::vector<anchors::Anchor>& anchors, int64_t limit);
std::vector<std::string> yamlExcerpts(const std::vector<std::string>& lines,
                                      const std::vector<anchors::Anchor>& anchors, int64_t limit);

// ---- pilot selection, spend and totals ----

struct Survival {
  std::string id;
  int64_t correct = 0;
  int64_t degener = 0;
  int64_t quiet = 0;
  int64_t tokens = 0;
  bool keep = false;
  std::string why;
  bool operator==(const Survival&) const = default;
};

struct Spend {
  int64_t runs = 0;
  int64_t questions = 0;
  int64_t input_tokens = 0;
  int64_t per_run = 0;
  int64_t per_question = 0;
  bool over_ceiling = false;
  bool operator==(const Spend&) const = default;
};

// Input tokens a pilot run may spend.
inline constexpr int64_t kRunTokenCeiling = 200000;

const json::Fields<Survival>& SurvivalFields();
json::Value ToJSON(const Survival& s);
json::Value ToJSON(const Spend& s);

struct Selection {
  std::vector<Survival> kept;
  std::vector<Survival> dropped;
};
Selection Select(const std::vector<codehealth::Run>& runs);
Survival survivalOf(const std::string& id, const std::vector<codehealth::Outcome>& outcomes);
Spend SpendOf(const std::vector<codehealth::Run>& runs);

// Total name -> bytes: the entry files' sizes, the largest configuration and markdown file.
Result<std::map<std::string, int64_t>> Totals(const std::string& root);
// "AGENTS.md" -> "agents_md_bytes"
std::string entryName(std::string_view file);

// ---- the verb ----

const std::string& HealthSetupUsage();
// Runs `kiv-agent health-setup <args...>`: JSON on out, diagnostics on err; returns the exit code
// (0 done, 1 failed while working, 2 usage).
int runHealthSetup(const Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// Two-space indented JSON and a line feed.
Status printJSON(std::ostream& out, const json::Value& v);
Result<std::vector<Candidate>> readCandidates(const std::string& path);

}  // namespace kiv::healthsetup

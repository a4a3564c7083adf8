// The structure report of a Go source tree: lines of source, tests and comments per directory,
// long doc comments, long files and long functions, and the sizes of the documentation index and
// the agent entry file. A project's committed baseline embeds the report in the JSON form ToJSON
// gives; `kiv-agent structreport -totals` prints the four watched totals as a metric command.
//
// Reads the checkout and runs git once; keeps no state. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/jsonrecordfwd.h"

namespace kiv::structreport {

// The counters of one directory ("(root)" for the tree's root) or of the whole tree ("(total)").
struct Package {
  std::string name;
  int64_t source_lines = 0;   // lines of the non-test Go files
  int64_t test_lines = 0;     // lines of the files named *_test.go
  int64_t comment_lines = 0;  // lines spanned by comment groups, test files included
  double comment_pct = 0;     // comment lines per line of source and test, percent, one decimal
  int64_t doc_comments_over_6 = 0;  // comment groups of more than 6 lines standing above a function
  int64_t files_over_1000 = 0;      // non-test files of more than 1000 lines
  int64_t funcs_over_80 = 0;        // functions whose body spans more than 80 lines
  int64_t longest_func = 0;         // the longest function in lines; 0 when none

  bool operator==(const Package&) const = default;
};

struct Report {
  Package total;  // named "(total)"
  int64_t docs_index_bytes = 0;  // size of docs/index.md
  int64_t agents_md_bytes = 0;   // size of AGENTS.md
  std::vector<Package> packages;  // ascending by name

  bool operator==(const Report&) const = default;
};

// The record's JSON form: the total's nine fields at the top level, then the two sizes and the
// packages. The tables are also how a baseline that embeds the report reads it back.
const json::Fields<Package>& PackageFields();
const json::Fields<Report>& ReportFields();
json::Value ToJSON(const Package& p);
json::Value ToJSON(const Report& r);

// The four watched totals by name: "doc comments > 6 lines", "files > 1,000 lines",
// "funcs > 80 lines", "docs/index.md bytes".
std::map<std::string, int64_t> Totals(const Report& r);

// Scan plus the sizes of docs/index.md and AGENTS.md, both of which must exist.
Result<Report> Measure(const std::string& root);
// The report without the two sizes. Fails on the first file it cannot read or parse.
Result<Report> Scan(const std::string& root);

// The Go files of the tree, relative to root and sorted: what git tracks when root is in a
// repository, else a walk that skips hidden and vendor directories.
Result<std::vector<std::string>> GoFiles(const std::string& root);

// Lines of a text: its line feeds, plus one for a last line without one.
int64_t CountLines(std::string_view text);

// `kiv-agent structreport [-totals] [-checkout <dir>]`: prints the report (or the totals) and
// returns 0, or 1 after a failure, or 2 for a flag error.
int RunStructReport(const Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Reads a whole file, following links, refusing anything but a regular file ("%s: not a regular
// file": a FIFO or device would block or never end) and files over max_bytes.
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

}  // namespace kiv::structreport

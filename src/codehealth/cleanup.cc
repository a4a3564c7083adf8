// The project's one cleanup issue: the rule that comments, stays quiet or opens a round, and the
// adapter that reaches the forge through this program's own forge tool.
#include <re2/re2.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/jsonrecord.h"
#include "codehealth/codehealth.h"

namespace kiv::codehealth {
namespace {

// Matches one whole line anywhere in a body, since (?m) lets ^ and $ anchor at line ends. The
// commit must be 7 to 40 lower-case hex digits. The path part is greedy, so "Baseline: a at b at
// 0a1b2c3" gives path "a at b" and commit "0a1b2c3".
const RE2& baselineLine() {
  static const RE2 re("(?m)^Baseline: (.+) at ([0-9a-f]{7,40})$");
  return re;
}

std::string joinNumbers(const std::vector<IssueRef>& issues) {
  std::string s;
  for (size_t i = 0; i < issues.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(issues[i].number);
  }
  return s;
}

// The forge tool's answer to verb, parsed and handed to read; a failure of either names the verb.
template <class T>
Result<T> decodeAnswer(std::string_view verb, const std::string& out,
                       const std::function<Result<T>(const json::Value&)>& read) {
  auto v = json::Parse(out);
  Result<T> r = v ? read(*v) : Result<T>(Fail(v.error()));
  if (!r) return Fail(Wrap(verb, r.error()));
  return r;
}

}  // namespace

// Asks for pages from 1 up until one comes back empty; a short page does not end the walk. With
// 130 issues at 100 a page that takes three calls.
Result<std::vector<IssueRef>> ListCleanup(CleanupForge& forge, const std::string& state) {
  std::vector<IssueRef> all;
  for (int page = 1; page <= kCleanupMaxPages; ++page) {
    auto got = forge.ListIssues(state, {std::string(kCleanupLabel)}, page);
    if (!got) return Fail(got.error());
    if (got->empty()) return all;
    all.insert(all.end(), got->begin(), got->end());
  }
  // A cut list is an error rather than a result, because Handle could miss an open round in it and
  // open a second. The empty page must come by page 50, so at most 49 pages can hold issues.
  return Fail(Errorf("the listing did not end within {} pages", kCleanupMaxPages));
}

// Picks the highest issue number under exactly this title, whatever order the forge lists them in:
// 12, 40, 31 gives 40. No match gives none.
std::optional<int64_t> Latest(const std::vector<IssueRef>& issues, std::string_view title) {
  std::optional<int64_t> best;
  for (const IssueRef& i : issues) {
    if (i.title == title && (!best || i.number > *best)) best = i.number;
  }
  return best;
}

std::optional<std::string> BaselineAt(const std::string& body) {
  std::string path, commit;
  if (!RE2::PartialMatch(body, baselineLine(), &path, &commit)) return std::nullopt;
  return commit;
}

std::string CleanupBody(const std::string& baseline_path, const std::string& baseline_commit,
                        const std::string& comment) {
  // The leading newline puts "Baseline:" at the start of a line even when the comment does not end
  // with one. BaselineAt reads this line back through baselineLine, so the wording here and that
  // pattern must change together.
  return comment + fmt::format("\nBaseline: {} at {}\n", baseline_path, baseline_commit) +
         "\nThis issue is the project's one cleanup round: while it is open, a later\n"
         "firing comments here instead of opening another. Closing it ends the round;\n"
         "the round's closing pull request rewrites the baseline file, and that\n"
         "rewrite re-arms the trigger — until the baseline moves, this round's numbers\n"
         "do not open a second round.";
}

// The same body serves as comment or as new issue. It should come from CleanupBody with the same
// baseline_commit, or a later firing cannot recognise the closed round.
Result<HandleResult> Handle(CleanupForge& forge, const std::string& baseline_commit, const std::string& body) {
  auto open = ListCleanup(forge, "open");
  if (!open) {
    return Fail(WrapText("listing the project's open cleanup issues: " + open.error().message(), open.error()));
  }
  std::vector<IssueRef> rounds;
  for (const IssueRef& i : *open) {
    // The label alone does not make an issue a round; the title must match exactly too.
    if (i.title == kCleanupTitle) rounds.push_back(i);
  }
  if (rounds.size() == 1) {
    if (auto st = forge.CommentIssue(rounds[0].number, body); !st) return Fail(st.error());
    return HandleResult{"commented", rounds[0].number};
  }
  if (rounds.size() > 1) {
    // Nothing has been posted at this point, and the message lists the numbers so that someone can
    // pick which to close.
    return Fail(Errorf("{} open {} issues ({}) — the loop needs exactly one; close the duplicate by hand",
                       rounds.size(), Quote(kCleanupTitle), joinNumbers(rounds)));
  }
  auto closed = ListCleanup(forge, "closed");
  if (!closed) {
    return Fail(WrapText("listing the project's closed cleanup issues: " + closed.error().message(), closed.error()));
  }
  // Newest means the highest number, not the latest closing. The listing carries no body, so the
  // issue is fetched to read its baseline line.
  if (auto last = Latest(*closed, kCleanupTitle)) {
    auto issue = forge.GetIssue(*last);
    if (!issue) return Fail(issue.error());
    // The commits are compared as whole strings, so a short form never equals the full hash of the
    // same commit. A closed round without a readable baseline line does not hold back a new one.
    if (auto at = BaselineAt(issue->body); at && *at == baseline_commit) return HandleResult{"quiet", 0};
  }
  auto created = forge.CreateIssue(std::string(kCleanupTitle), body, {std::string(kCleanupLabel)});
  if (!created) return Fail(created.error());
  return HandleResult{"opened", *created};
}

// The verb parameter only words the error; the tool receives args, so each caller puts the same
// verb in there as well.
Result<std::string> ForgeCleanup::run(const std::string& verb, const json::Value& args) {
  std::optional<toolhost::Tool> tool;
  for (auto& t : tools_()) {
    if (t.Name == "forge") tool = std::move(t);
  }
  if (!tool) return Fail(std::string("this binary registers no forge tool"));
  std::string encoded = json::Encode(args);
  // A tool may set its limit by the arguments of the call; otherwise its fixed timeout applies.
  std::chrono::nanoseconds limit = tool->CallTimeout ? tool->CallTimeout(encoded) : tool->Timeout;
  Context call_ctx = ctx_;
  CancelFunc cancel;
  if (limit > std::chrono::nanoseconds::zero()) std::tie(call_ctx, cancel) = Context::WithTimeout(ctx_, limit);
  toolhost::Executor ex;
  // Streamed output is ignored, as the answer is taken whole from the result's Output.
  auto r = ex.Run(call_ctx, cwd_, "forge", encoded, [](std::string_view, std::string_view) {});
  cancel();
  if (!r) return Fail(r.error());
  // A call can run to its end and still be refused by the tool; the output then holds the reason
  // and goes into the error.
  if (r->ExitCode != 0) {
    return Fail(Errorf("the forge tool refused {} (exit {}): {}", verb, r->ExitCode, r->Output));
  }
  return r->Output;
}

Status ForgeCleanup::CommentIssue(int64_t number, const std::string& body) {
  json::Value a = json::Value::object();
  a["verb"] = "comment-issue";
  a["id"] = number;
  a["body"] = body;
  auto out = run("comment-issue", a);
  if (!out) return Fail(out.error());
  // The tool's answer is not parsed: an exit code of 0 is enough.
  return Ok();
}

Result<int64_t> ForgeCleanup::CreateIssue(const std::string& title, const std::string& body,
                                          const std::vector<std::string>& labels) {
  json::Value a = json::Value::object();
  a["verb"] = "create-issue";
  a["title"] = title;
  a["body"] = body;
  a["labels"] = labels;
  auto out = run("create-issue", a);
  if (!out) return Fail(out.error());
  struct Created {
    int64_t number = 0;
  };
  // Being static, the table is built once and the lambda can use it without a capture.
  static const json::Fields<Created> fields{{"number", &Created::number}};
  auto created = decodeAnswer<Created>("create-issue", *out, [](const json::Value& v) { return fields.Decode(v); });
  if (!created) return Fail(created.error());
  return created->number;
}

Result<Issue> ForgeCleanup::GetIssue(int64_t number) {
  json::Value a = json::Value::object();
  a["verb"] = "get-issue";
  a["id"] = number;
  auto out = run("get-issue", a);
  if (!out) return Fail(out.error());
  static const json::Fields<Issue> fields{
      {"number", &Issue::number},
      {"title", &Issue::title},
      {"body", &Issue::body},
  };
  return decodeAnswer<Issue>("get-issue", *out, [](const json::Value& v) { return fields.Decode(v); });
}

Result<std::vector<IssueRef>> ForgeCleanup::ListIssues(const std::string& state, const std::vector<std::string>& labels,
                                                       int page) {
  json::Value a = json::Value::object();
  a["verb"] = "list-issues";
  a["state"] = state;
  a["labels"] = labels;
  a["page"] = page;
  a["limit"] = kCleanupPageSize;
  auto out = run("list-issues", a);
  if (!out) return Fail(out.error());
  // The forge lists pull requests among the issues; the round is never one.
  struct Listed {
    IssueRef ref;
    bool is_pull = false;
  };
  // Inlined below, so number and title are read from the same JSON object as is_pull.
  static const json::Fields<IssueRef> ref_fields{
      {"number", &IssueRef::number},
      {"title", &IssueRef::title},
  };
  static const json::Fields<Listed> fields{
      json::Field<Listed>::Inline(&Listed::ref, ref_fields),
      {"is_pull", &Listed::is_pull},
  };
  return decodeAnswer<std::vector<IssueRef>>(
      "list-issues", *out, [](const json::Value& v) -> Result<std::vector<IssueRef>> {
        // An empty array passes and yields an empty page, which is what ends ListCleanup.
        if (!v.is_array()) return Fail(Errorf("{} where an array is expected", json::TypeText(v)));
        std::vector<Listed> listed;
        if (auto st = json::ReadItems(v, "", json::NullItem::kFail, fields, listed); !st) return Fail(st.error());
        std::vector<IssueRef> refs;
        for (Listed& l : listed) {
          // Pull requests are dropped after the forge has cut the page, so 100 entries with 3 pull
          // requests return 97.
          if (!l.is_pull) refs.push_back(std::move(l.ref));
        }
        return refs;
      });
}

// Comments on whatever issue number it is given, with no check of title or label, using the
// program's default tool registry.
Status PostForgeComment(const Context& ctx, const std::string& dir, int64_t number, const std::string& text) {
  ForgeCleanup forge(ctx, dir);
  return forge.CommentIssue(number, text);
}

}  // namespace kiv::codehealth

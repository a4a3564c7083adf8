// The forge tool's entry: reading and checking the argument object, finding the repository and
// the forge of the working directory, and turning the back end's answer into the tool's result.
#include "toolhost/forge/forge.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/format.h"
#include "base/rawjson.h"
#include "toolhost/forge/forge_verbs.h"
#include "toolhost/core/internal.h"

namespace kiv::toolhost {

using namespace std::chrono_literals;

namespace {

// Builds the union of the read-only and write verbs on first use. The set is kept behind a pointer
// and not deleted, so it stays usable while other statics are torn down at exit. Its sorted order
// is what SortedForgeVerbs prints, and std::less<> lets a string_view be looked up without
// building a string.
const std::set<std::string, std::less<>>& knownVerbs() {
  static const auto* s = [] {
    // begin and end come from two separate calls, so ForgeReadOnlyVerbs must hand back the same
    // container each time. The same holds for ForgeWriteVerbs below.
    auto* r = new std::set<std::string, std::less<>>(ForgeReadOnlyVerbs().begin(),
                                                     ForgeReadOnlyVerbs().end());
    r->insert(ForgeWriteVerbs().begin(), ForgeWriteVerbs().end());
    return r;
  }();
  return *s;
}

// For these verbs forgeTool skips RequireRepository. They still need a forge host, so without a
// host argument the real back end falls back on the origin remote.
bool withoutRepository(std::string_view verb) {
  return verb == "current-user" || verb == "list-repos" || verb == "discover";
}

// CheckForgeVerbAxis refuses a title for verbs outside this list. Its error text spells out the
// same four verbs, so the two must change together.
bool readsTitle(std::string_view verb) {
  return verb == "create-issue" || verb == "edit-issue" || verb == "create-pull" ||
         verb == "edit-pull";
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: passing a negative char to std::tolower is undefined, and
  // bytes above 0x7F are negative where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The raw texts of the members whose keys match name without regard to ASCII case (the last
// one wins, as the ordinary reader has it).
std::optional<std::string_view> rawMember(std::string_view raw, std::string_view name) {
  // The result is a view into raw and lives only as long as that buffer; ParseForgeArgs turns it
  // into a string of its own at once.
  std::optional<std::string_view> found;
  std::string want = lower(name);
  rawjson::ForEachMember(raw, [&](std::string_view key, size_t& i) {
    rawjson::SkipWS(raw, i);
    size_t vs = i;
    if (!rawjson::SkipValue(raw, i)) return false;
    // The key is parsed as JSON before it is compared, so a key written with escapes still matches
    // its plain spelling.
    auto k = json::Parse(key);
    if (k && k->is_string() && lower(k->get<std::string>()) == want) {
      found = raw.substr(vs, i - vs);
    }
    return true;
  });
  return found;
}

}  // namespace

bool KnownForgeVerb(std::string_view verb) { return knownVerbs().count(verb) > 0; }

std::string SortedForgeVerbs() { return fmt::format("{}", fmt::join(knownVerbs(), ", ")); }

// Turns a raw JSON value into ID text. A string gives its decoded content and a number gives its
// own spelling, so 42 and "42" both become 42. Empty text and null give an empty string, which the
// callers treat as no ID. Objects, arrays and booleans are errors.
kiv::Result<std::string> ForgeIDValue(std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  if (t.empty() || t == "null") return std::string();
  if (t[0] == '"') {
    auto v = json::Parse(t);
    if (!v || !v->is_string()) {
      return Fail(v ? Errorf("want a number or a string, got {}", t) : v.error());
    }
    return v->get<std::string>();
  }
  auto v = json::Parse(t);
  if (!v || !v->is_number()) return Fail(Errorf("want a number or a string, got {}", t));
  // The literal text is returned, not the parsed number, so a long ID such as 12345678901234567890
  // can't lose digits in a conversion through a double.
  return std::string(t);
}

// Reads the argument object in two passes: ordinary members through the RecordReader, then the IDs
// and wait from the raw text, where their exact spelling survives. The first failure ends the
// parse. A malformed wait isn't detected here, and whether the arguments suit the verb is left to
// CheckForgeVerbAxis.
kiv::Result<ForgeArgs> ParseForgeArgs(std::string_view raw) {
  auto parsed = json::Parse(raw);
  if (!parsed) return Fail(parsed.error());
  auto r = json::RecordReader::Of(*parsed);
  if (!r) return Fail(r.error());
  ForgeArgs a;
  for (auto [name, out] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"verb", &a.verb},         {"host", &a.host},
           {"owner", &a.owner},       {"state", &a.state},
           {"title", &a.title},       {"body", &a.body},
           {"query", &a.query},       {"assignee", &a.assignee},
           {"head", &a.head},         {"base", &a.base},
           {"set_state", &a.set_state}, {"merge_strategy", &a.merge_strategy},
           {"review_event", &a.review_event}}) {
    if (auto st = r->String(name, *out); !st) return Fail(st.error());
  }
  if (auto st = r->Int("limit", a.limit); !st) return Fail(st.error());
  if (auto st = r->Int("page", a.page); !st) return Fail(st.error());
  if (auto st = r->Strings("fields", a.fields); !st) return Fail(st.error());
  if (auto st = r->Strings("labels", a.labels); !st) return Fail(st.error());
  if (auto st = r->Bool("delete_branch", a.delete_branch); !st) return Fail(st.error());
  // An absent or null draft leaves a.draft at its default, while an explicit false is assigned.
  // Reading straight into the field would blur that difference.
  if (const json::Value* d = r->Find("draft"); d && !d->is_null()) {
    bool b = false;
    if (auto st = r->Bool("draft", b); !st) return Fail(st.error());
    a.draft = b;
  }
  if (const json::Value* ic = r->Find("inline_comments"); ic && !ic->is_null()) {
    if (!ic->is_array()) {
      return Fail(Errorf("{}: {} where an array is expected", r->PathOf("inline_comments"),
                         json::TypeText(*ic)));
    }
    for (size_t i = 0; i < ic->size(); ++i) {
      ForgeInlineComment c;
      // A null element still adds a default comment, so positions in the vector match those in the
      // array. The reader is labelled with the index, so an error in the second element names
      // inline_comments[1].
      if (!(*ic)[i].is_null()) {
        auto cr = json::RecordReader::Of((*ic)[i], fmt::format("inline_comments[{}]", i));
        if (!cr) return Fail(cr.error());
        if (auto st = cr->String("file", c.file); !st) return Fail(st.error());
        if (auto st = cr->Int("line", c.line); !st) return Fail(st.error());
        if (auto st = cr->String("body", c.body); !st) return Fail(st.error());
      }
      a.inline_comments.push_back(std::move(c));
    }
  }
  // raw has already parsed as a JSON object by this point, so the member scan works on well-formed
  // text. An ID that isn't a number or string fails under its own member name.
  for (auto [name, out] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"id", &a.id}, {"comment_id", &a.comment_id}, {"review_id", &a.review_id}}) {
    if (auto m = rawMember(raw, name)) {
      auto v = ForgeIDValue(*m);
      if (!v) return Fail(Wrap(name, v.error()));
      *out = std::move(*v);
    }
  }
  // The value keeps its JSON quotes. ForgeWaitValue needs them to tell the string "5m" from the
  // bare number 300.
  if (auto m = rawMember(raw, "wait")) a.wait = std::string(TrimSpace(*m));
  // "." and ".." escape to themselves, and a URL path then drops a neighbouring segment: the call
  // would address another resource than the one named.
  for (auto [name, v] : std::initializer_list<std::pair<const char*, const std::string*>>{
           {"id", &a.id}, {"comment_id", &a.comment_id}, {"review_id", &a.review_id},
           {"owner", &a.owner}}) {
    if (*v == "." || *v == "..") {
      return Fail(Errorf("{}: {} is no single path segment; give the number or name itself", name,
                         Quote(*v)));
    }
  }
  return a;
}

// Converts seconds to nanoseconds, refusing what the duration can't hold; text is only quoted in
// the errors. For example, 1.5 becomes 1500000000 ns, and any fraction of a nanosecond is cut off.
kiv::Result<std::chrono::nanoseconds> ForgeWaitSeconds(std::string_view text, double seconds) {
  if (std::isnan(seconds) || std::isinf(seconds)) {
    // Negative infinity is reported as negative. NaN compares false here and so gets the message
    // about a finite number.
    if (seconds < 0) return Fail(Errorf("wait is negative: {}", text));
    return Fail(Errorf("wait must be a finite number of seconds, got {}", text));
  }
  if (seconds < 0) return Fail(Errorf("wait is negative: {}", text));
  double ns = seconds * 1e9;
  // The bound is 2^63, the first value past int64_t. Casting a double that large is undefined, so
  // the test must come before the cast; 1e10 seconds is 1e19 ns and is refused here.
  if (ns >= 9223372036854775808.0) {
    return Fail(Errorf(
        "a wait of {} seconds overflows the duration it is read into: poll get-pull-checks "
        "instead of waiting past it",
        text));
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

namespace {
// A floating-point number in the text forms people write: digits, a fraction, an exponent, and
// the words inf, infinity and nan in any case, optionally signed.
std::optional<double> readFloat(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::string s(t);
  std::string l = lower(s);
  std::string_view body = l;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") return neg ? -INFINITY : INFINITY;
  if (body == "nan") return NAN;
  // This filter narrows what strtod would take: hexadecimal such as 0x10 is turned away because of
  // the x. The words inf and nan have to be handled before it, since their letters would fail too.
  for (char c : body) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != 'e' && c != '+' &&
        c != '-' && c != '_') {
      return std::nullopt;
    }
  }
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(s.c_str(), &end);
  // The whole text must be consumed. In 1.2.3 strtod stops after 1.2, and for a lone sign it
  // consumes nothing, so both give no value.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return d;
}
}  // namespace

// Reads the raw wait text. Absent or null leaves given false and *err untouched. Anything else
// sets given before it is checked, so a caller can tell a bad wait from a missing one. Errors
// travel only through *err, which the callers start with an empty message and then test for one.
ForgeWait ForgeWaitValue(std::string_view raw, Error* err) {
  ForgeWait w;
  std::string_view t = TrimSpace(raw);
  if (t.empty() || t == "null") return w;
  w.given = true;
  auto fail = [&](Error e) {
    *err = std::move(e);
    return w;
  };
  if (t[0] == '"') {
    auto v = json::Parse(t);
    if (!v) return fail(v.error());
    if (!v->is_string()) return fail(Errorf("want a number or a string, got {}", t));
    std::string s(TrimSpace(v->get<std::string>()));
    // Duration text is tried first, and only what ParseDuration refuses is read as plain seconds.
    // If both fail, the error carries the duration parser's reason.
    auto d = ParseDuration(s);
    if (d) {
      if (d->count() < 0) return fail(Errorf("wait is negative: {}", s));
      w.wait = *d;
      return w;
    }
    if (auto f = readFloat(s)) {
      auto secs = ForgeWaitSeconds(s, *f);
      if (!secs) return fail(secs.error());
      w.wait = *secs;
      return w;
    }
    return fail(WrapText(fmt::format("want a duration (\"5m\", \"2h\"), a number of seconds, or 0: {}",
                                     d.error().message()),
                         d.error()));
  }
  auto v = json::Parse(t);
  std::optional<double> f;
  // json::Parse guards this path, so a bare word like nan, which readFloat would accept, isn't
  // taken as a number unless the JSON reader takes it as one.
  if (v && v->is_number()) f = readFloat(t);
  // A literal too large for a double, such as 1e999, comes out of strtod as infinity and gets the
  // general message.
  if (!f || std::isinf(*f)) {
    return fail(Errorf("want a duration (\"5m\", \"2h\"), a number of seconds, or 0, got {}", t));
  }
  auto secs = ForgeWaitSeconds(t, *f);
  if (!secs) return fail(secs.error());
  w.wait = *secs;
  return w;
}

// Gives kForgeDefaultWait only when no wait was given. An explicit 0 counts as given and stays 0.
// The cap isn't applied here; CheckForgeVerbAxis does that.
kiv::Result<std::chrono::nanoseconds> ForgeWaitOrDefault(std::string_view raw) {
  Error err("");
  ForgeWait w = ForgeWaitValue(raw, &err);
  if (!err.message().empty()) return Fail(err);
  return w.given ? w.wait : kForgeDefaultWait;
}

// Refuses arguments the verb would not use, so that they are not silently ignored. The verb itself
// is checked first, because the later messages assume a known one. forgeTool calls this before it
// runs git or a back end, so these mistakes cost no outside call.
Status CheckForgeVerbAxis(const ForgeArgs& a) {
  const std::string& v = a.verb;
  if (!KnownForgeVerb(v)) {
    return Fail(Errorf("forge: unknown verb {} (want one of {})", Quote(v), SortedForgeVerbs()));
  }
  if (!a.query.empty() && v != "list-issues") {
    return Fail(Errorf("forge: verb {} takes no query (list-issues is the only verb that searches)",
                       Quote(v)));
  }
  if (!a.assignee.empty() && v != "list-issues") {
    return Fail(Errorf(
        "forge: verb {} takes no assignee (list-issues is the only verb that filters by assignee)",
        Quote(v)));
  }
  if (!a.review_id.empty() && v != "list-pull-comments") {
    return Fail(Errorf(
        "forge: verb {} takes no review_id (list-pull-comments is the only verb that narrows by "
        "review)",
        Quote(v)));
  }
  if (!a.comment_id.empty() && v != "edit-comment" && v != "delete-comment") {
    return Fail(Errorf(
        "forge: verb {} takes no comment_id (edit-comment and delete-comment are the only verbs "
        "that take one)",
        Quote(v)));
  }
  if (!a.title.empty() && !readsTitle(v)) {
    if (v == "review-pull") {
      return Fail(std::string("forge: review-pull takes no title; the review text goes in body"));
    }
    return Fail(Errorf(
        "forge: verb {} takes no title (create-issue, edit-issue, create-pull and edit-pull are "
        "the verbs that take one)",
        Quote(v)));
  }
  Error werr("");
  ForgeWait w = ForgeWaitValue(a.wait, &werr);
  // This comes before the look at werr on purpose: a malformed wait on list-issues is answered
  // with "takes no wait", which is the more useful complaint. Even a wait of 0 is refused for
  // other verbs, as given is set.
  if (w.given && v != "get-pull-checks") {
    return Fail(Errorf("forge: verb {} takes no wait (get-pull-checks is the only verb that waits)",
                       Quote(v)));
  }
  if (w.given) {
    if (!werr.message().empty()) return Fail(Wrap("forge: bad wait", werr));
    // A wait of exactly kForgeWaitCap passes; only a longer one is refused.
    if (w.wait > kForgeWaitCap) {
      return Fail(Errorf(
          "forge: wait {} is past the hard cap of {}: poll get-pull-checks instead of waiting "
          "past it",
          DurationText(w.wait), DurationText(kForgeWaitCap)));
    }
  }
  return CheckForgeFields(a);
}

// Checks each requested field against the keys the verb's answer can contain. An empty list passes
// for all verbs, including those without a filterable shape. The lookup also takes whether a query
// was given, so the allowed keys can depend on it. The first unknown field ends the check.
Status CheckForgeFields(const ForgeArgs& a) {
  if (a.fields.empty()) return Ok();
  auto keys = ForgeVerbShapeFields(a.verb, !a.query.empty());
  if (!keys) {
    return Fail(Errorf("forge: verb {} does not take fields: it returns no filterable shape",
                       Quote(a.verb)));
  }
  for (const auto& f : a.fields) {
    if (std::find(keys->begin(), keys->end(), f) == keys->end()) {
      return Fail(Errorf("forge: verb {} returns {}; cannot include field {}", Quote(a.verb),
                         fmt::join(*keys, ", "), Quote(f)));
    }
  }
  return Ok();
}

std::string StripUserinfo(std::string_view text) {
  size_t at = text.find('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t slash = text.find('/');
  // An @ after the first slash belongs to the path, as in example.com/o/a@b, and the text is kept
  // whole.
  if (slash != std::string_view::npos && slash < at) return std::string(text);
  return std::string(text.substr(at + 1));
}

namespace {
// The returned view shares the argument's storage, so callers copy it into a string before that
// storage goes away.
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}
}  // namespace

RemoteParts SplitRemoteURL(std::string_view url) {
  std::string_view s = TrimSpace(url);
  // The trailing slash must go before the .git test, or r.git/ would keep its suffix.
  if (s.ends_with('/')) s.remove_suffix(1);
  if (s.ends_with(".git")) s.remove_suffix(4);
  if (size_t p = s.find("://"); p != std::string_view::npos) {
    std::string rest = StripUserinfo(s.substr(p + 3));
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return {rest, ""};
    return {rest.substr(0, slash), std::string(trimSlashes(std::string_view(rest).substr(slash + 1)))};
  }
  std::string bare = StripUserinfo(s);
  // Reached only when there is no scheme, so the first colon separates host from path and isn't
  // taken for a port.
  if (size_t colon = bare.find(':'); colon != std::string::npos) {
    return {bare.substr(0, colon),
            std::string(trimSlashes(std::string_view(bare).substr(colon + 1)))};
  }
  // A plain path such as /srv/r splits at its leading slash into an empty host and srv/r.
  // OriginRemoteHost relies on an empty host to recognise a remote that names no forge.
  if (size_t slash = s.find('/'); slash != std::string_view::npos) {
    return {std::string(s.substr(0, slash)), std::string(trimSlashes(s.substr(slash + 1)))};
  }
  return {std::string(s), ""};
}

namespace {
// Two kinds of failure end up as an error: git could not be run, or it exited non-zero, as it does
// when the key is unset. Trimming removes the newline git prints after the value.
kiv::Result<std::string> originURL(const Context& ctx, const std::string& cwd) {
  auto r = gitCapture(ctx, cwd, {"config", "--get", "remote.origin.url"}, false, std::nullopt);
  if (!r) return Fail(r.error());
  if (!r->status.Success()) return Fail(runFailure(r->status));
  return std::string(TrimSpace(r->out));
}
}  // namespace

// Checks only that origin is set and has a non-empty path. It neither contacts the forge nor looks
// at the host, so a remote that is a local path passes here and is refused later by
// OriginRemoteHost.
Status RequireRepository(const Context& ctx, const std::string& cwd) {
  auto url = originURL(ctx, cwd);
  if (!url) {
    return Fail(WrapText(
        fmt::format("no origin remote names a repository in {} (git config --get "
                    "remote.origin.url: {})",
                    cwd, url.error().message()),
        url.error()));
  }
  if (SplitRemoteURL(*url).path.empty()) {
    return Fail(Errorf(
        "the origin remote {} names no repository (want owner/repo in an ssh or http URL)",
        Quote(*url)));
  }
  return Ok();
}

kiv::Result<std::string> OriginRemoteHost(const Context& ctx, const std::string& cwd) {
  auto url = originURL(ctx, cwd);
  if (!url) {
    return Fail(WrapText(fmt::format("forge: no origin remote names a repository in {} (git config --get "
                                     "remote.origin.url: {}); name the forge with host=<forge host>",
                                     cwd, url.error().message()),
                         url.error()));
  }
  // A path or file:// URL is a repository on this machine: it names no forge to call.
  const bool local = url->starts_with("/") || url->starts_with(".") || url->starts_with("file:") ||
                     url->starts_with("~");
  // The prefix test is needed because SplitRemoteURL alone would read ../r as the host "..", and
  // ~/r as the host "~".
  std::string host = local ? std::string() : SplitRemoteURL(*url).host;
  if (host.empty()) {
    return Fail(Errorf("forge: the origin remote {} of {} is a local path, which names no forge host; name the "
                       "forge with host=<forge host> (a host name such as gitlab.example.com), or point origin at "
                       "the forge's URL",
                       Quote(*url), cwd));
  }
  return host;
}

kiv::Result<std::string> OriginRepoPath(const Context& ctx, const std::string& cwd) {
  auto url = originURL(ctx, cwd);
  if (!url) return Fail(Wrap("forge: cannot read the origin remote", url.error()));
  return SplitRemoteURL(*url).path;
}

// Accepts letters, digits and the few marks a host needs. The colon allows a port, and the
// brackets an IPv6 literal such as [::1]:3000. A slash or @ fails, which rules out URLs and user
// names.
Status CheckForgeHost(std::string_view host) {
  // It goes to the client as an argument of its own: a leading dash would read as an option,
  // and a scheme, path or credentials would not name the host the client looks up.
  bool ok = !host.empty() && host.front() != '-';
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' && c != ':' &&
        c != '[' && c != ']') {
      ok = false;
    }
  }
  if (ok) return Ok();
  return Fail(Errorf("forge: host {} is not a host name (want one such as gitlab.example.com, with :port when "
                     "the forge needs one)",
                     Quote(host)));
}

// Guesses the kind from the name alone, ignoring case. GitHub is tested first, and any name with
// neither word counts as Gitea, so git.example.com gives kGitea and a self-hosted GitLab is
// recognised only if its name says so.
ForgeKind KindForHost(std::string_view host) {
  std::string h = lower(host);
  if (h.find("github") != std::string::npos) return ForgeKind::kGitHub;
  if (h.find("gitlab") != std::string::npos) return ForgeKind::kGitLab;
  return ForgeKind::kGitea;
}

// Fills in kind, program, host and runner, and fails when KindProgram yields no program for the
// kind. given_host is left for forgeTool to set, since only it knows whether the host came from
// the arguments or from origin.
kiv::Result<CliBackend> ResolveForgeBackend(const Context&, const std::string&, std::string_view host) {
  if (host.empty()) return Fail(std::string("forge: empty forge host"));
  CliBackend b;
  b.kind = KindForHost(host);
  auto prog = KindProgram(b.kind);
  if (!prog) return Fail(prog.error());
  b.program = *prog;
  b.host = std::string(host);
  b.run = RunForgeCmd;
  return b;
}

// Works out the time limit from the raw arguments. Only get-pull-checks gets its own wait plus a
// margin, so the limit doesn't expire before the wait does. Bad arguments or a bad wait fall back
// to kForgeToolLimit; forgeTool parses them again and reports the error.
std::chrono::nanoseconds ForgeCallTimeout(std::string_view raw) {
  auto a = ParseForgeArgs(raw);
  if (!a || a->verb != "get-pull-checks") return kForgeToolLimit;
  auto w = ForgeWaitOrDefault(a->wait);
  if (!w) return kForgeToolLimit;
  // A wait far past the cap (which the entry refuses) must not wrap the sum around.
  if (*w > std::chrono::nanoseconds::max() - kForgeWaitMargin) return std::chrono::nanoseconds::max();
  return *w + kForgeWaitMargin;
}

// Uses the largest unit that divides evenly: 7200 s gives "2 h" and 5400 s gives "90 min", while
// 90 s falls through to DurationText.
std::string ForgeWaitNote(std::chrono::nanoseconds d) {
  if (d >= 1h && d % 1h == 0ns) return fmt::format("{} h", d / 1h);
  if (d >= 1min && d % 1min == 0ns) return fmt::format("{} min", d / 1min);
  return DurationText(d);
}

// Runs one call from raw arguments to result. Failures before the back end is asked are returned
// as errors, while a failed back-end answer becomes an ordinary Result with exit code 1. Argument
// checks come first and repository checks next, and the host is settled last.
kiv::Result<Result> forgeTool(Executor& ex, const Context& ctx, const std::string& cwd,
                              std::string_view args, const OutputFunc&) {
  auto a = ParseForgeArgs(args);
  if (!a) return Fail(Wrap("forge args", a.error()));
  if (TrimSpace(a->verb).empty()) return Fail(std::string("forge: verb is required"));
  if (auto st = CheckForgeVerbAxis(*a); !st) return Fail(st.error());
  if (!withoutRepository(a->verb)) {
    if (auto st = RequireRepository(ctx, cwd); !st) {
      return Fail(WrapText(
          fmt::format("forge: cannot resolve the repository verb {} addresses (`{{owner}}/{{repo}}` "
                      "in its endpoint): {}",
                      Quote(a->verb), st.error().message()),
          st.error()));
    }
  }
  kiv::Result<std::string> answer;
  // The override receives the whole parsed JSON value instead of ForgeArgs, and no host is checked
  // or resolved for it. The verb and repository checks above still apply.
  if (ex.ForgeBackendOverride) {
    auto parsed = json::Parse(args);
    if (!parsed) return Fail(Wrap("forge args", parsed.error()));
    answer = ex.ForgeBackendOverride->Call(ctx, cwd, a->verb, *parsed);
  } else {
    std::string host = a->host;
    if (!host.empty()) {
      if (auto st = CheckForgeHost(host); !st) return Fail(st.error());
    } else {
      // Without a host argument the origin remote decides, even for verbs that need no repository.
      // Outside a checkout such a call fails with a message asking for host=.
      auto h = OriginRemoteHost(ctx, cwd);
      if (!h) return Fail(h.error());
      host = *h;
    }
    auto b = ResolveForgeBackend(ctx, cwd, host);
    if (!b) return Fail(b.error());
    // A named host must reach the client too; else it talks to the checkout's own forge.
    b->given_host = a->host;
    answer = b->Call(ctx, cwd, *a);
  }
  Result res;
  // The back end's message goes into Output, so the caller sees it as the tool's answer along with
  // the exit code.
  if (!answer) {
    res.Output = "ERROR: " + answer.error().message();
    res.ExitCode = 1;
    return res;
  }
  res.Output = std::move(*answer);
  return res;
}

}  // namespace kiv::toolhost

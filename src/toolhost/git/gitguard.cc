#include "toolhost/git/gitguard.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "base/json.h"
#include "prompt/prompt.h"
#include "toolhost/git/gitargs.h"
#include "toolhost/core/internal.h"

namespace kiv::toolhost {

namespace {

using Argv = std::vector<std::string>;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string quote(std::string_view name) { return "`" + std::string(name) + "`"; }

// Whether any of the named options is given and not negated.
bool hasAny(const GitCommandLine& c, std::initializer_list<std::string_view> names) {
  return std::any_of(c.options.begin(), c.options.end(), [&](const GitOption& o) {
    return !o.negated && std::find(names.begin(), names.end(), o.name) != names.end();
  });
}

// The values of the named options, in order.
Argv valuesOf(const GitCommandLine& c, std::initializer_list<std::string_view> names) {
  Argv out;
  for (const auto* o : c.Find(names)) {
    if (o->value && !o->negated) out.push_back(*o->value);
  }
  return out;
}

bool refTargets(std::string_view dst, std::string_view head, std::string_view def) {
  if (startsWith(dst, "refs/heads/")) dst.remove_prefix(11);
  if (startsWith(dst, "heads/")) dst.remove_prefix(6);
  if (dst == "HEAD" || dst == "@") return head == def;
  if (dst == "*" || (dst.size() >= 2 && dst.substr(dst.size() - 2) == "/*")) return true;
  // git takes one "*" anywhere in a refspec's name, matching any text.
  if (size_t star = dst.find('*'); star != std::string_view::npos) {
    const std::string_view pre = dst.substr(0, star), post = dst.substr(star + 1);
    return def.size() >= pre.size() + post.size() && startsWith(def, pre) &&
           def.substr(def.size() - post.size()) == post;
  }
  return dst == def;
}

bool pushTargetsDefault(const GitCommandLine& c, std::string_view head, std::string_view def) {
  if (c.subcommand != "push" && c.subcommand != "send-pack") return false;
  if (hasAny(c, {"--all", "--mirror"})) return true;
  const Argv positional = c.Positionals();
  if (positional.size() <= 1) return head == def;
  for (size_t i = 1; i < positional.size(); ++i) {
    std::string_view spec = positional[i];
    if (startsWith(spec, "+")) spec.remove_prefix(1);
    std::string_view dst = spec;
    if (size_t colon = spec.find(':'); colon != std::string_view::npos) {
      dst = spec.substr(colon + 1);
      if (dst.empty()) dst = spec.substr(0, colon);
    }
    if (refTargets(dst, head, def)) return true;
  }
  return false;
}

struct Bypass {
  std::string option;  // what is refused, as the model wrote it
  std::string why;
};

// Why an option (a global one) is refused at `none`.
std::string optionRefusal(std::string_view option) {
  return "the option " + quote(option) + " can make git run a program or write a file, and `none` never changes "
                                         "the workspace";
}

// The local ref a fetch refspec writes: what follows its ":", empty when it names none.
std::string_view refspecDestination(std::string_view spec) {
  if (startsWith(spec, "+")) spec.remove_prefix(1);
  size_t colon = spec.find(':');
  return colon == std::string_view::npos ? std::string_view() : spec.substr(colon + 1);
}

// A fetch destination that is not a remote-tracking ref moves a local ref.
std::optional<Bypass> fetchDestination(std::string_view refspec) {
  std::string_view dst = refspecDestination(refspec);
  if (dst.empty() || startsWith(dst, "refs/remotes/")) return std::nullopt;
  return Bypass{std::string(refspec),
                "the refspec " + quote(refspec) + " writes the local ref " + quote(dst) +
                    ", and at `none` a fetch may only update remote-tracking refs (refs/remotes/)"};
}

// A remote a read-only fetch can name remote-tracking refs after: what git takes as the name of
// a configured remote and can stand in a ref name. Anything else is a URL or a path.
bool remoteNick(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.front() == '-') return false;
  return name.find_first_of("/:\\ ~^?*[@") == std::string_view::npos;
}

// ---- level branch: the local branches a call writes ----

struct RemoteAdd {
  bool fetch = false;
  bool mirror = false;  // of fetches
};

// What a remote call's add does; nullopt when it is no add.
std::optional<RemoteAdd> remoteAdd(const GitCommandLine& c) {
  if (c.subcommand != "remote" || c.verb != "add") return std::nullopt;
  RemoteAdd out;
  for (const auto& o : c.options) {
    if (o.name == "--fetch") out.fetch = !o.negated;
    if (o.name == "--mirror") out.mirror = !o.negated && (!o.value || o.value->empty() || *o.value == "fetch");
  }
  return out;
}

// Whether a remote call is `remote update`, which fetches every remote (of a group) with the
// refspecs the configuration gives them.
bool remoteUpdate(const GitCommandLine& c) { return c.subcommand == "remote" && c.verb == "update"; }

// The subcommands that always write refs they are not told on their command line: an import
// stream names them on standard input, a history rewrite every ref its revisions reach.
bool writesUntoldRefs(std::string_view sub) { return sub == "fast-import" || sub == "filter-branch"; }

// The write forms of symbolic-ref: setting a name (two positional arguments) or deleting one.
bool symbolicRefWrites(const GitCommandLine& c) {
  const Argv p = c.Positionals();
  return !p.empty() && (p.size() >= 2 || hasAny(c, {"--delete"}));
}

// The lines of text, split at line feeds and NULs (update-ref -z).
std::vector<std::string_view> inputRecords(std::string_view in) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < in.size()) {
    size_t j = in.find_first_of(std::string_view("\n\0", 2), i);
    if (j == std::string_view::npos) j = in.size();
    out.push_back(in.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The word after one of the commands at the start of a record, for each such record.
Argv commandedRefs(std::string_view in, std::initializer_list<std::string_view> commands) {
  Argv out;
  for (std::string_view rec : inputRecords(in)) {
    for (auto c : commands) {
      if (rec.size() > c.size() && startsWith(rec, c) && rec[c.size()] == ' ') {
        std::string_view ref = rec.substr(c.size() + 1);
        out.emplace_back(ref.substr(0, ref.find(' ')));
      }
    }
  }
  return out;
}

// Whose fetch refspecs of the configuration a call runs: nullopt when it runs none; no names for
// every remote's (remote update, a fetch or pull naming no remote or several, or a group); else
// the remote it names, which may also be a URL or a group. A fetch given refspecs of its own and a
// --refmap of its own leaves the configured ones out; otherwise they map, too, what the given
// refspecs fetch.
std::optional<Argv> configuredFetchRemotes(const GitCommandLine& c) {
  if (c.subcommand == "remote") return remoteUpdate(c) ? std::optional<Argv>(Argv{}) : std::nullopt;
  if (c.subcommand != "fetch" && c.subcommand != "pull") return std::nullopt;
  const Argv p = c.Positionals();
  if (c.subcommand == "fetch" && (p.size() > 1 || hasAny(c, {"--stdin"})) && hasAny(c, {"--refmap"})) {
    return std::nullopt;
  }
  if (p.empty() || hasAny(c, {"--all", "--multiple"})) return Argv{};
  return Argv{p[0]};
}

// The local refs a call writes, renames or deletes, as it names them; unknown when which ones
// cannot be told before it runs.
struct Writes {
  Argv refs;
  bool unknown = false;
  // It fetches with refspecs the configuration gives a remote, which the tool host judges
  // before it runs the call (configuredFetchRemotes).
  bool configured = false;
};

Writes branchWrites(const GitCommandLine& c, std::string_view in) {
  Writes w;
  const std::string& sub = c.subcommand;
  const Argv p = c.Positionals();
  if (sub == "update-ref") {
    if (hasAny(c, {"--stdin"})) {
      w.refs = commandedRefs(in, {"update", "create", "delete"});
    } else if (!p.empty()) {
      w.refs.push_back(p[0]);
    }
  } else if (sub == "branch") {
    if (hasAny(c, {"--delete", "-D", "--move", "-M"})) {
      w.refs = p;  // the deleted ones; or the renamed one (HEAD's when one name is given) and its new name
    } else if (hasAny(c, {"--copy", "-C"})) {
      if (!p.empty()) w.refs.push_back(p.back());  // the copy: the branch copied is only read
    } else if (hasAny(c, {"--force"})) {
      if (!p.empty()) w.refs.push_back(p[0]);  // the branch reset; the second name is its start
    }
  } else if (sub == "checkout") {
    w.refs = valuesOf(c, {"-B"});
  } else if (sub == "switch") {
    w.refs = valuesOf(c, {"--force-create"});
  } else if (sub == "worktree") {
    if (c.verb == "add") w.refs = valuesOf(c, {"-B"});
  } else if (sub == "symbolic-ref") {
    if (symbolicRefWrites(c)) w.refs.push_back(p[0]);
  } else if (sub == "rebase") {
    // rebase [<upstream> [<branch>]], or --root [<branch>]: a branch named is checked out and
    // rebased; --update-refs moves every branch that points into what is rebased.
    w.unknown = c.Last("--update-refs");
    const size_t at = hasAny(c, {"--root"}) ? 0 : 1;
    if (p.size() > at) w.refs.push_back(p[at]);
  } else if (sub == "fetch" || sub == "pull") {
    // The first positional is the remote; the others are refspecs, "tag <name>" among them (a
    // tag, no branch).
    Argv specs(p.size() > 1 ? p.begin() + 1 : p.end(), p.end());
    for (const auto& m : valuesOf(c, {"--refmap"})) specs.push_back(m);
    if (sub == "fetch" && hasAny(c, {"--stdin"})) {
      for (auto rec : inputRecords(in)) specs.emplace_back(rec);
    }
    for (size_t i = 0; i < specs.size(); ++i) {
      if (specs[i] == "tag") {
        ++i;
        continue;
      }
      if (auto dst = refspecDestination(specs[i]); !dst.empty()) w.refs.emplace_back(dst);
    }
    w.configured = configuredFetchRemotes(c).has_value();
  } else if (sub == "remote") {
    w.configured = configuredFetchRemotes(c).has_value();
    if (auto add = remoteAdd(c); add && add->fetch && add->mirror) w.refs.emplace_back("refs/*");
  } else if (sub == "fast-import") {
    w.refs = commandedRefs(in, {"commit", "reset"});
  } else if (sub == "filter-branch") {
    w.unknown = true;
  }
  // "@{-1}" and "-" name a branch checked out before, which only the repository knows.
  for (const auto& r : w.refs) {
    if (r == "-" || r.find("@{") != std::string::npos) w.unknown = true;
  }
  return w;
}

// Whether a local ref a call writes, as it names it, is the default branch: its name, heads/ or
// refs/heads/ and its name, HEAD while HEAD is on it, or a pattern. Other namespaces (remote-
// tracking refs, tags) hold no branch.
bool writesDefault(std::string_view ref_as_given, std::string_view head, std::string_view def_as_given) {
  // On a disk that folds case, REFS/HEADS/MAIN is the file of main: names are compared folded.
  auto fold = [](std::string_view v) {
    std::string out(v);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  };
  const std::string ref_folded = fold(ref_as_given), def_folded = fold(def_as_given);
  const std::string_view ref = ref_folded, def = def_folded;
  if (startsWith(ref, "refs/") && !startsWith(ref, "refs/heads/")) {
    // A pattern above refs/heads/ (a mirror's refs/*) reaches into it all the same.
    const size_t star = ref.find('*');
    if (star == std::string_view::npos) return false;
    const std::string full = "refs/heads/" + std::string(def);
    const std::string_view pre = ref.substr(0, star), post = ref.substr(star + 1);
    return full.size() >= pre.size() + post.size() && startsWith(full, pre) &&
           std::string_view(full).substr(full.size() - post.size()) == post;
  }
  return refTargets(ref, head, def);
}

std::string refusal(std::string_view sub, std::string_view purpose, std::string_view level,
                    std::string why) {
  return prompt::GitGuardRefusal({.Sub = std::string(sub),
                                  .Purpose = std::string(purpose),
                                  .Level = std::string(level),
                                  .Why = std::move(why)});
}

}  // namespace


size_t gitSubcommandAt(const std::vector<std::string>& argv) { return ParseGitCommandLine(argv).subcommand_at; }

// Configuration a repository may hold that makes a read run a program, overridden on the command
// line, which git reads after every configuration file: the file-system monitor, hooks (a fetch
// runs reference-transaction), the password prompt, the ext:: transport (a command line as a
// URL), signature checks that log makes on its own, and the programs that check them (the
// system's, not one the repository names); only git's own transports, so that no remote helper
// (git remote-<name>, which remote.<name>.vcs or a "<name>::" URL picks) runs; and no submodule
// entered, where the submodule's own configuration would name programs of its own. Nor does a
// fetch write a commit graph, unpack loose objects (fetched objects stay one pack) or start
// housekeeping.
constexpr std::string_view kReadOnlyConfig[] = {
    "core.fsmonitor=false",      "core.hooksPath=/dev/null",   "core.askPass=",
    "protocol.ext.allow=never",  "log.showSignature=false",    "gpg.program=gpg",
    "gpg.openpgp.program=gpg",   "gpg.x509.program=gpgsm",     "gpg.ssh.program=ssh-keygen",
    "protocol.allow=never",      "protocol.file.allow=always", "protocol.git.allow=always",
    "protocol.http.allow=always", "protocol.https.allow=always", "protocol.ssh.allow=always",
    "submodule.recurse=false",   "status.submoduleSummary=false",
    "fetch.writeCommitGraph=false", "fetch.unpackLimit=1", "transfer.unpackLimit=1", "gc.auto=0",
    "maintenance.auto=false"};

// The subcommands that look into submodules (for their changes), and the option that keeps them out.
constexpr std::string_view kEnteringSubmodules[] = {"status", "diff", "log", "show", "stash"};
constexpr std::string_view kIgnoreSubmodules = "--ignore-submodules=all";

// The subcommands that may diff, and so run the external diff program or a textconv filter the
// configuration names for a path; the options that keep them from it.
constexpr std::string_view kDiffing[] = {"diff", "log", "show", "stash", "blame", "grep"};

namespace {

// The options a fetch runs with ahead of what the model wrote, so that they win over
// fetch.pruneTags, remote.<name>.pruneTags, remote.<name>.tagOpt and submodule fetches: it deletes
// or writes no tag and reaches no other repository; nor does it start the maintenance that prunes
// the repository's unreachable objects and expires its reflogs.
constexpr std::string_view kFetchKeepsRefs[] = {"--no-prune-tags", "--no-tags", "--no-recurse-submodules",
                                                "--no-auto-maintenance"};

// The forms a call runs in: as at `none` (reads only), or as at `no-commit` (its fetch held to
// remote-tracking refs, and a switch or checkout that makes no branch of a remote's name).
enum class RunForm { kReadOnly, kNoCommit };

// The argument list argv runs with in form; nullopt when it runs as written.
std::optional<Argv> runArgv(const Argv& argv, RunForm form) {
  const size_t at = gitSubcommandAt(argv);
  const bool fetch = at != std::string::npos && argv[at] == "fetch";
  if (form == RunForm::kNoCommit && at != std::string::npos && (argv[at] == "switch" || argv[at] == "checkout")) {
    // Given a name only a remote has, both would make a local branch of it (checkout.guess).
    Argv out(argv.begin(), argv.begin() + static_cast<long>(at) + 1);
    out.emplace_back("--no-guess");
    out.insert(out.end(), argv.begin() + static_cast<long>(at) + 1, argv.end());
    return out;
  }
  if (form == RunForm::kNoCommit && !fetch) return std::nullopt;
  Argv out;
  if (form == RunForm::kReadOnly) {
    out.emplace_back(kNoOptionalLocks);
    for (auto kv : kReadOnlyConfig) {
      out.emplace_back("-c");
      out.emplace_back(kv);
    }
  }
  if (at == std::string::npos) {
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  const std::string& sub = argv[at];
  out.insert(out.end(), argv.begin(), argv.begin() + static_cast<long>(at) + 1);
  // stash takes its own verb first and hands what follows to log or diff.
  size_t rest = at + 1;
  if (sub == "stash" && rest < argv.size()) out.push_back(argv[rest++]);
  if (std::find(std::begin(kEnteringSubmodules), std::end(kEnteringSubmodules), sub) !=
      std::end(kEnteringSubmodules)) {
    out.emplace_back(kIgnoreSubmodules);
  }
  if (sub == "blame" || sub == "grep") {
    out.emplace_back("--no-textconv");
  } else if (std::find(std::begin(kDiffing), std::end(kDiffing), sub) != std::end(kDiffing)) {
    out.emplace_back("--no-ext-diff");
    out.emplace_back("--no-textconv");
  } else if (sub == "ls-remote") {
    // The configured upload program of a remote runs on this machine for a remote on a path.
    out.emplace_back("--upload-pack=git-upload-pack");
  } else if (fetch) {
    // Only a read keeps the configuration from pruning remote-tracking refs and from the upload
    // program: elsewhere the one is a fetch's to do, the other the user's way of reaching a
    // server whose git is not on its search path.
    if (form == RunForm::kReadOnly) out.emplace_back("--no-prune");
    out.insert(out.end(), std::begin(kFetchKeepsRefs), std::end(kFetchKeepsRefs));
    if (form == RunForm::kReadOnly) out.emplace_back("--upload-pack=git-upload-pack");
    // The refspecs a repository configures for a remote may write any ref, a local branch
    // included. Refspecs on the command line replace them, and --refmap replaces them for the
    // ones that name no destination: the remote's branches go to its remote-tracking refs, and
    // from a URL or a path only to FETCH_HEAD. Without a remote named, git refuses --refmap.
    const Argv positional = ParseGitCommandLine(argv).Positionals();
    const bool nick = !positional.empty() && remoteNick(positional[0]);
    const std::string tracking = nick ? "+refs/heads/*:refs/remotes/" + positional[0] + "/*" : "";
    out.push_back("--refmap=" + tracking);
    out.insert(out.end(), argv.begin() + static_cast<long>(rest), argv.end());
    if (positional.size() == 1) out.push_back(nick ? tracking : "HEAD");
    return out;
  }
  out.insert(out.end(), argv.begin() + static_cast<long>(rest), argv.end());
  return out;
}

// A call's arguments object and its argument list; nothing when either cannot be read.
struct ParsedCall {
  json::Value obj;
  Argv argv;
};
std::optional<ParsedCall> parseCall(std::string_view raw_args) {
  auto obj = json::Parse(raw_args);
  if (!obj || !obj->is_object()) return std::nullopt;
  std::string raw;
  if (auto it = obj->find("args"); it != obj->end()) raw = json::Encode(*it);
  auto argv = gitArgs(raw);
  if (!argv) return std::nullopt;
  return ParsedCall{std::move(*obj), std::move(*argv)};
}

// raw_args with its argument list in form; unchanged when it runs as written or cannot be read.
std::string withRunForm(std::string_view raw_args, RunForm form) {
  auto call = parseCall(raw_args);
  if (!call) return std::string(raw_args);
  auto* obj = &call->obj;
  auto* argv = &call->argv;
  auto out = runArgv(*argv, form);
  if (!out) return std::string(raw_args);
  (*obj)["args"] = std::move(*out);
  return json::Encode(*obj);
}

}  // namespace

std::string ReadOnlyGitArgs(std::string_view raw_args) { return withRunForm(raw_args, RunForm::kReadOnly); }

const std::set<std::string>& GitReadSubcommands() {
  static const std::set<std::string> s = {
      "blame",    "cat-file",  "describe", "diff",      "fetch",    "for-each-ref", "grep",
      "help",     "log",       "ls-files", "ls-remote", "ls-tree",  "merge-base",   "name-rev",
      "rev-list", "rev-parse", "shortlog", "show",      "show-ref", "status",       "version"};
  return s;
}

const std::set<std::string>& RefMovingGitSubcommands() {
  static const std::set<std::string> s = {"am",     "cherry-pick", "commit",    "merge",
                                          "pull",   "push",        "rebase",    "reset",
                                          "revert", "tag",         "update-ref"};
  return s;
}

std::string GitReadSubcommandList() {
  std::string out;
  for (const auto& s : GitReadSubcommands()) {  // a std::set iterates in byte order
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

namespace {

// A git call as the guard reads it: its argument list and what it gives the command on
// standard input (where update-ref --stdin, fetch --stdin and fast-import name refs).
struct Call {
  Argv argv;
  std::string input;
};

std::optional<Call> readCall(std::string_view raw_args) {
  auto parsed = parseCall(raw_args);
  if (!parsed) return std::nullopt;
  Call c{std::move(parsed->argv), ""};
  if (auto it = parsed->obj.find("stdin"); it != parsed->obj.end() && it->is_string()) {
    c.input = it->get<std::string>();
  }
  return c;
}

// ---- level none: an allow-list over git's own reading of the call ----

// The global options `none` runs: those that say which repository a call reads, and those that
// change only how paths and output read. Everything else (-c, --config-env, --exec-path,
// --shallow-file, ...) may make git run a program or write, and is refused.
constexpr std::string_view kNoneGlobals[] = {
    "-C",          "--git-dir",   "--work-tree",          "--namespace",        "--bare",
    "-p",          "--paginate",  "-P",                   "--no-pager",         "--no-replace-objects",
    "--literal-pathspecs",        "--glob-pathspecs",     "--noglob-pathspecs", "--icase-pathspecs",
    "--no-optional-locks",        "-v",                   "--version",          "-h",
    "--help",      "--html-path", "--man-path",           "--info-path"};

// An option as a refusal names it: as written when short, with the long option it stands for.
std::string namedOption(const GitOption& o) {
  if (!o.written.starts_with("--") && o.name.starts_with("--")) return quote(o.written) + " (" + quote(o.name) + ")";
  return quote(o.written.starts_with("--") && o.known ? o.name : o.written);
}

std::optional<Bypass> noneGlobals(const GitCommandLine& c) {
  for (const auto& g : c.globals) {
    if (g.known && std::find(std::begin(kNoneGlobals), std::end(kNoneGlobals), g.name) != std::end(kNoneGlobals)) {
      continue;
    }
    return Bypass{g.name, optionRefusal(g.name)};
  }
  return std::nullopt;
}

bool anyRuns(const GitCommandLine& c) {
  return std::any_of(c.options.begin(), c.options.end(),
                     [&](const GitOption& o) { return GitOptionRunsOrWrites(c.subcommand, c.verb, o); });
}

// Whether a tag call writes: it deletes, or names a tag without asking for a listing.
bool tagWrites(const GitCommandLine& c) {
  if (hasAny(c, {"--delete"})) return true;
  const bool listing = hasAny(c, {"--list", "--verify", "--contains", "--no-contains", "--points-at", "--merged",
                                  "--no-merged", "-n"});
  return !listing && !c.Positionals().empty();
}

// The first words that name a write or a read in config's "git config <verb>" form.
constexpr std::string_view kConfigWriteVerbs[] = {"set", "unset", "edit", "rename-section", "remove-section"};
constexpr std::string_view kConfigReadVerbs[] = {"get", "list"};

bool configReads(const GitCommandLine& c) {
  if (anyRuns(c)) return false;
  const auto words = c.Positionals();
  bool read = std::any_of(c.options.begin(), c.options.end(), [](const GitOption& o) {
    return o.name.starts_with("--get") || o.name == "--list";
  });
  if (!words.empty()) {
    for (auto v : kConfigWriteVerbs) {
      if (words[0] == v) return false;
    }
    for (auto v : kConfigReadVerbs) read = read || words[0] == v;
  }
  return read || words.size() < 2;
}

// Whether the call is one of the read forms `none` runs.
bool readForm(const GitCommandLine& c) {
  const std::string& s = c.subcommand;
  if (GitReadSubcommands().count(s)) return true;
  const bool no_words = c.words.empty() && c.paths.empty();
  if (s == "tag") return !anyRuns(c) && !tagWrites(c);
  if (s == "branch") {
    const bool listing =
        hasAny(c, {"--list", "--contains", "--no-contains", "--merged", "--no-merged", "--points-at"});
    return !anyRuns(c) && (no_words || listing);
  }
  if (s == "config") return configReads(c);
  // stash show reads the one stash it names; reflog reads a ref's log with or without `show`,
  // and `reflog exists` only asks.
  if (s == "stash") return (c.verb == "list" && no_words) || (c.verb == "show" && c.words.size() <= 1 && c.paths.empty());
  if (s == "worktree") return c.verb == "list" && no_words;
  if (s == "reflog") return c.verb == "show" || c.verb == "exists" || c.verb.empty();
  if (s == "remote") return c.verb == "show" || c.verb == "get-url" || (c.verb.empty() && no_words);
  return false;
}

// fetch's options that reach past the one remote named, or write refs that are not
// remote-tracking refs: every tag (--tags), refspecs read from standard input (--stdin), and the
// fetches of submodules, run under their own configuration.
constexpr std::string_view kFetchSpreads[] = {"--all", "--multiple", "--tags", "--stdin", "--recurse-submodules"};
// fetch's options that make the repository shallow, or change where it is: they write .git/shallow,
// which the user's checkout shares.
constexpr std::string_view kFetchShallow[] = {"--depth",          "--deepen",  "--shallow-since",
                                              "--shallow-exclude", "--unshallow", "--update-shallow"};

template <size_t N>
bool among(const std::string_view (&set)[N], std::string_view s) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// Why a fetch may not run at `none` (or, with none false, at `no-commit`): what it writes must be
// objects, FETCH_HEAD and the named remote's remote-tracking refs.
std::optional<Bypass> fetchBypass(const GitCommandLine& c, bool none) {
  for (const auto& o : c.options) {
    if (!o.negated && (o.name == "--prune-tags" || (none && o.name == "--prune"))) {
      return Bypass{o.written, "the option " + namedOption(o) +
                                   " deletes the local refs whose counterpart the remote no longer has, and at "
                                   "`none` a fetch may only add and update remote-tracking refs (refs/remotes/), "
                                   "never delete one"};
    }
  }
  for (const auto& o : c.options) {
    if (!o.negated && among(kFetchSpreads, o.name)) {
      return Bypass{o.written, "the option " + namedOption(o) +
                                   " reaches past the one remote named, and at `none` a fetch names the remote it "
                                   "reads (`fetch origin`), whose branches it maps to its remote-tracking refs"};
    }
  }
  for (const auto& o : c.options) {
    if (!o.negated && among(kFetchShallow, o.name)) {
      return Bypass{o.written, "the option " + namedOption(o) +
                                   " makes the repository shallow or changes its depth, writing .git/shallow, which "
                                   "the user's checkout shares; a fetch here reads whole history (`fetch origin`)"};
    }
  }
  const auto positional = c.Positionals();
  if (positional.empty()) {
    return Bypass{"fetch", "a fetch that names no remote takes the refspecs the repository configures, which may "
                           "write local branches; at `none` a fetch names the remote it reads (`fetch origin`), "
                           "whose branches it maps to its remote-tracking refs"};
  }
  // --refmap maps what is fetched just as a refspec does.
  for (const auto* o : c.Find({"--refmap"})) {
    if (o->value && !o->negated) {
      if (auto b = fetchDestination(*o->value)) return b;
    }
  }
  // The first positional is the remote; the others are refspecs, "tag <name>" among them.
  for (size_t i = 1; i < positional.size(); ++i) {
    if (positional[i] == "tag") {
      return Bypass{"tag",
                    "`tag <name>` writes a local tag, and at `none` a fetch may only "
                    "update remote-tracking refs (refs/remotes/)"};
    }
    if (auto b = fetchDestination(positional[i])) return b;
  }
  return std::nullopt;
}

// Why an option of a read subcommand may not run at `none`.
std::optional<Bypass> noneOptions(const GitCommandLine& c) {
  if (c.subcommand == "fetch") {
    if (auto b = fetchBypass(c, true)) return b;
  }
  if (!c.problem.empty()) {
    return Bypass{c.subcommand, "git would not take this call as written (" + c.problem +
                                    "), and `none` runs only a call it reads as git does; write it as `git " +
                                    c.subcommand + " -h` shows"};
  }
  for (const auto& o : c.options) {
    if (!o.known) {
      return Bypass{o.written, "the option " + quote(o.written) + " is none that `none` runs `git " + c.subcommand +
                                   "` with: it runs each read subcommand with the options git documents for it "
                                   "that only read, and refuses any other word that begins with \"-\""};
    }
    if (GitOptionRunsOrWrites(c.subcommand, c.verb, o)) {
      return Bypass{o.written, "the option " + namedOption(o) +
                                   " can make git run a program or write a file, and `none` never changes the "
                                   "workspace"};
    }
  }
  return std::nullopt;
}

// Why argv may not run at level `none`, or empty. why_other, when given, says why the rules of
// `none` apply at another level, and comes first in the reason.
std::string noneRefusal(const Argv& argv, std::string_view level, std::string_view purpose,
                        std::string_view why_other = "") {
  const GitCommandLine c = ParseGitCommandLine(argv);
  // With no shell offered at this level the guard is the only barrier: it runs what it lists
  // and nothing else.
  if (auto b = noneGlobals(c)) {
    return refusal(c.subcommand.empty() ? b->option : c.subcommand, purpose, level, std::string(why_other) + b->why);
  }
  if (c.subcommand.empty()) return {};
  if (!readForm(c)) {
    return refusal(c.subcommand, purpose, level,
                   std::string(why_other) +
                       "it may read the workspace, but never change it — `none` runs the read "
                       "subcommands (" +
                       GitReadSubcommandList() +
                       ") and the read forms of branch, tag, remote, config, worktree and stash, "
                       "and refuses everything else");
  }
  if (auto b = noneOptions(c)) return refusal(c.subcommand, purpose, level, std::string(why_other) + b->why);
  return {};
}

}  // namespace

std::string GitReadSubcommand(const Argv& argv) {
  const GitCommandLine c = ParseGitCommandLine(argv);
  return !c.subcommand.empty() && readForm(c) ? c.subcommand : std::string();
}

std::string RefMovingGitSubcommand(const Argv& argv) {
  const GitCommandLine c = ParseGitCommandLine(argv);
  const std::string& sub = c.subcommand;
  if (sub.empty()) return {};
  bool moves = false;
  if (sub == "branch") {
    // Creating a branch by name alone does not count.
    moves = hasAny(c, {"-C", "-D", "-M", "--copy", "--move", "--force", "--delete"});
  } else if (sub == "switch") {
    moves = hasAny(c, {"--force", "--force-create", "--discard-changes"});
  } else if (sub == "checkout") {
    moves = hasAny(c, {"--force", "-B"});
  } else if (sub == "worktree") {
    moves = c.verb == "add" && hasAny(c, {"-B"});
  } else if (sub == "symbolic-ref") {
    moves = symbolicRefWrites(c);
  } else if (sub == "tag") {
    moves = tagWrites(c);
  } else {
    // send-pack is push's plumbing.
    moves = RefMovingGitSubcommands().count(sub) > 0 || writesUntoldRefs(sub) || sub == "send-pack";
  }
  return moves ? sub : std::string();
}

namespace {

// The global options before the subcommand that point git at a repository other than the one
// in workspace, where the call runs, as they were written; empty when there are none. A -C that
// leads back to the workspace (lexically) names no other; --git-dir and --work-tree always do.
std::string otherRepository(const Argv& argv, std::string_view workspace) {
  namespace fs = std::filesystem;
  // Unknown, the workspace is where the call runs all the same: relative directories start there.
  const fs::path home = fs::path(workspace.empty() ? "." : workspace).lexically_normal();
  fs::path dir = home;
  std::string named;
  for (const auto& g : ParseGitCommandLine(argv).globals) {
    const std::string value = g.value.value_or("");
    if (g.name == "-C") {
      if (!value.empty()) dir = (dir / value).lexically_normal();
      if (!named.empty()) named += " ";
      named += "-C " + value;
    } else if (g.name == "--git-dir" || g.name == "--work-tree") {
      return quote(g.written == g.name ? g.name + " " + value : g.written);
    }
  }
  auto trimmed = [](const fs::path& p) {
    std::string t = p.string();
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    return t;
  };
  // A directory inside the workspace is the workspace's repository (or one of the session's own
  // trees within it).
  const std::string d = trimmed(dir), h = trimmed(home);
  if (named.empty() || d == h || (d.size() > h.size() && d.starts_with(h) && d[h.size()] == '/' && h != ".")) {
    return {};
  }
  if (h == "." && !d.starts_with("..") && !d.starts_with("/")) return {};
  return quote(named);
}

}  // namespace

std::string GitOtherRepository(std::string_view raw_args, std::string_view workspace) {
  auto call = readCall(raw_args);
  if (!call) return {};
  return otherRepository(call->argv, workspace);
}

namespace {

std::string otherRepositoryWhy(std::string_view other) {
  return "it names another repository than the session's workspace (" + std::string(other) +
         "), whose branch is not the one the write level is checked against, so there it may only read, as at "
         "`none`: ";
}

// At `no-commit` a fetch is held to the rules of `none`.
constexpr std::string_view kNoCommitFetchWhy =
    "at `no-commit` a fetch writes nothing but objects, FETCH_HEAD and remote-tracking refs, as at `none`: ";

// git's own commands, which git runs before it looks for an alias of the same name: its builtins
// and the programs the git package itself installs, as git 2.39 has them.
const std::set<std::string>& gitCommands() {
  static const std::set<std::string> s = {
      "add", "am", "annotate", "apply", "archive", "bisect", "bisect--helper", "blame", "branch", "bugreport",
      "bundle", "cat-file", "check-attr", "check-ignore", "check-mailmap", "check-ref-format", "checkout",
      "checkout--worker", "checkout-index", "cherry", "cherry-pick", "clean", "clone", "column", "commit",
      "commit-graph", "commit-tree", "config", "count-objects", "credential", "credential-cache",
      "credential-cache--daemon", "credential-store", "describe", "diagnose", "diff", "diff-files",
      "diff-index", "diff-tree", "difftool", "env--helper", "fast-export", "fast-import", "fetch", "fetch-pack",
      "filter-branch", "fmt-merge-msg", "for-each-ref", "for-each-repo", "format-patch", "fsck", "fsck-objects",
      "fsmonitor--daemon", "gc", "get-tar-commit-id", "grep", "hash-object", "help", "hook", "index-pack",
      "init", "init-db", "interpret-trailers", "log", "ls-files", "ls-remote", "ls-tree", "mailinfo",
      "mailsplit", "maintenance", "merge", "merge-base", "merge-file", "merge-index", "merge-ours",
      "merge-recursive", "merge-recursive-ours", "merge-recursive-theirs", "merge-subtree", "merge-tree",
      "mergetool", "mktag", "mktree", "multi-pack-index", "mv", "name-rev", "notes", "pack-objects",
      "pack-redundant", "pack-refs", "patch-id", "pickaxe", "prune", "prune-packed", "pull", "push",
      "range-diff", "read-tree", "rebase", "receive-pack", "reflog", "remote", "remote-ext", "remote-fd",
      "repack", "replace", "request-pull", "rerere", "reset", "restore", "rev-list", "rev-parse", "revert",
      "rm", "send-pack", "shortlog", "show", "show-branch", "show-index", "show-ref", "sparse-checkout",
      "stage", "stash", "status", "stripspace", "submodule", "submodule--helper", "switch", "symbolic-ref",
      "tag", "unpack-file", "unpack-objects", "update-index", "update-ref", "update-server-info",
      "upload-archive", "upload-archive--writer", "upload-pack", "var", "verify-commit", "verify-pack",
      "verify-tag", "version", "whatchanged", "worktree", "write-tree"};
  return s;
}

// Why, at `no-commit` and `branch`, a call may run something else than the subcommand it names: a
// -c or --config-env that defines an alias, or a subcommand that is none of git's own and so may
// be an alias (of the call, the repository or the user), which git expands into a call the rules
// here never saw. git runs its own commands before it looks for an alias of the same name.
std::string aliasRefusal(const Argv& argv, const std::string& sub, std::string_view level, std::string_view purpose) {
  for (const auto& g : ParseGitCommandLine(argv).globals) {
    if ((g.name != "-c" && g.name != "--config-env") || !g.value) continue;
    const std::string& value = *g.value;
    std::string key = value.substr(0, value.find('='));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (startsWith(key, "alias.")) {
      return refusal(sub, purpose, level,
                     "the option " + quote(g.name + " " + value.substr(0, value.find('='))) +
                         " defines an alias, which runs another command than the one judged here; write the command "
                         "it stands for");
    }
  }
  if (gitCommands().count(sub)) return {};
  return refusal(sub, purpose, level,
                 quote(sub) +
                     " is not one of git's own commands, so it may be an alias, which runs another command than the "
                     "one judged here; write the command the alias stands for (a git extension such as `git lfs` runs "
                     "through the shell tool)");
}


// ---- what no level below `any` lets a call do to the repository every checkout shares ----

// The subcommands that remove from, or rewrite, what the whole repository holds: unreachable
// objects, reflogs, packs, loose refs.
constexpr std::string_view kRemovesShared[] = {"gc",       "prune",          "prune-packed", "repack",
                                               "pack-refs", "maintenance",   "multi-pack-index"};

bool writesReplaceRef(std::string_view ref) {
  std::string r(ref);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
  if (r.starts_with("+")) r.erase(0, 1);
  return r.starts_with("refs/replace/") || r == "refs/replace" || r == "refs/*" || r == "*";
}

// Why a call at `no-commit` or `branch` may not run, whatever the branch: it writes under
// refs/replace/ (which changes the history every checkout reads), expires or deletes reflogs or
// removes objects of the shared repository. def, when known, is the default branch.
std::string sharedRefusal(const GitCommandLine& c, std::string_view level, std::string_view purpose,
                          std::string_view head, std::string_view def) {
  const std::string& sub = c.subcommand;
  if (among(kRemovesShared, sub)) {
    return refusal(sub, purpose, level,
                   "it removes or rewrites what the repository every checkout shares holds (unreachable objects, "
                   "reflogs, packs), which the user's checkout and the other sessions rely on; that is the user's "
                   "to run");
  }
  if ((sub == "fetch" || sub == "pull") && level == "branch") {
    for (const auto& o : c.options) {
      if (!o.negated && among(kFetchShallow, o.name)) {
        return refusal(sub, purpose, level,
                       "the option " + namedOption(o) +
                           " makes the repository shallow or changes its depth, writing .git/shallow, which the "
                           "user's checkout shares; fetch whole history (`fetch origin`)");
      }
    }
  }
  if (sub == "replace" && (anyRuns(c) || !(c.Positionals().empty() || hasAny(c, {"--list"})))) {
    return refusal(sub, purpose, level,
                   "a replace ref (refs/replace/) changes the history that every checkout of the repository reads, "
                   "and one that loops breaks every git call there; it is never written here (`replace --list` "
                   "reads them)");
  }
  if (sub == "config" && !configReads(c) &&
      hasAny(c, {"--global", "--system", "--file", "--blob"})) {
    return refusal(sub, purpose, level,
                   "it writes git's configuration outside this repository (the user's `~/.gitconfig`, the "
                   "system's, or a named file), which every later git call of the user's reads; `config --local` "
                   "or `-c <key>=<value>` on one call sets what this work needs");
  }
  if (sub == "sparse-checkout" && c.verb != "list") {
    return refusal(sub, purpose, level,
                   "it rewrites the repository's configuration, which the user's checkout and the other sessions "
                   "share; `sparse-checkout list` reads it");
  }
  if (sub == "remote" && (c.verb == "rename" || c.verb == "remove" || c.verb == "rm" || c.verb == "set-url" ||
                          c.verb == "set-branches")) {
    return refusal(sub, purpose, level,
                   "`remote " + c.verb +
                       "` rewrites a remote the user's checkout and the other sessions share; `remote add <name> "
                       "<url>` adds one of this work's own");
  }
  if (sub == "reflog" && !c.verb.empty() && c.verb != "show" && c.verb != "exists") {
    bool def_named = hasAny(c, {"--all"}) || def.empty();
    for (const auto& w : c.Positionals()) {
      const std::string ref = w.substr(0, w.find("@{"));
      if (!def.empty() && (writesDefault(ref, head, def) || ref.empty())) def_named = true;
    }
    if (level == "no-commit" || def_named) {
      return refusal(sub, purpose, level,
                     "it expires or deletes reflog entries, and the default branch's reflog (the user's way back) "
                     "is never touched" +
                         std::string(level == "no-commit" ? ", nor any other at `no-commit`" : "") +
                         "; `reflog show` reads them");
    }
  }
  return {};
}

// Why a call at `branch` would point HEAD at the default branch or check it out a second time:
// the default branch belongs to the user's checkout.
std::string defaultCheckoutRefusal(const GitCommandLine& c, std::string_view purpose, std::string_view def) {
  constexpr std::string_view level = "branch";
  if (def.empty()) return {};
  const std::string& sub = c.subcommand;
  const std::string why =
      "HEAD never points at the default branch " + quote(def) +
      ", which is the user's checkout's; work on the session's own branch (`git switch <the session's branch>` "
      "returns to it)";
  if (hasAny(c, {"--ignore-other-worktrees"})) {
    return refusal(sub, purpose, level,
                   "`--ignore-other-worktrees` checks out a branch a second time, and " + why);
  }
  auto names = [&](std::string_view w) { return !w.empty() && w != "HEAD" && w != "@" && writesDefault(w, "", def); };
  if (sub == "symbolic-ref" && !hasAny(c, {"--delete"})) {
    const auto p = c.Positionals();
    if (p.size() >= 2 && names(p[1])) return refusal(sub, purpose, level, why);
  }
  const bool creates = hasAny(c, {"--create", "--force-create", "-b", "-B", "--orphan", "--detach"});
  if (sub == "switch" && !creates && !c.words.empty() && names(c.words[0])) return refusal(sub, purpose, level, why);
  if (sub == "checkout" && !creates && !c.separated && c.words.size() == 1 && names(c.words[0])) {
    return refusal(sub, purpose, level, why);
  }
  if (sub == "worktree" && c.verb == "add" && !creates) {
    const auto& w = c.words;
    const bool named_default = (w.size() >= 2 && names(w[1])) || (w.size() == 1 && names(lastPathElement(w[0])));
    if (named_default) {
      return refusal(sub, purpose, level,
                     "it would check out the default branch " + quote(def) +
                         " a second time, and the default branch is the user's checkout's; add the worktree on a "
                         "branch of its own (`worktree add -b <branch> <dir>`) or detached (`--detach`)");
    }
  }
  return {};
}

// The subcommands that write refs, whose options the levels that let git write read as git does:
// an option the reader does not know might take the next word as its value, so which refs the
// call writes could not be told.
constexpr std::string_view kRefWriters[] = {"branch",  "switch",  "checkout", "worktree", "symbolic-ref",
                                            "update-ref", "fetch", "pull",     "push",     "rebase",
                                            "remote",  "replace", "reflog",   "tag"};

// Why a ref-writing call at `no-commit` or `branch` cannot be judged: git would not take it as
// written, or it holds an option git 2.39 does not document for it.
std::string unreadRefusal(const GitCommandLine& c, std::string_view level, std::string_view purpose) {
  if (!among(kRefWriters, c.subcommand) || !GitKnowsOptions(c.subcommand, c.verb)) return {};
  if (!c.problem.empty()) {
    return refusal(c.subcommand, purpose, level,
                   "git would not take this call as written (" + c.problem +
                       "), so which refs it writes cannot be judged; write it as `git " + c.subcommand +
                       " -h` shows");
  }
  for (const auto& o : c.options) {
    if (o.known) continue;
    return refusal(c.subcommand, purpose, level,
                   "the option " + quote(o.written) + " is none that git " + c.subcommand +
                       " documents, so which refs the call writes cannot be judged; write the options as `git " +
                       c.subcommand + " -h` shows");
  }
  return {};
}

// The subcommands `no-commit` runs besides the reads and their read forms: what builds and tests
// (the index, the work tree, the stash, fetches into remote-tracking refs), and what reads the
// repository's objects. Everything else is refused.
const std::set<std::string>& noCommitRuns() {
  static const std::set<std::string> s = {
      "add", "apply", "archive", "bundle", "check-attr", "check-ignore", "check-mailmap", "check-ref-format",
      "checkout", "checkout-index", "cherry", "clean", "clone", "column", "commit-graph", "config", "count-objects",
      "diff-files", "diff-index", "diff-tree", "difftool", "format-patch", "fsck", "hash-object", "init",
      "interpret-trailers", "merge-file", "merge-tree", "mergetool", "mktree", "mv", "range-diff", "read-tree",
      "remote", "restore", "rm", "show-branch", "sparse-checkout", "stash", "stripspace", "submodule", "switch",
      "update-index", "var", "verify-commit", "verify-pack", "verify-tag", "whatchanged", "worktree",
      "write-tree", "branch", "tag", "reflog", "symbolic-ref"};
  return s;
}

std::string noCommitRunsList() {
  std::string out;
  for (const auto& s : noCommitRuns()) {
    if (GitReadSubcommands().count(s)) continue;
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// Why a call at `no-commit` writes a branch or another ref outside refs/remotes/ (beyond what
// RefMovingGitSubcommand finds), or runs what the level does not list; empty when it may run.
std::string noCommitRefusal(const GitCommandLine& c, std::string_view purpose) {
  constexpr std::string_view level = "no-commit";
  const std::string& sub = c.subcommand;
  const std::string never = "it may build and test, but never commit";
  if (!GitReadSubcommands().count(sub) && !noCommitRuns().count(sub) && !RefMovingGitSubcommands().count(sub)) {
    return refusal(sub, purpose, level,
                   never + " nor write a ref outside refs/remotes/ — `no-commit` runs the read subcommands and " +
                       noCommitRunsList() + ", and refuses everything else");
  }
  // --guess makes a local branch of a name only a remote has (the form runs with --no-guess, but
  // a --guess given later would win).
  const bool creates = hasAny(c, {"--create", "--force-create", "-b", "-B", "--orphan", "--track"}) ||
                       ((sub == "switch" || sub == "checkout") && hasAny(c, {"--guess"}));
  const std::string no_branch = never + ", nor make a branch; commit on a branch at write level `branch`";
  if ((sub == "branch" && !readForm(c)) || ((sub == "switch" || sub == "checkout") && creates) ||
      (sub == "stash" && c.verb == "branch")) {
    return refusal(sub, purpose, level, no_branch);
  }
  // worktree add makes a branch named after its directory unless told to detach.
  if (sub == "worktree" && c.verb != "list" && !(c.verb == "add" && !creates && hasAny(c, {"--detach"}))) {
    return refusal(sub, purpose, level,
                   c.verb == "add" ? no_branch + "; `worktree add --detach <dir> [<commit>]` adds one detached"
                                   : never + " — of worktree it runs `list` and `add --detach`");
  }
  return {};
}

// The refusal of a call at level `branch` that writes, renames or deletes local refs, or moves one
// in another way; empty when it may run.
std::string branchRefusal(const Call& call, std::string_view purpose, std::string_view head, std::string_view def) {
  constexpr std::string_view level = "branch";
  const GitCommandLine c = ParseGitCommandLine(call.argv);
  const std::string m = RefMovingGitSubcommand(call.argv);
  const Writes w = branchWrites(c, call.input);
  if (std::string r = defaultCheckoutRefusal(c, purpose, def); !r.empty()) return r;
  auto replaceRefusal = [&]() -> std::string {
    for (const auto& ref : w.refs) {
      if (writesReplaceRef(ref)) {
        return refusal(c.subcommand, purpose, level,
                       "a replace ref (refs/replace/) changes the history that every checkout of the repository "
                       "reads, and is never written here");
      }
    }
    return {};
  };
  if (m.empty() && w.refs.empty() && !w.unknown && !w.configured) return {};
  const std::string& sub = m.empty() ? c.subcommand : m;
  // Refspecs of the configuration alone are the host's to check, against the default branch.
  const bool configured_only = m.empty() && w.refs.empty() && !w.unknown;
  if (configured_only && !def.empty()) return {};
  if (head.empty() || def.empty()) {
    return refusal(sub, purpose, level,
                   "the workspace's branch could not be read, so a ref-moving subcommand cannot be verified");
  }
  if (!m.empty() && head == def) {
    return refusal(m, purpose, level,
                   "it may commit only on a branch, and HEAD is the default branch " + quote(def) +
                       (m == "symbolic-ref" ? "; `git switch <the session's branch>` returns HEAD to the session's branch"
                                            : ""));
  }
  if ((m == "push" || m == "send-pack") && pushTargetsDefault(c, head, def)) {
    return refusal(m, purpose, level, "it may push branches, but never the default branch " + quote(def));
  }
  if (w.unknown) {
    return refusal(sub, purpose, level,
                   "which branches it writes cannot be told before it runs, and it may never write the default "
                   "branch " +
                       quote(def));
  }
  for (const auto& ref : w.refs) {
    if (writesDefault(ref, head, def)) {
      return refusal(sub, purpose, level,
                     "it may write branches of its own, but never write, rename or delete the default branch " +
                         quote(def));
    }
  }
  return replaceRefusal();
}

}  // namespace

std::string GitGuardRefusal(std::string_view raw_args, std::string_view level,
                            std::string_view purpose, std::string_view head_branch,
                            std::string_view default_branch, std::string_view workspace) {
  if (level != "none" && level != "no-commit" && level != "branch") return {};
  auto call = readCall(raw_args);
  if (!call) return {};
  const Argv& argv = call->argv;

  if (level == "none") return noneRefusal(argv, level, purpose);
  // The branch facts and the local-commit check are the workspace's: a call aimed elsewhere is
  // held to what `none` allows.
  if (std::string other = otherRepository(argv, workspace); !other.empty()) {
    return noneRefusal(argv, level, purpose, otherRepositoryWhy(other));
  }

  const GitCommandLine c = ParseGitCommandLine(argv);
  const std::string& sub = c.subcommand;
  if (sub.empty() && !c.problem.empty()) {
    // git stops at a global option it does not know; what it was meant to run cannot be told.
    return refusal(c.globals.empty() ? "git" : c.globals.back().name, purpose, level,
                   "git would not take this call as written (" + c.problem +
                       "), so what it would run cannot be judged; write it as `git help git` shows");
  }
  if (sub.empty()) return {};
  if (std::string r = aliasRefusal(argv, sub, level, purpose); !r.empty()) return r;
  if (std::string r = unreadRefusal(c, level, purpose); !r.empty()) return r;
  if (std::string r = sharedRefusal(c, level, purpose, head_branch, default_branch); !r.empty()) return r;
  if (level == "branch") return branchRefusal(*call, purpose, head_branch, default_branch);
  if (std::string m = RefMovingGitSubcommand(argv); !m.empty()) {
    return refusal(m, purpose, level,
                   m == "reset" ? "it may build and test, but never commit; `git restore --staged <paths>` unstages "
                                  "paths, `git restore <paths>` drops their changes"
                                : "it may build and test, but never commit");
  }
  if (std::string r = noCommitRefusal(c, purpose); !r.empty()) return r;
  if (sub == "fetch") {
    auto b = fetchBypass(c, false);
    return b ? refusal(sub, purpose, level, std::string(kNoCommitFetchWhy) + b->why) : std::string();
  }
  if (sub == "remote") {
    if (remoteUpdate(c)) {
      return refusal(sub, purpose, level,
                     std::string(kNoCommitFetchWhy) +
                         "`remote update` fetches every remote with the refspecs the configuration gives it, which "
                         "may write local branches, and every tag; fetch each remote by name (`fetch origin`)");
    }
    if (auto add = remoteAdd(c); add && add->fetch) {
      return refusal(sub, purpose, level,
                     std::string(kNoCommitFetchWhy) +
                         "`remote add -f` fetches the new remote with the refspecs it configures, and every tag; add "
                         "it without -f, then fetch it by name (`fetch <name>`)");
    }
  }
  return {};
}

namespace {

// raw_args in the form level `branch` runs them in: a rebase (and a pull, which may rebase) with
// update-refs off over any rebase.updateRefs of the configuration or the call's own -c, since it
// would move every branch pointing into what is rebased, the default branch among them; and a
// call that fetches with the refspecs the configuration gives a remote carrying the default
// branch, which the tool host checks them against before it runs the call.
std::string withBranchForm(std::string_view raw_args, std::string_view default_branch) {
  auto call = parseCall(raw_args);
  if (!call) return std::string(raw_args);
  auto* obj = &call->obj;
  auto* argv = &call->argv;
  const size_t at = gitSubcommandAt(*argv);
  if (at == std::string::npos) return std::string(raw_args);
  bool changed = false;
  if (!default_branch.empty() && configuredFetchRemotes(ParseGitCommandLine(*argv))) {
    (*obj)[std::string(kDefaultBranchMember)] = std::string(default_branch);
    changed = true;
  }
  if ((*argv)[at] == "rebase" || (*argv)[at] == "pull") {
    // The last global option, so that it wins over any the call gives.
    const std::vector<std::string> off = {"-c", "rebase.updateRefs=false"};
    argv->insert(argv->begin() + static_cast<long>(at), off.begin(), off.end());
    (*obj)["args"] = std::move(*argv);
    changed = true;
  }
  return changed ? json::Encode(*obj) : std::string(raw_args);
}

}  // namespace

std::string GuardedGitArgs(std::string_view raw_args, std::string_view level, std::string_view workspace,
                           std::string_view default_branch) {
  if (level == "none") return withRunForm(raw_args, RunForm::kReadOnly);
  if (level != "no-commit" && level != "branch") return std::string(raw_args);
  if (!GitOtherRepository(raw_args, workspace).empty()) return withRunForm(raw_args, RunForm::kReadOnly);
  if (level == "no-commit") return withRunForm(raw_args, RunForm::kNoCommit);
  return withBranchForm(raw_args, default_branch);
}

std::optional<std::vector<std::string>> configuredFetchRemotes(const std::vector<std::string>& argv) {
  return configuredFetchRemotes(ParseGitCommandLine(argv));
}

bool refspecWritesBranch(std::string_view refspec, std::string_view branch) {
  const std::string_view dst = refspecDestination(refspec);
  return !dst.empty() && writesDefault(dst, "", branch);
}

}  // namespace kiv::toolhost

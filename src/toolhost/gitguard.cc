#include "toolhost/gitguard.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "base/json.h"
#include "prompt/prompt.h"
#include "toolhost/gitargs.h"
#include "toolhost/internal.h"

namespace kiv::toolhost {

namespace {

using Argv = std::vector<std::string>;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool isOption(std::string_view a) { return !a.empty() && a[0] == '-'; }

std::string quote(std::string_view name) { return "`" + std::string(name) + "`"; }


// The subcommand and the arguments after it; an empty subcommand when there is none.
struct SubArgs {
  std::string sub;
  Argv rest;
};

constexpr std::string_view kGlobalsWithValue[] = {"-C",           "-c",           "--git-dir",
                                                  "--exec-path",  "--namespace",  "--work-tree",
                                                  "--config-env", "--attr-source"};

SubArgs gitSubcommandArgs(const Argv& argv) {
  size_t at = gitSubcommandAt(argv);
  if (at == std::string::npos) return {};
  return {argv[at], Argv(argv.begin() + static_cast<long>(at) + 1, argv.end())};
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

bool pushTargetsDefault(const Argv& argv, std::string_view head, std::string_view def) {
  SubArgs sa = gitSubcommandArgs(argv);
  if (sa.sub != "push" && sa.sub != "send-pack") return false;
  Argv positional;
  for (const auto& a : sa.rest) {
    if (a == "--all" || a == "--mirror") return true;
    if (!isOption(a) || a == "-") positional.push_back(a);
  }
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

// Why an option is refused at `none`; long_name, when given, is the long option a short one
// stands for.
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

// How one subcommand's arguments read: git's option parser takes short options in clusters
// ("-fB main"), a letter of with_value taking the rest of its cluster or else the next argument;
// a long option takes "=value", or the next argument when it is one of long_with_value; and any
// abbreviation of a long option in longs stands for it. After "--" every argument is positional.
struct Shape {
  std::string_view with_value;
  std::span<const std::string_view> longs;
  std::span<const std::string_view> long_with_value;
};

struct Option {
  std::string name;  // "-B", or "--" and the full name of a long option in longs
  std::string value;
};

struct Split {
  std::vector<Option> options;
  Argv positional;

  bool has(std::initializer_list<std::string_view> names) const {
    return std::any_of(options.begin(), options.end(), [&](const Option& o) {
      return std::find(names.begin(), names.end(), o.name) != names.end();
    });
  }
  Argv values(std::initializer_list<std::string_view> names) const {
    Argv out;
    for (const auto& o : options) {
      if (std::find(names.begin(), names.end(), o.name) != names.end()) out.push_back(o.value);
    }
    return out;
  }
  // Of two options that undo each other, whether the later one given is on.
  bool last(std::string_view on, std::string_view off) const {
    bool set = false;
    for (const auto& o : options) {
      if (o.name == on) set = true;
      if (o.name == off) set = false;
    }
    return set;
  }
};

// The long option "--name" stands for: an exact name first, else the first name it begins.
std::string_view fullLongName(std::string_view name, std::span<const std::string_view> longs) {
  for (auto l : longs) {
    if (l == name) return l;
  }
  for (auto l : longs) {
    if (!name.empty() && startsWith(l, name)) return l;
  }
  return name;
}

Split splitArgs(const Argv& rest, const Shape& shape) {
  Split out;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--") {
      out.positional.insert(out.positional.end(), rest.begin() + static_cast<long>(i) + 1, rest.end());
      break;
    }
    if (!isOption(a) || a == "-") {
      out.positional.push_back(a);
    } else if (startsWith(a, "--")) {
      std::string_view name = std::string_view(a).substr(2);
      const size_t eq = name.find('=');
      Option o{"--" + std::string(fullLongName(name.substr(0, eq), shape.longs)), ""};
      const std::string_view full = std::string_view(o.name).substr(2);
      if (eq != std::string_view::npos) {
        o.value = std::string(name.substr(eq + 1));
      } else if (std::find(shape.long_with_value.begin(), shape.long_with_value.end(), full) !=
                     shape.long_with_value.end() &&
                 i + 1 < rest.size()) {
        o.value = rest[++i];
      }
      out.options.push_back(std::move(o));
    } else {
      for (size_t k = 1; k < a.size(); ++k) {
        Option o{std::string("-") + a[k], ""};
        if (shape.with_value.find(a[k]) != std::string_view::npos) {
          if (k + 1 < a.size()) {
            o.value = a.substr(k + 1);
          } else if (i + 1 < rest.size()) {
            o.value = rest[++i];
          }
          out.options.push_back(std::move(o));
          break;
        }
        out.options.push_back(std::move(o));
      }
    }
  }
  return out;
}

constexpr std::string_view kBranchLongs[] = {"delete",  "move",        "copy",   "force",     "set-upstream-to",
                                             "format",  "sort",        "contains", "no-contains", "merged",
                                             "no-merged", "points-at"};
constexpr Shape kBranchShape{"u", kBranchLongs, std::span(kBranchLongs).subspan(4)};
constexpr std::string_view kSwitchLongs[] = {"create", "force-create", "orphan", "force", "discard-changes"};
constexpr Shape kSwitchShape{"cC", kSwitchLongs, std::span(kSwitchLongs).first(3)};
constexpr std::string_view kCheckoutLongs[] = {"orphan", "pathspec-from-file", "force"};
constexpr Shape kCheckoutShape{"bB", kCheckoutLongs, std::span(kCheckoutLongs).first(2)};
constexpr std::string_view kWorktreeAddLongs[] = {"reason", "orphan", "force"};
constexpr Shape kWorktreeAddShape{"bB", kWorktreeAddLongs, std::span(kWorktreeAddLongs).first(1)};
constexpr std::string_view kSymbolicRefLongs[] = {"delete"};
constexpr Shape kSymbolicRefShape{"m", kSymbolicRefLongs, {}};
constexpr std::string_view kUpdateRefLongs[] = {"stdin"};
constexpr Shape kUpdateRefShape{"m", kUpdateRefLongs, {}};
constexpr std::string_view kRebaseLongs[] = {"onto", "strategy", "strategy-option", "exec",
                                             "root", "update-refs", "no-update-refs"};
constexpr Shape kRebaseShape{"sXxC", kRebaseLongs, std::span(kRebaseLongs).first(4)};
// fetch and pull (whose -s and -X pick the merge strategy).
constexpr std::string_view kFetchLongs[] = {
    "refmap",      "depth",    "deepen",   "shallow-since", "shallow-exclude", "upload-pack",
    "negotiation-tip", "server-option", "jobs", "submodule-prefix", "recurse-submodules-default",
    "filter",      "strategy", "strategy-option",
    // Options that take no value, though their names begin one that does.
    "recurse-submodules", "stdin",
    // The ones that fetch from more than the first remote named.
    "all", "multiple"};
constexpr Shape kFetchShape{"ojsX", kFetchLongs, std::span(kFetchLongs).first(14)};

// remote add, after its verb; -f fetches the remote once it is configured, and a fetch mirror
// (--mirror, or --mirror=fetch) configures the refspec +refs/*:refs/*.
constexpr std::string_view kRemoteAddLongs[] = {"track", "master", "fetch", "no-fetch", "tags", "no-tags",
                                                "mirror", "no-mirror"};
constexpr Shape kRemoteAddShape{"tm", kRemoteAddLongs, std::span(kRemoteAddLongs).first(2)};

struct RemoteAdd {
  bool fetch = false;
  bool mirror = false;  // of fetches
};

// What a remote call's add does; nullopt when it is no add.
std::optional<RemoteAdd> remoteAdd(const Argv& rest) {
  const auto verb = std::find_if(rest.begin(), rest.end(), [](const std::string& a) { return !isOption(a); });
  if (verb == rest.end() || *verb != "add") return std::nullopt;
  RemoteAdd out;
  for (const auto& o : splitArgs(Argv(verb + 1, rest.end()), kRemoteAddShape).options) {
    if (o.name == "-f" || o.name == "--fetch") out.fetch = true;
    if (o.name == "--no-fetch") out.fetch = false;
    if (o.name == "--mirror") out.mirror = o.value.empty() || o.value == "fetch";
    if (o.name == "--no-mirror") out.mirror = false;
  }
  return out;
}

// Whether a remote call is `remote update`, which fetches every remote (of a group) with the
// refspecs the configuration gives them.
bool remoteUpdate(const Argv& rest) {
  const auto verb = std::find_if(rest.begin(), rest.end(), [](const std::string& a) { return !isOption(a); });
  return verb != rest.end() && *verb == "update";
}

// The subcommands that always write refs they are not told on their command line: an import
// stream names them on standard input, a history rewrite every ref its revisions reach.
bool writesUntoldRefs(std::string_view sub) { return sub == "fast-import" || sub == "filter-branch"; }

// The write forms of symbolic-ref: setting a name (two positional arguments) or deleting one.
bool symbolicRefWrites(const Split& s) {
  return !s.positional.empty() && (s.positional.size() >= 2 || s.has({"-d", "--delete"}));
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
std::optional<Argv> configuredFetchRemotes(const SubArgs& sa) {
  if (sa.sub == "remote") return remoteUpdate(sa.rest) ? std::optional<Argv>(Argv{}) : std::nullopt;
  if (sa.sub != "fetch" && sa.sub != "pull") return std::nullopt;
  const Split s = splitArgs(sa.rest, kFetchShape);
  if (sa.sub == "fetch" && (s.positional.size() > 1 || s.has({"--stdin"})) && s.has({"--refmap"})) {
    return std::nullopt;
  }
  if (s.positional.empty() || s.has({"--all", "--multiple", "-m"})) return Argv{};
  return Argv{s.positional[0]};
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

Writes branchWrites(const SubArgs& sa, std::string_view in) {
  Writes w;
  const std::string& sub = sa.sub;
  if (sub == "update-ref") {
    const Split s = splitArgs(sa.rest, kUpdateRefShape);
    if (s.has({"--stdin"})) {
      w.refs = commandedRefs(in, {"update", "create", "delete"});
    } else if (!s.positional.empty()) {
      w.refs.push_back(s.positional[0]);
    }
  } else if (sub == "branch") {
    const Split s = splitArgs(sa.rest, kBranchShape);
    const Argv& p = s.positional;
    if (s.has({"-d", "-D", "--delete", "-m", "-M", "--move"})) {
      w.refs = p;  // the deleted ones; or the renamed one (HEAD's when one name is given) and its new name
    } else if (s.has({"-c", "-C", "--copy"})) {
      if (!p.empty()) w.refs.push_back(p.back());  // the copy: the branch copied is only read
    } else if (s.has({"-f", "--force"})) {
      if (!p.empty()) w.refs.push_back(p[0]);  // the branch reset; the second name is its start
    }
  } else if (sub == "checkout") {
    w.refs = splitArgs(sa.rest, kCheckoutShape).values({"-B"});
  } else if (sub == "switch") {
    w.refs = splitArgs(sa.rest, kSwitchShape).values({"-C", "--force-create"});
  } else if (sub == "worktree") {
    if (!sa.rest.empty() && sa.rest[0] == "add") {
      w.refs = splitArgs(Argv(sa.rest.begin() + 1, sa.rest.end()), kWorktreeAddShape).values({"-B"});
    }
  } else if (sub == "symbolic-ref") {
    const Split s = splitArgs(sa.rest, kSymbolicRefShape);
    if (symbolicRefWrites(s)) w.refs.push_back(s.positional[0]);
  } else if (sub == "rebase") {
    // rebase [<upstream> [<branch>]], or --root [<branch>]: a branch named is checked out and
    // rebased; --update-refs moves every branch that points into what is rebased.
    const Split s = splitArgs(sa.rest, kRebaseShape);
    w.unknown = s.last("--update-refs", "--no-update-refs");
    const size_t at = s.has({"--root"}) ? 0 : 1;
    if (s.positional.size() > at) w.refs.push_back(s.positional[at]);
  } else if (sub == "fetch" || sub == "pull") {
    // The first positional is the remote; the others are refspecs, "tag <name>" among them (a
    // tag, no branch).
    const Split s = splitArgs(sa.rest, kFetchShape);
    Argv specs(s.positional.size() > 1 ? s.positional.begin() + 1 : s.positional.end(), s.positional.end());
    for (const auto& m : s.values({"--refmap"})) specs.push_back(m);
    if (sub == "fetch" && s.has({"--stdin"})) {
      for (auto rec : inputRecords(in)) specs.emplace_back(rec);
    }
    for (size_t i = 0; i < specs.size(); ++i) {
      if (specs[i] == "tag") {
        ++i;
        continue;
      }
      if (auto dst = refspecDestination(specs[i]); !dst.empty()) w.refs.emplace_back(dst);
    }
    w.configured = configuredFetchRemotes(sa).has_value();
  } else if (sub == "remote") {
    w.configured = configuredFetchRemotes(sa).has_value();
    if (auto add = remoteAdd(sa.rest); add && add->fetch && add->mirror) w.refs.emplace_back("refs/*");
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

bool gitGlobalTakesValue(std::string_view arg) {
  return std::find(std::begin(kGlobalsWithValue), std::end(kGlobalsWithValue), arg) != std::end(kGlobalsWithValue);
}

size_t gitSubcommandAt(const std::vector<std::string>& argv) { return ParseGitCommandLine(argv).subcommand_at; }

// Configuration a repository may hold that makes a read run a program, overridden on the command
// line, which git reads after every configuration file: the file-system monitor, hooks (a fetch
// runs reference-transaction), the password prompt, the ext:: transport (a command line as a
// URL), signature checks that log makes on its own, and the programs that check them (the
// system's, not one the repository names); only git's own transports, so that no remote helper
// (git remote-<name>, which remote.<name>.vcs or a "<name>::" URL picks) runs; and no submodule
// entered, where the submodule's own configuration would name programs of its own.
constexpr std::string_view kReadOnlyConfig[] = {
    "core.fsmonitor=false",      "core.hooksPath=/dev/null",   "core.askPass=",
    "protocol.ext.allow=never",  "log.showSignature=false",    "gpg.program=gpg",
    "gpg.openpgp.program=gpg",   "gpg.x509.program=gpgsm",     "gpg.ssh.program=ssh-keygen",
    "protocol.allow=never",      "protocol.file.allow=always", "protocol.git.allow=always",
    "protocol.http.allow=always", "protocol.https.allow=always", "protocol.ssh.allow=always",
    "submodule.recurse=false",   "status.submoduleSummary=false"};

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

// The forms a call runs in: as at `none` (reads only), or with only its fetch held to
// remote-tracking refs.
enum class RunForm { kReadOnly, kFetchOnly };

// The argument list argv runs with in form; nullopt when it runs as written.
std::optional<Argv> runArgv(const Argv& argv, RunForm form) {
  const size_t at = gitSubcommandAt(argv);
  const bool fetch = at != std::string::npos && argv[at] == "fetch";
  if (form == RunForm::kFetchOnly && !fetch) return std::nullopt;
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

bool hasAny(const GitCommandLine& c, std::initializer_list<std::string_view> names) {
  return std::any_of(c.options.begin(), c.options.end(), [&](const GitOption& o) {
    return !o.negated && std::find(names.begin(), names.end(), o.name) != names.end();
  });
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
  if (s == "stash") return (c.verb == "list" || c.verb == "show") && no_words;
  if (s == "worktree") return c.verb == "list" && no_words;
  if (s == "reflog") return c.verb == "show" || (c.verb.empty() && no_words);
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
  SubArgs sa = gitSubcommandArgs(argv);
  if (sa.sub.empty()) return {};
  bool moves = false;
  if (sa.sub == "branch") {
    // Creating a branch by name alone does not count.
    moves = splitArgs(sa.rest, kBranchShape)
                .has({"-C", "-D", "-M", "-c", "-d", "-f", "-m", "--copy", "--move", "--force", "--delete"});
  } else if (sa.sub == "switch") {
    moves = splitArgs(sa.rest, kSwitchShape).has({"-f", "--force", "-C", "--force-create", "--discard-changes"});
  } else if (sa.sub == "checkout") {
    moves = splitArgs(sa.rest, kCheckoutShape).has({"-f", "--force", "-B"});
  } else if (sa.sub == "worktree") {
    moves = !sa.rest.empty() && sa.rest[0] == "add" &&
            splitArgs(Argv(sa.rest.begin() + 1, sa.rest.end()), kWorktreeAddShape).has({"-B"});
  } else if (sa.sub == "symbolic-ref") {
    moves = symbolicRefWrites(splitArgs(sa.rest, kSymbolicRefShape));
  } else if (sa.sub == "tag") {
    moves = tagWrites(ParseGitCommandLine(argv));
  } else {
    // send-pack is push's plumbing.
    moves = RefMovingGitSubcommands().count(sa.sub) > 0 || writesUntoldRefs(sa.sub) || sa.sub == "send-pack";
  }
  return moves ? sa.sub : std::string();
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
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--" || !isOption(a)) break;
    const bool takes_next = std::find(std::begin(kGlobalsWithValue), std::end(kGlobalsWithValue), a) !=
                            std::end(kGlobalsWithValue);
    const std::string value = takes_next && i + 1 < argv.size() ? argv[i + 1] : "";
    if (a == "-C") {
      if (!value.empty()) dir = (dir / value).lexically_normal();
      if (!named.empty()) named += " ";
      named += "-C " + value;
    } else if (a == "--git-dir" || a == "--work-tree" || startsWith(a, "--git-dir=") ||
               startsWith(a, "--work-tree=")) {
      return quote(takes_next ? a + " " + value : a);
    }
    if (takes_next) ++i;
  }
  auto trimmed = [](const fs::path& p) {
    std::string t = p.string();
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    return t;
  };
  if (named.empty() || trimmed(dir) == trimmed(home)) return {};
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
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--" || !isOption(a)) break;
    std::string option = a, value;
    if (gitGlobalTakesValue(a)) {
      value = i + 1 < argv.size() ? argv[++i] : "";
    } else if (startsWith(a, "--config-env=")) {
      option = "--config-env";
      value = a.substr(option.size() + 1);
    }
    if (option != "-c" && option != "--config-env") continue;
    std::string key = value.substr(0, value.find('='));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (startsWith(key, "alias.")) {
      return refusal(sub, purpose, level,
                     "the option " + quote(option + " " + value.substr(0, value.find('='))) +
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
  const bool creates = hasAny(c, {"--create", "--force-create", "-b", "-B", "--orphan"});
  const std::string no_branch = never + ", nor make a branch; commit on a branch at write level `branch`";
  if ((sub == "branch" && !readForm(c)) || ((sub == "switch" || sub == "checkout") && creates)) {
    return refusal(sub, purpose, level, no_branch);
  }
  if (sub == "worktree" && c.verb != "list" && !(c.verb == "add" && !creates)) {
    return refusal(sub, purpose, level,
                   c.verb == "add" ? no_branch
                                   : never + " — of worktree it runs `list` and `add` (without a new branch)");
  }
  return {};
}

// The refusal of a call at level `branch` that writes, renames or deletes local refs, or moves one
// in another way; empty when it may run.
std::string branchRefusal(const Call& call, std::string_view purpose, std::string_view head, std::string_view def) {
  constexpr std::string_view level = "branch";
  const SubArgs sa = gitSubcommandArgs(call.argv);
  const std::string m = RefMovingGitSubcommand(call.argv);
  const Writes w = branchWrites(sa, call.input);
  const GitCommandLine c = ParseGitCommandLine(call.argv);
  if (std::string r = defaultCheckoutRefusal(c, purpose, def); !r.empty()) return r;
  auto replaceRefusal = [&]() -> std::string {
    for (const auto& ref : w.refs) {
      if (writesReplaceRef(ref)) {
        return refusal(sa.sub, purpose, level,
                       "a replace ref (refs/replace/) changes the history that every checkout of the repository "
                       "reads, and is never written here");
      }
    }
    return {};
  };
  if (m.empty() && w.refs.empty() && !w.unknown && !w.configured) return {};
  const std::string& sub = m.empty() ? sa.sub : m;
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
  if ((m == "push" || m == "send-pack") && pushTargetsDefault(call.argv, head, def)) {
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

  const SubArgs sa = gitSubcommandArgs(argv);
  if (sa.sub.empty()) return {};
  if (std::string r = aliasRefusal(argv, sa.sub, level, purpose); !r.empty()) return r;
  const GitCommandLine c = ParseGitCommandLine(argv);
  if (std::string r = sharedRefusal(c, level, purpose, head_branch, default_branch); !r.empty()) return r;
  if (level == "branch") return branchRefusal(*call, purpose, head_branch, default_branch);
  if (std::string m = RefMovingGitSubcommand(argv); !m.empty()) {
    return refusal(m, purpose, level,
                   m == "reset" ? "it may build and test, but never commit; `git restore --staged <paths>` unstages "
                                  "paths, `git restore <paths>` drops their changes"
                                : "it may build and test, but never commit");
  }
  if (std::string r = noCommitRefusal(c, purpose); !r.empty()) return r;
  if (sa.sub == "fetch") {
    auto b = fetchBypass(c, false);
    return b ? refusal(sa.sub, purpose, level, std::string(kNoCommitFetchWhy) + b->why) : std::string();
  }
  if (sa.sub == "remote") {
    if (remoteUpdate(sa.rest)) {
      return refusal(sa.sub, purpose, level,
                     std::string(kNoCommitFetchWhy) +
                         "`remote update` fetches every remote with the refspecs the configuration gives it, which "
                         "may write local branches, and every tag; fetch each remote by name (`fetch origin`)");
    }
    if (auto add = remoteAdd(sa.rest); add && add->fetch) {
      return refusal(sa.sub, purpose, level,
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
  if (!default_branch.empty() && configuredFetchRemotes(gitSubcommandArgs(*argv))) {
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
  if (level == "no-commit") return withRunForm(raw_args, RunForm::kFetchOnly);
  return withBranchForm(raw_args, default_branch);
}

std::optional<std::vector<std::string>> configuredFetchRemotes(const std::vector<std::string>& argv) {
  return configuredFetchRemotes(gitSubcommandArgs(argv));
}

bool refspecWritesBranch(std::string_view refspec, std::string_view branch) {
  const std::string_view dst = refspecDestination(refspec);
  return !dst.empty() && writesDefault(dst, "", branch);
}

}  // namespace kiv::toolhost

#include "toolhost/gitguard.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "base/json.h"
#include "prompt/prompt.h"
#include "toolhost/internal.h"

namespace kiv::toolhost {

namespace {

using Argv = std::vector<std::string>;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool isOption(std::string_view a) { return !a.empty() && a[0] == '-'; }

std::string quote(std::string_view name) { return "`" + std::string(name) + "`"; }

// Options git matches whole although they begin a longer option's name that writes or runs.
constexpr std::string_view kWholeReads[] = {"text", "filter"};

// The long option a "--name" or "--name=value" argument can stand for among names: git takes any
// unambiguous prefix of a long option, so every name the argument begins is a candidate.
std::optional<std::string_view> longOptionFor(std::string_view arg,
                                              std::span<const std::string_view> names) {
  if (!startsWith(arg, "--")) return std::nullopt;
  std::string_view name = arg.substr(2);
  if (size_t eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
  if (name.empty()) return std::nullopt;
  for (auto whole : kWholeReads) {
    if (name == whole) return std::nullopt;
  }
  for (auto full : names) {
    if (startsWith(full, name)) return full;
  }
  return std::nullopt;
}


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

bool anyArg(const Argv& args, std::initializer_list<std::string_view> flags) {
  for (const auto& a : args) {
    for (auto f : flags) {
      if (a == f) return true;
    }
  }
  return false;
}

bool listForm(const Argv& rest, std::initializer_list<std::string_view> firsts) {
  if (rest.empty()) return false;
  if (std::find(firsts.begin(), firsts.end(), rest[0]) == firsts.end()) return false;
  for (size_t i = 1; i < rest.size(); ++i) {
    if (!isOption(rest[i])) return false;
  }
  return true;
}

bool tagWritesRef(const Argv& rest) {
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "-d" || a == "--delete") return true;
    if (!isOption(a)) return true;
    if (a == "-l" || a == "--list" || a == "-v" || a == "--verify") return false;
    // The options that put git tag in list mode; --sort, --format and --column do not, so with
    // a name they still make the tag.
    for (std::string_view p : {"--contains", "--no-contains", "--points-at", "--merged",
                               "--no-merged", "-n"}) {
      if (startsWith(a, p)) return false;
    }
    if (a == "--sort" || a == "--format") ++i;  // their value, not a tag name
  }
  return false;
}

bool branchReadsRef(const Argv& rest) {
  bool listing = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "-a" || a == "--all" || a == "-r" || a == "--remotes" || a == "-v" || a == "-vv" ||
        a == "--show-current" || a == "--column" || startsWith(a, "--column=") ||
        startsWith(a, "--format=") || startsWith(a, "--sort=")) {
      continue;
    }
    // --format and --sort do not put git branch in list mode: with a name it still makes the
    // branch.
    if (a == "--format" || a == "--sort") {
      ++i;  // their value
      continue;
    }
    if (a == "-l" || a == "--list" || startsWith(a, "--contains") || startsWith(a, "--merged") ||
        startsWith(a, "--no-merged") || startsWith(a, "--points-at") ||
        startsWith(a, "--no-contains")) {
      listing = true;
      continue;
    }
    if (isOption(a)) return false;
    if (!listing) return false;
  }
  return true;
}

// The write options of config (any abbreviation git would take counts), and the first words that
// name a write or a read in its "git config <verb>" form.
constexpr std::string_view kConfigWrites[] = {"add",  "unset",          "unset-all",     "replace-all",
                                              "edit", "remove-section", "rename-section"};
constexpr std::string_view kConfigWriteVerbs[] = {"set", "unset", "edit", "rename-section",
                                                  "remove-section"};
constexpr std::string_view kConfigReadVerbs[] = {"get", "list"};

bool configReads(const Argv& rest) {
  bool write = false, read = false;
  int positional = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (longOptionFor(a, kConfigWrites)) {
      write = true;
    } else if (a == "--list" || startsWith(a, "--get")) {
      read = true;
    } else if (a == "--file" || a == "--blob" || a == "--type" || a == "--default") {
      ++i;  // their value, not a key
    } else if (a.size() >= 2 && a[0] == '-' && a[1] != '-') {
      // A cluster of short options: -e edits, -l lists, -f takes the rest or the next word.
      for (size_t k = 1; k < a.size(); ++k) {
        if (a[k] == 'e') write = true;
        if (a[k] == 'l') read = true;
        if (a[k] == 'f') {
          if (k + 1 == a.size()) ++i;
          break;
        }
      }
    } else if (!isOption(a)) {
      if (positional == 0) {
        for (auto v : kConfigWriteVerbs) write = write || a == v;
        for (auto v : kConfigReadVerbs) read = read || a == v;
      }
      ++positional;
    }
  }
  return !write && (read || positional < 2);
}

bool reflogReads(const Argv& rest) {
  for (const auto& a : rest) {
    if (!isOption(a)) return a == "show";
  }
  return true;
}

bool remoteReads(const Argv& rest) {
  if (rest.empty() || rest[0] == "show" || rest[0] == "get-url") return true;
  return std::all_of(rest.begin(), rest.end(),
                     [](const std::string& a) { return a == "-v" || a == "--verbose"; });
}

bool branchWritesRef(const Argv& rest) {
  return anyArg(
      rest, {"-C", "-D", "-M", "-c", "-d", "-f", "-m", "--copy", "--move", "--force", "--delete"});
}

bool refTargets(std::string_view dst, std::string_view head, std::string_view def) {
  if (startsWith(dst, "refs/heads/")) dst.remove_prefix(11);
  if (startsWith(dst, "heads/")) dst.remove_prefix(6);
  if (dst == "HEAD" || dst == "@") return head == def;
  if (dst == "*" || (dst.size() >= 2 && dst.substr(dst.size() - 2) == "/*")) return true;
  return dst == def;
}

bool pushTargetsDefault(const Argv& argv, std::string_view head, std::string_view def) {
  SubArgs sa = gitSubcommandArgs(argv);
  if (sa.sub != "push") return false;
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

// ---- level none: what a read subcommand must not be given ----

// Long options (without "--") of the subcommands `none` lets through that make git write a file,
// move a ref or start a program, read from git's option tables: the diff and log family's
// --output and --ext-diff; --textconv and cat-file's --filters, which run the conversion programs
// the configuration names; grep's --open-files-in-pager; the remote programs of --upload-pack and
// --exec; fetch's --set-upstream (writes the configuration) and --update-head-ok (moves the
// checked-out branch); help's --web and --info (a viewer the configuration names); and config's
// --edit (an editor). No subcommand at this level has a harmless option of the same name, so they
// are refused wherever they appear. format-patch, archive and bundle never get this far.
constexpr std::string_view kRunsOrWrites[] = {
    "output",        "output-directory", "ext-diff",   "textconv",       "filters",
    "open-files-in-pager", "upload-pack", "receive-pack", "exec",        "set-upstream",
    "update-head-ok", "web",             "info",       "edit"};

// fetch's pruning, which deletes the remote-tracking refs (--prune) and the local tags
// (--prune-tags) whose counterpart the remote no longer has. git takes "--prune=..." only to
// refuse it, and an abbreviation such as "--pru" means one of them.
constexpr std::string_view kFetchPrunes[] = {"prune", "prune-tags"};

// Short options that write or run, per subcommand, with the long option each stands for, and the
// letters that take a value (the rest of the cluster, or the next argument when none is left).
struct ShortLetter {
  char letter;
  std::string_view long_name;
};
struct ShortRules {
  std::string_view sub;
  std::initializer_list<ShortLetter> letters;
  std::string_view with_value;
};
const ShortRules kShortRules[] = {
    {"grep", {{'O', "open-files-in-pager"}}, "efABCm"},
    {"help", {{'w', "web"}, {'i', "info"}}, ""},
    {"ls-remote", {{'u', "upload-pack"}}, "o"},
    {"fetch", {{'u', "update-head-ok"}, {'p', "prune"}, {'P', "prune-tags"}, {'t', "tags"}, {'m', "multiple"}}, "oj"},
    {"config", {{'e', "edit"}}, "f"},
};

struct Bypass {
  std::string option;  // what is refused, as the model wrote it
  std::string why;
};

bool isFetchPrune(std::string_view long_option) {
  for (auto p : kFetchPrunes) {
    if (long_option == "--" + std::string(p)) return true;
  }
  return false;
}

// Why an option is refused at `none`; long_name, when given, is the long option a short one
// stands for.
std::string optionRefusal(std::string_view option, std::string_view long_name = "") {
  std::string named = "the option " + quote(option);
  if (!long_name.empty()) named += " (" + quote(long_name) + ")";
  if (isFetchPrune(long_name.empty() ? option : long_name)) {
    return named +
           " deletes the local refs whose counterpart the remote no longer has, and at `none` a "
           "fetch may only add and update remote-tracking refs (refs/remotes/), never delete one";
  }
  return named + " can make git run a program or write a file, and `none` never changes the workspace";
}

// The global options before the subcommand that change what git runs or writes.
std::optional<Bypass> globalBypass(const Argv& argv) {
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--" || !isOption(a)) break;
    if (a == "-c" || startsWith(a, "--config-env") || startsWith(a, "--exec-path")) {
      std::string shown = a;
      if (size_t eq = shown.find('='); eq != std::string::npos) shown.resize(eq);
      return Bypass{shown, optionRefusal(shown)};
    }
    if (std::find(std::begin(kGlobalsWithValue), std::end(kGlobalsWithValue), a) !=
        std::end(kGlobalsWithValue)) {
      ++i;
    }
  }
  return std::nullopt;
}

// A fetch destination that is not a remote-tracking ref moves a local ref.
std::optional<Bypass> fetchDestination(std::string_view refspec) {
  std::string_view spec = refspec;
  if (startsWith(spec, "+")) spec.remove_prefix(1);
  size_t colon = spec.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view dst = spec.substr(colon + 1);
  if (dst.empty() || startsWith(dst, "refs/remotes/")) return std::nullopt;
  return Bypass{std::string(refspec),
                "the refspec " + quote(refspec) + " writes the local ref " + quote(dst) +
                    ", and at `none` a fetch may only update remote-tracking refs (refs/remotes/)"};
}

// fetch's options that take their value as the next argument when written without "=".
constexpr std::string_view kFetchWithValue[] = {
    "-o",         "--server-option", "-j",          "--jobs",           "--depth",
    "--deepen",   "--shallow-since", "--shallow-exclude", "--negotiation-tip", "--refmap",
    "--upload-pack", "--recurse-submodules-default", "--submodule-prefix", "--filter"};

// The positional arguments of a fetch (after its subcommand): the remote, then the refspecs.
Argv fetchPositionals(const Argv& rest) {
  Argv positional;
  bool options = true;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (options && a == "--") {
      options = false;
      continue;
    }
    if (options && isOption(a)) {
      if (std::find(std::begin(kFetchWithValue), std::end(kFetchWithValue), a) != std::end(kFetchWithValue)) ++i;
      continue;
    }
    positional.push_back(a);
  }
  return positional;
}

// fetch's options that fetch from more than the one remote named, or write refs that are not
// remote-tracking refs: every tag (--tags), refspecs read from standard input (--stdin), and the
// fetches of submodules, run under their own configuration.
constexpr std::string_view kFetchSpreads[] = {"all", "multiple", "tags", "stdin", "recurse-submodules"};

// A remote a read-only fetch can name remote-tracking refs after: what git takes as the name of
// a configured remote and can stand in a ref name. Anything else is a URL or a path.
bool remoteNick(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.front() == '-') return false;
  return name.find_first_of("/:\\ ~^?*[@") == std::string_view::npos;
}

std::optional<Bypass> subcommandBypass(const SubArgs& sa) {
  // Options end at "--", after which come paths and patterns; but stash hands every word that
  // begins with "-" to log or diff as an option, wherever it stands.
  Argv opts;
  for (const auto& a : sa.rest) {
    if (a == "--" && sa.sub != "stash") break;
    opts.push_back(a);
  }
  const ShortRules* shorts = nullptr;
  for (const auto& r : kShortRules) {
    if (r.sub == sa.sub) shorts = &r;
  }
  for (size_t i = 0; i < opts.size(); ++i) {
    const std::string& a = opts[i];
    auto full = longOptionFor(a, kRunsOrWrites);
    if (!full && sa.sub == "fetch") full = longOptionFor(a, kFetchPrunes);
    if (full) {
      std::string shown = "--" + std::string(*full);
      return Bypass{shown, optionRefusal(shown)};
    }
    if (shorts == nullptr || a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
    for (size_t k = 1; k < a.size(); ++k) {
      for (const auto& l : shorts->letters) {
        if (a[k] == l.letter) {
          std::string shown = std::string("-") + l.letter;
          return Bypass{shown, optionRefusal(shown, "--" + std::string(l.long_name))};
        }
      }
      if (shorts->with_value.find(a[k]) != std::string_view::npos) {
        if (k + 1 == a.size()) ++i;  // the value is the next argument, not an option
        break;
      }
    }
  }
  if (sa.sub == "fetch") {
    for (const auto& a : opts) {
      if (auto full = longOptionFor(a, kFetchSpreads)) {
        const std::string shown = "--" + std::string(*full);
        return Bypass{shown, "the option " + quote(shown) +
                                 " reaches past the one remote named, and at `none` a fetch names the remote it "
                                 "reads (`fetch origin`), whose branches it maps to its remote-tracking refs"};
      }
    }
    if (fetchPositionals(sa.rest).empty()) {
      return Bypass{"fetch", "a fetch that names no remote takes the refspecs the repository configures, which may "
                             "write local branches; at `none` a fetch names the remote it reads (`fetch origin`), "
                             "whose branches it maps to its remote-tracking refs"};
    }
    Argv positional;
    for (size_t i = 0; i < sa.rest.size(); ++i) {
      const std::string& a = sa.rest[i];
      if (a == "--") continue;
      // --refmap maps what is fetched just as a refspec does.
      static constexpr std::string_view kRefmap[] = {"refmap"};
      if (longOptionFor(a, kRefmap)) {
        size_t eq = a.find('=');
        if (eq != std::string::npos) {
          if (auto b = fetchDestination(std::string_view(a).substr(eq + 1))) return b;
        } else if (i + 1 < sa.rest.size()) {
          if (auto b = fetchDestination(sa.rest[++i])) return b;
        }
        continue;
      }
      if (!isOption(a)) positional.push_back(a);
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
  }
  return std::nullopt;
}

std::string refusal(std::string_view sub, std::string_view purpose, std::string_view level,
                    std::string why) {
  return prompt::GitGuardRefusal({.Sub = std::string(sub),
                                  .Purpose = std::string(purpose),
                                  .Level = std::string(level),
                                  .Why = std::move(why)});
}

}  // namespace

size_t gitSubcommandAt(const std::vector<std::string>& argv) {
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") return std::string::npos;
    if (!isOption(a)) return a.empty() ? std::string::npos : i;
    if (std::find(std::begin(kGlobalsWithValue), std::end(kGlobalsWithValue), a) !=
        std::end(kGlobalsWithValue)) {
      ++i;
    }
  }
  return std::string::npos;
}

// Configuration a repository may hold that makes a read run a program, overridden on the command
// line, which git reads after every configuration file: the file-system monitor, hooks (a fetch
// runs reference-transaction), the password prompt, the ext:: transport (a command line as a
// URL), signature checks that log makes on its own, and the programs that check them.
constexpr std::string_view kReadOnlyConfig[] = {
    "core.fsmonitor=false",      "core.hooksPath=/dev/null",   "core.askPass=",
    "protocol.ext.allow=never",  "log.showSignature=false",    "gpg.program=gpg",
    "gpg.openpgp.program=gpg",   "gpg.x509.program=gpgsm",     "gpg.ssh.program=ssh-keygen"};

// The subcommands that may diff, and so run the external diff program or a textconv filter the
// configuration names for a path; the options that keep them from it.
constexpr std::string_view kDiffing[] = {"diff", "log", "show", "stash", "blame", "grep"};

std::string ReadOnlyGitArgs(std::string_view raw_args) {
  auto obj = json::Parse(raw_args);
  if (!obj || !obj->is_object()) return std::string(raw_args);
  std::string raw;
  if (auto it = obj->find("args"); it != obj->end()) raw = json::Encode(*it);
  auto argv = gitArgs(raw);
  if (!argv) return std::string(raw_args);
  const size_t at = gitSubcommandAt(*argv);
  Argv out = {std::string(kNoOptionalLocks)};
  for (auto kv : kReadOnlyConfig) {
    out.emplace_back("-c");
    out.emplace_back(kv);
  }
  if (at == std::string::npos) {
    out.insert(out.end(), argv->begin(), argv->end());
    (*obj)["args"] = out;
    return json::Encode(*obj);
  }
  const std::string& sub = (*argv)[at];
  out.insert(out.end(), argv->begin(), argv->begin() + static_cast<long>(at) + 1);
  // stash takes its own verb first and hands what follows to log or diff.
  size_t rest = at + 1;
  if (sub == "stash" && rest < argv->size()) out.push_back((*argv)[rest++]);
  if (sub == "blame" || sub == "grep") {
    out.emplace_back("--no-textconv");
  } else if (std::find(std::begin(kDiffing), std::end(kDiffing), sub) != std::end(kDiffing)) {
    out.emplace_back("--no-ext-diff");
    out.emplace_back("--no-textconv");
  } else if (sub == "ls-remote") {
    // The configured upload program of a remote runs on this machine for a remote on a path.
    out.emplace_back("--upload-pack=git-upload-pack");
  } else if (sub == "fetch") {
    // On the command line, ahead of what the model wrote, so it wins over fetch.prune,
    // remote.<name>.prune and their tag forms, remote.<name>.tagOpt and the configured upload
    // program and submodule fetches.
    for (const char* a : {"--no-prune", "--no-prune-tags", "--no-tags", "--no-recurse-submodules",
                          "--upload-pack=git-upload-pack"}) {
      out.emplace_back(a);
    }
    // The refspecs a repository configures for a remote may write any ref, a local branch
    // included. Refspecs on the command line replace them, and --refmap replaces them for the
    // ones that name no destination: the remote's branches go to its remote-tracking refs, and
    // from a URL or a path only to FETCH_HEAD. Without a remote named, git refuses --refmap.
    const Argv positional = fetchPositionals(Argv(argv->begin() + static_cast<long>(rest), argv->end()));
    const bool nick = !positional.empty() && remoteNick(positional[0]);
    const std::string tracking = nick ? "+refs/heads/*:refs/remotes/" + positional[0] + "/*" : "";
    out.push_back("--refmap=" + tracking);
    out.insert(out.end(), argv->begin() + static_cast<long>(rest), argv->end());
    if (positional.size() == 1) out.push_back(nick ? tracking : "HEAD");
    (*obj)["args"] = out;
    return json::Encode(*obj);
  }
  out.insert(out.end(), argv->begin() + static_cast<long>(rest), argv->end());
  (*obj)["args"] = out;
  return json::Encode(*obj);
}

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

std::string GitReadSubcommand(const Argv& argv) {
  SubArgs sa = gitSubcommandArgs(argv);
  if (sa.sub.empty()) return {};
  bool reads = false;
  if (GitReadSubcommands().count(sa.sub)) {
    reads = true;
  } else if (sa.sub == "tag") {
    reads = !tagWritesRef(sa.rest);
  } else if (sa.sub == "stash") {
    reads = listForm(sa.rest, {"list", "show"});
  } else if (sa.sub == "worktree") {
    reads = listForm(sa.rest, {"list"});
  } else if (sa.sub == "branch") {
    reads = branchReadsRef(sa.rest);
  } else if (sa.sub == "config") {
    reads = configReads(sa.rest);
  } else if (sa.sub == "reflog") {
    reads = reflogReads(sa.rest);
  } else if (sa.sub == "remote") {
    reads = remoteReads(sa.rest);
  }
  return reads ? sa.sub : std::string();
}

std::string RefMovingGitSubcommand(const Argv& argv) {
  SubArgs sa = gitSubcommandArgs(argv);
  if (sa.sub.empty()) return {};
  bool moves = false;
  if (sa.sub == "branch") {
    moves = branchWritesRef(sa.rest);
  } else if (sa.sub == "switch") {
    moves = anyArg(sa.rest, {"-f", "--force", "-C", "--force-create", "--discard-changes"});
  } else if (sa.sub == "checkout") {
    moves = anyArg(sa.rest, {"-f", "--force", "-B"});
  } else if (sa.sub == "tag") {
    moves = tagWritesRef(sa.rest);
  } else {
    moves = RefMovingGitSubcommands().count(sa.sub) > 0;
  }
  return moves ? sa.sub : std::string();
}

namespace {

std::optional<Argv> callArgv(std::string_view raw_args) {
  auto obj = json::Parse(raw_args);
  if (!obj || !obj->is_object()) return std::nullopt;
  std::string raw;
  if (auto it = obj->find("args"); it != obj->end()) raw = json::Encode(*it);
  auto argv = gitArgs(raw);
  if (!argv) return std::nullopt;
  return std::move(*argv);
}

// Why argv may not run at level `none`, or empty. other, when given, is the repository outside
// the workspace that the call names, which is why the rules of `none` apply.
std::string noneRefusal(const Argv& argv, std::string_view level, std::string_view purpose,
                        std::string_view other = "") {
  const std::string why_other =
      other.empty() ? ""
                    : "it names another repository than the session's workspace (" + std::string(other) +
                          "), whose branch is not the one the write level is checked against, so there it may "
                          "only read, as at `none`: ";
  SubArgs sa = gitSubcommandArgs(argv);
  // With no shell offered at this level the guard is the only barrier, so options that would
  // let a read run a program or write are refused along with the writes.
  if (auto b = globalBypass(argv)) {
    return refusal(sa.sub.empty() ? b->option : sa.sub, purpose, level, why_other + b->why);
  }
  if (sa.sub.empty()) return {};
  if (GitReadSubcommand(argv).empty()) {
    return refusal(sa.sub, purpose, level,
                   why_other +
                       "it may read the workspace, but never change it — `none` runs the read "
                       "subcommands (" +
                       GitReadSubcommandList() +
                       ") and the read forms of branch, tag, remote, config, worktree and stash, "
                       "and refuses everything else");
  }
  if (auto b = subcommandBypass(sa)) return refusal(sa.sub, purpose, level, why_other + b->why);
  return {};
}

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
  auto argv = callArgv(raw_args);
  if (!argv) return {};
  return otherRepository(*argv, workspace);
}

std::string GitGuardRefusal(std::string_view raw_args, std::string_view level,
                            std::string_view purpose, std::string_view head_branch,
                            std::string_view default_branch, std::string_view workspace) {
  if (level != "none" && level != "no-commit" && level != "branch") return {};
  auto argv = callArgv(raw_args);
  if (!argv) return {};

  if (level == "none") return noneRefusal(*argv, level, purpose);
  // The branch facts and the local-commit check are the workspace's: a call aimed elsewhere is
  // held to what `none` allows.
  if (std::string other = otherRepository(*argv, workspace); !other.empty()) {
    return noneRefusal(*argv, level, purpose, other);
  }

  if (gitSubcommandArgs(*argv).sub.empty()) return {};
  std::string m = RefMovingGitSubcommand(*argv);
  if (m.empty()) return {};
  if (level == "no-commit")
    return refusal(m, purpose, level, "it may build and test, but never commit");
  if (head_branch.empty() || default_branch.empty()) {
    return refusal(m, purpose, level,
                   "the workspace's branch could not be read, so a ref-moving subcommand cannot be "
                   "verified");
  }
  if (head_branch == default_branch) {
    return refusal(
        m, purpose, level,
        "it may commit only on a branch, and HEAD is the default branch " + quote(default_branch));
  }
  if (m == "push" && pushTargetsDefault(*argv, head_branch, default_branch)) {
    return refusal(m, purpose, level,
                   "it may push branches, but never the default branch " + quote(default_branch));
  }
  return {};
}

}  // namespace kiv::toolhost

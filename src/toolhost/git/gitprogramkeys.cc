#include "toolhost/git/gitprogramkeys.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <span>
#include <vector>

#include "base/json.h"
#include "prompt/prompt.h"
#include "toolhost/git/gitargs.h"
#include "toolhost/core/internal.h"

namespace kiv::toolhost {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string quote(std::string_view s) { return "`" + std::string(s) + "`"; }

using enum ReadOnlyTurnOff;

// git 2.39's documented keys whose value is a program, a command line, or a directory or file of
// them (hooks, a template of hooks, a configuration file to include), with how a read-only call
// turns each off where the repository sets it. Not read for a read-only call: the keys
// ReadOnlyGitArgs turns off for every configuration (core.fsmonitor, core.hooksPath, core.askPass,
// gpg.*), diff.external and diff.<driver>.command (every read that diffs runs with --no-ext-diff),
// uploadpack.packObjectsHook (git ignores it in a repository's configuration), and the keys of
// writes that such a call never runs (mergetool, difftool, sendemail, instaweb, gui, signing).
constexpr GitProgramKey kProgramKeys[] = {
    {"core", false, "fsmonitor"},
    {"core", false, "hookspath"},
    {"core", false, "sshcommand", kStandIn, "ssh"},
    {"core", false, "gitproxy", kProxyEnv},
    {"core", false, "askpass"},
    {"core", false, "editor", kStandIn, ":"},  // git's "no editor"
    {"core", false, "pager", kStandIn, "cat"},  // git's "no pager"
    {"core", false, "alternaterefscommand", kStandIn, "true"},  // no alternate refs advertised
    {"sequence", false, "editor", kStandIn, ":"},
    {"pager", false, "*", kStandIn, "false"},
    {"diff", false, "external"},
    {"diff", true, "command"},
    {"diff", true, "textconv", kStandIn, "cat"},  // status -v shows the text as it is
    {"diff", false, "tool"},
    {"diff", false, "guitool"},
    {"difftool", true, "cmd"},
    {"difftool", true, "path"},
    {"merge", false, "tool"},
    {"merge", false, "guitool"},
    {"mergetool", true, "cmd"},
    {"mergetool", true, "path"},
    // log and show --remerge-diff run the driver; git's own three-way file merge stands in.
    {"merge", true, "driver", kStandIn, "git merge-file %A %O %B"},
    {"filter", true, "clean", kEmptyFilter},
    {"filter", true, "smudge", kEmptyFilter},
    {"filter", true, "process", kEmptyFilter},
    {"credential", false, "helper", kHelperList},
    {"credential", true, "helper", kHelperList},
    {"gpg", false, "program"},
    {"gpg", true, "program"},
    {"gpg", true, "defaultkeycommand"},
    // fetch and ls-remote run with --upload-pack=git-upload-pack; remote show has no such option;
    // receive-pack is only started by a push.
    {"remote", true, "uploadpack", kFirstWins},
    {"remote", true, "receivepack", kFirstWins},
    {"remote", true, "vcs"},
    {"uploadpack", false, "packobjectshook"},
    {"man", false, "viewer"},
    {"man", true, "cmd", kStandIn, "man"},
    {"man", true, "path", kManPath},
    {"help", false, "browser", kHelpAsMan},
    {"help", false, "format", kHelpAsMan},
    {"web", false, "browser", kHelpAsMan},
    {"browser", true, "cmd", kHelpAsMan},
    {"browser", true, "path", kHelpAsMan},
    {"imap", false, "tunnel"},
    {"interactive", false, "difffilter"},
    {"trailer", true, "command"},
    {"trailer", true, "cmd"},
    {"guitool", true, "cmd"},
    {"instaweb", false, "httpd"},
    {"instaweb", false, "browser"},
    {"sendemail", false, "smtpserver"},
    {"sendemail", true, "smtpserver"},
    {"sendemail", false, "tocmd"},
    {"sendemail", true, "tocmd"},
    {"sendemail", false, "cccmd"},
    {"sendemail", true, "cccmd"},
    {"sendemail", false, "sendmailcmd"},
    {"sendemail", true, "sendmailcmd"},
    {"init", false, "templatedir"},
    {"include", false, "path"},
    {"includeif", true, "path"},
};

// The transports git runs itself; any other a URL names ("<name>::", ext::) runs a program.
constexpr std::string_view kOwnTransports[] = {"file", "git", "http", "https", "ssh"};

// Options that name a program (or a template of hooks), by subcommand, as canonical names.
struct ProgramOption {
  std::string_view subcommand;
  std::string_view option;
};
constexpr ProgramOption kProgramOptions[] = {
    {"fetch", "--upload-pack"},     {"pull", "--upload-pack"},      {"clone", "--upload-pack"},
    {"ls-remote", "--upload-pack"}, {"ls-remote", "--exec"},        {"push", "--receive-pack"},
    {"push", "--exec"},             {"send-pack", "--receive-pack"}, {"send-pack", "--exec"},
    {"fetch-pack", "--upload-pack"}, {"fetch-pack", "--exec"},      {"archive", "--exec"},
    {"difftool", "--extcmd"},       {"difftool", "--tool"},         {"difftool", "--gui"},
    {"mergetool", "--tool"},        {"mergetool", "--gui"},         {"rebase", "--exec"},
    {"clone", "--template"},        {"init", "--template"},         {"grep", "--open-files-in-pager"},
    {"send-email", "--to-cmd"},     {"send-email", "--cc-cmd"},     {"send-email", "--smtp-server"},
    {"send-email", "--sendmail-cmd"}, {"instaweb", "--httpd"},      {"instaweb", "--browser"},
    {"web--browse", "--browser"},   {"web--browse", "--cmd"},
};

// Their letters, for a subcommand whose options the reader does not know (each letter of an
// unknown cluster is looked at).
struct ProgramLetter {
  std::string_view subcommand;
  char letter;
};
constexpr ProgramLetter kProgramLetters[] = {
    {"difftool", 'x'}, {"difftool", 't'}, {"difftool", 'g'}, {"mergetool", 't'}, {"mergetool", 'g'},
    {"rebase", 'x'},   {"clone", 'u'},    {"ls-remote", 'u'}, {"fetch-pack", 'u'}, {"grep", 'O'},
};

// The subcommands whose words (and --remote) may be URLs.
constexpr std::string_view kUrlTaking[] = {"fetch", "pull", "push", "clone", "ls-remote", "remote",
                                           "submodule", "archive", "fetch-pack", "send-pack"};

bool among(std::span<const std::string_view> set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// A URL of a remote helper: "<transport>::<address>" with a transport git does not run itself.
std::optional<std::string> helperTransport(std::string_view word) {
  const size_t at = word.find("::");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view name = word.substr(0, at);
  for (char ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') return std::nullopt;
  }
  if (among(kOwnTransports, lower(name))) return std::nullopt;
  return std::string(name);
}

// The key and value of a "key=value" setting; the value is unknown for --config-env.
struct Setting {
  std::string key, value;
};
Setting splitSetting(std::string_view kv) {
  const size_t eq = kv.find('=');
  if (eq == std::string_view::npos) return {std::string(kv), "true"};
  return {std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1))};
}

}  // namespace

const GitProgramKey* GitProgramKeyOf(std::string_view key) {
  const size_t first = key.find('.');
  const size_t last = key.rfind('.');
  if (first == std::string_view::npos || last + 1 >= key.size()) return nullptr;
  const std::string section = lower(key.substr(0, first));
  const std::string var = lower(key.substr(last + 1));
  const bool named = first != last;
  for (const auto& k : kProgramKeys) {
    if (k.section == section && k.named == named && (k.var == "*" || k.var == var)) return &k;
  }
  return nullptr;
}

bool GitKeyNamesProgram(std::string_view key, std::string_view value, bool value_known) {
  const size_t first = key.find('.');
  const size_t last = key.rfind('.');
  if (first == std::string_view::npos || last + 1 >= key.size()) return false;
  const std::string section = lower(key.substr(0, first));
  const std::string var = lower(key.substr(last + 1));
  const bool named = first != last;
  const std::string sub = named ? std::string(key.substr(first + 1, last - first - 1)) : std::string();
  // The file-system monitor set to a boolean is git's own daemon, or none.
  if (section == "core" && !named && var == "fsmonitor" && value_known) {
    const std::string v = lower(value);
    if (v == "true" || v == "false" || v == "yes" || v == "no" || v == "on" || v == "off" || v == "1" || v == "0") {
      return false;
    }
  }
  if (GitProgramKeyOf(key) != nullptr) return true;
  // The protocols a URL may use: allowing any but git's own transports lets a URL run a program.
  if (section == "protocol" && var == "allow") {
    if (named && among(kOwnTransports, lower(sub))) return false;
    return !value_known || lower(value) != "never";
  }
  // A remote's URL, or a URL rewritten to, that names a remote helper.
  if (section == "remote" && named && (var == "url" || var == "pushurl")) {
    return !value_known || helperTransport(value).has_value();
  }
  if (section == "url" && named && (var == "insteadof" || var == "pushinsteadof")) {
    return helperTransport(sub).has_value();
  }
  // A submodule's update command: "!<command>" runs it.
  if (section == "submodule" && named && var == "update") {
    return !value_known || value.starts_with("!");
  }
  return false;
}

std::string GitProgramRefusal(std::string_view raw_args, std::string_view level, std::string_view purpose) {
  if (level != "no-commit" && level != "branch") return {};
  auto obj = json::Parse(raw_args);
  if (!obj || !obj->is_object()) return {};
  std::string raw;
  if (auto it = obj->find("args"); it != obj->end()) raw = json::Encode(*it);
  auto argv = gitArgs(raw);
  if (!argv) return {};
  const GitCommandLine c = ParseGitCommandLine(*argv);
  const std::string& sub = c.subcommand;
  const std::string shown_sub = sub.empty() ? std::string("git") : sub;

  auto refuse = [&](const std::string& what) {
    return prompt::GitGuardRefusal(
        {.Sub = shown_sub,
         .Purpose = std::string(purpose),
         .Level = std::string(level),
         .Why = what +
                " names a program for git to start, and this session's tools include no shell, so its git calls "
                "run only git's own programs; give the call without it (a purpose that offers `shell` runs such "
                "programs)"});
  };

  for (const auto& g : c.globals) {
    if (g.name == "--exec-path" && g.value) return refuse("the option " + quote("--exec-path"));
    if ((g.name != "-c" && g.name != "--config-env") || !g.value) continue;
    const Setting s = splitSetting(*g.value);
    if (GitKeyNamesProgram(s.key, s.value, g.name == "-c")) return refuse("the setting " + quote(s.key));
  }
  if (sub.empty()) return {};

  for (const auto& o : c.options) {
    if (o.negated) continue;
    for (const auto& p : kProgramOptions) {
      if (p.subcommand != sub) continue;
      // An option the reader does not know may be an abbreviation git takes for this one.
      const bool match = o.name == p.option ||
                         (!o.known && o.name.size() > 3 && o.name.starts_with("--") && p.option.starts_with(o.name));
      if (match) return refuse("the option " + quote(o.written.substr(0, o.written.find('='))));
    }
    if (!o.known && o.name.size() > 1 && o.name[0] == '-' && o.name[1] != '-') {
      for (const auto& p : kProgramLetters) {
        if (p.subcommand == sub && o.name.find(p.letter, 1) != std::string::npos) {
          return refuse("the option " + quote(o.written.substr(0, o.written.find('='))));
        }
      }
    }
    if (among(kUrlTaking, sub) && o.value) {
      if (auto t = helperTransport(*o.value)) return refuse("the URL " + quote(*o.value));
    }
  }

  // clone's own settings for the new repository: "-c <k>=<v>", "--config <k>=<v>", "--config=<k>=<v>".
  if (sub == "clone") {
    for (size_t i = c.subcommand_at + 1; i < argv->size(); ++i) {
      const std::string& w = (*argv)[i];
      if (w == "--") break;
      std::optional<std::string> kv;
      if ((w == "-c" || (w.size() > 3 && std::string_view("--config").starts_with(w))) && i + 1 < argv->size()) {
        kv = (*argv)[i + 1];
      } else if (w.starts_with("--config=")) {
        kv = w.substr(9);
      } else if (w.starts_with("-c") && w.size() > 2 && w[2] != '-') {
        kv = w.substr(2);
      }
      if (!kv) continue;
      const Setting s = splitSetting(*kv);
      if (GitKeyNamesProgram(s.key, s.value)) return refuse("the setting " + quote(s.key));
    }
  }

  const std::vector<std::string> words = c.Positionals();
  const std::string verb = !c.verb.empty() ? c.verb : (words.empty() ? std::string() : words[0]);
  if ((sub == "submodule" && verb == "foreach") || (sub == "bisect" && verb == "run")) {
    return refuse(quote(sub + " " + verb) + ", which runs a command line,");
  }
  if (among(kUrlTaking, sub)) {
    for (const auto& w : words) {
      if (helperTransport(w)) return refuse("the URL " + quote(w));
    }
  }
  if (sub == "config") {
    // A write of a key, in either form: "config [--add|--replace-all] <key> <value>", "config set".
    const bool removes = c.Has({"--unset", "--unset-all", "--remove-section", "--rename-section", "--get",
                                "--get-all", "--get-regexp", "--get-urlmatch", "--list", "--edit"});
    std::vector<std::string> rest = words;
    if (!rest.empty() && rest[0] == "set") rest.erase(rest.begin());
    if (!removes && rest.size() >= 2 && GitKeyNamesProgram(rest[0], rest[1])) {
      return refuse("the setting " + quote(rest[0]));
    }
  }
  return {};
}

}  // namespace kiv::toolhost

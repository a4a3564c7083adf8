#include "cmd/kiv-agent/entry.h"
#include "cmd/kiv-agent/client.h"
#include "cmd/kiv-agent/forgecmd.h"
#include "cmd/kiv-agent/navbenchcmd.h"
#include "cmd/kiv-agent/toolhost.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>

#include <fmt/core.h>

#include "base/duration.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "base/terminal.h"
#include "codehealth/codehealth.h"
#include "healthsetup/healthsetup.h"
#include "jobs/keeper.h"
#include "llm/llm.h"
#include "netcfg/endpoint.h"
#include "prompt/prompt.h"
#include "structreport/structreport.h"
#include "verbs/verbs.h"

namespace kiv::cmd {

extern const char kBuildCommit[];
extern const char kBuildTime[];

namespace {

constexpr size_t kCommMax = 15;  // the kernel keeps 15 bytes of a process name

void setComm(const std::string& name) {
  int fd = ::open("/proc/self/comm", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, name.data(), name.size());
  ::close(fd);
}

// The variable's value when set and not empty, else the default.
std::string envOr(const char* name, std::string def) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : def;
}

}  // namespace

void StampUserAgent(std::string_view commit) {
  if (!commit.empty()) llm::UserAgent = "kiv-agent/" + std::string(commit);
}

std::string CommFromArgv0(std::string_view argv0) {
  std::string_view base = argv0;
  if (base.empty()) return "";  // counts as "."
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base != "/") {
    if (auto slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  }
  if (base == "." || base == "/") return "";
  return std::string(base.substr(0, kCommMax));
}

std::string BuildName(std::string_view commit, std::string_view time) {
  if (commit.empty()) return "dev (unstamped)";
  if (time.empty()) return std::string(commit);
  return fmt::format("{} {}", commit, time);
}

void QuietDefaultLog() {
  SetDefaultLogger(std::make_shared<Logger>(StreamSink(stderr), Logger::Format::kStructured, LogLevel::kWarn));
}

std::string VersionText() { return BuildName(kBuildCommit, kBuildTime); }

const std::vector<GlobalFlag>& GlobalFlags() {
  static const std::vector<GlobalFlag> flags = {
      {"server", "ADDR", "server alias or ws(s):// URL (default: default server in the per-user DB)",
       {"server alias (preconfigured) or ws(s):// URL", "(default: the default server in the per-user DB)"},
       [] { return envOr("KIV_SERVER", ""); }},
      {"db", "PATH", "per-user database path", {"per-user database (default $HOME/.kiv-agent/agent.db)"},
       [] { return envOr("KIV_DB", netcfg::DefaultDBPath()); }},
      {"call-timeout", "DUR",
       "how long a one-shot verb waits for each answer of the server, chat turns aside (0: no bound)",
       {"how long a one-shot verb waits for each answer of the server,",
        "chat turns aside (default 3m; 0: no bound)"},
       [] { return DurationText(kDefaultCallTimeout); }},
  };
  return flags;
}

namespace {

// The usage text's lines for the global flags: the flag and its value word, then its help.
std::string globalFlagLines() {
  constexpr size_t kColumn = 21;
  std::string out;
  for (const GlobalFlag& f : GlobalFlags()) {
    std::string left = fmt::format("  -{} {}", f.name, f.value);
    left = PadRight(left, std::max(kColumn, left.size() + 2));
    for (size_t i = 0; i < f.help.size(); ++i) {
      out += (i == 0 ? left : std::string(kColumn, ' ')) + std::string(f.help[i]) + "\n";
    }
  }
  return out;
}

}  // namespace

const std::string& UsageText() {
  static const std::string text =
      "kiv-agent — a personal coding agent. One server, one client, one binary.\n"
      "\n"
      "Usage:\n"
      "  kiv-agent [global flags] <verb> [args]\n"
      "  kiv-agent help [verb]   expand a command, same as /help [verb]\n"
      "\n"
      "Global flags (accepted before the verb; env fallbacks KIV_SERVER/KIV_DB):\n" +
      globalFlagLines() +
      "\n"
      "Processes and one-shot verbs (run from the shell, not slash commands):\n"
      "  server [flags]        run the server (first run: setup)\n"
      "  client [flags]        interactive client (TUI; -text for the line interface)\n"
      "  tool-host [-detach]   run a headless tool host (projects pin it by name)\n"
      "  navbench [flags]      run the navigation benchmark (kiv-agent manual health-setup)\n"
      "  codehealth [flags]    compare the code-health baseline against this tree (see codehealth -h)\n"
      "  health-setup [flags]  the health setup's mechanical steps: survey, sample, leak, select, totals, harvest "
      "(kiv-agent manual health-setup)\n"
      "  structreport [flags]  print the structural report (see structreport -h)\n"
      "  forge <verb> [args]   one forge call, outside a session (see forge -h)\n"
      "  gen-auth              print this user's server login blob\n"
      "  login [file]          add a server from a pasted blob or file\n"
      "  auth list|del|default manage configured servers\n"
      "  version, -v           print the version\n"
      "  manual [chapter]      print the user manual carried in this binary: the\n"
      "                        contents, one chapter by name or number (\"projects\",\n"
      "                        5), the section a heading matches (or whose body\n"
      "                        text does, when no heading does), or \"all\"\n";
  return text;
}

std::string LongHelpText() { return UsageText() + "\n" + verbs::HelpTextFor({}, verbs::Form::kShell); }

std::string PadRight(std::string_view s, size_t width) {
  size_t points = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++points;
  std::string out(s);
  if (points < width) out.append(width - points, ' ');
  return out;
}

int Main(const std::vector<std::string>& argv) {
  // A job's keeper does nothing else for the whole life of its job: no flags, no tables.
  if (argv.size() > 1 && argv[1] == kJobKeeperWord) {
    setComm("kiv-agent");
    return jobs::KeepJob(std::vector<std::string>(argv.begin() + 2, argv.end()));
  }
  // Whatever a role or verb prints may carry outside bytes; on a terminal none of them is taken
  // as a control.
  TerminalOutput terminal;
  if (!argv.empty()) {
    if (auto comm = CommFromArgv0(argv[0]); !comm.empty()) setComm(comm);
  }
  StampUserAgent(kBuildCommit);

  flags::FlagSet fs("kiv-agent");
  std::map<std::string, std::string, std::less<>> global;
  for (const GlobalFlag& f : GlobalFlags()) {
    fs.String(std::string(f.name), &global[std::string(f.name)], f.def(), std::string(f.usage));
  }
  const std::string& server = global["server"];
  const std::string& db_path = global["db"];
  const std::string& call_timeout_text = global["call-timeout"];
  fs.StopAt("-h");
  fs.StopAt("--help");
  fs.StopAt("-v");
  fs.ArgsBelongElsewhere();
  std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  if (auto st = fs.Parse(args); !st) {
    if (!Is(st.error(), flags::ErrHelp)) std::cerr << st.error().message() << "\n";
    std::cerr << UsageText();
    return 2;
  }
  // Whatever role this process takes, its tools keep out of the store it opens.
  toolhost::ProcessHostState()->ProtectStore(db_path);
  auto call_timeout = ParseDuration(call_timeout_text);
  if (!call_timeout || *call_timeout < std::chrono::nanoseconds(0)) {
    std::cerr << "kiv-agent: -call-timeout " << Quote(call_timeout_text)
              << ": want a duration such as 30s or 5m (0 for no bound)\n";
    return 2;
  }
  const auto& rest = fs.Args();
  if (rest.empty()) {
    std::cerr << UsageText();
    return 2;
  }
  const std::string& verb = rest[0];
  std::vector<std::string> words(rest.begin() + 1, rest.end());
  Context ctx = Context::Background();

  // The version needs nothing built: it answers before the tables are.
  if (verb == "version" || verb == "-v") {
    if (flags::HelpAmong(words)) {
      std::cout << "Usage: kiv-agent [global flags] version\n\nPrint the version of this binary.\n" << std::flush;
      return 0;
    }
    if (!words.empty()) {
      std::cerr << "kiv-agent: " << verb << " takes no arguments, got " << words.size() << "\n" << UsageText();
      return 2;
    }
    std::cout << "kiv-agent " << VersionText() << "\n" << std::flush;
    return 0;
  }
  // A table that cannot be built stops the process before any other verb runs.
  verbs::Init();
  // The roles that serve parse the prompt templates as they start (a broken set stops them then).
  if (verb == "server" || verb == "tool-host" || verb == "client") prompt::MustLoad();

  if (verb == "help" || verb == "-h" || verb == "--help") {
    // A help word anywhere among help's words asks for the same help: `help -h` for this very
    // help, `help session -h` for the session group's.
    std::erase_if(words, [](const std::string& w) { return flags::IsHelpWord(w); });
    // Help for words the tree does not know is a usage error, as the command itself would be.
    if (!words.empty() && !verbs::HelpNamesAll(words)) {
      std::cerr << "kiv-agent: " << verbs::HelpTextFor(words, verbs::Form::kShell) << std::flush;
      return 2;
    }
    std::cout << (words.empty() ? LongHelpText() : verbs::HelpTextFor(words, verbs::Form::kShell)) << std::flush;
    return 0;
  }
  if (verb == "auth" || verb == "login" || verb == "gen-auth") {
    QuietDefaultLog();
    return RunLocal(ctx, db_path, verb, words, std::cin, std::cout, std::cerr);
  }
  if (verb == "manual") return WriteManual(std::cout, std::cerr, words);
  if (verb == "server") return RunServer(words, db_path);
  if (verb == "forge") return RunForge(ctx, words, std::cout, std::cerr);
  if (verb == "tool-host") {
    // The server's one log form, read beside the server's own.
    SetDefaultLogger(std::make_shared<Logger>(StreamSink(stderr), Logger::Format::kStructured, LogLevel::kInfo));
    return RunToolHost(ctx, server, db_path, words);
  }
  if (verb == "codehealth") return codehealth::RunCodeHealth(ctx, words, std::cout, std::cerr);
  if (verb == "client") {
    QuietDefaultLog();
    return RunClient(ctx, std::cin, std::cout, std::cerr, server, db_path, words);
  }
  if (verb == "health-setup") return healthsetup::runHealthSetup(ctx, words, std::cout, std::cerr);
  if (verb == "navbench") return RunNavbenchVerb(ctx, server, db_path, words);
  if (verb == "structreport") return structreport::RunStructReport(ctx, words, std::cout, std::cerr);
  if (verbs::HasCommand(verb)) {
    QuietDefaultLog();
    return RunVerb(ctx, server, db_path, verb, words, std::cout, std::cerr, *call_timeout);
  }
  std::cerr << "kiv-agent: unknown verb " << Quote(verb) << "\n\n" << LongHelpText();
  return 2;
}

}  // namespace kiv::cmd

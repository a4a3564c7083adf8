// The one-shot verb runner: one command of the command tree, run from the shell against the
// server.
#include <iostream>
#include <optional>

#include "cmd/kiv-agent/entry.h"
#include "cmd/kiv-agent/loginstore.h"
#include "cmd/kiv-agent/toolhost.h"
#include "db/core/db.h"
#include "netcfg/endpoint.h"
#include "rpc/transport/client.h"
#include "verbs/chat.h"
#include "verbs/report.h"
#include "verbs/verbs.h"

namespace kiv::cmd {
namespace {

// The failure of a call on a client that never connected.
const ErrorKind kErrNoServer{"no server"};

// A key read from standard input is at most this long; more is refused, not cut.
constexpr size_t kMaxKeyBytes = 64 * 1024;

// Where the API key stands among the words of a provider command, or none: the third positional
// word of "provider add" (after the --kind forms are taken out), the value of "provider set
// <name> api_key <value>".
std::optional<size_t> keyWordIndex(const std::vector<std::string>& command) {
  auto resolved = verbs::ResolveCommand(command);
  if (!resolved) return std::nullopt;
  const size_t first = command.size() - resolved->args.size();
  const auto& args = resolved->args;
  if (resolved->command == "/provider add") {
    int positional = 0;
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--kind") {
        ++i;
        continue;
      }
      if (args[i].starts_with("--kind=")) continue;
      // Another flag is no key: the verb refuses it.
      if (args[i].size() > 1 && args[i][0] == '-') continue;
      if (positional++ == 2) return first + i;
    }
    return std::nullopt;
  }
  if (resolved->command == "/provider set" && args.size() == 3 && args[1] == "api_key") return first + 2;
  return std::nullopt;
}

// The key typed or piped on standard input: its first line, without the line end.
Result<std::string> keyFromInput(std::istream& in) {
  std::string key;
  char ch;
  while (in.get(ch) && ch != '\n') {
    if (key.size() >= kMaxKeyBytes) return Fail(Errorf("the API key on standard input is longer than {} bytes", kMaxKeyBytes));
    key.push_back(ch);
  }
  if (!key.empty() && key.back() == '\r') key.pop_back();
  if (key.empty()) return Fail(Errorf("no API key on standard input (\"-\" reads the key from there)"));
  return key;
}

}  // namespace

int RunVerb(const Context& ctx, const std::string& server, const std::string& db_path, const std::string& verb,
            const std::vector<std::string>& words, std::ostream& out, std::ostream& err,
            std::chrono::nanoseconds call_timeout) {
  std::vector<std::string> command = {verb};
  command.insert(command.end(), words.begin(), words.end());
  // Help asked for needs no server, and is no misuse.
  if (auto help = verbs::HelpAsked(command, verbs::Form::kShell)) {
    out << *help << std::flush;
    return 0;
  }
  // A key given as a word shows in the process list and the shell history; "-" reads it from
  // standard input instead.
  if (auto at = keyWordIndex(command)) {
    if (command[*at] == "-") {
      auto key = keyFromInput(std::cin);
      if (!key) {
        err << "kiv-agent: " << key.error().message() << "\n";
        return 1;
      }
      command[*at] = std::move(*key);
    } else if (!command[*at].empty()) {
      err << "kiv-agent: warning: an API key given on the command line is visible in the process list and the "
             "shell history; give - in its place to read it from standard input\n";
    }
  }
  // A command that needs no server (config lint) runs here without dialling one.
  if (auto local = verbs::DispatchLocal(ctx, command, verbs::Form::kShell)) {
    if (!*local) {
      err << "kiv-agent: " << local->error().message() << "\n";
      return verbs::ExitStatus(local->error());
    }
    if (!(*local)->empty()) out << **local << "\n";
    out.flush();
    return 0;
  }
  // No server at hand (none configured, none answering, a login it refuses) does not change how
  // the words are judged: the command runs on a client that never connected, so wrong words are
  // a misuse (2) as with a server, and the first call fails with the reason no server answered.
  std::unique_ptr<rpc::Client> client;
  std::string unreachable;  // the line that says why, as printed without the command
  if (auto resolved = ResolveFromUserStore(ctx, db_path, server); !resolved) {
    unreachable = "kiv-agent: " + resolved.error().message();
  } else if (auto dialed = DialHost(ctx, resolved->URL, resolved->Token, resolved->Fingerprint); !dialed) {
    unreachable = "connect: " + dialed.error().message();
  } else {
    client = std::move(*dialed);
    // For the length of the command this process is the tool host of the turns it starts: their
    // `caller` tools run here. Nobody is at hand to answer the question tool.
    ServeOwnToolRuns(*client, std::make_shared<toolhost::Executor>(toolhost::ProcessHostState()));
    // A server that keeps the connection alive but never answers must not hold the shell for ever.
    client->SetCallBound(call_timeout, resolved->URL);
  }
  if (!client) client = rpc::Client::Unconnected(Error(unreachable, &kErrNoServer, {}, {}));
  // A turn's waits (a provider that does not answer, retried) are said on standard error as
  // they happen; the answer alone goes to standard output.
  verbs::SetChatNotices([&err](const std::string& line) { err << line << std::flush; });
  auto text = verbs::Dispatch(ctx, *client, command, verbs::Form::kShell);
  verbs::SetChatNotices(nullptr);
  if (!text) {
    if (!unreachable.empty() && !verbs::IsUsageError(text.error()) && Is(text.error(), kErrNoServer)) {
      err << unreachable << "\n";
      return 1;
    }
    // A command that failed after it made something (a session whose first prompt failed)
    // still prints its report, so a script learns what exists.
    if (const auto* report = verbs::ReportOf(text.error()); report != nullptr && !report->text.empty()) {
      out << report->text << "\n";
      out.flush();
    }
    err << "kiv-agent: " << text.error().message() << "\n";
    return verbs::ExitStatus(text.error());
  }
  if (!text->empty()) out << *text << "\n";
  out.flush();
  client->Close();
  return 0;
}

}  // namespace kiv::cmd

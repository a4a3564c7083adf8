// The executable's front door: the process name, the User-Agent stamp, the global flags and
// the verb switch that picks the role, with the help, version and manual verbs that answer at
// once. Each role writes its failures on standard error and returns its exit status (2 for a
// usage or flag error, 1 for any other failure).
#pragma once

#include <chrono>

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace kiv::cmd {

// Runs the process for the command line (the program name first); returns the exit status.
int Main(const std::vector<std::string>& argv);

// The process name for a program path: its base name cut to 15 bytes; empty when the base name
// is "." or "/" (then the name is left alone).
std::string CommFromArgv0(std::string_view argv0);

// Names the build's commit in the User-Agent that model providers see ("kiv-agent/<commit>");
// without a commit the User-Agent stays "kiv-agent/dev".
void StampUserAgent(std::string_view commit);

// The version text: "dev (unstamped)" without a commit, the commit alone without a time, else
// the commit, a blank and the time.
std::string BuildName(std::string_view commit, std::string_view time);
// This build's version text.
std::string VersionText();

// One global flag: what the parser takes before the verb and what the usage text says of it.
struct GlobalFlag {
  std::string_view name;   // without its dash
  std::string_view value;  // the value word the usage shows
  std::string_view usage;  // the parser's description
  std::vector<std::string_view> help;  // the usage text's lines, the first beside the flag
  std::string (*def)();    // the default, environment fallbacks included
};
// Every global flag, in the order the usage text lists them; the parser is built from it.
const std::vector<GlobalFlag>& GlobalFlags();

// The usage text (the short form); its global flags are those of GlobalFlags().
const std::string& UsageText();
// The usage text, an empty line and the whole command listing.
std::string LongHelpText();

// `manual [words]`: returns 0, 1 (the manual cannot be read) or 2 (nothing matches).
int WriteManual(std::ostream& out, std::ostream& err, const std::vector<std::string>& words);

// `auth`, `login`, `gen-auth` on the per-user database at db_path.
int RunLocal(const Context& ctx, const std::string& db_path, const std::string& verb,
             const std::vector<std::string>& words, std::istream& in, std::ostream& out, std::ostream& err);

// `server [flags]`: the server process; returns its exit status once it has stopped.
int RunServer(const std::vector<std::string>& words, const std::string& db_path);

// Client roles keep the process's default log to warnings and errors, so that opening (and
// creating) the per-user store does not fill a terminal with its migration lines.
void QuietDefaultLog();

// How long a one-shot verb waits for the answer to each of its calls, streaming turns aside: the
// server's own bound on a call to a tool host (2 min) and a minute more, so that a request the
// server ends at that bound (and then cleans up after, for at most 30 s) reaches the user in the
// server's words, naming the host, not as a silent server.
inline constexpr std::chrono::nanoseconds kDefaultCallTimeout = std::chrono::minutes(3);

// One command of the command tree, run against the server; each call but a streaming turn is
// bounded by call_timeout as a whole (zero: no bound).
int RunVerb(const Context& ctx, const std::string& server, const std::string& db_path, const std::string& verb,
            const std::vector<std::string>& words, std::ostream& out, std::ostream& err,
            std::chrono::nanoseconds call_timeout = kDefaultCallTimeout);

// The text padded with blanks on the right to at least width code points (never cut).
std::string PadRight(std::string_view s, size_t width);

}  // namespace kiv::cmd

// The credential verbs: store, list, show and remove credentials kept by the server. A secret
// value never travels on the command line: `key add` reads it from standard input, an
// environment variable or a file, and no verb or message prints one (the server answers only
// the names of secret fields).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "verbs/verbs.h"

namespace kiv::verbs {

// One --field pair as given, in command-line order.
struct keyField {
  std::string name;
  std::string value;
};

Result<std::string> KeyAdd(const Context& ctx, Caller& c, const Args& args);
Result<std::string> KeyList(const Context& ctx, Caller& c, bool verbose);
Result<std::string> KeyShow(const Context& ctx, Caller& c, const std::string& service, const std::string& name,
                            bool verbose);
Result<std::string> KeyRm(const Context& ctx, Caller& c, const std::string& service, const std::string& name);
// The rows' word parsers in front of KeyShow and KeyRm.
Result<std::string> KeyShowArgs(const Context& ctx, Caller& c, const Args& args);
Result<std::string> KeyRmArgs(const Context& ctx, Caller& c, const Args& args);

// A stored time in UTC to the second, RFC 3339 ("2026-03-14T09:26:53Z").
std::string credentialTime(int64_t unix_ms);

// Whether standard input is a character device (a terminal, or the null device); false when it
// cannot be examined.
bool stdinIsTerminal();
Error keyAddStdinTerminalError();
// The whole of standard input, trimmed, as the one api_key value.
Result<std::string> keyAddReadWhole();
// name=value lines from standard input.
Result<std::map<std::string, std::string>> keyAddReadNamed();
// The named-line rules applied to a text, numbering its non-blank lines from 1.
Result<std::map<std::string, std::string>> parseNamedLines(std::string_view text);
// The first line that is not blank, trimmed; empty when there is none.
std::string firstNonEmptyLine(std::string_view text);

}  // namespace kiv::verbs

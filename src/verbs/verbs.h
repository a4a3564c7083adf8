// The command vocabulary of administration: one table of commands (`Verbs`), built once into a
// command tree that the shell, the line interface and the slash commands all walk. A row names a
// command path of one to three words, its usage and summary, its aliases and the function that
// runs it; the tree adds arity bounds, value flags, help and completion.
//
// The table and tree are built on first use behind function-local statics and never change
// afterwards, so every operation here may run on any thread without locks. Init() forces the
// build at process start so a broken table stops the program before anything else happens.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace kiv::rpc {
class Client;
}

namespace kiv::verbs {

// A refusal of a command's words. Its message is the text itself; a one-shot verb that fails
// with one exits with status 2, every other failure with 1.
inline const ErrorKind ErrUsage{"usage error"};
Error UsageError(std::string text);
bool IsUsageError(const Error& err);
// The one exit-status rule of every one-shot command: 0 done, 1 failed (a refusal of the state
// things are in, something not found, a failed call), 2 misused (the words themselves are wrong:
// ErrUsage). This gives the failure's side.
int ExitStatus(const Error& err);

// The words after a command path.
using Args = std::vector<std::string>;
using RunFunc = std::function<Result<std::string>(const Context& ctx, rpc::Client& client, const Args& args)>;

// One row of the command table.
struct Verb {
  std::string Command;               // the command path, words separated by single blanks
  std::vector<std::string> Aliases;  // complete alternative command paths
  std::string Usage;                 // one line beginning with the command; empty for group rows
  std::string Summary;               // one line shown in help listings
  bool Hidden = false;
  RunFunc Run;
};

// What verbs that only make calls need of the RPC client.
class Caller {
 public:
  virtual ~Caller() = default;
  // An error answer comes back as "rpc %d: %s" (code and message).
  virtual Status Call(const Context& ctx, const std::string& method, std::optional<nlohmann::ordered_json> params,
                      nlohmann::ordered_json* result) = 0;
};

// The connected RPC client as a Caller.
class ClientCaller : public Caller {
 public:
  explicit ClientCaller(rpc::Client& client) : client_(client) {}
  Status Call(const Context& ctx, const std::string& method, std::optional<nlohmann::ordered_json> params,
              nlohmann::ordered_json* result) override;

 private:
  rpc::Client& client_;
};

// The 97 rows, in their fixed order (the order of help listings and completion).
const std::vector<Verb>& Verbs();
// Builds the table and the command tree now; aborts with the build's message when the table is
// inconsistent (a kept row without arity bounds, an alias that collides with another command).
void Init();

// The provider kinds joined with "|", and the provider-add usage error text built from them.
const std::string& KindAlternatives();
const std::string& ProviderAddUsage();

// The words of a line: the runs between ASCII white space (blank, \t \n \v \f \r).
std::vector<std::string> Fields(std::string_view s);
// The words without the first "--", which only ends the flags (and the help words) among them.
std::vector<std::string> WithoutFlagEnd(const std::vector<std::string>& words);
// The words from `from` on, joined by single blanks.
std::string JoinWords(const std::vector<std::string>& words, size_t from = 0);

// How help and usage texts write a command: `/model cost` in a client, `model cost` where the
// shell ran it.
enum class Form { kSlash, kShell };

// Walks the words (the first may begin with "/") to a command and runs it: a usage error for no
// words, an unknown first word, a group without a runnable row, a failed arity check (what is
// wrong, then the help text), or a verb's own "usage:" refusal (replaced by the command's help
// text). form is how those texts write commands.
Result<std::string> Dispatch(const Context& ctx, rpc::Client& client, const std::vector<std::string>& words,
                             Form form = Form::kSlash);
// Runs a command that needs no server (config lint) in this process, with the word checks of
// Dispatch; none for a command that needs one.
std::optional<Result<std::string>> DispatchLocal(const Context& ctx, const std::vector<std::string>& words,
                                                 Form form = Form::kSlash);
// Help for the words (the first may begin with "/"); the whole tree for none. A word the tree does
// not know is named first ("unknown command: …"), and HelpNamesAll is false for such words.
std::string HelpTextFor(const std::vector<std::string>& words, Form form = Form::kSlash);
bool HelpNamesAll(const std::vector<std::string>& words);
// The help the words ask for, when they ask: "-h" or "--help" right after a command path (a
// group's too), or anywhere among the words of a command that takes no free text. Asking for
// help is no misuse: the help is the command's answer.
std::optional<std::string> HelpAsked(const std::vector<std::string>& words, Form form = Form::kSlash);
// The same rule for a client's slash line: a help word anywhere before "--" among the words of
// the client's own command (whose help line is `own`, empty when the first word is not one of
// its own) or of a prepared prompt asks for that command's help, and nothing else is done; every
// other command is judged by HelpAsked. "/help" itself is never asked here: its words name what
// to show.
std::optional<std::string> SlashHelpAsked(const std::vector<std::string>& words, std::string_view own = {});
std::string HelpText();
// The whole-tree help, the prepared prompts and the client-local commands.
std::string SlashHelp();
// The help line of one of the full-screen client's own commands ("/new", "/quit", ...); empty for
// any other word.
std::string SlashLocalHelp(std::string_view word);
// What every client's slash help begins with: the whole-tree help, an empty line and the
// prepared prompts.
std::string SlashHelpHead();
// One line of a client's own commands in slash help: the left part padded to the column.
std::string SlashHelpLine(std::string_view left, std::string_view right);
// The one-word short forms the command tree takes ("/sessions" for "/session list"), each with
// the command it stands for, under "short forms:"; taken from the tree, so none is missed.
std::string SlashHelpShortForms();
// Candidate next words after the head words; the last word is the partial one.
std::vector<std::string> CompleteCommand(const std::vector<std::string>& words);
// The one-word aliases of the root ("sessions", "cancel", "end", ...), in table order.
std::vector<std::string> RootAliases();

struct Resolved {
  std::string command;  // "/" and the row's Command
  Args args;            // the words after the command path
};
// The canonical command the words name, or none for a group or an unknown word.
std::optional<Resolved> ResolveCommand(const std::vector<std::string>& words);
// The first row whose command or one of whose aliases equals the path (one leading "/" removed).
const Verb* Lookup(std::string_view path);
// Whether the root has a node of that name (one leading "/" removed), alias nodes included.
bool KnownCommand(std::string_view word);
// Whether the root has a node of exactly that name that is not an alias node.
bool HasCommand(std::string_view word);

// ---- session ids ----

// At most this many session ids come out of one word list: a range is expanded in full before
// any call is made, so an unbounded range would exhaust memory.
inline constexpr int64_t kMaxSessionIDs = 10000;

// One id: a decimal integer, leading blanks skipped, nothing after its digits; it must be
// positive, else the usage error "invalid session id: <word>".
Result<int64_t> ParseSessionID(std::string_view word);

struct SessionArgs {
  std::vector<int64_t> ids;
  bool force = false;
};
// Ids and inclusive ranges start-end, with "--force"/"-f" anywhere.
Result<SessionArgs> ParseSessionArgs(const std::vector<std::string>& words);

// What a new session is made from.
struct NewArgs {
  std::string Name;
  std::string Project;
  std::string Prompt;
  std::optional<int64_t> Seed;
  bool SeedWindow = false;
};
// The words after `session new`: name, project, initial prompt, --seed <id>, --seed-window.
Result<NewArgs> ParseNewArgs(const std::vector<std::string>& words);

// ---- prepared prompts ----

struct PreparedPrompt {
  std::string Command;  // the slash name without "/"
  std::string Usage;
  std::string Summary;
  std::function<Result<std::string>(const std::vector<std::string>& args)> Build;
};
// The prepared prompts' names in table order.
std::vector<std::string> PreparedCommands();
const PreparedPrompt* LookupPreparedCommand(std::string_view name);
// The words of a new session (name, empty project, built prompt) for a prepared prompt's slash
// name; none when the name is not one; the builder's error when its words are refused.
Result<std::optional<std::vector<std::string>>> PreparedSessionArgs(std::string_view slash_name,
                                                                    const std::vector<std::string>& args);

}  // namespace kiv::verbs

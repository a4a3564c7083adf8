// A small command-line flag parser shared by every role of the executable.
//
// Flags take one or two dashes ("-db x", "--db x", "-db=x"); a boolean flag is set by its bare
// name or given a value after "=" ("-detach=false"). Parsing stops at the first word that does
// not begin with "-" (or is "-" alone), after "--" (which is consumed), and before any word the
// caller declared a stop word with StopAt (left in place). "-help" and "-h" (either dash count)
// that are not defined flags ask for the usage: Parse then fails with ErrHelp, also when they come
// among the words after the flags (up to a "--"), unless those words belong to another command
// (ArgsBelongElsewhere).
//
//   flags::FlagSet fs("server");
//   std::string host;
//   fs.String("host", &host, "", "address clients dial");
//   if (auto st = fs.Parse(args); !st) { ... }   // fs.Args() holds what follows the flags
//
// Not thread-safe; one FlagSet belongs to one parse.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::flags {

// The usage was asked for ("-help" or "-h" without such a flag defined).
inline const ErrorKind ErrHelp{"flag: help requested"};

// The exit status of every command of the executable: 0 done (help asked for included), 1 failed,
// 2 misused (the words themselves are wrong).
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitMisused = 2;

// Answers a failed Parse, the same way for every role: help asked for goes to out and is done
// (0); any other failure writes its message and the usage to err and is a misuse (2).
int ParseFailed(const Error& err, std::string_view usage, std::ostream& out, std::ostream& err_out);

// "-h", "-help" or "--help": a word that asks for a command's help.
bool IsHelpWord(std::string_view word);
// Whether a help word comes among the words before the first "--": help asked for wherever it
// stands, while what follows "--" is the command's own text.
bool HelpAmong(const std::vector<std::string>& words);

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }

  // Each target is set to its default now and to the parsed value when the flag is given.
  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Bool(std::string name, bool* target, bool def, std::string usage);
  void Int(std::string name, int64_t* target, int64_t def, std::string usage);

  // A word that ends the flags and stays as the first remaining argument ("-v" as a verb).
  void StopAt(std::string word) { stop_words_.push_back(std::move(word)); }
  // The words after the flags are another command's (a verb's own words): a help word among them
  // is that command's to answer, not this set's.
  void ArgsBelongElsewhere() { args_elsewhere_ = true; }

  // Parses the words (the program name not included). Failure texts:
  // "flag provided but not defined: -x", "flag needs an argument: -x",
  // "invalid value \"v\" for flag -x: ...", "bad flag syntax: ---x"; ErrHelp for a usage request.
  Status Parse(const std::vector<std::string>& args);
  // The words left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool IsSet(std::string_view name) const;

  // One entry per flag in name order, as "  -name value\n    \tusage (default ...)\n".
  std::string Defaults() const;

 private:
  enum class Type { kString, kBool, kInt };
  struct Flag {
    std::string name;
    Type type;
    void* target;
    std::string def;
    std::string usage;
  };
  Flag* find(std::string_view name);
  Status set(Flag& f, std::string_view value);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> stop_words_;
  std::vector<std::string> given_;
  std::vector<std::string> rest_;
  bool args_elsewhere_ = false;
};

}  // namespace kiv::flags

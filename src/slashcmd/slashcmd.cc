/*
 * Turns one typed line into a Command, and completes a partial slash line. Parse tries the
 * client's own commands first, then prepared session commands, then the verb tables, and falls
 * through to Unknown; the first match returns, so the order of the branches decides who owns a
 * word. Problems travel in Err beside the kind, so callers check both. Complete draws its
 * candidates from the same verb tables plus ClientLocalCommands.
 */
#include "slashcmd/slashcmd.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/flags.h"

namespace kiv::slashcmd {

namespace {

// The kind is set before parsing, so bad arguments still yield New or Rotate, with Err set and
// NewArgs left at its default.
void setNew(Command& c, Kind kind, const std::vector<std::string>& args) {
  c.kind = kind;
  auto r = verbs::ParseNewArgs(args);
  if (r) {
    c.NewArgs = *r;
  } else {
    c.Err = r.error();
  }
}

// Takes the words by value, so the slash is cut from a copy and the caller's words keep theirs.
Error unknownError(std::vector<std::string> words) {
  if (!words.empty() && words[0].starts_with("/")) words[0].erase(0, 1);
  return Error("unknown command: " + verbs::JoinWords(words));
}

// Needs at least one item, as front() on an empty vector is undefined. The prefix only shrinks:
// "retry" then "rotate" leaves "r". The inner loop ends at the latest on an empty prefix, which
// every string starts with.
std::string longestCommonPrefix(const std::vector<std::string>& items) {
  std::string prefix = items.front();
  for (size_t i = 1; i < items.size(); ++i) {
    while (!items[i].starts_with(prefix)) prefix.pop_back();
  }
  return prefix;
}

}  // namespace

const std::vector<std::string>& ClientLocalCommands() {
  // Names carry no slash because Complete strips it before matching. Parse tests its own literals,
  // so a new local command has to be added in both places.
  static const std::vector<std::string> names = {"exit",   "quit",   "detach", "help",     "theme",
                                                 "new",    "rotate", "attach", "messages", "retry"};
  return names;
}

Command Parse(std::string_view line) {
  Command c;
  if (line.empty() || line[0] != '/') return c;
  auto words = verbs::Fields(line);
  const std::string& first = words[0];
  std::vector<std::string> args(words.begin() + 1, words.end());

  // Help asked for anywhere among a command's words is its answer, and nothing runs.
  if (auto help = verbs::SlashHelpAsked(words, verbs::SlashLocalHelp(first))) {
    c.kind = Kind::Help;
    c.HelpText = *help;
    return c;
  }
  if (first == "/new") {
    setNew(c, Kind::New, args);
    return c;
  }
  if (first == "/exit" || first == "/quit") {
    c.kind = Kind::Quit;
    return c;
  }
  if (first == "/help") {
    c.kind = Kind::Help;
    c.HelpArgs = args;
    // "/help -h" is this help, "/help session -h" the session group's.
    std::erase_if(c.HelpArgs, [](const std::string& w) { return flags::IsHelpWord(w); });
    return c;
  }
  if (first == "/retry") {
    c.kind = Kind::Retry;
    return c;
  }
  if (first == "/theme") {
    c.kind = Kind::Theme;
    if (!args.empty() && (args[0] == "light" || args[0] == "dark" || args[0] == "auto")) {
      c.Theme = args[0];
    } else {
      c.Err = Error("usage: /theme light|dark|auto");
    }
    return c;
  }
  if (first == "/attach") {
    c.kind = Kind::Attach;
    if (args.empty()) {
      c.Err = Error("usage: /attach <id>");
      return c;
    }
    auto id = verbs::ParseSessionID(args[0]);
    if (id) {
      c.Session = *id;
    } else {
      c.Err = id.error();
    }
    return c;
  }
  if (first == "/detach") {
    c.kind = Kind::Detach;
    return c;
  }
  if (first == "/rotate") {
    setNew(c, Kind::Rotate, args);
    return c;
  }
  if (first == "/messages") {
    c.kind = Kind::Messages;
    return c;
  }

  // Three outcomes: an error, an empty optional when the word is no prepared command, or the
  // arguments to run as a new session.
  auto prepared = verbs::PreparedSessionArgs(first, args);
  if (!prepared) {
    c.kind = Kind::New;
    c.Err = prepared.error();
    return c;
  }
  if (prepared->has_value()) {
    setNew(c, Kind::New, **prepared);
    return c;
  }

  if (verbs::KnownCommand(first)) {
    c.kind = Kind::Verb;
    c.Tokens = words;
    auto resolved = verbs::ResolveCommand(words);
    // An unresolved path still returns Verb without Err; only Tokens is filled.
    if (!resolved) return c;
    c.Path = resolved->command;
    c.Args = resolved->args;
    if (c.Path == "/session rm" || c.Path == "/session end") {
      auto ids = verbs::ParseSessionArgs(c.Args);
      if (ids) {
        c.Sessions = ids->ids;
      } else {
        c.Err = ids.error();
      }
    } else if (c.Path == "/session new") {
      // A fresh Command is returned, so "/session new" looks just like "/new", with Path, Tokens
      // and Args empty.
      Command n;
      setNew(n, Kind::New, c.Args);
      return n;
    }
    return c;
  }

  c.kind = Kind::Unknown;
  c.Err = unknownError(words);
  return c;
}

// Names the first listed id equal to attached. Sessions stays empty when the ids failed to parse,
// so an empty result does not replace checking Err.
std::string Command::AttachedRefusal(int64_t attached) const {
  std::string_view format;
  if (Path == "/session rm") format = "cannot delete the attached session {} — /attach another session first";
  if (Path == "/session end") format = "cannot end the attached session {} — /attach another session first";
  if (format.empty()) return "";
  for (int64_t id : Sessions)
    if (id == attached) return fmt::format(fmt::runtime(format), id);
  return "";
}

Completion Complete(std::string_view line) {
  if (line.empty() || line[0] != '/') return {std::string(line), {}};
  std::string_view text = line.substr(1);
  auto words = verbs::Fields(text);
  // A trailing blank means the next word is being started: "/session " gives "session" and "", so
  // the partial word is empty and matches the whole pool.
  if (!text.empty() && (text.back() == ' ' || text.back() == '\t')) words.emplace_back();
  if (words.empty()) words.emplace_back();
  std::string partial = words.back();
  std::vector<std::string> head(words.begin(), words.end() - 1);

  std::vector<std::string> pool;
  if (head.empty()) {
    pool = ClientLocalCommands();
    for (auto& p : verbs::PreparedCommands()) pool.push_back(p);
    for (auto& g : verbs::CompleteCommand({""})) pool.push_back(g);
    // The short forms the client takes ("/sessions", "/cancel") complete too.
    for (auto& a : verbs::RootAliases()) {
      // A repeated name would put two entries in kept and make a unique match look ambiguous.
      if (std::find(pool.begin(), pool.end(), a) == pool.end()) pool.push_back(a);
    }
  } else if (verbs::KnownCommand(head[0])) {
    pool = verbs::CompleteCommand(words);
  }
  std::vector<std::string> kept;
  for (auto& p : pool)
    if (p.starts_with(partial)) kept.push_back(p);
  if (kept.empty()) return {std::string(line), {}};

  std::string completed = "/";
  if (!head.empty()) completed += verbs::JoinWords(head) + " ";
  // Each kept entry starts with the partial word, so the common prefix never shortens what was
  // typed.
  completed += longestCommonPrefix(kept);
  // The added space finishes the word, so the next Tab completes the one after it.
  if (kept.size() == 1) return {completed + " ", {}};
  return {completed, kept};
}

}  // namespace kiv::slashcmd

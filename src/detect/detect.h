// Project detection: look at a checkout on disk and propose a project for it (base, git remotes,
// languages, test, lint and build commands, purpose "freehand"), then write the proposal through
// a Store: a new project is created, an existing one gets the detected fields one by one, and a
// base under live work moves only when forced.
//
// The same code serves the server's configure-project tool (a Store over the server's own
// database) and the command-line `project detect` and `project add` verbs (a Store over the RPC
// methods). Detection reads the directory on the machine of the process that runs it; git runs
// without a shell, with the null device as its input and at most kGitTimeout per command. Git
// failures and unreadable marker files never fail detection: they only remove proposals.
//
// Thread-safety: the functions keep no state; a Store decides its own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "db/projects/project_fields.h"

namespace kiv::detect {

inline constexpr std::chrono::seconds kGitTimeout{10};

// What detection writes through.
class Store {
 public:
  virtual ~Store() = default;
  // Adds p unless a project of that name exists: (true, the project as stored), or (false, the
  // existing project, resolved).
  virtual Result<std::pair<bool, db::Project>> AddProject(const Context& ctx, const db::Project& p) = 0;
  // Sets one field of a project from its text; force lets a base move under live work.
  virtual Status SetProjectField(const Context& ctx, const std::string& name, const std::string& field,
                                 const std::string& value, bool force) = 0;
};

// Detects the checkout at dir and writes it as project name; returns the one report line (with
// the import hint on further lines when the checkout carries a configuration file).
Result<std::string> Apply(const Context& ctx, Store& store, const std::string& name, const std::string& dir,
                          bool force);
// The proposed project for dir: Base, Purpose "freehand", GitRemotes, Languages and commands by
// the first marker file found.
db::Project Suggest(const Context& ctx, const std::string& dir);
// Whether `git rev-parse --is-inside-work-tree` says true in dir.
bool IsGitWorkTree(const Context& ctx, const std::string& dir);
// "" or a text starting with "\n" that names the checkout's configuration file and the import
// command (and the deprecation note for the legacy root file).
std::string ImportHint(const std::string& dir);
// "project \"name\" configured (purpose P, host H)".
std::string ConfiguredLine(const db::Project& p);

// The URLs of `git remote -v`, each once, in order of first appearance; none on failure.
std::vector<std::string> gitRemotes(const Context& ctx, const std::string& dir);
// The Makefile in dir names target as a word ("test", "test:" or on a .PHONY line).
bool mkTarget(const std::string& dir, std::string_view target);
// package.json in dir holds the name in double quotes anywhere.
bool hasScript(const std::string& dir, std::string_view name);

}  // namespace kiv::detect

// The project verbs: add, list, show, set, unset, attributes, remove, clone and detection from a
// local checkout, and the context-file upload and refresh. Each sends its requests through a
// Caller and returns the one text its caller prints.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/projects/project_fields.h"
#include "detect/detect.h"
#include "verbs/verbs.h"

namespace kiv::verbs {

// One project.add built from the record's name, base, host, strategy, lists, purpose and commands:
// (created, the project as answered).
Result<std::pair<bool, db::Project>> addProject(const Context& ctx, Caller& c, const db::Project& p);
// project add of a record: the configured line, or the already-configured line; a built-in name
// fails with the built-in error.
Result<std::string> ProjectAdd(const Context& ctx, Caller& c, const db::Project& p);
Result<std::string> ProjectAddArgs(const Context& ctx, Caller& c, const Args& args);

// The projects as a tree by their names, or one block per project with -v.
Result<std::string> ProjectList(const Context& ctx, Caller& c, bool verbose);
Result<std::string> ProjectShow(const Context& ctx, Caller& c, const std::string& name, bool verbose);
Result<std::string> ProjectShowArgs(const Context& ctx, Caller& c, const Args& args);

Result<std::string> ProjectSet(const Context& ctx, Caller& c, const Args& args);
Result<std::string> ProjectUnset(const Context& ctx, Caller& c, const Args& args);
Result<std::string> projectAttribute(const Context& ctx, Caller& c, const Args& args);
// The attribute answer: one attribute a line, or the no-attributes line.
std::string formatProjectAttributes(const std::string& project, const std::vector<std::string>& attributes);

Result<std::string> ProjectDelete(const Context& ctx, Caller& c, const std::string& name, bool recursive);
Result<std::string> ProjectDeleteArgs(const Context& ctx, Caller& c, const Args& args);
Result<std::string> ProjectClone(const Context& ctx, Caller& c, const Args& args);
// Detection runs here, on the machine of the verb; its writes go through the server.
Result<std::string> ProjectDetect(const Context& ctx, Caller& c, const Args& args);

Result<std::string> projectContextSync(const Context& ctx, Caller& c, const std::string& name);
Result<std::string> ProjectContextSyncArgs(const Context& ctx, Caller& c, const Args& args);
Result<std::string> projectContextRefresh(const Context& ctx, Caller& c);
Result<std::string> ProjectContextRefreshArgs(const Context& ctx, Caller& c, const Args& args);

// The project store of detection over the wire.
class rpcStore : public detect::Store {
 public:
  explicit rpcStore(Caller& c) : c_(c) {}
  Result<std::pair<bool, db::Project>> AddProject(const Context& ctx, const db::Project& p) override;
  // project.set with detect on: the server refuses to move a base live work stands on unless
  // forced.
  Status SetProjectField(const Context& ctx, const std::string& name, const std::string& field,
                         const std::string& value, bool force) override;

 private:
  Caller& c_;
};

}  // namespace kiv::verbs

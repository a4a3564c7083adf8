/*
 * Returns a file's bytes, or an error rather than a cut-off part when the file is over the
 * caller's limit. The path is resolved once, and that one string passes two refusals before
 * openJudged opens it. The type check, the size check and the read then all work on what was
 * opened, not on the path again.
 */
#include "toolhost/files/filebytes.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "toolhost/core/internal.h"

namespace kiv::toolhost {

kiv::Result<std::string> ReadFileBytes(const Context& ctx, const std::string& cwd,
                                       const std::string& path, int64_t limit,
                                       const std::vector<std::string>& dead_trees) {
  if (cwd.empty()) {
    return Fail(Error(
        "file read: cwd is empty — the server must supply the working directory per call"));
  }
  if (cwd[0] != '/') {
    return Fail(
        Errorf("file read: cwd {} is not an absolute path", Quote(cwd)));
  }
  if (path.empty()) return Fail(Error("file read: path is empty"));
  std::string resolved = resolveToolPath(ctx, cwd, path);
  // The refusals take a tool's raw JSON arguments, so those of a read_file call are built here,
  // with the resolved path so that they judge the same path that is opened below.
  json::Value obj = json::Value::object();
  obj["path"] = resolved;
  std::string args = json::Encode(obj);
  std::set<std::string> dead(dead_trees.begin(), dead_trees.end());
  if (std::string r = foreignTreeRefusal(ctx, cwd, "read_file", args, dead); !r.empty()) {
    return Fail(Error("file read: " + r));
  }
  if (std::string r = tempBackupRefusal(ctx, cwd, "read_file", args); !r.empty()) {
    return Fail(Error("file read: " + r));
  }
  // What the kernel opens is judged as for read_file, and read through that same descriptor.
  const Reach reach = reachOf(WithDeadTrees(ctx, dead_trees), cwd, "read_file");
  auto opened = openJudged(reach, resolved, "stat");
  if (!opened) {
    // Only a refusal gains the "file read: " prefix; other open errors pass on unchanged.
    if (Is(opened.error(), ErrReachRefused)) {
      return Fail(Error("file read: " + opened.error().message()));
    }
    return Fail(opened.error());
  }
  if (!S_ISREG(opened->st.st_mode)) return Fail(notRegularError("file read", resolved, opened->st.st_mode));
  // A negative limit counts as 0, which lets only an empty file through. The limit is inclusive:
  // at 10, a file of 10 bytes is read and one of 11 fails.
  int64_t max = limit < 0 ? 0 : limit;
  if (opened->st.st_size > max) {
    return Fail(Errorf("{} is {} bytes, over the {} byte limit", resolved, opened->st.st_size, limit));
  }
  int64_t size = 0;
  auto data = readOpened(*opened, resolved, max, &size, "file read");
  if (!data) return Fail(data.error());
  if (size > max) {
    // The file grew between the stat and the read.
    return Fail(Errorf("{} is {} bytes, over the {} byte limit", resolved, size, limit));
  }
  return std::move(*data);
}

}  // namespace kiv::toolhost

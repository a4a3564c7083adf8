/*
 * Answers the seven workspace, skill, context and file requests of a connected server. Each
 * handler decodes its JSON parameters into locals, passes them to the toolhost function that does
 * the work and builds the JSON result by hand; a decoding or work failure returns at once as the
 * request's error. WorkspaceHandlers pairs the handlers with their wire names for registration.
 * ReadContextFiles and Base64Encode are the two pieces of work done here rather than delegated,
 * and both are also callable from outside.
 */
#include "toolhost/clientprotocol.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "kivlayout/confine.h"
#include "toolhost/filebytes.h"
#include "toolhost/internal.h"
#include "toolhost/skills.h"
#include "toolhost/workspace.h"

namespace kiv::toolhost {

namespace {

using json::RecordReader;
using json::Value;

// Reads the listed fields; the first failure wins.
Status readAll(std::initializer_list<Status> steps) {
  // Every step has already run by now: the braced list is evaluated left to right before the call,
  // so a bad first field does not stop later ones from being read. Only the error returned follows
  // list order.
  for (const Status& st : steps) {
    if (!st) return st;
  }
  return Ok();
}

// A list that is always written: JSON null when empty.
template <class T>
Value listOrNull(const std::vector<T>& items) {
  if (items.empty()) return Value();
  Value a = Value::array();
  for (const auto& i : items) {
    // The test must be made at compile time, because a std::string has no ToJSON and the other
    // branch would not compile for it.
    if constexpr (std::is_same_v<T, std::string>) {
      a.push_back(i);
    } else {
      a.push_back(i.ToJSON());
    }
  }
  return a;
}

// An empty list gives an empty array here, not null as in listOrNull; the callers test for empty
// first and leave the key out.
Value stringList(const std::vector<std::string>& items) {
  Value a = Value::array();
  for (const auto& i : items) a.push_back(i);
  return a;
}

kiv::Result<Value> workspaceCreate(const Context& ctx, const Value& params) {
  auto r = RecordReader::Of(params);
  if (!r) return Fail(r.error());
  std::string strategy, base, path, ref, setup;
  std::vector<std::string> env;
  if (auto st = readAll({r->String("strategy", strategy), r->String("base", base),
                         r->String("path", path), r->String("ref", ref),
                         r->String("setup_command", setup), r->Strings("project_env", env)});
      !st) {
    return Fail(st.error());
  }
  // Decoding has fully succeeded before this point, so a malformed request creates nothing. The
  // first five arguments are all strings, and the compiler will not notice two of them swapped.
  if (auto st = CreateWorkspace(ctx, strategy, base, path, ref, setup, env); !st) {
    return Fail(st.error());
  }
  Value v = Value::object();
  // The answer repeats the path as it was requested, not a resolved form of it.
  v["path"] = path;
  return v;
}

kiv::Result<Value> workspaceDestroy(const Context& ctx, const Value& params) {
  auto r = RecordReader::Of(params);
  if (!r) return Fail(r.error());
  std::string strategy, base, path;
  int64_t session_id = 0;
  bool force = false;
  if (auto st = readAll({r->String("strategy", strategy), r->String("base", base),
                         r->String("path", path), r->Int("session_id", session_id),
                         r->Bool("force", force)});
      !st) {
    return Fail(st.error());
  }
  // A session id of 0 means the request names no session, and the connection's context is then
  // used unchanged.
  Context c = session_id != 0 ? WithSessionID(ctx, session_id) : ctx;
  auto out = DestroyWorkspace(c, strategy, base, path, force);
  if (!out) return Fail(out.error());
  Value v = Value::object();
  // The "removed" key is written even when false, while "dirty" appears only when there are
  // entries to report.
  v["removed"] = out->removed;
  if (!out->dirty.empty()) v["dirty"] = stringList(out->dirty);
  return v;
}

kiv::Result<Value> workspaceStatus(const Context& ctx, const Value& params) {
  auto r = RecordReader::Of(params);
  if (!r) return Fail(r.error());
  std::string strategy, base, path, ref, baseline, default_branch;
  if (auto st = readAll({r->String("strategy", strategy), r->String("base", base),
                         r->String("path", path), r->String("ref", ref),
                         r->String("baseline", baseline),
                         r->String("default_branch", default_branch)});
      !st) {
    return Fail(st.error());
  }
  auto s = StatusWorkspace(ctx, strategy, base, path, ref, baseline, default_branch);
  if (!s) return Fail(s.error());
  Value v = Value::object();
  // Only "exists" is sure to be present; each key below is dropped when its value is empty, so a
  // reader must take a missing key as empty.
  v["exists"] = s->exists;
  if (!s->dirty.empty()) v["dirty"] = stringList(s->dirty);
  if (!s->branch.empty()) v["branch"] = s->branch;
  if (!s->pushed.empty()) v["pushed"] = s->pushed;
  if (!s->default_branch.empty()) v["default_branch"] = s->default_branch;
  if (!s->baseline.empty()) v["baseline"] = s->baseline;
  if (!s->local_commits.empty()) v["local_commits"] = stringList(s->local_commits);
  return v;
}

kiv::Result<Value> skillsScan(const Context&, const Value& params) {
  auto p = SkillScanParams::FromJSON(params);
  if (!p) return Fail(p.error());
  // The scan's result is turned into JSON without an error check, so this request fails only when
  // its parameters do not decode.
  return ScanSkills(p->session_id, p->cwd, p->skills_dir).ToJSON();
}

kiv::Result<Value> contextRead(const Context&, const Value& params) {
  auto r = RecordReader::Of(params);
  if (!r) return Fail(r.error());
  std::string dir;
  std::vector<std::string> files;
  if (auto st = readAll({r->String("dir", dir), r->Strings("files", files)}); !st) {
    return Fail(st.error());
  }
  auto entries = ReadContextFiles(dir, files);
  if (!entries) return Fail(entries.error());
  Value v = Value::object();
  v["files"] = listOrNull(*entries);
  return v;
}

kiv::Result<Value> contextFetch(const Context& ctx, const Value& params) {
  auto r = RecordReader::Of(params);
  if (!r) return Fail(r.error());
  std::string dir, branch;
  std::vector<std::string> files;
  if (auto st = readAll({r->String("dir", dir), r->Strings("files", files),
                         r->String("branch", branch)});
      !st) {
    return Fail(st.error());
  }
  auto f = FetchContextFiles(ctx, dir, files, branch);
  if (!f) return Fail(f.error());
  Value v = Value::object();
  // Unlike "rev", the branch is written even when empty, and "files" becomes null rather than
  // being left out.
  if (!f->rev.empty()) v["rev"] = f->rev;
  v["branch"] = f->branch;
  v["files"] = listOrNull(f->files);
  return v;
}

kiv::Result<Value> fileRead(const Context& ctx, const Value& params) {
  auto r = RecordReader::Of(params);
  if (!r) return Fail(r.error());
  int64_t session_id = 0, max_bytes = 0;
  std::string cwd, path;
  std::vector<std::string> dead;
  if (auto st = readAll({r->Int("session_id", session_id), r->String("cwd", cwd),
                         r->String("path", path), r->Int("max_bytes", max_bytes),
                         r->Strings("dead_trees", dead)});
      !st) {
    return Fail(st.error());
  }
  Context c = session_id != 0 ? WithSessionID(ctx, session_id) : ctx;
  auto data = ReadFileBytes(c, cwd, path, max_bytes, dead);
  if (!data) return Fail(data.error());
  Value v = Value::object();
  // File bytes need not be valid UTF-8, which a JSON string must be, so they travel as base64.
  v["data"] = Base64Encode(*data);
  return v;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  // Four characters for every started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8
  // characters, and empty input gives none.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length: encode in slices that fit (a multiple of 3 bytes).
  constexpr size_t kSlice = size_t{3} << 28;
  size_t in = 0, at = 0;
  while (in < bytes.size()) {
    // A full slice is 805306368 bytes and encodes to 1073741824 characters, which still fits an
    // int. Since it is a multiple of 3, padding can appear only at the end of the last slice.
    size_t n = std::min(kSlice, bytes.size() - in);
    int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                            reinterpret_cast<const unsigned char*>(bytes.data() + in),
                            static_cast<int>(n));
    // The returned count leaves out the NUL that EVP_EncodeBlock appends. The next slice
    // overwrites that NUL, and the last one falls on the string's own terminator, so the buffer
    // needs no spare byte.
    at += static_cast<size_t>(w);
    in += n;
  }
  out.resize(at);
  return out;
}

kiv::Result<std::vector<ProjectContextReadEntry>> ReadContextFiles(
    const std::string& dir, const std::vector<std::string>& files) {
  constexpr std::string_view kMethod = "project.context.read";
  if (dir.empty()) return Fail(Errorf("{}: no directory to read from", kMethod));
  struct stat st;
  // stat follows links, so a symbolic link to a directory is accepted as dir.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Errorf("{}: {} is not a directory on this host", kMethod, dir));
  }
  std::vector<ProjectContextReadEntry> out;
  for (const auto& name : files) {
    if (name.empty()) continue;
    // Confinement comes before the read, so a name that leads out of dir is dropped without its
    // file being opened.
    auto path = kivlayout::ConfineToCheckout(dir, name);
    if (!path) continue;
    int64_t size = 0;
    auto content = readRegularFile(*path, kMaxFileBytes, &size, "project.context.read");
    // A file past the read limit would arrive cut: it counts as one that cannot be read.
    if (!content || size > static_cast<int64_t>(content->size())) continue;
    // The entry carries the name as requested, not the confined path, so the caller can match it
    // to its request. A name listed twice is read and returned twice.
    out.push_back(ProjectContextReadEntry{name, std::move(*content), ""});
  }
  // When every name was skipped this is still a success with an empty list, which contextRead
  // sends as null.
  return out;
}

// Each call builds a fresh list, which is why RegisterWorkspaceHandlers may move the handlers out
// of it. The strings are the method names the peer sends, so changing one breaks that request.
std::vector<std::pair<std::string, RequestHandler>> WorkspaceHandlers() {
  return {
      {"workspace.create", workspaceCreate},
      {"workspace.destroy", workspaceDestroy},
      {"workspace.status", workspaceStatus},
      {"skills.scan", skillsScan},
      {"project.context.read", contextRead},
      {"project.context.fetch", contextFetch},
      {"file.read", fileRead},
  };
}

}  // namespace kiv::toolhost

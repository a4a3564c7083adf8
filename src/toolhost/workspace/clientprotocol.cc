/*
 * Turns JSON requests for workspaces, skills, project context and files into calls on worker
 * functions, and their results back into JSON. WorkspaceHandlers pairs method names with handlers.
 * A handler decodes its parameters, returns at once if that fails, and otherwise calls its worker
 * and encodes the outcome. Decoding runs through one shared template, so a record's FromJSON only
 * lists its fields. The key strings in a record's FromJSON and ToJSON are written out separately
 * and must be kept equal by hand. File bytes travel as Base64 text, and the two codec functions
 * are here as well.
 */
#include "toolhost/workspace/clientprotocol.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "base/format.h"
#include "kivlayout/confine.h"
#include "toolhost/core/internal.h"

namespace kiv::toolhost {

namespace {

using json::RecordReader;
using json::Value;

// Reads the listed fields; the first failure wins.
Status readAll(std::initializer_list<Status> steps) {
  // The braced list is evaluated in full, left to right, before this loop starts. A failed read
  // therefore doesn't stop the later ones from running; it only decides which error is reported.
  // Field order in a caller's list is thus the order of precedence for errors.
  for (const Status& st : steps) {
    if (!st) return st;
  }
  return Ok();
}

Value stringList(const std::vector<std::string>& items) {
  Value a = Value::array();
  for (const auto& i : items) a.push_back(i);
  return a;
}

// A list of entries that is always written: null when empty.
Value entriesOrNull(const std::vector<ProjectContextReadEntry>& items) {
  if (items.empty()) return Value();
  Value a = Value::array();
  for (const auto& i : items) a.push_back(i.ToJSON());
  return a;
}

// A list of entries; absent or null reads as none.
Status readEntries(const RecordReader& r, std::vector<ProjectContextReadEntry>& out) {
  const Value* v = r.Find("files");
  // Returning here leaves out untouched, which amounts to no entries because decode passes in a
  // fresh record.
  if (!v || v->is_null()) return Ok();
  if (!v->is_array()) {
    return Fail(Errorf("{}: {} where an array is expected", r.PathOf("files"), json::TypeText(*v)));
  }
  out.clear();
  for (size_t i = 0; i < v->size(); ++i) {
    auto e = ProjectContextReadEntry::FromJSON((*v)[i]);
    // The index goes into the error's context, so a bad third entry is reported under the path of
    // "files" followed by [2]. Entries already added stay in out; decode discards them together
    // with the record.
    if (!e) return Fail(Wrap(fmt::format("{}[{}]", r.PathOf("files"), i), e.error()));
    out.push_back(std::move(*e));
  }
  return Ok();
}

// The shape of every record decoder: an object, then its fields.
template <class T, class F>
kiv::Result<T> decode(const Value& v, F fields) {
  // A value the reader doesn't accept as a record ends here, before a T is made.
  auto r = RecordReader::Of(v);
  if (!r) return Fail(r.error());
  T out;
  // The fields callback writes straight into out, which may be half filled when it fails.
  // Returning only the error keeps such a partial record from reaching a caller.
  if (auto st = fields(*r, out); !st) return Fail(st.error());
  return out;
}

}  // namespace

// ---- records ----

kiv::Result<ProjectContextReadEntry> ProjectContextReadEntry::FromJSON(const Value& v) {
  return decode<ProjectContextReadEntry>(v, [](const RecordReader& r, ProjectContextReadEntry& e) {
    return readAll({r.String("file", e.file), r.String("content", e.content),
                    r.String("blob", e.blob)});
  });
}

kiv::Result<WorkspaceCreateParams> WorkspaceCreateParams::FromJSON(const Value& v) {
  return decode<WorkspaceCreateParams>(v, [](const RecordReader& r, WorkspaceCreateParams& p) {
    return readAll({r.String("strategy", p.strategy), r.String("base", p.base),
                    r.String("path", p.path), r.String("ref", p.ref),
                    r.String("setup_command", p.setup_command),
                    r.Strings("project_env", p.project_env)});
  });
}

// Strategy, base and path are always written, even when empty. The other fields are left out when
// empty, so an empty ref and an unset one look the same on the wire.
Value WorkspaceCreateParams::ToJSON() const {
  Value v = Value::object();
  v["strategy"] = strategy;
  v["base"] = base;
  v["path"] = path;
  if (!ref.empty()) v["ref"] = ref;
  if (!setup_command.empty()) v["setup_command"] = setup_command;
  if (!project_env.empty()) v["project_env"] = stringList(project_env);
  return v;
}

kiv::Result<WorkspaceCreateResult> WorkspaceCreateResult::FromJSON(const Value& v) {
  return decode<WorkspaceCreateResult>(v, [](const RecordReader& r, WorkspaceCreateResult& p) {
    return r.String("path", p.path);
  });
}

Value WorkspaceCreateResult::ToJSON() const {
  Value v = Value::object();
  v["path"] = path;
  return v;
}

kiv::Result<WorkspaceDestroyParams> WorkspaceDestroyParams::FromJSON(const Value& v) {
  return decode<WorkspaceDestroyParams>(v, [](const RecordReader& r, WorkspaceDestroyParams& p) {
    return readAll({r.String("strategy", p.strategy), r.String("base", p.base),
                    r.String("path", p.path), r.Int("session_id", p.session_id),
                    r.Bool("force", p.force)});
  });
}

Value WorkspaceDestroyParams::ToJSON() const {
  Value v = Value::object();
  v["strategy"] = strategy;
  v["base"] = base;
  v["path"] = path;
  // Zero stands for no session and is left out, which matches the handlers: they bind a session
  // only for a nonzero id.
  if (session_id != 0) v["session_id"] = session_id;
  if (force) v["force"] = true;
  return v;
}

kiv::Result<WorkspaceDestroyResult> WorkspaceDestroyResult::FromJSON(const Value& v) {
  return decode<WorkspaceDestroyResult>(v, [](const RecordReader& r, WorkspaceDestroyResult& p) {
    return readAll({r.Bool("removed", p.removed), r.Strings("dirty", p.dirty)});
  });
}

// The removed flag is written even when false, so a reader can tell a refusal or no-op from a
// missing answer; dirty appears only when it has items.
Value WorkspaceDestroyResult::ToJSON() const {
  Value v = Value::object();
  v["removed"] = removed;
  if (!dirty.empty()) v["dirty"] = stringList(dirty);
  return v;
}

kiv::Result<WorkspaceStatusParams> WorkspaceStatusParams::FromJSON(const Value& v) {
  return decode<WorkspaceStatusParams>(v, [](const RecordReader& r, WorkspaceStatusParams& p) {
    return readAll({r.String("strategy", p.strategy), r.String("base", p.base),
                    r.String("path", p.path), r.String("ref", p.ref),
                    r.String("baseline", p.baseline),
                    r.String("default_branch", p.default_branch), r.Int("session_id", p.session_id)});
  });
}

Value WorkspaceStatusParams::ToJSON() const {
  Value v = Value::object();
  v["strategy"] = strategy;
  v["base"] = base;
  v["path"] = path;
  if (!ref.empty()) v["ref"] = ref;
  if (!baseline.empty()) v["baseline"] = baseline;
  if (!default_branch.empty()) v["default_branch"] = default_branch;
  if (session_id != 0) v["session_id"] = session_id;
  return v;
}

// This pair are free functions, not members, but they follow the same decoding and encoding
// pattern as the other records.
kiv::Result<WorkspaceStatusResult> WorkspaceStatusResultFromJSON(const Value& v) {
  return decode<WorkspaceStatusResult>(v, [](const RecordReader& r, WorkspaceStatusResult& s) {
    return readAll({r.Bool("exists", s.exists), r.Strings("dirty", s.dirty),
                    r.String("branch", s.branch), r.String("pushed", s.pushed),
                    r.String("default_branch", s.default_branch),
                    r.String("baseline", s.baseline), r.Strings("local_commits", s.local_commits),
                    r.Strings("unrestored", s.unrestored)});
  });
}

Value WorkspaceStatusResultToJSON(const WorkspaceStatusResult& s) {
  Value v = Value::object();
  // With exists false and the other fields empty, the output is just {"exists": false}.
  v["exists"] = s.exists;
  if (!s.dirty.empty()) v["dirty"] = stringList(s.dirty);
  if (!s.branch.empty()) v["branch"] = s.branch;
  if (!s.pushed.empty()) v["pushed"] = s.pushed;
  if (!s.default_branch.empty()) v["default_branch"] = s.default_branch;
  if (!s.baseline.empty()) v["baseline"] = s.baseline;
  if (!s.local_commits.empty()) v["local_commits"] = stringList(s.local_commits);
  if (!s.unrestored.empty()) v["unrestored"] = stringList(s.unrestored);
  return v;
}

kiv::Result<ProjectContextReadParams> ProjectContextReadParams::FromJSON(const Value& v) {
  return decode<ProjectContextReadParams>(v, [](const RecordReader& r, ProjectContextReadParams& p) {
    return readAll({r.String("dir", p.dir), r.Strings("files", p.files)});
  });
}

Value ProjectContextReadParams::ToJSON() const {
  Value v = Value::object();
  v["dir"] = dir;
  // Unlike the optional lists elsewhere, the files key is always present and holds null for an
  // empty list, not [].
  v["files"] = files.empty() ? Value() : stringList(files);
  return v;
}

kiv::Result<ProjectContextReadResult> ProjectContextReadResult::FromJSON(const Value& v) {
  return decode<ProjectContextReadResult>(v, [](const RecordReader& r, ProjectContextReadResult& p) {
    return readEntries(r, p.files);
  });
}

Value ProjectContextReadResult::ToJSON() const {
  Value v = Value::object();
  v["files"] = entriesOrNull(files);
  return v;
}

kiv::Result<ProjectContextFetchParams> ProjectContextFetchParams::FromJSON(const Value& v) {
  return decode<ProjectContextFetchParams>(
      v, [](const RecordReader& r, ProjectContextFetchParams& p) {
        return readAll({r.String("dir", p.dir), r.Strings("files", p.files),
                        r.String("branch", p.branch)});
      });
}

Value ProjectContextFetchParams::ToJSON() const {
  Value v = Value::object();
  v["dir"] = dir;
  v["files"] = files.empty() ? Value() : stringList(files);
  if (!branch.empty()) v["branch"] = branch;
  return v;
}

kiv::Result<ProjectContextFetchResult> ProjectContextFetchResult::FromJSON(const Value& v) {
  return decode<ProjectContextFetchResult>(
      v, [](const RecordReader& r, ProjectContextFetchResult& p) {
        return readAll({r.String("rev", p.rev), r.String("branch", p.branch),
                        readEntries(r, p.files)});
      });
}

Value ProjectContextFetchResult::ToJSON() const {
  Value v = Value::object();
  // Here rev is dropped when empty while branch is always written. In the matching parameters it
  // is branch that is dropped when empty, so the two records can't share one rule.
  if (!rev.empty()) v["rev"] = rev;
  v["branch"] = branch;
  v["files"] = entriesOrNull(files);
  return v;
}

kiv::Result<FileReadParams> FileReadParams::FromJSON(const Value& v) {
  return decode<FileReadParams>(v, [](const RecordReader& r, FileReadParams& p) {
    return readAll({r.Int("session_id", p.session_id), r.String("cwd", p.cwd),
                    r.String("path", p.path), r.Int("max_bytes", p.max_bytes),
                    r.Strings("dead_trees", p.dead_trees)});
  });
}

Value FileReadParams::ToJSON() const {
  Value v = Value::object();
  // All four scalars are written even at zero or empty, session_id included, unlike in the
  // workspace records. Only dead_trees is optional.
  v["session_id"] = session_id;
  v["cwd"] = cwd;
  v["path"] = path;
  v["max_bytes"] = max_bytes;
  if (!dead_trees.empty()) v["dead_trees"] = stringList(dead_trees);
  return v;
}

// The data field is taken as the text it is on the wire. A caller that wants the file's bytes has
// to pass it through Base64Decode.
kiv::Result<FileReadResult> FileReadResult::FromJSON(const Value& v) {
  return decode<FileReadResult>(
      v, [](const RecordReader& r, FileReadResult& p) { return r.String("data", p.data); });
}

Value FileReadResult::ToJSON() const {
  Value v = Value::object();
  v["data"] = data;
  return v;
}

// ---- handlers ----

namespace {

kiv::Result<Value> workspaceCreate(const Context& ctx, const Value& params) {
  auto p = WorkspaceCreateParams::FromJSON(params);
  if (!p) return Fail(p.error());
  if (auto st = CreateWorkspace(ctx, p->strategy, p->base, p->path, p->ref, p->setup_command,
                                p->project_env);
      !st) {
    return Fail(st.error());
  }
  // The path in the answer is the one from the request, sent back once creation has succeeded;
  // CreateWorkspace contributes only success or an error.
  return WorkspaceCreateResult{p->path}.ToJSON();
}

kiv::Result<Value> workspaceDestroy(const Context& ctx, const Value& params) {
  auto p = WorkspaceDestroyParams::FromJSON(params);
  if (!p) return Fail(p.error());
  // A nonzero id gives a derived context for this call alone; with zero the caller's context is
  // used as it came.
  Context c = p->session_id != 0 ? WithSessionID(ctx, p->session_id) : ctx;
  auto out = DestroyWorkspace(c, p->strategy, p->base, p->path, p->force);
  if (!out) return Fail(out.error());
  // The braces fill the members by position, so reordering the fields of the record in the header
  // would change what is sent or fail to compile.
  return WorkspaceDestroyResult{out->removed, std::move(out->dirty)}.ToJSON();
}

kiv::Result<Value> workspaceStatus(const Context& ctx, const Value& params) {
  auto p = WorkspaceStatusParams::FromJSON(params);
  if (!p) return Fail(p.error());
  Context c = p->session_id != 0 ? WithSessionID(ctx, p->session_id) : ctx;
  auto s = StatusWorkspace(c, p->strategy, p->base, p->path, p->ref, p->baseline, p->default_branch);
  if (!s) return Fail(s.error());
  return WorkspaceStatusResultToJSON(*s);
}

kiv::Result<Value> skillsScan(const Context&, const Value& params) {
  auto p = SkillScanParams::FromJSON(params);
  if (!p) return Fail(p.error());
  // The context is ignored and the session id is passed as a plain argument. The scan result is
  // encoded without a check, so the only failure returned here is one from decoding the
  // parameters.
  return ScanSkills(p->session_id, p->cwd, p->skills_dir).ToJSON();
}

kiv::Result<Value> contextRead(const Context&, const Value& params) {
  auto p = ProjectContextReadParams::FromJSON(params);
  if (!p) return Fail(p.error());
  auto entries = ReadContextFiles(p->dir, p->files);
  if (!entries) return Fail(entries.error());
  return ProjectContextReadResult{std::move(*entries)}.ToJSON();
}

kiv::Result<Value> contextFetch(const Context& ctx, const Value& params) {
  auto p = ProjectContextFetchParams::FromJSON(params);
  if (!p) return Fail(p.error());
  auto f = FetchContextFiles(ctx, p->dir, p->files, p->branch);
  if (!f) return Fail(f.error());
  return ProjectContextFetchResult{std::move(f->rev), std::move(f->branch), std::move(f->files)}
      .ToJSON();
}

kiv::Result<Value> fileRead(const Context& ctx, const Value& params) {
  auto p = FileReadParams::FromJSON(params);
  if (!p) return Fail(p.error());
  Context c = p->session_id != 0 ? WithSessionID(ctx, p->session_id) : ctx;
  auto data = ReadFileBytes(c, p->cwd, p->path, p->max_bytes, p->dead_trees);
  if (!data) return Fail(data.error());
  // A file may hold arbitrary bytes that a JSON string can't carry as they are, so they are
  // encoded first. The text is about a third longer than the data: 300 bytes become 400
  // characters.
  return FileReadResult{Base64Encode(*data)}.ToJSON();
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  // Each started group of 3 bytes gives 4 characters, so 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL after its output: the next slice overwrites it, and
  // after the last slice it lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length: encode in slices that fit (a multiple of 3 bytes).
  constexpr size_t kSlice = size_t{3} << 28;
  size_t in = 0, at = 0;
  while (in < bytes.size()) {
    // Only the last slice can have a length that isn't a multiple of 3. Any other slice like that
    // would put padding in the middle of the text.
    size_t n = std::min(kSlice, bytes.size() - in);
    int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                            reinterpret_cast<const unsigned char*>(bytes.data() + in),
                            static_cast<int>(n));
    at += static_cast<size_t>(w);
    in += n;
  }
  out.resize(at);
  return out;
}

kiv::Result<std::string> Base64Decode(std::string_view text) {
  // Empty text passes this test, skips the loop and decodes to an empty string.
  if (text.size() % 4 != 0) return Fail(Error("base64: length is not a multiple of 4"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Slices of a multiple of 4 characters that fit EVP_DecodeBlock's int length.
  constexpr size_t kSlice = size_t{4} << 28;
  for (size_t in = 0; in < text.size();) {
    size_t n = std::min(kSlice, text.size() - in);
    std::string_view part = text.substr(in, n);
    // This check comes before decoding because EVP_DecodeBlock skips some surrounding whitespace
    // by itself, which would make the length sums below wrong. The cast to unsigned char is needed
    // because isalnum is undefined for negative values.
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') {
        return Fail(Error("base64: a character outside the standard alphabet"));
      }
    }
    size_t at = out.size();
    // Room is made for the full 3 bytes per 4 characters, since that is what the decoder writes
    // even for padded groups; the excess is cut off below.
    out.resize(at + n / 4 * 3);
    int w = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                            reinterpret_cast<const unsigned char*>(part.data()),
                            static_cast<int>(n));
    if (w < 0) return Fail(Error("base64: malformed text"));
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t pad = 0;
    // Padding is counted in the last slice alone. For "TQ==" the decoder reports 3 bytes, pad is
    // 2, and 1 byte is kept; for "TWE=" pad is 1 and 2 bytes are kept.
    if (in + n == text.size()) {
      if (n >= 1 && part[n - 1] == '=') ++pad;
      if (n >= 2 && part[n - 2] == '=') ++pad;
    }
    out.resize(at + static_cast<size_t>(w) - pad);
    in += n;
  }
  // '=' anywhere but the end is no padding.
  size_t eq = text.find('=');
  // The first '=' may be only the last or second to last character. In "AB==CD==" it is at 2, and
  // 2 + 2 < 8, so the text is refused.
  if (eq != std::string_view::npos && eq + 2 < text.size()) {
    return Fail(Error("base64: padding inside the text"));
  }
  // With the first '=' second to last, the last must be '=' too: "AB=C" fails here, "AB==" passes.
  if (eq != std::string_view::npos && eq + 2 == text.size() && text.back() != '=') {
    return Fail(Error("base64: padding inside the text"));
  }
  return out;
}

// A bad directory fails the whole call, while a file that can't be opened or read is silently left
// out. The result can thus be shorter than the list of names, so match entries by name and not by
// index. Order is kept, and a name listed twice is read twice.
kiv::Result<std::vector<ProjectContextReadEntry>> ReadContextFiles(
    const std::string& dir, const std::vector<std::string>& files) {
  constexpr std::string_view kMethod = "project.context.read";
  if (dir.empty()) return Fail(Errorf("{}: no directory to read from", kMethod));
  struct stat st;
  // The stat call follows symbolic links, so a link to a directory is accepted.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Errorf("{}: {} is not a directory on this host", kMethod, dir));
  }
  std::vector<ProjectContextReadEntry> out;
  for (const auto& name : files) {
    if (name.empty()) continue;
    // Names are opened through OpenConfined with dir as the base, not by joining the two strings
    // into a path.
    auto fd = kivlayout::OpenConfined(dir, name);
    if (!fd) continue;
    // From here the descriptor has an owner that closes it on every way out of this turn,
    // including the continue below.
    osfile::UniqueFd file(*fd);
    // Clears O_NONBLOCK before reading so that reads wait for data. If the flags can't be fetched,
    // they are left as they are and the read is still tried.
    if (int fl = ::fcntl(file.get(), F_GETFL); fl >= 0) ::fcntl(file.get(), F_SETFL, fl & ~O_NONBLOCK);
    std::string text;
    // A file past the read limit would arrive cut: it counts as one that cannot be read.
    auto content = osfile::ReadUpTo(file.get(), static_cast<size_t>(kMaxFileBytes) + 1, text);
    // The read asks for one byte more than the limit so that an oversized file shows itself. Were
    // the limit 100, up to 101 bytes would be asked for: a 100-byte file is kept, and one of 101
    // or more is skipped.
    if (!content || text.size() > static_cast<size_t>(kMaxFileBytes)) continue;
    out.push_back(ProjectContextReadEntry{name, std::move(text), ""});
  }
  return out;
}

std::vector<std::pair<std::string, RequestHandler>> WorkspaceHandlers(std::shared_ptr<HostState> state) {
  std::vector<std::pair<std::string, RequestHandler>> out = {
      {"workspace.create", workspaceCreate},
      {"workspace.destroy", workspaceDestroy},
      {"workspace.status", workspaceStatus},
      {"skills.scan", skillsScan},
      {"project.context.read", contextRead},
      {"project.context.fetch", contextFetch},
      {"file.read", fileRead},
  };
  // Without a state the plain handlers are returned and see the caller's context unchanged.
  if (state) {
    for (auto& [method, handler] : out) {
      // The old handler is moved into the closure before the closure replaces it in the table, so
      // the wrapper calls the original and not itself. Each closure holds its own shared_ptr,
      // which keeps the state alive as long as any of these handlers exists.
      handler = [state, h = std::move(handler)](const Context& ctx, const json::Value& params) {
        // The state is attached before the handler runs, so a session bound inside the handler is
        // added on top of it. The skills.scan and project.context.read handlers ignore their
        // context and so don't see the state.
        return h(WithHostState(ctx, state), params);
      };
    }
  }
  return out;
}

}  // namespace kiv::toolhost

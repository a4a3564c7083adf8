#include "verbs/project_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/process.h"
#include "kivlayout/confine.h"
#include "rpc/admin/dispatch_project.h"

namespace kiv::verbs {
namespace {

// A context file larger than this is not read: the host-side reads of context files stop at the
// same size, and the request carrying the files has a size limit of its own.
constexpr int64_t kMaxContextFileBytes = 32ll << 20;

// The whole text of a regular file, bounded; the error is the system's reason.
// Reads the file the confined descriptor fd holds (closed here).
Result<std::string> readContextFile(const std::string& shown, int fd) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(process::OsError("stat " + shown, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("read {}: not a regular file", shown));
  if (st.st_size > kMaxContextFileBytes) {
    return Fail(Errorf("read {}: {} bytes, more than the {} a context file may hold", shown, st.st_size,
                       kMaxContextFileBytes));
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(process::OsError("read " + shown, errno));
    }
    if (n == 0) break;
    if (static_cast<int64_t>(out.size()) + n > kMaxContextFileBytes) {
      return Fail(Errorf("read {}: more than the {} bytes a context file may hold", shown, kMaxContextFileBytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<ContextUpload> uploadProjectContext(const Context& ctx, Caller& c, const std::string& name) {
  nlohmann::ordered_json project;
  if (auto st = c.Call(ctx, "project.get", rpc::ProjectNameParams{name}.ToJSON(), &project); !st) {
    return Fail(st.error());
  }
  std::vector<std::string> files;
  if (auto it = project.find("context_files"); it != project.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (f.is_string()) files.push_back(f.get<std::string>());
    }
  }
  if (files.empty()) return ContextUpload{};
  std::string base;
  if (auto it = project.find("base"); it != project.end() && it->is_string()) base = it->get<std::string>();

  std::string dir;
  if (!base.empty()) {
    if (!isDirectory(base)) {
      return ContextUpload{
          fmt::format("context files left as they were: project {} base {} is not a directory on this host",
                      Quote(name), base),
          0};
    }
    dir = base;
  } else {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return Fail(Errorf("read the working directory: {}", process::ErrnoText(ec.value())));
    dir = cwd.string();
  }

  rpc::ProjectContextSyncParams params;
  params.project = name;
  // What the cache gets in place of a file not read here: the reason, so a session's prompt
  // says why the file is missing.
  auto missing = [&](const std::string& file, const Error& why) {
    params.entries.push_back({file, fmt::format("(missing on the tool host at sync time: {})", why.message())});
  };
  std::vector<std::string> refused, unreadable;
  for (const auto& file : files) {
    // The name comes from the project record: it is read only where it stays inside the
    // directory, also once its links are followed.
    if (auto path = kivlayout::ConfineToCheckout(dir, file); !path) {
      refused.push_back(Quote(file));
      missing(file, path.error());
      continue;
    }
    // Opened and judged again by its descriptor: a link swapped in since is caught there.
    auto fd = kivlayout::OpenConfined(dir, file);
    if (!fd) {
      unreadable.push_back(Quote(file));
      missing(file, fd.error());
      continue;
    }
    auto content = readContextFile(dir + "/" + file, *fd);
    if (!content) {
      unreadable.push_back(Quote(file));
      missing(file, content.error());
      continue;
    }
    params.entries.push_back({file, std::move(*content)});
  }
  const auto synced = static_cast<int64_t>(files.size() - refused.size() - unreadable.size());
  if (synced == 0) {
    return ContextUpload{fmt::format("context files left as they were: none of the {} listed file(s) is readable "
                                     "under {}, which is not this project's checkout at this revision",
                                     files.size(), dir),
                         0};
  }
  nlohmann::ordered_json answer;
  if (auto st = c.Call(ctx, "project.context.sync", params.ToJSON(), &answer); !st) return Fail(st.error());
  std::string text = fmt::format("synced {} context file(s) from {}", synced, dir);
  if (!refused.empty()) {
    text += fmt::format("; refused {} leading out of the checkout: {}", refused.size(), fmt::join(refused, ", "));
  }
  if (!unreadable.empty()) {
    text += fmt::format("; {} not readable here: {}", unreadable.size(), fmt::join(unreadable, ", "));
  }
  return ContextUpload{std::move(text), synced};
}

std::string sessionContextSyncNote(const Context& ctx, Caller& c, const std::string& project) {
  auto up = uploadProjectContext(ctx, c, project);
  if (!up) return "; context sync failed: " + up.error().message();
  if (up->count > 0 || !up->text.empty()) return "; " + up->text;
  return "";
}

}  // namespace kiv::verbs

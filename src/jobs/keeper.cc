// The keeper of one job: start, report, wait, leave the status behind.
#include "jobs/keeper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include <fmt/core.h>

#include "base/process.h"
#include "jobs/osfile.h"

extern char** environ;

namespace kiv::jobs {
namespace {

constexpr int kReportFd = 3;

void WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The report line, then the channel closed: the runner reads to its end.
void Report(std::string_view line) {
  WriteFully(kReportFd, line);
  ::close(kReportFd);
}

// The keeper holds none of the job's streams: the runner sees their end when the job's own
// processes let go, and a terminal job's terminal is the job's alone.
void LetGoOfStreams() {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
}

bool WriteStatus(const std::string& dir, int wait_status) {
  const std::string tmp = dir + "/" + kExitFile + ".tmp";
  const std::string path = dir + "/" + kExitFile;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  WriteFully(fd, fmt::format("{}\n", wait_status));
  // No sync: the file must outlive this process, not the machine, whose crash takes the job too;
  // the rename alone makes a reader see the whole line or no file.
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int KeepJob(const std::vector<std::string>& args) {
  if (args.size() < 4 || args[0].empty() || args[3].empty()) {
    Report("error: the job keeper needs the job's directory, its terminal, the runner's PATH and a program\n");
    return 2;
  }
  const std::string& dir = args[0];
  const std::string& terminal = args[1];
  process::Spec spec;
  spec.program = args[3];
  spec.args.assign(args.begin() + 4, args.end());
  // The job gets the environment this keeper was given; its program is looked up as the runner
  // would have, on the runner's PATH.
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  spec.env = std::move(env);
  if (args[2].empty()) {
    ::unsetenv("PATH");
  } else {
    ::setenv("PATH", args[2].c_str(), 1);
  }
  process::Stdio stdio;
  if (terminal.empty()) {
    spec.group = process::Group::kOwnGroup;
    stdio.in = 0;
    stdio.out = 1;
    stdio.err = 2;
  } else {
    spec.group = process::Group::kOwnSession;
    stdio.terminal = terminal;
  }
  auto pid = process::Start(spec, stdio);
  if (!pid) {
    Report("error: " + pid.error().message() + "\n");
    return 1;
  }
  Report(fmt::format("{}\n", *pid));
  LetGoOfStreams();
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(*pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r != *pid) return 1;
  return WriteStatus(dir, st) ? 0 : 1;
}

std::optional<int> ReadExitStatus(const std::string& dir) {
  auto text = ReadRegularFile(dir + "/" + kExitFile, 64);
  if (!text) return std::nullopt;
  std::string_view t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

KeptEnd LookForKeptEnd(const std::string& dir, const std::function<bool()>& keeper_alive) {
  KeptEnd end;
  end.keeper_alive = keeper_alive();
  end.status = ReadExitStatus(dir);
  struct stat st;
  if (end.status && ::stat((dir + "/" + kExitFile).c_str(), &st) == 0) {
    end.ended_at = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  }
  return end;
}

}  // namespace kiv::jobs

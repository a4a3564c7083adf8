#include "jobs/proc_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "jobs/osfile.h"

namespace kiv::jobs {
namespace {

// A stat line is a few hundred bytes; the command name is at most 64.
constexpr size_t kStatMaxBytes = 4096;
// Enough for any command line a person reads in a process listing.
constexpr size_t kCmdlineMaxBytes = 64 << 10;

template <class T>
Result<T> ParseDecimal(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail(Errorf("number {} is out of range", Quote(s)));
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return Fail(Errorf("{} is not a decimal number", Quote(s)));
  }
  return v;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Splits at runs of white space, keeping at most max fields.
std::vector<std::string_view> Fields(std::string_view s, size_t max) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size() && out.size() < max) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i == s.size()) break;
    size_t j = i;
    while (j < s.size() && !IsBlank(s[j])) ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The clock ticks per second that start times count in.
int64_t TicksPerSecond() {
  static const int64_t hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<int64_t>(v) : int64_t{100};
  }();
  return hz;
}

// Fields numbered from 1 as proc(5) numbers them; fields[0] after the name is field 3.
constexpr size_t kWantFields = 22;  // through field 24, the resident set size

}  // namespace

Result<ProcStat> ParseProcStat(int pid, std::string_view text) {
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return Fail(Errorf("/proc/{}/stat: no comm field", pid));
  size_t open = text.find('(');
  size_t name_start = (open == std::string_view::npos || open > close) ? 0 : open + 1;
  ProcStat st;
  st.pid = pid;
  st.comm = std::string(text.substr(name_start, close - name_start));
  std::vector<std::string_view> f = Fields(text.substr(close + 1), std::numeric_limits<size_t>::max());
  if (f.size() < kWantFields) {
    return Fail(Errorf("/proc/{}/stat: {} fields, want at least {}", pid, f.size(), kWantFields));
  }
  if (f[0].size() != 1) return Fail(Errorf("/proc/{}/stat: state {}", pid, Quote(f[0])));
  st.state = f[0][0];
  for (int field : {4, 5}) {
    auto v = ParseDecimal<int>(f[static_cast<size_t>(field - 3)]);
    if (!v) {
      return Fail(Wrap(fmt::format("/proc/{}/stat: field {}", pid, field), v.error()));
    }
    (field == 4 ? st.ppid : st.pgrp) = *v;
  }
  auto start = ParseDecimal<uint64_t>(f[22 - 3]);
  if (!start) {
    return Fail(Wrap(fmt::format("/proc/{}/stat: starttime", pid), start.error()));
  }
  st.start = *start;
  auto rss = ParseDecimal<int64_t>(f[24 - 3]);
  if (!rss) {
    return Fail(Wrap(fmt::format("/proc/{}/stat: rss", pid), rss.error()));
  }
  st.rss = *rss;
  return st;
}

namespace {

// The process group in a stat line, read without parsing the rest: most processes a group
// listing meets belong to other groups. nullopt when the line does not show it plainly.
std::optional<int> StatGroup(std::string_view text) {
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  size_t i = close + 1;
  std::string_view field;
  for (int k = 0; k < 3; ++k) {  // state, parent, group
    while (i < text.size() && IsBlank(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !IsBlank(text[j])) ++j;
    field = text.substr(i, j - i);
    i = j;
  }
  int pgrp = 0;
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), pgrp);
  if (field.empty() || ec != std::errc() || p != field.data() + field.size()) return std::nullopt;
  return pgrp;
}

// The stat line of pid read through the open /proc directory into buf; empty when it cannot
// be read (the process may have gone).
std::string_view ReadStatInto(int proc_dirfd, int pid, char* buf, size_t cap) {
  char rel[32];
  auto [end, ec] = std::to_chars(rel, rel + 20, pid);
  (void)ec;
  std::memcpy(end, "/stat", 6);
  int fd = ::openat(proc_dirfd, rel, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  size_t n = 0;
  while (n < cap) {
    ssize_t r = ::read(fd, buf + n, cap - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  ::close(fd);
  return std::string_view(buf, n);
}

}  // namespace

Result<ProcStat> ReadProcStat(int pid) {
  auto text = ReadProcFile(fmt::format("/proc/{}/stat", pid), kStatMaxBytes);
  if (!text) return Fail(text.error());
  return ParseProcStat(pid, *text);
}

uint64_t ProcStart(int pid) {
  auto st = ReadProcStat(pid);
  return st ? st->start : 0;
}

ProcLiveness ProcLive(int pid) {
  auto st = ReadProcStat(pid);
  if (!st) return {};
  return {st->start, st->state != 'Z' && st->state != 'X'};
}

std::optional<double> UptimeSeconds() {
  auto text = ReadProcFile("/proc/uptime", 256);
  if (!text) return std::nullopt;
  std::vector<std::string_view> f = Fields(*text, 1);
  if (f.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), v);
  if (ec != std::errc() || p != f[0].data() + f[0].size()) return std::nullopt;
  return v;
}

std::string ProcCmdline(int pid, std::string_view comm) {
  auto text = ReadProcFile(fmt::format("/proc/{}/cmdline", pid), kCmdlineMaxBytes);
  if (!text || text->empty()) return fmt::format("[{}]", comm);
  std::string s = std::move(*text);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

namespace {

std::atomic<uint64_t> listings{0};

// Calls each(pid, stat) for every process of the group pgid (every process when pgid is 0),
// reading only its stat line.
kiv::Status EachOfGroup(int pgid, const std::function<void(int, const ProcStat&)>& each) {
  listings.fetch_add(1, std::memory_order_relaxed);
  DIR* d = ::opendir("/proc");
  if (d == nullptr) {
    Error c = OsError("open", "/proc", errno);
    return Fail(Wrap("jobs: read /proc", c));
  }
  const int dirfd = ::dirfd(d);
  char buf[kStatMaxBytes];
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        Error c = OsError("read", "/proc", errno);
        ::closedir(d);
        return Fail(Wrap("jobs: read /proc", c));
      }
      break;
    }
    std::string_view name(e->d_name);
    int pid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || p != name.data() + name.size() || name.empty()) continue;
    std::string_view text = ReadStatInto(dirfd, pid, buf, sizeof buf);
    if (text.empty()) continue;
    if (std::optional<int> g = StatGroup(text); pgid != 0 && g && *g != pgid) continue;
    auto st = ParseProcStat(pid, text);
    if (!st || (pgid != 0 && st->pgrp != pgid)) continue;
    each(pid, *st);
  }
  ::closedir(d);
  return Ok();
}

}  // namespace

kiv::Status EachProcess(const std::function<void(int, const ProcStat&)>& each) { return EachOfGroup(0, each); }

bool GroupEmpty(int pgid) { return pgid > 0 && ::kill(-pgid, 0) != 0 && errno == ESRCH; }

uint64_t ProcListings() { return listings.load(std::memory_order_relaxed); }

Result<std::vector<Proc>> GroupProcs(int pgid) {
  // Most groups end whole with their leader: knowing that costs one probe, where a listing reads
  // the stat line of every process of the machine.
  if (GroupEmpty(pgid)) return std::vector<Proc>{};
  std::optional<double> uptime = UptimeSeconds();
  const int64_t page = [] {
    long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<int64_t>(v) : int64_t{4096};
  }();
  std::vector<Proc> out;
  auto ok = EachOfGroup(pgid, [&](int pid, const ProcStat& st) {
    Proc pr;
    pr.pid = pid;
    pr.ppid = st.ppid;
    pr.argv = ProcCmdline(pid, st.comm);
    pr.state = std::string(1, st.state);
    pr.rss_bytes = st.rss * page;
    if (uptime) {
      double secs = *uptime - static_cast<double>(st.start) / static_cast<double>(TicksPerSecond());
      if (secs > 0) pr.elapsed_ms = static_cast<int64_t>(secs * 1000);
    }
    out.push_back(std::move(pr));
  });
  if (!ok) return Fail(ok.error());
  std::sort(out.begin(), out.end(), [](const Proc& a, const Proc& b) { return a.pid < b.pid; });
  return out;
}

Result<int> LiveGroupMembers(int pgid) {
  if (GroupEmpty(pgid)) return 0;
  int n = 0;
  auto ok = EachOfGroup(pgid, [&](int, const ProcStat& st) {
    if (st.state != 'Z' && st.state != 'X') ++n;
  });
  if (!ok) return Fail(ok.error());
  return n;
}

json::Value Proc::ToJSON() const {
  json::Value v = json::Value::object();
  v["pid"] = pid;
  v["ppid"] = ppid;
  v["argv"] = argv;
  v["state"] = state;
  v["rss_bytes"] = rss_bytes;
  v["elapsed_ms"] = elapsed_ms;
  return v;
}

}  // namespace kiv::jobs

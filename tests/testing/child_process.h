// The real kiv-agent binary run as a child process, its standard error read as it comes so a test
// can wait for a log line. The child is killed and reaped on every path out of the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kiv::testing {

class Child {
 public:
  // Runs the binary with args, HOME=home, PATH=/usr/bin:/bin and env, standard input from
  // stdin_path and standard output into out_path.
  Child(const std::string& binary, const std::vector<std::string>& args, const std::string& home,
        const std::string& stdin_path, const std::string& out_path,
        const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> envs = {"HOME=" + home, "PATH=/usr/bin:/bin"};
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // A watchdog that outlives execve: a child the test forgot cannot outlive it for long. It
      // is set past the longest a test may run (ctest gives a sanitized test 600 s), so it ends
      // only the children of a test that was itself ended: a tool host serving a whole slow test
      // is not killed under it.
      ::alarm(900);
      int fin = ::open(stdin_path.c_str(), O_RDONLY);
      int fout = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fin, 0);
      ::dup2(fout, 1);
      ::dup2(pipefd[1], 2);
      // Nothing of the test process leaks into the child: an inherited listening socket would
      // keep a restarted server from binding its port again.
      ::syscall(SYS_close_range, 3U, ~0U, 0U);
      ::execve(binary.c_str(), cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(pipefd[1]);
    if (pid_ < 0) {
      ::close(pipefd[0]);
      return;
    }
    reader_ = std::thread([this, fd = pipefd[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard<std::mutex> g(mu_);
        if (n <= 0) {
          eof_ = true;
          cv_.notify_all();
          break;
        }
        err_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
    });
  }

  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Waits until standard error holds text (or the child closed it); true when it does.
  bool WaitFor(const std::string& text, std::chrono::nanoseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return err_.find(text) != std::string::npos || eof_; }) &&
           err_.find(text) != std::string::npos;
  }
  // The first capture of re in standard error, once a match has arrived.
  std::optional<std::string> WaitMatch(const std::regex& re, std::chrono::nanoseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lk(mu_);
    std::smatch m;
    bool found = cv_.wait_for(lk, limit, [&] { return std::regex_search(err_, m, re) || eof_; });
    if (!found || !std::regex_search(err_, m, re)) return std::nullopt;
    return m.size() > 1 ? m[1].str() : m[0].str();
  }
  std::string Err() {
    std::lock_guard<std::mutex> g(mu_);
    return err_;
  }

  void Signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }

  // The exit status (-1 for a signal), or nullopt when the child is still running after limit.
  std::optional<int> Wait(std::chrono::nanoseconds limit = std::chrono::seconds(60)) {
    if (status_) return status_;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Everything the child wrote is in once its end of the pipe is closed.
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return eof_; });
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;   // guarded by mu_
  bool eof_ = false;  // guarded by mu_
};

// What a child run to its end left: its exit status (-1 for a signal or one still running after
// a minute), standard output and standard error.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the binary to its end, or for at most limit, with input on its standard input; scratch_dir
// holds the files that carry standard input and output.
inline Finished RunToEnd(const std::string& binary, const std::vector<std::string>& args, const std::string& home,
                         const std::string& scratch_dir, const std::string& input = "",
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::nanoseconds limit = std::chrono::seconds(60)) {
  const std::string in = scratch_dir + "/stdin", out = scratch_dir + "/stdout";
  std::ofstream(in, std::ios::binary) << input;
  Finished r;
  {
    Child child(binary, args, home, in, out, env);
    r.status = child.Wait(limit).value_or(-1);
    r.err = child.Err();
  }
  std::ifstream f(out, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  r.out = s.str();
  return r;
}

// The binary run to its end in the directory cwd (through sh), as RunToEnd runs it, with the
// logger's lines taken out of its standard error.
inline Finished RunInDirToEnd(const std::string& cwd, const std::string& binary, const std::vector<std::string>& args,
                              const std::string& home, const std::string& scratch_dir, const std::string& input = "");

// A child's output without the logger's lines (a new per-user store logs its migrations), each
// remaining line ending in a newline.
inline std::string WithoutLogLines(const std::string& text) {
  static const std::regex log_line(
      R"(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (DEBUG|INFO|WARN|ERROR) |time=\S+ level=(DEBUG|INFO|WARN|ERROR) ).*)");
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    if (!std::regex_match(line, log_line)) out += line + "\n";
  }
  return out;
}

inline Finished RunInDirToEnd(const std::string& cwd, const std::string& binary, const std::vector<std::string>& args,
                              const std::string& home, const std::string& scratch_dir, const std::string& input) {
  std::vector<std::string> sh = {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", cwd, binary};
  sh.insert(sh.end(), args.begin(), args.end());
  Finished r = RunToEnd("/bin/sh", sh, home, scratch_dir, input);
  r.err = WithoutLogLines(r.err);
  return r;
}

}  // namespace kiv::testing

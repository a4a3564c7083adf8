// Output bound for a terminal. Bytes that came from outside the process (a model's answer, tool
// output, a repository's configuration, a server's error text) must never drive the user's
// terminal, so standard output and standard error pass everything through TerminalText while
// they are terminals; written to a pipe or a file they keep the exact bytes, for scripts.
//
//   int Main(...) {
//     TerminalOutput terminal;  // for the life of the process's printing
//     std::cout << answer;      // ESC shows as ^[ on a terminal, stays ESC in a pipe
//
// Not thread-safe beyond what the wrapped stream promises: one writer at a time, as for any
// std::ostream.
#pragma once

#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

namespace kiv {

// Text from outside the process made safe to show on a terminal: nothing in it is taken as a
// control. Newline and tab stay, and so does a carriage return right before a newline; other C0
// controls are shown in caret form ("^[" for ESC, "^G" for BEL, "^M" for a lone carriage return),
// DEL as "^?", C1 controls as "\u009b" and each byte of invalid UTF-8 as "\xff". Valid UTF-8 text
// is otherwise unchanged.
std::string TerminalText(std::string_view s);
// The same for a piece of a longer text: an unfinished rune or a carriage return at the end is
// left unwritten, and the number of bytes written is returned, so the caller can hand the rest
// over again with what follows.
size_t AppendTerminalText(std::string& out, std::string_view s);

// Whether fd is a terminal, the one test that decides whether output is made safe for one.
bool ShowsOnTerminal(int fd);

// A stream buffer that writes into another one everything it is given, passed through
// TerminalText. A rune or a carriage return cut at the end of one write waits for the next; what
// still waits when the buffer goes away is written as it stands.
class TerminalFilter : public std::streambuf {
 public:
  explicit TerminalFilter(std::streambuf* dest) : dest_(dest) {}
  ~TerminalFilter() override;
  TerminalFilter(const TerminalFilter&) = delete;
  TerminalFilter& operator=(const TerminalFilter&) = delete;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool write(std::string_view s);

  std::streambuf* dest_;
  std::string pending_;  // the unfinished end of the last write
};

// Routes std::cout and std::cerr through a TerminalFilter for its lifetime, each only when its
// descriptor is a terminal, and puts the streams back (flushed) when it goes.
class TerminalOutput {
 public:
  TerminalOutput();
  ~TerminalOutput();
  TerminalOutput(const TerminalOutput&) = delete;
  TerminalOutput& operator=(const TerminalOutput&) = delete;

 private:
  std::unique_ptr<TerminalFilter> out_, err_;
  std::streambuf* old_out_ = nullptr;
  std::streambuf* old_err_ = nullptr;
};

}  // namespace kiv

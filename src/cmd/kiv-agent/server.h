// The server role's pieces that tests reach directly: the database lock, the first-run set-up
// with its questions, and host:port splitting. RunServer (entry.h) puts them together.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "db/config/server_identity.h"
#include "netcfg/hostport.h"

namespace kiv::db {
class DB;
}

namespace kiv::cmd {

inline constexpr std::chrono::seconds kLockBudget{35};
inline constexpr std::chrono::milliseconds kLockRetry{100};
inline constexpr std::string_view kDefaultListen = "127.0.0.1:7373";
inline constexpr std::chrono::seconds kShutdownBudget{5};

// The exclusive advisory lock on the database file, held while the object lives.
class DBLock {
 public:
  explicit DBLock(int fd) : fd_(fd) {}
  ~DBLock();
  DBLock(const DBLock&) = delete;
  DBLock& operator=(const DBLock&) = delete;

 private:
  int fd_;
};

// Creates the database's directory (0700) and the file (0600) when missing, then takes an
// exclusive non-blocking lock on the file, retrying every retry until budget has passed or ctx
// ends (a stop signal), either of which gives the lock's refusal. The first refusal is logged
// once ("database locked, waiting for a draining predecessor").
Result<std::unique_ptr<DBLock>> LockDBWithRetry(const Context& ctx, const Logger& log, const std::string& path,
                                                std::chrono::nanoseconds budget,
                                                std::chrono::nanoseconds retry = kLockRetry);

using netcfg::SplitHostPort;

// Whether a descriptor counts as a terminal: a character device (the null device included).
bool IsTerminal(int fd);

// Asks "question [default]: " on err and reads one line from in. The trimmed answer, or the
// default for an empty answer; eof reports that the input had ended (the default is then given).
struct Answer {
  std::string text;
  bool eof = false;
};
Answer Prompt(std::istream& in, std::ostream& err, std::string_view question, std::string_view def);

// Where the first-run set-up talks to the person starting the server.
struct SetupIO {
  std::istream* in = nullptr;
  std::ostream* err = nullptr;
  bool terminal = false;
  std::string hostname;  // the machine's host name (may be empty)
};

// The first-run set-up: fills in the client address, alias and listen address from the flags,
// the questions (terminal only) or the defaults, generates the certificate and token, stores the
// identity and prints the login blob on io.err. An address that cannot be dialled or listened on
// is refused before anything is stored (a typed one is asked for again).
Result<db::ServerConfig> SetupServer(const Context& ctx, db::DB& db, const std::string& alias,
                                     const std::string& host, const std::string& listen, const SetupIO& io);

}  // namespace kiv::cmd

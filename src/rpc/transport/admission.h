// Admission of accepted sockets before they become connections: the set of sockets that have not
// finished their TLS handshake and HTTP upgrade yet.
//
// Nobody has authenticated at this stage, so nothing here may be held for long or be filled by
// one party: each socket has a short deadline for the whole upgrade (enforced by the socket's
// own upgrade), and when the set is full one socket makes room for the new one. Which one goes
// is decided by age and progress, never by whether a socket has sent bytes (any flood can send
// a byte): each socket counts from its last step forward (accepted, TLS handshake done, upgrade
// request read), and the socket that has waited longest since its last step goes. A stalled
// socket only ages; an honest one steps forward within milliseconds, and a socket just accepted
// is the last in line. So under a flood that renews R sockets a second into a set of N, an
// honest dial is safe as long as each of its steps takes less than N / R (256 / 2,000 s⁻¹ is
// 128 ms), whatever its sockets send; dropping at random instead (as sshd's MaxStartups does)
// would cut some honest dials at any rate. Completed steps count, bytes do not: a peer that
// trickles its request byte by byte does not win time. Refusals and drops are counted per reason
// and logged at most once per interval.
//
// Thread-safety: every operation may be called from any thread; mu_ is never held while a line
// is logged, and no socket is closed under it (a dropped socket is handed back to the caller).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "rpc/transport/interval_log.h"

namespace kiv::rpc {

class PendingConn;

class Admission {
 public:
  // The log line of the reasons this set gives.
  static constexpr std::string_view kDropped = "socket stalled longest in its upgrade dropped for a new one";
  static constexpr std::string_view kTimedOut = "upgrade not finished in time";

  Admission(size_t max_pending, std::chrono::nanoseconds log_every, std::shared_ptr<Logger> logger);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Admits the socket under a fresh key. When the set is full, the socket that has waited
  // longest since its last step (the oldest of those, on a tie) is taken out and returned in
  // *dropped: the caller lets it go (which closes it) outside any lock. Zero when the set has
  // been closed (the socket is not kept).
  uint64_t Admit(std::shared_ptr<PendingConn> conn, std::shared_ptr<PendingConn>* dropped);
  // The socket's upgrade ended (either way): it leaves the set. Null when it was dropped already.
  std::shared_ptr<PendingConn> Release(uint64_t key);
  // No more admissions; returns every socket still waiting, for the caller to let go.
  std::map<uint64_t, std::shared_ptr<PendingConn>> Close();
  size_t Pending() const;

  // Counts a refusal for the reason; one WARN line "connection refused" per reason and interval,
  // with the refusals since the last one.
  void Note(std::string_view reason);

 private:
  const size_t max_pending_;

  mutable std::mutex mu_;
  // By key, which grows with each admission, so the first entry is the oldest.
  std::map<uint64_t, std::shared_ptr<PendingConn>> pending_;  // guarded by mu_
  uint64_t next_ = 0;                                           // guarded by mu_
  bool closed_ = false;                                         // guarded by mu_

  IntervalLog log_;  // "connection refused", per reason
};

}  // namespace kiv::rpc

// The signals a tool host sends to a job, by name.
//
// A fixed table of twelve names: SIGHUP SIGINT SIGQUIT SIGKILL SIGUSR1 SIGUSR2 SIGPIPE SIGALRM
// SIGTERM SIGCONT SIGSTOP SIGWINCH. Names are read without regard to case or surrounding white
// space but need their "SIG" prefix; numbers and signals outside the table are refused. The table
// is constant, so every function here is safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::jobs {

// The signal number of a name (" sigterm " gives 15). The server checks a name with it before
// it asks a host to send the signal; the runner uses it to send one.
Result<int> ParseSignal(std::string_view name);

// The table's names in byte order: SIGALRM, SIGCONT, ..., SIGWINCH.
std::vector<std::string> SignalNames();

// The table's name of a signal number, or "signal <n>" for one the table lacks.
std::string SignalName(int sig);

}  // namespace kiv::jobs

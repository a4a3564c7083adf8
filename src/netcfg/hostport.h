// host:port addresses as this program stores and dials them: the server's externally visible
// address, the address it listens on, and the host of a login.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kiv::netcfg {

// Splits "host:port" ("[v6]:port" for an IPv6 host) the way dialling does: the port must be
// present, the host may be empty. Errors read "address <text>: missing port in address" and the
// like.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// An address peers dial: a host and a port from 1 to 65535, written in decimal.
Status CheckDialAddress(std::string_view address);

// Whether an address writes a port at all: text after an IPv6 host's closing bracket, or a colon
// in any other host. "[::1]" and "box" write none; whether one written is valid is
// CheckDialAddress's question.
bool WritesPort(std::string_view address);

// An address to listen on: the host may be empty (every interface) and the port 0 asks for any
// free one.
Result<std::pair<std::string, uint16_t>> ListenAddress(std::string_view address);

}  // namespace kiv::netcfg

// The login blob: the five lines that carry a server's alias, address, bearer token and
// certificate fingerprint from the server to a client.
//
//   kiv-agent login
//   alias: home
//   host: box.lan:7373
//   token: <64 hex digits>
//   fingerprint: <64 hex digits>
//
// A blob comes from outside the process (pasted, or a file someone handed over), and its fields
// end up on terminals (`auth list`) and in an HTTP header, so the parser checks every field and
// its errors never repeat the text they refuse: a mistyped file may hold a secret.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::netcfg {

// A blob is a few hundred bytes; anything past this is not one.
inline constexpr size_t kMaxBlobBytes = 64 * 1024;

struct Blob {
  std::string Alias;        // the server's alias
  std::string Host;         // host and port clients use, no scheme
  std::string Token;        // the bearer token
  std::string Fingerprint;  // lower-case hex SHA-256 of the certificate's DER

  // The five-line text form, each line ended by a line feed.
  std::string String() const;

  bool operator==(const Blob&) const = default;
};

// Reads a blob from its text form. Tolerates a missing title line, blank lines, carriage
// returns and surrounding spaces; ignores unknown keys; a repeated key keeps the last value.
// The fields must then pass CheckBlob. A line it cannot read is named by its number.
Result<Blob> ParseBlob(std::string_view text);

// The rules every field of a blob keeps, so that a stored login is safe to print and to send:
// no field is empty, holds invalid UTF-8 or a control character; the token is visible ASCII
// (it travels in an Authorization header); the fingerprint is 64 lower-case hex digits. The
// error names the field, never its value.
Status CheckBlob(const Blob& b);

}  // namespace kiv::netcfg

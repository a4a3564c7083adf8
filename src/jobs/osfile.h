// Small POSIX file helpers of the job runner: an owned descriptor, errno errors that callers can
// recognise, and the read-only open that every reader of a job's files goes through.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/osfile.h"

namespace kiv::jobs {

// The errno of a failed system call, carried as the payload of the Error that reports it, so a
// caller can tell "no such file" from other failures without reading the text.
struct OsErrno {
  int code;
};

// "<op> <path>: <strerror>", with the errno as payload: "open /x/meta.json: No such file or
// directory".
Error OsError(std::string_view op, std::string_view path, int code);
// True when err (or a cause) reports a missing file.
bool IsNotExist(const Error& err);

using osfile::UniqueFd;

// Opens path read-only and close-on-exec for one read. Anything but a regular file (a FIFO, a
// device, a directory) is refused at once: the open does not block on a FIFO without a writer,
// and nothing is read from it.
Result<UniqueFd> OpenRegularReadOnly(const std::string& path);

using osfile::ReadFullAt;

// Reads a whole file through OpenRegularReadOnly, at most max_bytes + 1 bytes (so a caller can
// tell that the file is larger than it accepts).
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

// How WriteFileAtomic writes.
struct AtomicWrite {
  // The data reach the disk before the rename, so a crash leaves the old file or the new one.
  bool sync = false;
  // The file's modification time, when it is to say something else than the write's.
  std::optional<timespec> mtime;
  // Write into the temporary ReserveAtomicWrite made, in place: the text, then line feeds to the
  // reserved length (the file's readers take trailing line feeds as nothing). Without one a
  // temporary is made as usual.
  bool reserved = false;
};

// Writes path through <path>.tmp and a rename: a reader sees the old file, the whole new one or
// none. A failed or short write, close or rename leaves nothing in place and fails, saying which
// call on which file and why.
kiv::Status WriteFileAtomic(const std::string& path, std::string_view text, const AtomicWrite& how = {});

// Makes <path>.tmp n bytes long now, for a WriteFileAtomic with `reserved` later: overwriting
// blocks already held needs no more room, so that write succeeds on a disk that has filled since.
kiv::Status ReserveAtomicWrite(const std::string& path, size_t n);

// Reads a file under /proc (whose size stat does not report) from the start, at most max_bytes.
Result<std::string> ReadProcFile(const std::string& path, size_t max_bytes);

}  // namespace kiv::jobs

/*
 * Opens packed-refs before looking in the cache and takes the file's identity from the open
 * descriptor, so the stamps compared and the bytes parsed belong to one file. A match hands out
 * the earlier shared reading; otherwise the file is parsed in pieces and the result stored under
 * its path.
 */
#include "toolhost/git/packedremotes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/osfile.h"
#include "toolhost/git/refguard.h"

namespace kiv::toolhost {

namespace {

bool samePackedTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

std::shared_ptr<const PackedRemotes> PackedRemotesCache::Read(const std::string& common, int at) {
  const std::string path = common + "/packed-refs";
  auto incomplete = [] {
    auto p = std::make_shared<PackedRemotes>();
    p->complete = false;
    return std::shared_ptr<const PackedRemotes>(std::move(p));
  };
  osfile::UniqueFd fd = at >= 0 ? osfile::OpenBeneath(at, "packed-refs", O_RDONLY | O_NONBLOCK | O_NOCTTY)
                                : osfile::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK |
                                                                            O_NOCTTY));
  // A missing file is a complete, empty answer; other failures are incomplete. Neither is stored,
  // so the next call tries again.
  if (!fd) return errno == ENOENT ? std::make_shared<const PackedRemotes>() : incomplete();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return incomplete();
  {
    std::lock_guard lock(mu_);
    if (auto it = kept_.find(path); it != kept_.end()) {
      const PackedRemotes& k = *it->second;
      // ctime is compared too, since a program can set mtime back after a same-size rewrite.
      if (k.dev == st.st_dev && k.ino == st.st_ino && k.size == st.st_size && samePackedTime(k.mtime, st.st_mtim) &&
          samePackedTime(k.ctime, st.st_ctim)) {
        return it->second;
      }
    }
  }
  auto p = std::make_shared<PackedRemotes>();
  // Stamps taken after the read instead would hide a write made during it.
  p->dev = st.st_dev, p->ino = st.st_ino, p->size = st.st_size, p->mtime = st.st_mtim, p->ctime = st.st_ctim;
  PackedRefsReader reader(p->refs, true);
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return incomplete();
    if (n == 0) break;
    if (!reader.Feed(std::string_view(chunk, static_cast<size_t>(n)))) return incomplete();
  }
  if (!reader.Finish()) return incomplete();
  // 200000 refs are complete, 200001 are not; that incomplete result is still stored, sparing a
  // new parse until the file changes.
  p->complete = p->refs.size() <= kMaxPackedRemotes;
  // Past the bound nothing is kept: the reading says only that it is incomplete.
  if (!p->complete) p->refs.clear();
  std::lock_guard lock(mu_);
  // A 65th path empties the table, while callers' shared pointers keep their readings alive.
  if (kept_.size() >= kKept && !kept_.count(path)) kept_.clear();
  kept_[path] = p;
  return p;
}

}  // namespace kiv::toolhost

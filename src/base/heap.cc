/*
 * Trims the glibc heap, with an atomic flag turning away calls that overlap a trim.
 */
#include "base/heap.h"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kiv {

void ReleaseFreeHeap() {
#if defined(__GLIBC__)
  static std::atomic<bool> running{false};
  if (running.exchange(true)) return;
  ::malloc_trim(0);
  running.store(false);
#endif
}

}  // namespace kiv

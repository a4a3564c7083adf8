// Gives the heap's free memory back to the system.
//
// The allocator keeps memory a program has freed for its next allocations. After a burst that
// built a large tree (a big message of many small values) that memory stays resident, from the
// middle of the heap too, unless it is handed back. ReleaseFreeHeap does that (glibc's
// malloc_trim); elsewhere it does nothing.
//
// Thread-safe. It walks the whole heap, taking each arena's lock in turn (tens of milliseconds
// for a heap of hundreds of MiB): call it off latency-sensitive threads, after a large free, not
// per request. A call made while another runs returns at once, as the other does the work.
#pragma once

namespace kiv {

void ReleaseFreeHeap();

}  // namespace kiv

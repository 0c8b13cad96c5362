#ifndef ORVEX_BATCH_HEAP_RETURN_H
#define ORVEX_BATCH_HEAP_RETURN_H

#include <chrono>

// Free heap given back to the system while a writer's sends fail.
//
// A failed send's memory is freed by several threads: the sending thread and the calls'
// threads free its requests, a producer the failure's tablets once it has raised and dropped
// them. glibc's heap keeps what a thread frees in that thread's arena, and gives back no page
// from the middle of an arena. Against a node that refuses every write, where rows turn into
// failures as fast as they come, each arena comes to keep about as much as its thread ever
// held at once, and the process's resident memory grows to several times what the writer
// holds. So a writer asks the heap to give its free pages back (malloc_trim, every arena)
// when a call fails, before it makes a failure's tablets, when a producer has to wait for
// room while calls fail, and as close() begins once a call failed: resident memory then
// follows what is in use.
//
// A trim walks the heap's free chunks, and whoever allocates from an arena meanwhile waits:
// the process runs one trim at a time, and the next only 20 ms after it ends, or four times
// its length when it took longer than 5 ms, so trimming takes at most a fifth of the time
// whatever the heap's size. A page given back faults in again when it is used: a
// writer whose sends succeed never trims.
namespace orvex {
namespace batch {

using HeapClock = std::chrono::steady_clock;

// Gives the heap's free pages back to the system, unless the process's last trim was too
// recent (above) or one taking as long as the last, four times over, would not end by
// `deadline`; the first of several callers at once trims, the others return at once. A no-op
// where the C library has no such call. Thread-safe; allocates and raises nothing.
void returnFreeHeap(HeapClock::time_point deadline = HeapClock::time_point::max()) noexcept;

}  // namespace batch
}  // namespace orvex

#endif  // ORVEX_BATCH_HEAP_RETURN_H

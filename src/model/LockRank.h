#ifndef ORVEX_MODEL_LOCK_RANK_H
#define ORVEX_MODEL_LOCK_RANK_H

namespace orvex {

// The library's lock order: every orvex::Mutex has one rank, and a thread takes locks in
// increasing rank only. Holding a lock, it never waits for one of the same or a lower rank,
// so no two threads can each wait for a lock the other holds. Debug and sanitizer builds check
// this at every acquisition, whichever functions the locks are taken in (model/Mutex.h);
// clang checks the ACQUIRED_BEFORE/ACQUIRED_AFTER notes within one function.
//
// Outermost first:
enum class LockRank : int {
    // The batch writer (src/batch/BatchWriterImpl.h). One close() at a time; held across
    // the closing send, so every session and pool lock comes after it.
    BatchClose = 10,
    // The send slot: one send of a writer at a time, held across the whole send (taking
    // buffers out of the shards, making tablets, the session's calls).
    BatchSend = 20,
    // One shard of the buffered rows; one shard at a time, held only to add a row or to take
    // buffers out, never while sending.
    BatchShard = 30,
    // The writer's small leaves, each held only for its own flags and never two at once:
    // the background thread's signal, the adders' room, the failure log, and a failure's
    // hand-over between the error callback and the caller that raises it.
    BatchSignal = 34,
    BatchRoom = 36,
    BatchState = 38,
    BatchFailure = 39,
    // The store blocks a writer keeps for its next buffers (batch/BlockMemory.h): taken under
    // a shard's lock or the send slot, held only to link or unlink a block.
    BatchBlocks = 40,
    // A Session writer's two sessions (batch/SessionPair.h): held only to take or give one
    // back, never while one opens or sends.
    BatchSessions = 42,
    // SessionConnection::callMutex_: one call at a time per connection, held across the
    // call's retries, waits and reconnects.
    ConnectionCall = 60,
    // ReplyInFlight's turn of a connection's stream: one exchange at a time on the stream,
    // the connection's calls and its data sets' fetches alike. Before the session mutex:
    // nothing goes over the network while the session mutex is held.
    StreamTurn = 70,
    // RoutingTable::sessionMutex: the session's registry, leader caches, default connection
    // and endpoint, database. A reconnect registers itself under its call lock.
    RoutingSession = 80,
    // NodesSupplier::endpointsMutex_: the node list, read under the session mutex.
    NodeSupplier = 90,
    // SessionConnection::stateMutex_: the fields other threads copy (endpoint, stub, ids,
    // zone, database); held only to copy or set them.
    ConnectionState = 100,
    // Session::Impl's settings and node supplier: copied or set under it, and taken by a
    // login under its connection's call lock.
    SessionSettings = 105,
    // SessionPool: its idle queue, counts, closed flag and closing queue. Taken under a batch
    // writer's locks; nothing is made, opened, closed, released or started under it, so no
    // library lock but the log sink's is ever taken while it is held.
    Pool = 108,
    // Leaves: held only for their own small work, never while another library lock is taken.
    // The watchdog of ExchangeDeadline: its table of armed sockets.
    ExchangeWatchdog = 110,
    // The test hook of the retry sleeper.
    SleepHook = 120,
    // The C library's time-zone state, read for the default zone id.
    ZoneCache = 130,
    // The installed log sink: lines are written under it from under any other lock, so it
    // comes last; a sink must not call back into the library's locked parts.
    LogSink = 140,
};

}  // namespace orvex

#endif  // ORVEX_MODEL_LOCK_RANK_H

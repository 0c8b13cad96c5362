#include "batch/SessionPair.h"

#include <exception>
#include <string>
#include <utility>

#include "Exceptions.h"
#include "Session.h"
#include "model/Logging.h"
#include "session/WriterAccess.h"

namespace orvex {
namespace batch {

SessionPair::Lease::~Lease() { pair_->giveBack(own_ != nullptr); }

SessionPair::Lease SessionPair::take(const CallDeadline& deadline) {
    // Why the writer's own session is not there, once it failed to open for this call: a
    // failed opening is not tried again within one call, which waits for the caller's
    // session instead.
    std::exception_ptr openFailure;
    MutexLock lock(mu_);
    for (;;) {
        if (!callerBusy_) {
            callerBusy_ = true;
            return Lease(*this, session_, nullptr);
        }
        if (!ownBusy_ && own_) {
            ownBusy_ = true;
            // No call is on it: the caller's time-outs, as they stand, bound this one.
            writer::takeTimeouts(*own_, session_);
            return Lease(*this, *own_, own_);
        }
        if (!ownBusy_ && !released_ && !openFailure) {
            // Opened without the lock: a login takes a round trip, and the caller's session
            // may be given back meanwhile.
            ownBusy_ = true;
            lock.unlock();
            std::shared_ptr<Session> opened;
            try {
                opened = writer::openAlike(session_, deadline);
            } catch (const std::exception& e) {
                log_debug(std::string("BatchWriter: its own session did not open: ") + e.what());
                openFailure = std::current_exception();
            } catch (...) {
                openFailure = std::current_exception();
            }
            lock.lock();
            if (opened) {
                // Released meanwhile: this call uses it alone, and it closes with the call.
                if (!released_) own_ = opened;
                return Lease(*this, *opened, opened);
            }
            ownBusy_ = false;
            continue;
        }
        if (!deadline.bounded()) {
            lock.wait(freed_);
        } else if (lock.waitUntil(freed_, deadline.end()) == std::cv_status::timeout &&
                   callerBusy_ && (ownBusy_ || !own_)) {
            if (openFailure) std::rethrow_exception(openFailure);
            throw OrvexException("BatchWriter: no session was free for this call in time");
        }
    }
}

void SessionPair::giveBack(bool own) {
    {
        MutexLock lock(mu_);
        (own ? ownBusy_ : callerBusy_) = false;
    }
    freed_.notify_all();
}

std::shared_ptr<Session> SessionPair::release() {
    MutexLock lock(mu_);
    released_ = true;
    return std::move(own_);
}

}  // namespace batch
}  // namespace orvex

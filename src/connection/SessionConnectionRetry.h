/*
 * Binds the connection's retry loops to its reconnect and its call deadline, then turns each
 * loop's outcome into a result or an exception. Writes go through retryWrites, which is handed
 * reconnect(). Status calls and queries go through retryOnStatus, which reconnects only on the
 * reconnect-first code or when the current end point is no longer listed. A loop failure is
 * rethrown through loopFailureLocked; otherwise the final status is verified.
 */
#ifndef ORVEX_CONNECTION_SESSION_CONNECTION_RETRY_H
#define ORVEX_CONNECTION_SESSION_CONNECTION_RETRY_H

// The connection's bindings of the retry engine (RetryLoop.h) and their outcome checks.
// Included only by the files that define SessionConnection's operations.

#include "Exceptions.h"
#include "connection/ConnectionPolicy.h"
#include "connection/SessionConnection.h"
#include "rpc/RpcUtils.h"

// REQUIRES: callMutex_ held, for all of these.

template <class T>
SessionConnection::RetryResult<T> SessionConnection::callWithRetry(const std::function<T()>& rpc) {
    return orvex::retryWrites<T>(
        retry_, rpc, [this]() REQUIRES(callMutex_) { return reconnect(); }, call_);
}

template <class T>
SessionConnection::RetryResult<T> SessionConnection::callWithRetryAndVerify(
    const std::function<T()>& rpc) {
    RetryResult<T> outcome = callWithRetry<T>(rpc);
    if (outcome.getException()) {
        throw loopFailureLocked(outcome.getException());
    }
    RpcUtils::verifySuccess(orvex::statusOf(outcome.getResult()));
    return outcome;
}

template <class T>
void SessionConnection::callWithRetryAndVerifyWithRedirection(const std::function<T()>& rpc) {
    RetryResult<T> outcome = callWithRetry<T>(rpc);
    if (outcome.getException()) {
        throw loopFailureLocked(outcome.getException());
    }
    // A redirect recommendation is followed only for a write its first attempt carried.
    if (outcome.getRetryAttempts() == 0) {
        RpcUtils::verifySuccessWithRedirection(orvex::statusOf(outcome.getResult()));
    } else {
        RpcUtils::verifySuccess(orvex::statusOf(outcome.getResult()));
    }
}

template <class T>
SessionConnection::RetryResult<T> SessionConnection::callWithRetryAndReconnect(
    const std::function<T()>& rpc) {
    return orvex::retryOnStatus<T>(
        retry_, rpc, [this](const TSStatus& status) REQUIRES(callMutex_) {
            // For example, any other failing code from a node that is still listed is retried
            // without reconnecting.
            if (status.code == orvex::policy::kStatusReconnectFirst || !endPointListed()) {
                reconnect();
            }
        },
        call_);
}

template <class T>
T SessionConnection::callWithRetryAndReconnectVerified(const std::function<T()>& rpc) {
    RetryResult<T> outcome = callWithRetryAndReconnect<T>(rpc);
    if (outcome.getException()) {
        throw loopFailureLocked(outcome.getException());
    }
    T result = outcome.takeResult();
    // The check goes through statusOf, so each result type used here needs a statusOf overload.
    RpcUtils::verifySuccess(orvex::statusOf(result));
    return result;
}

#endif  // ORVEX_CONNECTION_SESSION_CONNECTION_RETRY_H

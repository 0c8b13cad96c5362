// The session a Session writer opens for its second call on the wire: bounded by the caller's
// time-outs as they stand, not as the caller's session was built, and with no node discovery
// of its own that could outlive the writer's close().

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BatchWriter.h"
#include "Exceptions.h"
#include "Session.h"
#include "SessionBuilder.h"
#include "batch/BatchTestSupport.h"
#include "session/SessionTestSupport.h"
#include "support/ClusterFixture.h"

using namespace orvex::cluster;
using orvex::test::DoubleRow;
using orvex::test::noDelay;

namespace {

// A hang guard only: every call here ends within a second or so, or within a held call's
// own bound of 10 s when the writer waits for the node.
constexpr auto kGuard = std::chrono::minutes(2);

void addOneRowDevices(BatchWriter& writer, const std::string& prefix, size_t devices) {
    for (size_t d = 0; d < devices; ++d) {
        DoubleRow row(static_cast<double>(d));
        writer.add(prefix + std::to_string(d), 1, row.names, row.types, row.values());
    }
}

// Options of a writer whose sends go out in many calls of a few dozen one-row devices (see
// BatchWriterSendTest), two of them on the wire at once.
BatchWriterOptions manyCalls() {
    BatchWriterOptions o = noDelay();
    o.maxBufferedBytes = 1024 * 1024;
    return o;
}
constexpr size_t kDevices = 1000;

// The text of a failure to reach a node or to hear from it in time.
std::string connectionFailureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const OrvexConnectionException& e) {
        return e.what();
    } catch (...) {
    }
    return "<not a connection failure>";
}

// The causes of the failures a writer hands its error callback.
class Failures {
public:
    void record(const BatchWriteFailure& failure) {
        std::string text = connectionFailureText(failure.cause);
        std::lock_guard<std::mutex> lock(mu_);
        causes_.push_back(std::move(text));
    }
    std::vector<std::string> causes() const {
        std::lock_guard<std::mutex> lock(mu_);
        return causes_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> causes_;
};

class BatchWriterOwnSessionTest : public orvex::test::SessionClusterFixture {
protected:
    BatchWriterOwnSessionTest() : SessionClusterFixture(1) {}
    void SetUp() override {
        SessionClusterFixture::SetUp();
        open();
    }
};

// The caller sets an operation time-out on its open session, before the writer's own session
// opens or once it is open: the node holds the first two calls (one on each session), and
// flush() or close() raises when both have timed out, while the node still holds them. A
// writer's own session that kept the time-out the caller's session was built with, or the
// one in force as it opened (none either way), would wait for the node instead and store its
// call's rows.
TEST_F(BatchWriterOwnSessionTest, ItsCallsEndAtTheCallersOperationTimeoutSetAfterOpen) {
    constexpr int64_t kTimeoutMs = 500;
    struct Case {
        const char* name;
        bool ownOpenedFirst;  // the time-out is set once the writer's own session is open
        bool byClose;         // close() makes the calls, else flush()
    };
    const Case cases[] = {
        {"set before the own session opens, flush()", false, false},
        {"set before the own session opens, close()", false, true},
        {"set once the own session is open, flush()", true, false},
        {"set once the own session is open, close()", true, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = "root.own.r" + std::to_string(round++) + ".d";
        session->setOperationTimeoutMs(0);
        BatchWriterOptions o = manyCalls();
        // Far beyond the time-out: close() ends by the time-out, not by its own deadline.
        o.closeTimeoutMs = 120000;
        auto writer = std::make_shared<BatchWriter>(*session, o);
        auto failures = std::make_shared<Failures>();
        writer->setErrorCallback([failures](const BatchWriteFailure& f) { failures->record(f); });
        if (c.ownOpenedFirst) {
            addOneRowDevices(*writer, prefix + "early", kDevices);
            HeldCall first = cluster().hold(0, "insertTablets");
            HeldCall second = cluster().hold(0, "insertTablets");
            auto flushing = std::async(std::launch::async, [writer] { writer->flush(); });
            ASSERT_TRUE(first.waitEntered());
            ASSERT_TRUE(second.waitEntered()) << "the writer's own session is not open";
            first.release();
            second.release();
            ASSERT_EQ(flushing.wait_for(kGuard), std::future_status::ready);
            ASSERT_NO_THROW(flushing.get());
        }
        session->setOperationTimeoutMs(kTimeoutMs);
        cluster().clearRequests();
        addOneRowDevices(*writer, prefix, kDevices);
        HeldCall first = cluster().hold(0, "insertTablets");
        HeldCall second = cluster().hold(0, "insertTablets");
        auto sending = std::async(std::launch::async, [writer, c] {
            if (c.byClose) {
                writer->close();
            } else {
                writer->flush();
            }
        });
        ASSERT_EQ(sending.wait_for(kGuard), std::future_status::ready);
        // Read before the holds are let go: both calls are still on the node.
        const int64_t held = cluster().counters().inFlight;
        EXPECT_TRUE(first.waitEntered(std::chrono::milliseconds(0)));
        EXPECT_TRUE(second.waitEntered(std::chrono::milliseconds(0)));
        first.release();
        second.release();
        EXPECT_EQ(held, 2) << "the call returned after the node let go of the held calls";
        try {
            sending.get();
            ADD_FAILURE() << "no exception";
        } catch (const BatchWriteException& e) {
            const std::string cause = connectionFailureText(e.cause());
            EXPECT_NE(cause.find("timed out"), std::string::npos) << cause;
        }
        const auto calls = cluster().requests("insertTablets");
        ASSERT_GE(calls.size(), 2u);
        EXPECT_NE(calls[0].sessionId, calls[1].sessionId) << "both held calls on one session";
        // One failure per held call, each a time-out; every other call went through.
        const std::vector<std::string> causes = failures->causes();
        EXPECT_EQ(causes.size(), 2u);
        for (const std::string& cause : causes) {
            EXPECT_NE(cause.find("timed out"), std::string::npos) << cause;
        }
        writer->close();
        writer.reset();
    }
    session->setOperationTimeoutMs(0);
}

// The same for the request time-out, set after open: each held call's exchange ends at it
// while the node holds the call, and the session's retry, on a connection logged in again,
// stores the rows (a write that timed out may be stored twice). flush() returns with every
// row stored while the node still holds both first attempts.
TEST_F(BatchWriterOwnSessionTest, ItsCallsEndAtTheCallersRequestTimeoutSetAfterOpen) {
    const std::string prefix = "root.own.request.d";
    session->setRequestTimeoutMs(500);
    auto writer = std::make_shared<BatchWriter>(*session, manyCalls());
    addOneRowDevices(*writer, prefix, kDevices);
    HeldCall first = cluster().hold(0, "insertTablets");
    HeldCall second = cluster().hold(0, "insertTablets");
    auto flushing = std::async(std::launch::async, [writer] { writer->flush(); });
    ASSERT_EQ(flushing.wait_for(kGuard), std::future_status::ready);
    const int64_t held = cluster().counters().inFlight;
    size_t stored = 0;
    for (size_t d = 0; d < kDevices; ++d) {
        stored += orvex::test::storedRows(cluster(), prefix + std::to_string(d));
    }
    first.release();
    second.release();
    EXPECT_EQ(held, 2) << "flush() returned after the node let go of the held calls";
    EXPECT_NO_THROW(flushing.get());
    EXPECT_EQ(stored, kDevices);
    const auto calls = cluster().requests("insertTablets");
    ASSERT_GE(calls.size(), 2u);
    EXPECT_NE(calls[0].sessionId, calls[1].sessionId) << "both held calls on one session";
    writer->close();
    writer.reset();
    session->setRequestTimeoutMs(0);
}

// A caller's session with node discovery on: the writer's own session logs in over the nodes
// the caller's session knows and runs no discovery of its own, so that nothing of it (a
// refresh thread, its connection) is left to close after close(). Its login is the only one
// the writer makes, and no node list is asked for.
TEST_F(BatchWriterOwnSessionTest, ItRunsNoNodeDiscoveryOfItsOwn) {
    AbstractSessionBuilder settings = orvex::test::sessionSettings({cluster().url(0)});
    settings.enableAutoFetch = true;
    auto caller = orvex::test::makeSession(settings);
    caller->open();
    // The caller's own discovery refreshes only a minute on.
    cluster().clearRequests();
    {
        BatchWriter writer(*caller, manyCalls());
        addOneRowDevices(writer, "root.own.discovery.d", kDevices);
        HeldCall first = cluster().hold(0, "insertTablets");
        HeldCall second = cluster().hold(0, "insertTablets");
        auto flushing = std::async(std::launch::async, [&] { writer.flush(); });
        ASSERT_TRUE(first.waitEntered());
        ASSERT_TRUE(second.waitEntered()) << "the writer's own session is not open";
        first.release();
        second.release();
        ASSERT_EQ(flushing.wait_for(kGuard), std::future_status::ready);
        flushing.get();
        writer.close();
    }
    EXPECT_EQ(cluster().requests("openSession").size(), 1u);
    EXPECT_TRUE(cluster().requests("executeQueryStatementV2").empty());
    EXPECT_EQ(cluster().requests("closeSession").size(), 1u) << "the own session was not closed";
    EXPECT_EQ(orvex::test::storedRows(cluster(), "root.own.discovery.d0"), 1u);
    caller->close();
}

}  // namespace

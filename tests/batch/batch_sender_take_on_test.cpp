// A send that takes on rows while producers wait for room can run for as long as they keep it
// busy: what it keeps of the buffers it has sent must not grow with every one of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "batch/RowBuffer.h"
#include "batch/Sender.h"
#include "batch/SenderTestSupport.h"
#include "batch/TabletSink.h"
#include "model/ThreadAnnotations.h"

using orvex::batch::PreparedRow;
using orvex::batch::RowBuffer;
using orvex::batch::RowView;

namespace {

// Gives the send `rounds` more buffers of one row each time it asks, and records how many
// slots the send held each time; counts the rows done.
class TakeOnLedger : public orvex::batch::SendLedger {
public:
    explicit TakeOnLedger(size_t rounds) : rounds_(rounds) {}

    Clock::time_point callEnd() override { return Clock::time_point::max(); }
    Clock::time_point handBackUntil() override { return Clock::time_point::max(); }
    void inFlight(size_t, bool) override {}
    void done(size_t rows, size_t) override { doneRows += rows; }
    bool keep(size_t) override { return true; }
    void failed(BatchWriteFailure failure, size_t, std::vector<orvex::EncodedTablet>) override {
        failedRows += failure.rows;
    }
    void more(std::vector<std::unique_ptr<RowBuffer>>& buffers) override {
        slotsSeen.push_back(buffers.size());
        if (given_ >= rounds_) return;
        ++given_;
        for (int b = 0; b < kPerRound; ++b) buffers.push_back(oneRow(given_ * kPerRound + b));
        givenRows += kPerRound;
    }

    static constexpr int kPerRound = 1000;
    std::vector<size_t> slotsSeen;
    size_t givenRows = 0;
    size_t doneRows = 0;
    size_t failedRows = 0;

private:
    static std::unique_ptr<RowBuffer> oneRow(size_t device) {
        static const std::vector<std::string> names{"s0"};
        static const std::vector<TSDataType::TSDataType> types{TSDataType::DOUBLE};
        double value = static_cast<double>(device);
        std::vector<char*> values{reinterpret_cast<char*>(&value)};
        auto buffer = std::make_unique<RowBuffer>(nullptr);
        buffer->setKey("root.sg.d" + std::to_string(device));
        PreparedRow prepared;
        RowView view{1, &names, &types, nullptr, &values};
        prepared.prepare(buffer->key(), view);
        buffer->plan(prepared);
        buffer->commit(prepared);
        return buffer;
    }

    const size_t rounds_;
    size_t given_ = 0;
};

void send(std::vector<std::unique_ptr<RowBuffer>>& buffers, TakeOnLedger& ledger)
    NO_THREAD_SAFETY_ANALYSIS {
    orvex::test::StoringSink sink;
    orvex::batch::SlotScope slot;
    // Calls of about a thousand one-row tablets: a window holds a few thousand buffers.
    orvex::batch::sendBuffers(buffers, sink, 1024 * 1024, ledger, slot);
}

TEST(BatchSenderTakeOnTest, ALongSendKeepsNoSlotOfTheBuffersItHasSent) {
    TakeOnLedger ledger(200);  // 200,000 buffers over one send
    std::vector<std::unique_ptr<RowBuffer>> buffers;
    send(buffers, ledger);

    EXPECT_EQ(ledger.doneRows, ledger.givenRows);
    EXPECT_EQ(ledger.failedRows, 0u);
    ASSERT_GT(ledger.slotsSeen.size(), 200u);
    size_t most = 0;
    for (size_t slots : ledger.slotsSeen) most = std::max(most, slots);
    // A few windows' worth at most, not one slot per buffer ever sent.
    EXPECT_LT(most, 20000u);
    EXPECT_LT(buffers.size(), 20000u);
}

}  // namespace

// The writer's memory budget: room taken for rows through a shard's credit, held while they
// are sent, kept for failures, borrowed by a call larger than the reserve, given back, and
// the waits for it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "batch/MemoryBudget.h"

using orvex::batch::Credit;
using orvex::batch::MemoryBudget;
using Clock = MemoryBudget::Clock;

namespace {

// 10 rows, 1,000 bytes, 200 kept for the send in progress; chunks of 2 rows and 100 bytes.
MemoryBudget small() { return MemoryBudget(10, 1000, 200, 2, 100); }

TEST(MemoryBudgetTest, RowsTakeRoomThroughCreditInChunksAndGiveItBack) {
    MemoryBudget budget(10, 1000, 200, 2, 100);
    EXPECT_EQ(budget.forRows(), 800u);
    Credit credit;
    ASSERT_TRUE(budget.take(credit, 30));
    // A chunk came: 2 rows and 100 bytes, one row of 30 used.
    EXPECT_EQ(credit.rows, 1u);
    EXPECT_EQ(credit.bytes, 70u);
    ASSERT_TRUE(budget.take(credit, 300));  // more than a chunk: what the row needs
    EXPECT_EQ(credit.rows, 0u);
    EXPECT_EQ(credit.bytes, 0u);
    EXPECT_TRUE(budget.fits(800 - 330));
    EXPECT_FALSE(budget.fits(800 - 330 + 1));
    // A row not stored after all: its room back into the credit, then to the pool.
    MemoryBudget::untake(credit, 300);
    budget.giveBack(credit);
    EXPECT_EQ(credit.rows, 0u);
    EXPECT_EQ(credit.bytes, 0u);
    EXPECT_TRUE(budget.fits(800 - 30));
    EXPECT_FALSE(budget.fits(800 - 30 + 1));
    // Nothing held outside shards until rows leave them.
    EXPECT_EQ(budget.heldBytes(), 0u);
}

TEST(MemoryBudgetTest, TheBoundAndTheRowCountRefuseRoom) {
    MemoryBudget budget = small();
    Credit credit;
    EXPECT_FALSE(budget.take(credit, 801));
    EXPECT_EQ(credit.bytes, 0u);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(budget.take(credit, 1)) << i;
    EXPECT_FALSE(budget.take(credit, 1)) << "the 11th row";
    budget.giveBack(credit);
}

TEST(MemoryBudgetTest, SendingRowsHoldTheirRoomUntilDone) {
    MemoryBudget budget = small();
    Credit credit;
    ASSERT_TRUE(budget.take(credit, 800));
    budget.sending(1, 800);
    EXPECT_EQ(budget.sendingRows(), 1u);
    EXPECT_EQ(budget.heldBytes(), 800u);
    EXPECT_FALSE(budget.fits(1));
    budget.done(1, 800);
    EXPECT_EQ(budget.sendingRows(), 0u);
    EXPECT_EQ(budget.heldBytes(), 0u);
    EXPECT_TRUE(budget.fits(800));
}

TEST(MemoryBudgetTest, FailuresKeepRoomOnlyWhenThePoolHasIt) {
    MemoryBudget budget = small();
    ASSERT_TRUE(budget.keep(600));
    EXPECT_EQ(budget.heldBytes(), 600u);
    EXPECT_FALSE(budget.keep(201));
    EXPECT_TRUE(budget.fits(200));
    EXPECT_FALSE(budget.fits(201));
    budget.unkeep(600);
    EXPECT_EQ(budget.heldBytes(), 0u);
    EXPECT_TRUE(budget.fits(800));
}

// In flight counts against the reserve; what passes it is borrowed from the pool while the
// pool has it, so that what is held stays within the bound, and returned when freed.
TEST(MemoryBudgetTest, ACallLargerThanTheReserveBorrowsFromThePool) {
    MemoryBudget budget = small();
    budget.inFlight(150, true);
    EXPECT_TRUE(budget.fits(800)) << "within the reserve: nothing borrowed";
    budget.inFlight(250, true);  // 400 in flight: 200 past the reserve
    EXPECT_EQ(budget.heldBytes(), 400u);
    EXPECT_TRUE(budget.fits(600));
    EXPECT_FALSE(budget.fits(601));
    budget.inFlight(250, false);
    EXPECT_TRUE(budget.fits(800));
    budget.inFlight(150, false);
    EXPECT_EQ(budget.heldBytes(), 0u);
    // The pool full of rows: the borrow takes what is left, and no more.
    Credit credit;
    ASSERT_TRUE(budget.take(credit, 700));
    budget.inFlight(500, true);
    EXPECT_FALSE(budget.fits(1));
    budget.inFlight(500, false);
    EXPECT_TRUE(budget.fits(100));
    EXPECT_FALSE(budget.fits(101));
    MemoryBudget::untake(credit, 700);
    budget.giveBack(credit);
    EXPECT_TRUE(budget.fits(800));
}

// Room set aside for a call larger than the reserve comes out of the pool once, grows only to
// the largest excess asked, and covers such a call in flight before anything is borrowed:
// with the pool full of rows, the call's in flight and the rows together stay within the
// bound.
TEST(MemoryBudgetTest, RoomSetAsideCoversACallLargerThanTheReserve) {
    MemoryBudget budget = small();
    ASSERT_TRUE(budget.setAside(300));
    EXPECT_EQ(budget.setAsideBytes(), 300u);
    EXPECT_TRUE(budget.fits(500));
    EXPECT_FALSE(budget.fits(501)) << "rows have what the room set aside leaves";
    ASSERT_TRUE(budget.setAside(100)) << "a smaller excess is covered already";
    ASSERT_TRUE(budget.setAside(350));  // only the 50 it lacks comes from the pool
    EXPECT_EQ(budget.setAsideBytes(), 350u);
    EXPECT_FALSE(budget.setAside(900)) << "the pool has 450";
    EXPECT_EQ(budget.setAsideBytes(), 350u);
    EXPECT_TRUE(budget.fits(450));
    // The pool full of rows: a call of reserve + set aside borrows nothing.
    Credit credit;
    ASSERT_TRUE(budget.take(credit, 450));
    budget.sending(1, 450);
    budget.inFlight(550, true);
    EXPECT_EQ(budget.heldBytes(), 1000u);
    EXPECT_LE(budget.heldBytes(), budget.maxBytes());
    budget.inFlight(550, false);
    budget.done(1, 450);
    // The room set aside stays, for the next such call.
    EXPECT_EQ(budget.setAsideBytes(), 350u);
    EXPECT_TRUE(budget.fits(450));
    EXPECT_FALSE(budget.fits(451));
    // Room borrowed for a call in flight comes back once set aside covers it.
    budget.inFlight(700, true);  // 150 past the reserve and the room set aside: borrowed
    EXPECT_TRUE(budget.fits(300));
    EXPECT_FALSE(budget.fits(301));
    ASSERT_TRUE(budget.setAside(500));
    EXPECT_TRUE(budget.fits(300));
    EXPECT_FALSE(budget.fits(301));
    budget.inFlight(700, false);
    EXPECT_TRUE(budget.fits(300));
    EXPECT_FALSE(budget.fits(301));
    budget.giveBack(credit);
}

TEST(MemoryBudgetTest, WaitsEndWithRoomWithStopOrAtTheirDeadline) {
    MemoryBudget budget = small();
    Credit credit;
    ASSERT_TRUE(budget.take(credit, 800));
    budget.sending(1, 800);
    // No room and nothing frees it: the deadline ends the wait.
    const auto start = Clock::now();
    EXPECT_FALSE(
        budget.waitForRoom(10, start + std::chrono::milliseconds(20), [] { return false; }));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
    // A stop the waiter is told of ends it at once.
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop = true;
        budget.notify();
    });
    EXPECT_FALSE(budget.waitForRoom(10, Clock::now() + std::chrono::seconds(30),
                                    [&] { return stop.load(); }));
    stopper.join();
    // Room coming back wakes it.
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        budget.done(1, 800);
    });
    EXPECT_TRUE(budget.waitForRoom(800, Clock::now() + std::chrono::seconds(30),
                                   [] { return false; }));
    sender.join();
}

}  // namespace

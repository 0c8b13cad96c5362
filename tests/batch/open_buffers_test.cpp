// A shard's table of open buffers, alone: every buffer put in is found by its key until it
// is taken out, whatever the hashes (all alike, clustered at the table's end so that probes
// wrap, or spread), across growth, removal in the middle of a probe run, and removal of all
// buffers whose time is due.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "batch/OpenBuffers.h"

using orvex::batch::OpenBuffers;
using orvex::batch::RowBuffer;
using Clock = OpenBuffers::Clock;

namespace {

std::unique_ptr<RowBuffer> bufferOf(const std::string& key) {
    auto buffer = std::make_unique<RowBuffer>(nullptr);
    buffer->setKey(key);
    return buffer;
}

// Checks that `table` holds exactly the keys of `expected`, each found under its hash.
void expectHolds(const OpenBuffers& table, const std::map<std::string, uint64_t>& expected) {
    EXPECT_EQ(table.size(), expected.size());
    for (const auto& entry : expected) {
        const size_t slot = table.find(entry.first, entry.second);
        ASSERT_NE(slot, OpenBuffers::npos) << entry.first;
        EXPECT_EQ(table.at(slot).key(), entry.first);
    }
}

}  // namespace

TEST(OpenBuffersTest, FindsWhatItHoldsWhateverTheHashes) {
    const struct Case {
        const char* name;
        uint64_t (*hash)(size_t i, std::mt19937_64& random);
    } cases[] = {
        {"all hashes alike", [](size_t, std::mt19937_64&) -> uint64_t { return 7; }},
        {"clustered at the end, probes wrap",
         [](size_t i, std::mt19937_64&) -> uint64_t { return 13 + 16 * (i % 3); }},
        {"spread", [](size_t, std::mt19937_64& random) -> uint64_t { return random(); }},
        {"std::hash",
         [](size_t i, std::mt19937_64&) -> uint64_t {
             return OpenBuffers::hashOf("root.sg.d" + std::to_string(i));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 random(1);
        OpenBuffers table;
        std::map<std::string, uint64_t> expected;
        EXPECT_EQ(table.find("root.sg.d0", 0), OpenBuffers::npos);
        // Inserts grow the table; removes at random take buffers out of the middle of runs.
        for (size_t round = 0; round < 2000; ++round) {
            const std::string key = "root.sg.d" + std::to_string(round);
            const uint64_t hash = c.hash(round, random);
            table.reserveOne();
            table.insert(hash, bufferOf(key), Clock::time_point());
            expected[key] = hash;
            if (random() % 3 == 0) {
                auto victim = expected.begin();
                std::advance(victim, random() % expected.size());
                const size_t slot = table.find(victim->first, victim->second);
                ASSERT_NE(slot, OpenBuffers::npos) << victim->first;
                EXPECT_EQ(table.remove(slot)->key(), victim->first);
                EXPECT_EQ(table.find(victim->first, victim->second), OpenBuffers::npos);
                expected.erase(victim);
            }
            if (round % 97 == 0) expectHolds(table, expected);
        }
        expectHolds(table, expected);
        EXPECT_EQ(table.find("root.sg.absent", 7), OpenBuffers::npos);
    }
}

TEST(OpenBuffersTest, RemovesEveryDueBufferAndKeepsTheRest) {
    const Clock::time_point start = Clock::now();
    for (const bool alike : {true, false}) {
        SCOPED_TRACE(alike ? "all hashes alike" : "std::hash");
        OpenBuffers table;
        std::map<std::string, uint64_t> kept;
        for (size_t i = 0; i < 500; ++i) {
            const std::string key = "root.sg.d" + std::to_string(i);
            const uint64_t hash = alike ? 3 : OpenBuffers::hashOf(key);
            table.reserveOne();
            table.insert(hash, bufferOf(key), start + std::chrono::seconds(i % 5));
            if (i % 5 >= 2) kept[key] = hash;
        }
        std::vector<std::string> taken;
        const Clock::time_point earliest = table.removeUnless(
            [&](const OpenBuffers::Slot& slot) {
                return slot.due >= start + std::chrono::seconds(2);
            },
            [&](std::unique_ptr<RowBuffer> buffer) { taken.push_back(buffer->key()); });
        EXPECT_EQ(taken.size(), 200u);
        EXPECT_EQ(earliest, start + std::chrono::seconds(2));
        expectHolds(table, kept);
        for (const std::string& key : taken) {
            EXPECT_EQ(kept.count(key), 0u) << key;
            EXPECT_EQ(table.find(key, alike ? 3 : OpenBuffers::hashOf(key)), OpenBuffers::npos);
        }
        EXPECT_EQ(table.removeUnless([](const OpenBuffers::Slot&) { return false; },
                                     [](std::unique_ptr<RowBuffer>) {}),
                  Clock::time_point::max());
        EXPECT_TRUE(table.empty());
    }
}

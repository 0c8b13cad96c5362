// Several threads produce sensor points one at a time; one BatchWriter gathers them into a
// tablet per device and sends those in the background. At the end the writer is closed
// and the rows are counted with a query.
//
//   batch_writer [host] [port]        (default 127.0.0.1 6667)

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "BatchWriter.h"
#include "Exceptions.h"
#include "Session.h"
#include "SessionDataSet.h"

namespace {

constexpr int kProducers = 4;
constexpr int kPointsPerProducer = 2500;
const std::string kDevicePrefix = "root.batchdemo.sensor";

// One producer: its own device, a point every "second", temperature and humidity, with the
// humidity missing (null) on every tenth point. add() raises the failures of earlier sends
// (a BatchWriteException); the producer stops at the first and counts it, since an
// exception leaving a thread would end the program.
void produce(BatchWriter& writer, int producer, std::atomic<int>& failures) {
    const std::string device = kDevicePrefix + std::to_string(producer);
    const std::vector<std::string> names{"temperature", "humidity"};
    const std::vector<TSDataType::TSDataType> types{TSDataType::DOUBLE, TSDataType::FLOAT};
    try {
        for (int i = 0; i < kPointsPerProducer; ++i) {
            double temperature = 20.0 + (i % 50) * 0.1;
            float humidity = 40.0f + static_cast<float>(i % 7);
            std::vector<char*> values{reinterpret_cast<char*>(&temperature),
                                      i % 10 == 0 ? nullptr : reinterpret_cast<char*>(&humidity)};
            writer.add(device, 1700000000000 + i * 1000LL, names, types, values);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", device.c_str(), e.what());
        ++failures;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string host = argc > 1 ? argv[1] : "127.0.0.1";
    const int port = argc > 2 ? std::atoi(argv[2]) : 6667;
    try {
        Session session(host, port);
        session.open();
        {
            BatchWriterOptions options;
            options.maxRowsPerTablet = 1000;  // a tablet goes out every 1000 rows of a device
            options.maxDelayMs = 200;         // or 200 ms after its first row, whichever first
            BatchWriter writer(session, options);
            writer.setErrorCallback([](const BatchWriteFailure& failure) {
                std::fprintf(stderr, "%zu rows not stored: %s\n", failure.rows,
                             failure.message.c_str());
            });
            std::atomic<int> failures{0};
            std::vector<std::thread> producers;
            for (int p = 0; p < kProducers; ++p) {
                producers.emplace_back([&writer, &failures, p] { produce(writer, p, failures); });
            }
            for (auto& t : producers) t.join();
            writer.close();  // sends what is left; raises if rows were not stored
            if (failures > 0) {
                std::fprintf(stderr, "batch_writer failed: %d producers stopped\n",
                             failures.load());
                return 1;
            }
        }
        int wrong = 0;
        for (int p = 0; p < kProducers; ++p) {
            auto rows =
                session.executeQueryStatement("SELECT * FROM " + kDevicePrefix + std::to_string(p));
            int count = 0;
            while (rows->hasNext()) {
                rows->next();
                ++count;
            }
            std::printf("%s%d: %d rows\n", kDevicePrefix.c_str(), p, count);
            if (count != kPointsPerProducer) ++wrong;
        }
        session.close();
        if (wrong != 0) {
            std::fprintf(stderr, "batch_writer failed: %d devices do not hold their %d rows\n",
                         wrong, kPointsPerProducer);
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "batch_writer failed: %s\n", e.what());
        return 1;
    }
    return 0;
}

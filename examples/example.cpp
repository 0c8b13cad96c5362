// Opens a session to a node, creates a database and its time series, writes a tablet and
// two records, reads the rows back with a query and prints them.
//
//   example [host] [port]        (default 127.0.0.1 6667)
//
// scripts/example.sh starts a local test node and runs this program against it.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "Session.h"
#include "SessionDataSet.h"
#include "Tablet.h"

namespace {

const std::string kDatabase = "root.demo";
const std::string kDevice = "root.demo.wf01.wt01";

// Three rows of typed columns, with a null cell in the second row.
Tablet demoTablet() {
    Tablet tablet(kDevice,
                  {{"temperature", TSDataType::FLOAT},
                   {"status", TSDataType::BOOLEAN},
                   {"count", TSDataType::INT64}},
                  3);
    const int64_t start = 1700000000000;
    for (size_t row = 0; row < 3; ++row) {
        tablet.addTimestamp(row, start + static_cast<int64_t>(row) * 1000);
        tablet.addValue("temperature", row, 20.5f + static_cast<float>(row));
        tablet.addValue("status", row, row % 2 == 0);
        tablet.addValue("count", row, static_cast<int64_t>(row * 100));
    }
    tablet.bitMaps[0].mark(1);  // no temperature in row 1
    return tablet;
}

// A second run on the same node finds the database there already: the server refuses with
// code 903, which this program takes as done.
void createDatabaseOnce(Session& session) {
    try {
        session.createDatabase(kDatabase);
    } catch (const ExecutionException& e) {
        if (e.status.code != 903) throw;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string host = argc > 1 ? argv[1] : "127.0.0.1";
    const int port = argc > 2 ? std::atoi(argv[2]) : 6667;
    try {
        Session session(host, port);  // the default login
        session.open();
        std::printf("connected to %s:%d\n", host.c_str(), port);

        createDatabaseOnce(session);
        const std::vector<std::pair<std::string, TSDataType::TSDataType>> series = {
            {"temperature", TSDataType::FLOAT},
            {"status", TSDataType::BOOLEAN},
            {"count", TSDataType::INT64},
        };
        for (const auto& s : series) {
            const std::string path = kDevice + "." + s.first;
            if (!session.checkTimeseriesExists(path)) {
                session.createTimeseries(path, s.second, TSEncoding::PLAIN,
                                         CompressionType::UNCOMPRESSED);
            }
        }

        Tablet tablet = demoTablet();
        session.insertTablet(tablet, /*sorted=*/true);  // raises the library's exceptions
        session.insertRecord(kDevice, 1700000003000, {"temperature", "status", "count"},
                             {"24.5", "true", "300"});
        session.insertRecord(kDevice, 1700000004000, {"count"}, {"400"});

        std::unique_ptr<SessionDataSet> rows =
            session.executeQueryStatement("SELECT * FROM " + kDevice);
        std::string header;
        for (const std::string& name : rows->getColumnNames()) {
            header += (header.empty() ? "" : "\t") + name;
        }
        std::printf("%s\n", header.c_str());
        size_t count = 0;
        while (rows->hasNext()) {
            std::printf("%s", rows->next()->toString().c_str());
            ++count;
        }
        rows.reset();  // closes the query on the server
        std::printf("read %zu rows back\n", count);

        session.close();
        if (count != 5) {
            std::fprintf(stderr, "example failed: read %zu rows back, not 5\n", count);
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "example failed: %s\n", e.what());
        return 1;
    }
}

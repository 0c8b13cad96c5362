// The table model: a table session writes rows of a table (a TAG column names the device,
// FIELD columns hold the values) and reads them back.
//
//   table_example [host] [port]        (default 127.0.0.1 6667)

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "SessionBuilder.h"
#include "TableSession.h"

int main(int argc, char** argv) {
    const std::string host = argc > 1 ? argv[1] : "127.0.0.1";
    const int port = argc > 2 ? std::atoi(argv[2]) : 6667;
    try {
        TableSessionBuilder builder;
        builder.host(host)->rpcPort(port);
        std::shared_ptr<TableSession> session = builder.build();  // opened
        // A node refuses a session on a database it does not have, so the database is made
        // first and then taken with USE. Once it exists, a builder given database("factory")
        // opens a session on it directly. A refused statement raises a plain OrvexException
        // whose text starts with the server's code: 903 says a run before this one made it.
        try {
            session->executeNonQueryStatement("CREATE DATABASE factory");
        } catch (const OrvexException& e) {
            if (std::string(e.what()).rfind("903: ", 0) != 0) throw;
        }
        session->executeNonQueryStatement("USE factory");

        Tablet tablet("sensors",
                      {{"plant", TSDataType::STRING},
                       {"temperature", TSDataType::DOUBLE},
                       {"running", TSDataType::BOOLEAN}},
                      {ColumnCategory::TAG, ColumnCategory::FIELD, ColumnCategory::FIELD}, 4);
        const char* plants[] = {"north", "south"};
        for (size_t row = 0; row < 4; ++row) {
            tablet.addTimestamp(row, 1000 * static_cast<int64_t>(row / 2 + 1));
            tablet.addValue("plant", row, plants[row % 2]);
            tablet.addValue("temperature", row, 20.0 + static_cast<double>(row));
            tablet.addValue("running", row, row != 3);
        }
        session->insert(tablet);

        // Table results name their columns as the table does, "time" among them.
        auto rows = session->executeQueryStatement("SELECT * FROM sensors");
        SessionDataSet::DataIterator it = rows->getIterator();
        size_t count = 0;
        while (it.next()) {
            std::printf("%lld\t%s\t%.1f\t%s\n", static_cast<long long>(it.getLong("time").value()),
                        it.getString("plant").value().c_str(), it.getDouble("temperature").value(),
                        it.getBoolean("running").value() ? "running" : "stopped");
            ++count;
        }
        rows.reset();
        session->close();
        if (count != 4) {
            std::fprintf(stderr, "table_example failed: read %zu rows back, not 4\n", count);
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "table_example failed: %s\n", e.what());
        return 1;
    }
}

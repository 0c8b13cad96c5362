// Writes a tablet with a null cell, then reads it back cell by cell with typed getters.
//
//   typed_read_example [host] [port] [device]        (default 127.0.0.1 6667 root.typed.d1)
//
// Result columns of the tree model carry full paths: the column of measurement "i32" of
// device root.typed.d1 is "root.typed.d1.i32". Getters by index count from 1, "Time" first.
// A device whose series exist with other types (say a FLOAT "temperature") refuses the
// tablet: the program prints the refusal and exits with status 1.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "Session.h"

int main(int argc, char** argv) {
    const std::string host = argc > 1 ? argv[1] : "127.0.0.1";
    const int port = argc > 2 ? std::atoi(argv[2]) : 6667;
    const std::string device = argc > 3 ? argv[3] : "root.typed.d1";
    try {
        Session session(host, port);
        session.open();

        Tablet tablet(device,
                      {{"i32", TSDataType::INT32},
                       {"i64", TSDataType::INT64},
                       {"temperature", TSDataType::DOUBLE},
                       {"note", TSDataType::TEXT}},
                      3);
        for (size_t row = 0; row < 3; ++row) {
            tablet.addTimestamp(row, 1000 * static_cast<int64_t>(row + 1));
            tablet.addValue("i32", row, static_cast<int32_t>(row));
            // addValue takes int32_t or int64_t, not long long: convert first.
            tablet.addValue("i64", row, static_cast<int64_t>(row) * 1000000000000);
            tablet.addValue("temperature", row, 20.0 + 0.5 * static_cast<double>(row));
            tablet.addValue("note", row, "row " + std::to_string(row));
        }
        tablet.bitMaps[3].mark(1);  // row 1 has no note
        // The one-argument insertTablet raises a plain std::exception, not OrvexException:
        // the handler below catches std::exception for it.
        session.insertTablet(tablet);

        auto rows = session.executeQueryStatement("SELECT * FROM " + device);
        SessionDataSet::DataIterator it = rows->getIterator();
        while (it.next()) {
            const int64_t time = it.getLongByIndex(1).value();   // 1: "Time"
            const int32_t i32 = it.getInt(device + ".i32").value();  // by full path
            const int64_t i64 = it.getLongByIndex(3).value();    // 3: the second value column
            const double temperature = it.getDouble(device + ".temperature").value();
            const Optional<std::string> note = it.getString(device + ".note");
            std::printf("%lld\t%d\t%lld\t%.1f\t%s\n", static_cast<long long>(time), i32,
                        static_cast<long long>(i64), temperature,
                        note.is_initialized() ? note.value().c_str() : "(null)");
        }
        rows.reset();
        session.close();
        return 0;
    } catch (const std::exception& e) {  // OrvexException and the plain ones alike
        std::fprintf(stderr, "typed_read_example failed: %s\n", e.what());
        return 1;
    }
}

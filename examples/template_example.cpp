// Schema templates: one set of measurements, declared once and set on a path, that every
// device below the path shares. This program makes a template, adds a measurement to it,
// sets it on a database, writes a record to a device there and reads it back.
//
//   template_example [host] [port]        (default 127.0.0.1 6667)
//
// It may run any number of times against one node: the database and the template are made,
// extended and set only when missing (a server refuses setting one template twice on a path).

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "Session.h"

namespace {

const std::string kDatabase = "root.tmpldemo";
const std::string kTemplate = "weather_station";
const std::string kDevice = kDatabase + ".station1";

// The server refuses with code 903 when the database is there already.
void createDatabaseOnce(Session& session) {
    try {
        session.createDatabase(kDatabase);
    } catch (const ExecutionException& e) {
        if (e.status.code != 903) throw;
    }
}

// A template of two FLOAT measurements, set on the database: its devices have them from
// their first write on. Measurements may also sit under inner nodes (InternalNode).
void createTemplateOnce(Session& session) {
    // checkTemplateExists answers false for a template the server does not know (the
    // library still logs the server's answer as an ERROR line, as for every failed query).
    if (session.checkTemplateExists(kTemplate)) return;
    Template weather(kTemplate, /*isAligned=*/false);
    for (const char* name : {"temperature", "humidity"}) {
        weather.addToTemplate(std::make_shared<MeasurementNode>(
            name, TSDataType::FLOAT, TSEncoding::PLAIN, CompressionType::UNCOMPRESSED));
    }
    session.createSchemaTemplate(weather);
    session.setSchemaTemplate(kTemplate, kDatabase);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string host = argc > 1 ? argv[1] : "127.0.0.1";
    const int port = argc > 2 ? std::atoi(argv[2]) : 6667;
    try {
        Session session(host, port);
        session.open();
        createDatabaseOnce(session);
        createTemplateOnce(session);
        // A template grows after it is made; its devices gain the new measurement.
        if (!session.isMeasurementInTemplate(kTemplate, "pressure")) {
            session.addUnalignedMeasurementsInTemplate(kTemplate, "pressure", TSDataType::DOUBLE,
                                                       TSEncoding::PLAIN,
                                                       CompressionType::UNCOMPRESSED);
        }
        std::printf("template %s, %d measurements:", kTemplate.c_str(),
                    session.countMeasurementsInTemplate(kTemplate));
        for (const std::string& path : session.showMeasurementsInTemplate(kTemplate)) {
            std::printf(" %s", path.c_str());
        }
        std::printf("\n");

        // Values of the typed record form are passed by address, in the template's types.
        float temperature = 18.5f;
        float humidity = 61.0f;
        double pressure = 1013.25;
        session.insertRecord(kDevice, 1700000000000, {"temperature", "humidity", "pressure"},
                             {TSDataType::FLOAT, TSDataType::FLOAT, TSDataType::DOUBLE},
                             {reinterpret_cast<char*>(&temperature),
                              reinterpret_cast<char*>(&humidity),
                              reinterpret_cast<char*>(&pressure)});

        auto rows = session.executeQueryStatement("SELECT * FROM " + kDevice);
        size_t count = 0;
        while (rows->hasNext()) {
            std::printf("%s", rows->next()->toString().c_str());
            ++count;
        }
        rows.reset();
        session.close();
        if (count != 1) {
            std::fprintf(stderr, "template_example failed: read %zu rows back, not 1\n", count);
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "template_example failed: %s\n", e.what());
        return 1;
    }
}

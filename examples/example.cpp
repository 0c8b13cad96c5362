// Builds a small tablet with typed columns and null cells, encodes it the way a tablet
// insert does, and prints what would be sent. Arguments (host and port of a node) are
// accepted for the session-based version of this example and not used yet.

#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "SessionUtils.h"
#include "Tablet.h"

namespace {

// Prints bytes as hex, 16 per line, with their offset.
void dump(const char* title, const std::string& bytes) {
    std::printf("%s (%zu bytes)\n", title, bytes.size());
    for (size_t i = 0; i < bytes.size(); i += 16) {
        std::printf("  %04zx ", i);
        for (size_t j = i; j < i + 16 && j < bytes.size(); ++j) {
            std::printf(" %02x", static_cast<unsigned char>(bytes[j]));
        }
        std::printf("\n");
    }
}

const char* typeName(TSDataType::TSDataType type) {
    switch (type) {
        case TSDataType::BOOLEAN: return "BOOLEAN";
        case TSDataType::INT32: return "INT32";
        case TSDataType::INT64: return "INT64";
        case TSDataType::FLOAT: return "FLOAT";
        case TSDataType::DOUBLE: return "DOUBLE";
        case TSDataType::TEXT: return "TEXT";
        case TSDataType::TIMESTAMP: return "TIMESTAMP";
        case TSDataType::DATE: return "DATE";
        case TSDataType::BLOB: return "BLOB";
        case TSDataType::STRING: return "STRING";
        case TSDataType::OBJECT: return "OBJECT";
        default: return "?";
    }
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    try {
        const std::vector<std::pair<std::string, TSDataType::TSDataType>> schemas = {
            {"temperature", TSDataType::FLOAT},
            {"status", TSDataType::BOOLEAN},
            {"count", TSDataType::INT64},
            {"note", TSDataType::TEXT},
            {"day", TSDataType::DATE},
            {"unused", TSDataType::INT32},
        };
        Tablet tablet("root.demo.wf01.wt01", schemas, 8);

        const int64_t start = 1700000000000;
        for (size_t row = 0; row < 3; ++row) {
            tablet.addTimestamp(row, start + static_cast<int64_t>(row) * 1000);
            tablet.addValue("temperature", row, 20.5f + static_cast<float>(row));
            tablet.addValue("status", row, row % 2 == 0);
            tablet.addValue("count", row, static_cast<int64_t>(row * 100));
            tablet.addValue("note", row, "row " + std::to_string(row));
            tablet.addValue("day", row, OrvexDate(2024, 6, static_cast<int32_t>(row) + 1));
            tablet.bitMaps[5].mark(row);  // "unused" holds no value at all
        }
        tablet.bitMaps[0].mark(1);  // no temperature in row 1
        tablet.bitMaps[3].mark(2);  // no note in row 2

        std::printf("tablet %s: %zu rows of capacity %zu\n", tablet.deviceId.c_str(),
                    tablet.rowSize, tablet.maxRowNumber);
        for (size_t c = 0; c < tablet.schemas.size(); ++c) {
            std::printf("  column %zu %-12s %-8s nulls:", c, tablet.schemas[c].first.c_str(),
                        typeName(tablet.schemas[c].second));
            for (size_t r = 0; r < tablet.rowSize; ++r) {
                std::printf(" %c", tablet.bitMaps[c].isMarked(r) ? 'x' : '.');
            }
            std::printf("\n");
        }

        // The insert path drops all-null field columns first, then encodes what is left.
        std::shared_ptr<const Tablet> toSend = SessionUtils::filterNullColumns(tablet);
        if (!toSend) {
            std::printf("every column is null: nothing would be sent\n");
            return 0;
        }
        std::printf("columns sent:");
        for (const auto& column : toSend->schemas) std::printf(" %s", column.first.c_str());
        std::printf("\n");
        dump("timestamps", SessionUtils::getTime(*toSend));
        dump("values (cells per column, then a null flag and mask per column)",
             SessionUtils::getValue(*toSend));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "example failed: %s\n", e.what());
        return 1;
    }
}

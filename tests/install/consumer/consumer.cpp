// A user of the installed library: prints the version it was built against, builds a
// tablet, encodes it, prints a result cell, catches one of the library's exceptions and
// prints a row. It sees only the installed headers and is compiled with no flag of the
// library's own; install_test.sh compares its output.

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "Field.h"
#include "OrvexVersion.h"
#include "RowRecord.h"
#include "SessionUtils.h"
#include "Tablet.h"

namespace {

std::string hex(const std::string& bytes) {
    std::string text;
    char digits[3];
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        text += digits;
    }
    return text;
}

}  // namespace

int main() {
    std::cout << "version " << ORVEX_VERSION_STRING << "\n";
    Tablet tablet("root.sg.d1", {{"s1", TSDataType::INT32}, {"s2", TSDataType::TEXT}}, 2);
    tablet.addTimestamp(0, 1000);
    tablet.addValue(0, 0, int32_t{7});
    tablet.addValue("s2", 0, std::string("a"));
    std::cout << "time " << hex(SessionUtils::getTime(tablet)) << "\n";
    std::cout << "values " << hex(SessionUtils::getValue(tablet)) << "\n";

    // Thrown inside the library, caught here by its type.
    try {
        tablet.addValue("missing", 0, int32_t{1});
        std::cout << "no exception\n";
    } catch (const SchemaNotFoundException& e) {
        std::cout << "caught " << e.what() << "\n";
    }

    Field field(TSDataType::INT64);
    field.longValue = int64_t{42};
    std::cout << "field " << field.longValue.value() << (field.isNull() ? " null" : " set") << "\n";
    std::cout << "row " << RowRecord(1000, {field}).toString();
    return 0;
}

// Links orvex::orvex_session taken in with add_subdirectory: sees the public headers only.

#include <iostream>

#include "Field.h"
#include "SessionUtils.h"
#include "Tablet.h"

int main() {
    Tablet tablet("root.sg.d1", {{"s1", TSDataType::INT64}}, 1);
    tablet.addTimestamp(0, 1);
    tablet.addValue(0, 0, int64_t{5});
    Field field(TSDataType::INT64);
    field.longValue = int64_t{5};
    std::cout << SessionUtils::getValue(tablet).size() << " " << field.longValue.value() << "\n";
    return 0;
}

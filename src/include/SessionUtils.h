#ifndef ORVEX_SESSION_UTILS_H
#define ORVEX_SESSION_UTILS_H

#include <memory>
#include <string>

#include "OrvexExport.h"
#include "Tablet.h"

// Turns a tablet into the bytes of a tablet insert request. Stateless; the tablet is only
// read and must not change while a function runs. Every function checks the tablet's public
// members for consistency first and throws instead of reading out of bounds.
class ORVEX_EXPORT SessionUtils {
public:
    // rowSize big-endian int64 timestamps.
    static std::string getTime(const Tablet& tablet);

    // Value section (each column's cells of the rows in use, null cells as their kind's
    // placeholder), then the null section (per column a flag byte and, when any bit of its
    // mask is set, its first rowSize/8 + 1 mask bytes).
    static std::string getValue(const Tablet& tablet);

    // The same encodings written into `out`, replacing its content. The bytes `out` already
    // holds are written over in place, so passing back the string of the previous call (a
    // buffer kept per sender) costs no allocation and no zero-filling when the new encoding is
    // not longer. On failure `out` is left empty (its capacity kept).
    static void getTimeInto(const Tablet& tablet, std::string& out);
    static void getValueInto(const Tablet& tablet, std::string& out);

    // The tablet without its FIELD columns whose rows in use are all null: the argument
    // itself behind a non-owning pointer when nothing is dropped (it must then outlive the
    // pointer), a reduced deep copy when some are, an empty pointer when all are.
    static std::shared_ptr<const Tablet> filterNullColumns(const Tablet& tablet);

    // Whether every row in use has the device key of row 0.
    static bool isTabletContainsSingleDevice(const Tablet& tablet);
};

#endif  // ORVEX_SESSION_UTILS_H

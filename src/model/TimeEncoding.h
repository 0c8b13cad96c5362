#ifndef ORVEX_MODEL_TIME_ENCODING_H
#define ORVEX_MODEL_TIME_ENCODING_H

#include <string>

#include "Tablet.h"

namespace orvex {

// SessionUtils::getTimeInto that also tells whether the times it encoded never decrease.
// The insert calls encode a tablet's times this way before they know its order: a tablet in
// time order (the usual case) is then encoded without a pass of its own for the order test;
// one whose times decrease is sorted and its times encoded again.
bool getTimeIntoTestingOrder(const Tablet& tablet, std::string& out);

}  // namespace orvex

#endif  // ORVEX_MODEL_TIME_ENCODING_H

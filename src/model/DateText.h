#ifndef ORVEX_MODEL_DATE_TEXT_H
#define ORVEX_MODEL_DATE_TEXT_H

#include <string>

#include "OrvexDate.h"

namespace orvex {
// "%04d-%02d-%02d" of the three numbers, uncut, whether or not the date is set.
std::string dateText(const OrvexDate& date);
}  // namespace orvex

#endif  // ORVEX_MODEL_DATE_TEXT_H

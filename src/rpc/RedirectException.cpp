#include "RedirectException.h"

// Out of line so that the exception's type information is emitted once, in the library.
RedirectException::~RedirectException() = default;

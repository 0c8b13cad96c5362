/*
 * Builds a Session from a session builder: a null builder is rejected with std::invalid_argument
 * before the builder's settings are read and handed to the settings constructor.
 */
#include <stdexcept>

#include "Session.h"
#include "SessionBuilder.h"
#include "session/SessionImpl.h"

namespace {

const AbstractSessionBuilder& requireBuilder(const AbstractSessionBuilder* builder) {
    if (builder == nullptr) throw std::invalid_argument("Session builder must not be null");
    return *builder;
}

}  // namespace

Session::Session(AbstractSessionBuilder* builder)
    : Session(orvex::SessionSettings::fromBuilder(requireBuilder(builder))) {}

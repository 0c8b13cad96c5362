#ifndef ORVEX_RPC_WIRE_CONVERTERS_H
#define ORVEX_RPC_WIRE_CONVERTERS_H

#include <map>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "RedirectException.h"
#include "common_types.h"

// Conversions between the wire's endpoint and status records and the library's own.
// Values are copied as they are: no validation, trimming or name resolution.

Endpoint endpointFromThrift(const TEndPoint& endpoint);
std::vector<Endpoint> endpointListFromThrift(const std::vector<TEndPoint>& endpoints);
std::map<std::string, Endpoint> endpointMapFromThrift(
    const std::map<std::string, TEndPoint>& endpoints);
TEndPoint endpointToThrift(const Endpoint& endpoint);

// Code and message (empty when the server sent none); nothing else is carried.
Status statusFromThrift(const TSStatus& status);

#endif  // ORVEX_RPC_WIRE_CONVERTERS_H

/*
 * Copies endpoint and status records field by field between the wire's Thrift types and the
 * library's own types.
 */
#include "rpc/WireConverters.h"

Endpoint endpointFromThrift(const TEndPoint& endpoint) {
    Endpoint converted;
    converted.ip = endpoint.ip;
    converted.port = endpoint.port;
    return converted;
}

std::vector<Endpoint> endpointListFromThrift(const std::vector<TEndPoint>& endpoints) {
    std::vector<Endpoint> converted;
    // Reserved to the input's size, so pushing each converted endpoint never reallocates.
    converted.reserve(endpoints.size());
    for (const TEndPoint& endpoint : endpoints) {
        converted.push_back(endpointFromThrift(endpoint));
    }
    return converted;
}

std::map<std::string, Endpoint> endpointMapFromThrift(
    const std::map<std::string, TEndPoint>& endpoints) {
    std::map<std::string, Endpoint> converted;
    for (const auto& entry : endpoints) {
        // The source map is already sorted by key, so hinting at the end lets each insert go in
        // without a search, and keys stay unique as they were in the source.
        converted.emplace_hint(converted.end(), entry.first, endpointFromThrift(entry.second));
    }
    return converted;
}

TEndPoint endpointToThrift(const Endpoint& endpoint) {
    TEndPoint converted;
    converted.__set_ip(endpoint.ip);
    converted.__set_port(endpoint.port);
    return converted;
}

Status statusFromThrift(const TSStatus& status) {
    Status converted;
    converted.code = status.code;
    converted.message = status.message;
    return converted;
}

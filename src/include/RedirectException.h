#ifndef ORVEX_REDIRECT_EXCEPTION_H
#define ORVEX_REDIRECT_EXCEPTION_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "OrvexExport.h"

// A node address as the library keeps it (the twin of the wire's TEndPoint).
struct ORVEX_EXPORT Endpoint {
    std::string ip;
    int32_t port = 0;
};

// A server's recommendation to send requests to other nodes. Raised only for a status that
// passed as success, so the request itself succeeded. Each constructor fills exactly one of
// the three members:
// - endPoint: the node recommended by the status itself (single-device writes, queries);
// - deviceEndPointMap: the node per device of a multi-device write;
// - endPointList: one node per sub-status, entry i for sub-request i; an entry with empty ip
//   and port 0 stands for a sub-status that recommended nothing.
class ORVEX_EXPORT RedirectException : public OrvexException {
public:
    RedirectException(const std::string& message, const Endpoint& endpoint)
        : OrvexException(message), endPoint(endpoint) {}
    RedirectException(const std::string& message, const std::map<std::string, Endpoint>& deviceMap)
        : OrvexException(message), deviceEndPointMap(deviceMap) {}
    RedirectException(const std::string& message, const std::vector<Endpoint>& endpoints)
        : OrvexException(message), endPointList(endpoints) {}
    RedirectException(const RedirectException&) = default;
    ~RedirectException() override;

    Endpoint endPoint;
    std::map<std::string, Endpoint> deviceEndPointMap;
    std::vector<Endpoint> endPointList;
};

#endif  // ORVEX_REDIRECT_EXCEPTION_H

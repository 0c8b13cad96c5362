/*
 * Turns node address text into endpoints and comparable spellings: it splits "host:port" at the
 * last colon, reads the port with strtol, recognises wildcard addresses, and rewrites numeric IPv4
 * and IPv6 text through getaddrinfo and getnameinfo. The functions share no state; isBracketed
 * serves both the parser and the wildcard test.
 */
#include "connection/UrlUtils.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <netdb.h>
#include <sys/socket.h>

namespace {

bool isBracketed(const std::string& text) {
    return text.size() >= 2 && text.front() == '[' && text.back() == ']';
}

}  // namespace

// std::stoi without its exceptions.
UrlUtils::PortText UrlUtils::readPort(const std::string& text, int32_t* port) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // errno is cleared first because strtol sets ERANGE on overflow but never clears it, so a
    // stale value would misreport a valid port.
    errno = 0;
    long value = std::strtol(begin, &end, 10);
    if (end == begin) {
        return PortText::NoDigits;
    }
    // long may be wider than int32_t, so both checks are needed: "3000000000" reads without ERANGE
    // on LP64 yet is OutOfRange here.
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        return PortText::OutOfRange;
    }
    *port = static_cast<int32_t>(value);
    return PortText::Number;
}

TEndPoint UrlUtils::parseTEndPointIpv4AndIpv6Url(const std::string& endPointUrl) {
    TEndPoint endPoint;
    if (endPointUrl.empty()) {
        return endPoint;
    }
    // Splitting at the last colon lets "[::1]:6667" give the host "[::1]" and the port "6667".
    size_t separator = endPointUrl.rfind(PORT_SEPARATOR);
    if (separator == std::string::npos) {
        endPoint.__set_ip(endPointUrl);
        return endPoint;
    }
    std::string host = endPointUrl.substr(0, separator);
    if (isBracketed(host) && host.compare(0, 1, ABB_COLON) == 0) {
        host = host.substr(1, host.size() - 2);
    }
    int32_t port = 0;
    if (readPort(endPointUrl.substr(separator + 1), &port) == PortText::Number) {
        endPoint.__set_ip(host);
        endPoint.__set_port(port);
    } else {
        // A port that does not read, as in "host:abc", keeps the whole text as the ip, with port
        // 0.
        endPoint.__set_ip(endPointUrl);
    }
    return endPoint;
}

bool UrlUtils::isWildcardAddress(const std::string& address) {
    if (address.empty()) {
        return false;
    }
    const std::string core = isBracketed(address) ? address.substr(1, address.size() - 2) : address;
    if (core == "0.0.0.0") {
        return true;
    }
    // "0:0::0" passes, while "000" fails for lack of a colon.
    return !core.empty() && core.find_first_not_of("0:") == std::string::npos &&
           core.find(':') != std::string::npos;
}

std::string UrlUtils::canonicalAddress(const std::string& address) {
    if (address.empty()) {
        return address;
    }
    // The same numeric reading the socket's own resolution applies when it connects, so
    // that two spellings compare equal exactly when they reach the same address.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    // With AI_NUMERICHOST a host name fails at once, with no DNS query, and comes back unchanged.
    if (getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return address;
    }
    char text[NI_MAXHOST];
    const int rc = getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof(text), nullptr, 0,
                               NI_NUMERICHOST);
    // The list is freed only after getnameinfo, because found->ai_addr points into it.
    freeaddrinfo(found);
    return rc == 0 ? std::string(text) : address;
}

TEndPoint UrlUtils::canonicalEndPoint(const TEndPoint& endPoint) {
    TEndPoint canonical = endPoint;
    canonical.ip = canonicalAddress(endPoint.ip);
    return canonical;
}

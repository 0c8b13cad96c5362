#ifndef ORVEX_CONNECTION_URL_UTILS_H
#define ORVEX_CONNECTION_URL_UTILS_H

#include <string>

#include "common_types.h"

// Text rules on node addresses. Pure functions; safe from any thread.
class UrlUtils {
public:
    UrlUtils() = delete;

    // "host:port" into an endpoint, split at the last ':'; a bracketed host ("[::1]:6667")
    // loses its brackets. The port is read like std::stoi (leading blanks, a sign, digits,
    // anything after them ignored); when it cannot be read or does not fit an int32 the
    // whole text becomes the address and the port stays 0. A text without ':' is an
    // address without port. The port is not range-checked.
    static TEndPoint parseTEndPointIpv4AndIpv6Url(const std::string& endPointUrl);

    // How a port text reads, by the same rule: a number, no digits at all, or a number that
    // does not fit an int32.
    enum class PortText { Number, NoDigits, OutOfRange };
    // Reads `text` into *port when it reads as a Number; leaves *port alone otherwise.
    static PortText readPort(const std::string& text, int32_t* port);

    // True for addresses a client cannot connect to: "0.0.0.0", or a text of only '0' and
    // ':' with at least one ':' ("::", "0:0::0"), either of them optionally in brackets.
    static bool isWildcardAddress(const std::string& address);

    // The one spelling of the node an address names, for comparing endpoints: numeric IPv4
    // and IPv6 text as the resolver reads it, written back in its canonical form
    // ("127.0.0.01" and "127.000.000.001" give "127.0.0.1", "0:0:0:0:0:0:0:1" gives "::1");
    // any other text (a host name, a bracketed or malformed address) is returned as given.
    // Does no name lookup.
    static std::string canonicalAddress(const std::string& address);
    // `endPoint` with its ip in canonical form.
    static TEndPoint canonicalEndPoint(const TEndPoint& endPoint);

private:
    static constexpr char PORT_SEPARATOR[] = ":";
    static constexpr char ABB_COLON[] = "[";
};

#endif  // ORVEX_CONNECTION_URL_UTILS_H

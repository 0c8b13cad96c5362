#ifndef ORVEX_SESSION_PLAIN_EXCEPTION_H
#define ORVEX_SESSION_PLAIN_EXCEPTION_H

#include <exception>
#include <string>
#include <utility>

namespace orvex {

// A failure some session operations report as a bare std::exception, outside the library's
// own family: callers catch it as std::exception and read what(). std::exception itself
// carries no text, so this keeps one.
class PlainException : public std::exception {
public:
    explicit PlainException(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

}  // namespace orvex

#endif  // ORVEX_SESSION_PLAIN_EXCEPTION_H

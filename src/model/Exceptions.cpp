/*
 * Exception types that carry a stored message, and helpers that turn any caught exception into
 * report text. When an exception's own text says nothing, the helpers name its dynamic type
 * instead.
 */
#include "Exceptions.h"

#include <typeinfo>
#include <utility>

// A null message pointer is stored as an empty string, so std::string is never built from null.
OrvexException::OrvexException(const char* m) : message_(m ? m : "") {}

OrvexException::OrvexException(const std::string& m) : message_(m) {}

OrvexException::~OrvexException() = default;

const char* OrvexException::what() const noexcept { return message_.c_str(); }

DateTimeParseException::DateTimeParseException(const std::string& m, std::string parsed,
                                               int32_t index)
    : OrvexException(m), parsedData(std::move(parsed)), errorIndex(index) {
    // Built once here, so what() can return a pointer into a member that lives as long as the
    // exception.
    fullText_ =
        message_ + "\nParsed data: " + parsedData + "\nError index: " + std::to_string(errorIndex);
}

const char* DateTimeParseException::what() const noexcept { return fullText_.c_str(); }

std::string extractExceptionMessage(const std::exception& e) {
    const char* text = e.what();
    // An empty text, or the bare "std::exception", tells nothing, so the dynamic type name is
    // reported instead.
    if (text != nullptr && text[0] != '\0' && std::string(text) != "std::exception") {
        return text;
    }
    return std::string("Unhandled exception type: ") + typeid(e).name();
}

std::string extractExceptionMessage(const std::exception_ptr& p) {
    if (!p) {
        return "Unknown exception";
    }
    try {
        try {
            std::rethrow_exception(p);
        } catch (const std::exception& e) {
            return extractExceptionMessage(e);
        } catch (...) {
            return "Unknown non-std exception";
        }
    } catch (...) {
        // Building the text itself ran out of memory; nothing may escape.
        return std::string();
    }
}

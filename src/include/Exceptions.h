#ifndef ORVEX_EXCEPTIONS_H
#define ORVEX_EXCEPTIONS_H

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "OrvexExport.h"

// The two parts of a server status that a caller of the library may want to inspect.
struct ORVEX_EXPORT Status {
    int32_t code = 0;
    std::string message;
};

// Root of the library's own errors; what() returns the message.
class ORVEX_EXPORT OrvexException : public std::exception {
public:
    explicit OrvexException(const char* m);
    explicit OrvexException(const std::string& m);
    ~OrvexException() override;
    const char* what() const noexcept override;

protected:
    std::string message_;
};

// A node could not be reached, the transport failed, or the session is not open.
class ORVEX_EXPORT OrvexConnectionException : public OrvexException {
public:
    explicit OrvexConnectionException(const char* m) : OrvexException(m) {}
    explicit OrvexConnectionException(const std::string& m) : OrvexException(m) {}
};

// The server answered with a failing status.
class ORVEX_EXPORT ExecutionException : public OrvexException {
public:
    explicit ExecutionException(const char* m) : OrvexException(m) {}
    ExecutionException(const std::string& m, const Status& tsStatus)
        : OrvexException(m), status(tsStatus) {}

    Status status;
};

// One or more sub-requests of a batch failed; one status per sub-request, in order.
class ORVEX_EXPORT BatchExecutionException : public OrvexException {
public:
    explicit BatchExecutionException(const char* m) : OrvexException(m) {}
    BatchExecutionException(const std::string& m, const std::vector<Status>& statuses)
        : OrvexException(m), statusList(statuses) {}

    std::vector<Status> statusList;
};

// The joined failures of writes sent in parallel groups.
class ORVEX_EXPORT StatementExecutionException : public OrvexException {
public:
    explicit StatementExecutionException(const std::string& m) : OrvexException(m) {}
};

// The C-string form keeps the text as it is; the std::string form prefixes
// "UnSupported dataType: ". Callers rely on that difference.
class ORVEX_EXPORT UnSupportedDataTypeException : public OrvexException {
public:
    explicit UnSupportedDataTypeException(const char* m) : OrvexException(m) {}
    explicit UnSupportedDataTypeException(const std::string& m)
        : OrvexException("UnSupported dataType: " + m) {}
};

// A measurement name that a tablet does not hold.
class ORVEX_EXPORT SchemaNotFoundException : public OrvexException {
public:
    explicit SchemaNotFoundException(const std::string& m) : OrvexException(m) {}
};

// A date that cannot be turned into its integer form. what() composes message, parsed text
// and index once, at construction, into this object's own storage.
class ORVEX_EXPORT DateTimeParseException : public OrvexException {
public:
    DateTimeParseException(const std::string& m, std::string parsed, int32_t index);
    const char* what() const noexcept override;

    std::string parsedData;
    int32_t errorIndex;

private:
    std::string fullText_;
};

// Message of any standard exception; falls back to its dynamic type name when what() is
// empty or the generic "std::exception".
ORVEX_EXPORT std::string extractExceptionMessage(const std::exception& e);
// Never throws: empty pointer, non-standard and standard exceptions all give a text.
ORVEX_EXPORT std::string extractExceptionMessage(const std::exception_ptr& p);

#endif  // ORVEX_EXCEPTIONS_H

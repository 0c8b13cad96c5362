#ifndef ORVEX_CAPI_CONVERSIONS_H
#define ORVEX_CAPI_CONVERSIONS_H

// C arguments turned into library values. Every function here raises on bad input and is
// called inside a guard (Frame.h): a negative count raises std::length_error (-99), a NULL
// string or array where a value is needed std::invalid_argument (-3).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DataTypes.h"
#include "SslConfig.h"

namespace orvex {
namespace capi {

// `what` names the argument in the error text.
void checkCount(int count, const char* what);
std::string toText(const char* text, const char* what);
// NULL becomes the empty text.
std::string toTextOrEmpty(const char* text);

// count 0 gives an empty list without reading the array.
std::vector<std::string> toStringVector(const char* const* array, int count, const char* what);

template <class Enum>
std::vector<Enum> toEnumVector(const int* codes, int count, const char* what);
extern template std::vector<TSDataType::TSDataType> toEnumVector(const int*, int, const char*);
extern template std::vector<TSEncoding::TSEncoding> toEnumVector(const int*, int, const char*);
extern template std::vector<CompressionType::CompressionType> toEnumVector(const int*, int,
                                                                           const char*);
extern template std::vector<ColumnCategory> toEnumVector(const int*, int, const char*);

// count 0 or less gives an empty map; a repeated key keeps its last value.
std::map<std::string, std::string> toStringMap(int count, const char* const* keys,
                                               const char* const* values);

// Fills `out` for TLS from the three paths; the two client paths may be NULL, both or
// neither. On a refused combination stores the reason as the last error and returns -3,
// else returns 0.
int64_t makeSslConfig(SslConfig& out, const char* trustCertFilePath,
                      const char* clientCertificateFilePath, const char* clientPrivateKeyFilePath);

// Owns the copies of typed record values made for one call and frees all of them when it
// goes, whatever path the call leaves by. Every pointer handed out stays valid as long as
// this object; callers may reorder the returned lists freely.
class TypedValueCopies {
public:
    TypedValueCopies();
    ~TypedValueCopies();
    TypedValueCopies(const TypedValueCopies&) = delete;
    TypedValueCopies& operator=(const TypedValueCopies&) = delete;

    // What a NULL pointer for a type that carries a value means.
    enum class Nulls {
        Refuse,  // std::invalid_argument naming the record, the value's position, its
                 // measurement and its type, before anything of this record is copied
        AsNull,  // a null value: NULL in the returned list
    };

    // The record the values belong to, named in a refusal: its position in the call, its
    // device, and the measurement names as converted (a shorter list names fewer).
    struct Record {
        int index;
        const std::string& device;
        const std::vector<std::string>& measurements;
    };

    // One pointer per value: a copy of the value that `values[i]` points at, read by
    // `types[i]`, or NULL for a type that carries no value (whose pointer is not read).
    std::vector<char*> copy(const int* types, void* const* values, int count,
                            const Record& record, Nulls nulls = Nulls::Refuse);

private:
    struct Copy;
    std::vector<std::unique_ptr<Copy>> copies_;
};

}  // namespace capi
}  // namespace orvex

#endif  // ORVEX_CAPI_CONVERSIONS_H

// Session operations on schema templates: creating, extending, pruning, attaching and
// detaching them, and the template query with its four question codes. All run on the
// default connection.

#include <string>
#include <vector>

#include "Session.h"
#include "client_types.h"
#include "connection/SessionConnection.h"
#include "session/SessionImpl.h"

namespace {

// Question codes of the template query (TSQueryTemplateReq.queryType).
constexpr int32_t kCountMeasurements = 0;
// kIsMeasurement and kPathExists both answer in the reply's result flag, so this code alone tells
// the server which question is meant.
constexpr int32_t kIsMeasurement = 1;
constexpr int32_t kPathExists = 2;
constexpr int32_t kShowMeasurements = 3;

// Turns a list of enum values into their int32_t codes, keeping the order, so entry i still
// matches measurement i; an empty list gives an empty list.
template <class Code>
std::vector<int32_t> codesOf(const std::vector<Code>& codes) {
    // The range constructor converts each element on its own through the enum's implicit
    // conversion to int32_t.
    return std::vector<int32_t>(codes.begin(), codes.end());
}

// The one append request behind both the aligned and unaligned adds, which differ only in
// isAligned; the four lists are copied in as given, with no check here that their sizes agree.
TSAppendSchemaTemplateReq appendRequest(
    const std::string& templateName, bool isAligned, const std::vector<std::string>& measurements,
    const std::vector<TSDataType::TSDataType>& dataTypes,
    const std::vector<TSEncoding::TSEncoding>& encodings,
    const std::vector<CompressionType::CompressionType>& compressors) {
    TSAppendSchemaTemplateReq request;
    request.__set_name(templateName);
    request.__set_measurements(measurements);
    request.__set_isAligned(isAligned);
    // Types, encodings and compressors are converted one after another in the same order, so index
    // i of each list keeps describing measurements[i].
    request.__set_dataTypes(codesOf(dataTypes));
    request.__set_encodings(codesOf(encodings));
    request.__set_compressors(codesOf(compressors));
    return request;
}

// The query without a measurement: used by the count question, whose request leaves the
// measurement field unset.
TSQueryTemplateReq templateQuery(const std::string& templateName, int32_t queryType) {
    TSQueryTemplateReq request;
    request.__set_name(templateName);
    request.__set_queryType(queryType);
    return request;
}

// Builds on the two-argument overload, then adds the measurement, which carries a path or a
// pattern depending on the question code.
TSQueryTemplateReq templateQuery(const std::string& templateName, int32_t queryType,
                                 const std::string& measurement) {
    TSQueryTemplateReq request = templateQuery(templateName, queryType);
    request.__set_measurement(measurement);
    return request;
}

}  // namespace

// The name is sent beside the serialized form, as its own field of the request.
void Session::createSchemaTemplate(const Template& templ) {
    TSCreateSchemaTemplateReq request;
    request.__set_name(templ.getName());
    request.__set_serializedTemplate(templ.serialize());
    // Nothing is caught here: any failure of the connection's call reaches the caller as that call
    // raised it.
    impl_->router().getDefaultSessionConnection()->createSchemaTemplate(request);
}

// The parameter order is templateName then prefixPath, the reverse of unsetSchemaTemplate.
void Session::setSchemaTemplate(const std::string& templateName, const std::string& prefixPath) {
    TSSetSchemaTemplateReq request;
    request.__set_templateName(templateName);
    request.__set_prefixPath(prefixPath);
    impl_->router().getDefaultSessionConnection()->setSchemaTemplate(request);
}

// The parameter order is prefixPath then templateName, the reverse of setSchemaTemplate.
void Session::unsetSchemaTemplate(const std::string& prefixPath, const std::string& templateName) {
    TSUnsetSchemaTemplateReq request;
    request.__set_prefixPath(prefixPath);
    request.__set_templateName(templateName);
    impl_->router().getDefaultSessionConnection()->unsetSchemaTemplate(request);
}

void Session::addAlignedMeasurementsInTemplate(
    const std::string& templateName, const std::vector<std::string>& measurements,
    const std::vector<TSDataType::TSDataType>& dataTypes,
    const std::vector<TSEncoding::TSEncoding>& encodings,
    const std::vector<CompressionType::CompressionType>& compressors) {
    impl_->router().getDefaultSessionConnection()->appendSchemaTemplate(
        appendRequest(templateName, true, measurements, dataTypes, encodings, compressors));
}

// Wraps each argument in a one-element vector and goes through the list overload, so the request
// carries lists of length one and isAligned true.
void Session::addAlignedMeasurementsInTemplate(const std::string& templateName,
                                               const std::string& measurement,
                                               TSDataType::TSDataType dataType,
                                               TSEncoding::TSEncoding encoding,
                                               CompressionType::CompressionType compressor) {
    addAlignedMeasurementsInTemplate(templateName, std::vector<std::string>{measurement},
                                     std::vector<TSDataType::TSDataType>{dataType},
                                     std::vector<TSEncoding::TSEncoding>{encoding},
                                     std::vector<CompressionType::CompressionType>{compressor});
}

void Session::addUnalignedMeasurementsInTemplate(
    const std::string& templateName, const std::vector<std::string>& measurements,
    const std::vector<TSDataType::TSDataType>& dataTypes,
    const std::vector<TSEncoding::TSEncoding>& encodings,
    const std::vector<CompressionType::CompressionType>& compressors) {
    impl_->router().getDefaultSessionConnection()->appendSchemaTemplate(
        appendRequest(templateName, false, measurements, dataTypes, encodings, compressors));
}

// The same one-element wrapping as the aligned overload, reaching the list overload that sends
// isAligned false.
void Session::addUnalignedMeasurementsInTemplate(const std::string& templateName,
                                                 const std::string& measurement,
                                                 TSDataType::TSDataType dataType,
                                                 TSEncoding::TSEncoding encoding,
                                                 CompressionType::CompressionType compressor) {
    addUnalignedMeasurementsInTemplate(templateName, std::vector<std::string>{measurement},
                                       std::vector<TSDataType::TSDataType>{dataType},
                                       std::vector<TSEncoding::TSEncoding>{encoding},
                                       std::vector<CompressionType::CompressionType>{compressor});
}

// A prune request naming the template and the path of the node to remove within it.
void Session::deleteNodeInTemplate(const std::string& templateName, const std::string& path) {
    TSPruneSchemaTemplateReq request;
    request.__set_name(templateName);
    request.__set_path(path);
    impl_->router().getDefaultSessionConnection()->pruneSchemaTemplate(request);
}

// The answer fields are read as the reply holds them: a field the server left unset reads
// as its default (0, false, no measurements).
int Session::countMeasurementsInTemplate(const std::string& name) {
    // Question code 0 with no measurement; the answer is the reply's count field.
    return impl_->router()
        .getDefaultSessionConnection()
        ->querySchemaTemplate(templateQuery(name, kCountMeasurements))
        .count;
}

// Question code 1, with the path sent in the measurement field; the answer is the reply's result
// flag.
bool Session::isMeasurementInTemplate(const std::string& templateName, const std::string& path) {
    return impl_->router()
        .getDefaultSessionConnection()
        ->querySchemaTemplate(templateQuery(templateName, kIsMeasurement, path))
        .result;
}

// Question code 2 reads the same result flag as isMeasurementInTemplate; only the code sent
// differs.
bool Session::isPathExistInTemplate(const std::string& templateName, const std::string& path) {
    return impl_->router()
        .getDefaultSessionConnection()
        ->querySchemaTemplate(templateQuery(templateName, kPathExists, path))
        .result;
}

std::vector<std::string> Session::showMeasurementsInTemplate(const std::string& templateName) {
    // Forwards to the pattern overload with an empty pattern string, which then goes into the
    // measurement field like any other pattern.
    return showMeasurementsInTemplate(templateName, std::string());
}

std::vector<std::string> Session::showMeasurementsInTemplate(const std::string& templateName,
                                                             const std::string& pattern) {
    // Question code 3 with the pattern in the measurement field; the reply's measurements list is
    // returned as the reply holds it.
    return impl_->router()
        .getDefaultSessionConnection()
        ->querySchemaTemplate(templateQuery(templateName, kShowMeasurements, pattern))
        .measurements;
}

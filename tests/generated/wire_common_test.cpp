// The common records and enumerations against their field tables: names, ids, wire types,
// requiredness and print shape of all 38 structs, the value and name tables of the nine
// enumerations, and the byte examples and edge cases particular to single records.

#include "common_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <thrift/protocol/TProtocolException.h>

#include "support/WireBytes.h"
#include "support/WireFields.h"

using apache::thrift::protocol::TProtocolException;
using orvex::wiretest::hex;
using orvex::wiretest::printedFields;
using orvex::wiretest::printedLine;
using orvex::wiretest::readBytes;
using orvex::wiretest::topLevelFields;
using orvex::wiretest::unhex;
using orvex::wiretest::writeBytes;

namespace {

// One row of a field table: "name:<wire type>[<element types>]" and "!" when required.
struct TableField {
    std::string name;
    std::string wire;
    bool required = false;
};

// Splits the table on whitespace, one row per token, in table order. A trailing '!' is stripped
// and marks the row required, and the rest is cut at the first colon. For example, "code:8!" gives
// name "code", wire "8", required, and "subStatus:15<12>" gives name "subStatus", wire "15<12>",
// optional. checkShape treats the row's position as its field id, starting at 1.
std::vector<TableField> parseTable(const std::string& table) {
    std::vector<TableField> fields;
    std::istringstream in(table);
    std::string token;
    while (in >> token) {
        TableField f;
        // The '!' is removed before the colon split, so it never becomes part of the wire text
        // that is compared against the written signatures.
        f.required = token.back() == '!';
        if (f.required) token.pop_back();
        size_t colon = token.find(':');
        f.name = token.substr(0, colon);
        f.wire = token.substr(colon + 1);
        fields.push_back(f);
    }
    return fields;
}

// Keeps only the signature of each top-level field, in the order the fields appear in the bytes,
// so it can be compared to the "id:wire" lists that checkShape builds.
std::vector<std::string> signatures(const std::string& body) {
    std::vector<std::string> out;
    for (const auto& f : topLevelFields(body)) out.push_back(f.signature);
    return out;
}

// Returns true only for a TProtocolException of type INVALID_DATA. A read that succeeds, or one
// that throws a protocol exception of another type, gives false. Exceptions of other classes are
// not caught here.
bool failsWithInvalidData(const std::function<void()>& read) {
    try {
        read();
    } catch (const TProtocolException& e) {
        return e.getType() == TProtocolException::INVALID_DATA;
    }
    return false;
}

// Checks one struct against its table. `fill` sets every optional field, so that the filled
// object writes every field of the table; the required ones are written as they are.
template <typename T>
void checkShape(const std::string& structName, const std::string& table,
                const std::function<void(T&)>& fill) {
    // Row i of the table is field id i + 1, so the tables must list every field, in id order, with
    // no gaps.
    const std::vector<TableField> fields = parseTable(table);
    std::vector<std::string> all, required;
    // Decides the expected outcome of the empty-body read at the end of this function.
    bool anyRequired = false;
    for (size_t i = 0; i < fields.size(); ++i) {
        // For example, the third row of TSStatus, "subStatus:15<12>", becomes "3:15<12>".
        std::string sig = std::to_string(i + 1) + ":" + fields[i].wire;
        all.push_back(sig);
        if (fields[i].required) {
            required.push_back(sig);
            anyRequired = true;
        }
    }

    // A new object prints every field by name in id order, optional ones as <null>.
    const T fresh;
    // Receives the struct name that printedFields takes from the front of the printed line.
    std::string printedName;
    auto printed = printedFields(printedLine(fresh), &printedName);
    EXPECT_EQ(printedName, structName);
    // ASSERT rather than EXPECT, so the indexed loop below never reads past the end of printed.
    ASSERT_EQ(printed.size(), fields.size()) << printedLine(fresh);
    for (size_t i = 0; i < fields.size(); ++i) {
        EXPECT_EQ(printed[i].first, fields[i].name);
        // On a fresh object, required fields print their default value and unset optional ones
        // print <null>. This one check therefore also confirms each row's '!' against the
        // generated code.
        EXPECT_EQ(printed[i].second == "<null>", !fields[i].required)
            << fields[i].name << "=" << printed[i].second;
    }

    // It writes only its required fields; once filled, every field with its wire types.
    EXPECT_EQ(signatures(writeBytes(fresh)), required);
    // With no fill, the filled object equals the fresh one, so the check below passes only when
    // every row of the table is required.
    T filled;
    // An empty std::function (the default of shape) is skipped rather than called.
    if (fill) fill(filled);
    const std::string body = writeBytes(filled);
    ASSERT_EQ(signatures(body), all);
    // Catches a fill that forgets one optional field. Such a field would also be missing from the
    // signatures, but this names it.
    for (const auto& field : printedFields(printedLine(filled), nullptr)) {
        EXPECT_NE(field.second, "<null>") << field.first << " was not filled";
    }

    // The bytes read back into an equal object, to the last byte.
    T copy;
    // The read must also rebuild the isset flags, since == compares the optional fields by their
    // flags.
    EXPECT_EQ(readBytes(copy, body), 0u);
    EXPECT_TRUE(copy == filled) << printedLine(filled) << "\nread back as\n" << printedLine(copy);

    // Leaving out one field fails the read exactly when that field is required.
    const auto ranges = topLevelFields(body);
    for (size_t i = 0; i < ranges.size(); ++i) {
        // Cuts out the byte range [begin, end) of one field and keeps everything else, including
        // the trailing stop.
        std::string without = body.substr(0, ranges[i].begin) + body.substr(ranges[i].end);
        T partial;
        // Each attempt reads into a new object, so a field left behind by an earlier partial read
        // cannot affect the outcome.
        EXPECT_EQ(failsWithInvalidData([&] { readBytes(partial, without); }), fields[i].required)
            << "reading without " << fields[i].name;
    }
    T empty;
    // A single zero byte is a body holding only the field stop. It must fail exactly when the
    // struct has at least one required field.
    EXPECT_EQ(failsWithInvalidData([&] { readBytes(empty, std::string(1, '\0')); }), anyRequired);
}

// Erases the struct type behind one callable, so a single gtest parameter type can hold all 38
// differently typed cases.
struct ShapeCase {
    std::string name;
    std::string table;
    // Called with the case itself, so the name and table it checks always come from the same case
    // it belongs to.
    std::function<void(const ShapeCase&)> check;
};

// gtest uses this to print a parameter in failure messages, showing only the struct name instead
// of the raw bytes of the object.
void PrintTo(const ShapeCase& c, std::ostream* out) { *out << c.name; }

template <typename T>
ShapeCase shape(const char* name, const char* table, std::function<void(T&)> fill = {}) {
    // fill is captured by value, so the closure stays valid after shape returns and for as long as
    // the static case list lives.
    return {name, table, [fill](const ShapeCase& c) { checkShape<T>(c.name, c.table, fill); }};
}

// Sets both required fields through their setters.
TEndPoint endPoint(const std::string& ip, int32_t port) {
    TEndPoint e;
    e.__set_ip(ip);
    e.__set_port(port);
    return e;
}

// A function-local static, built on first call and shared by the parameterized instantiation and
// the count test.
const std::vector<ShapeCase>& shapeCases() {
    static const std::vector<ShapeCase> cases = {
        shape<TEndPoint>("TEndPoint", "ip:11! port:8!"),
        shape<TSStatus>("TSStatus",
                        "code:8! message:11 subStatus:15<12> redirectNode:12 needRetry:2 "
                        "responseData:11",
                        [](TSStatus& s) {
                            // Every optional TSStatus field gets a value so that the body carries
                            // all six fields.
                            s.__set_message("m");
                            // One default TSStatus is enough to put the element wire type into the
                            // list's signature.
                            s.__set_subStatus({TSStatus()});
                            s.__set_redirectNode(endPoint("h", 1));
                            s.__set_needRetry(true);
                            // Two bytes, the first of them zero, so binary data that is not text
                            // must also round-trip.
                            s.__set_responseData(std::string("\x01\x00", 2));
                        }),
        shape<TDataNodeLocation>("TDataNodeLocation",
                                 "dataNodeId:8! clientRpcEndPoint:12! internalEndPoint:12! "
                                 "mPPDataExchangeEndPoint:12! dataRegionConsensusEndPoint:12! "
                                 "schemaRegionConsensusEndPoint:12!"),
        shape<TConfigNodeLocation>("TConfigNodeLocation",
                                   "configNodeId:8! internalEndPoint:12! consensusEndPoint:12!"),
        shape<TAINodeLocation>("TAINodeLocation", "aiNodeId:8! internalEndPoint:12!"),
        shape<TNodeLocations>("TNodeLocations",
                              "configNodeLocations:15<12> dataNodeLocations:15<12>",
                              [](TNodeLocations& n) {
                                  // Default locations still write all their required nested
                                  // fields, which gives the lists real struct elements.
                                  n.__set_configNodeLocations({TConfigNodeLocation()});
                                  n.__set_dataNodeLocations({TDataNodeLocation()});
                              }),
        shape<TNodeResource>("TNodeResource", "cpuCoreNum:8! maxMemory:10!"),
        shape<TDataNodeConfiguration>("TDataNodeConfiguration", "location:12! resource:12!"),
        shape<TAINodeConfiguration>("TAINodeConfiguration", "location:12! resource:12!"),
        shape<TConsensusGroupId>("TConsensusGroupId", "type:8! id:8!"),
        shape<TRegionReplicaSet>("TRegionReplicaSet", "regionId:12! dataNodeLocations:15<12>!"),
        shape<TSeriesPartitionSlot>("TSeriesPartitionSlot", "slotId:8!"),
        shape<TTimePartitionSlot>("TTimePartitionSlot", "startTime:10!"),
        shape<TPipeCompletedDataRegion>("TPipeCompletedDataRegion",
                                        "pipeName:11! creationTime:10! "
                                        "completedDataRegionIds:15<8>!"),
        shape<TPipeHeartbeatResp>("TPipeHeartbeatResp",
                                  "pipeMetaList:15<11>! pipeCompletedList:15<2> "
                                  "pipeRemainingEventCountList:15<10> pipeRemainingTimeList:15<4> "
                                  "pipeDegradedStatusList:15<8> pipeRecentFailureList:15<13> "
                                  "pipeCompletedDataRegionList:15<12>",
                                  [](TPipeHeartbeatResp& p) {
                                      // Each list gets one element, so its element type shows up
                                      // in the signature and in the round trip.
                                      p.__set_pipeCompletedList({true});
                                      p.__set_pipeRemainingEventCountList({5});
                                      p.__set_pipeRemainingTimeList({1.5});
                                      p.__set_pipeDegradedStatusList({2});
                                      // One list element that is a map holding one entry, "k" to
                                      // 3.
                                      p.__set_pipeRecentFailureList({{{"k", 3}}});
                                      p.__set_pipeCompletedDataRegionList(
                                          {TPipeCompletedDataRegion()});
                                  }),
        shape<TServiceProvider>("TServiceProvider", "endPoint:12! serviceType:8! nodeId:8!"),
        shape<TSender>("TSender", "dataNodeLocation:12 configNodeLocation:12",
                       [](TSender& s) {
                           // Both fields of TSender are optional, so each one is set here to a
                           // default nested location.
                           s.__set_dataNodeLocation(TDataNodeLocation());
                           s.__set_configNodeLocation(TConfigNodeLocation());
                       }),
        shape<TTestConnectionResult>("TTestConnectionResult",
                                     "serviceProvider:12! sender:12! success:2! reason:11",
                                     [](TTestConnectionResult& r) { r.__set_reason("r"); }),
        shape<TTestConnectionResp>("TTestConnectionResp", "status:12! resultList:15<12>!"),
        shape<TExternalServiceEntry>("TExternalServiceEntry",
                                     "serviceName:11! className:11! state:3! dataNodeId:8! "
                                     "serviceType:3!"),
        shape<TExternalServiceListResp>("TExternalServiceListResp",
                                        "status:12! externalServiceInfos:15<12>!"),
        shape<TSetConfigurationReq>("TSetConfigurationReq", "configs:13<11,11>! nodeId:8!"),
        shape<TShowConfigurationResp>("TShowConfigurationResp", "status:12! content:11!"),
        shape<TShowConfigurationTemplateResp>("TShowConfigurationTemplateResp",
                                              "status:12! content:11!"),
        shape<TShowAppliedConfigurationsResp>("TShowAppliedConfigurationsResp",
                                              "status:12! data:13<11,11>",
                                              [](TShowAppliedConfigurationsResp& r) {
                                                  // One entry, so the map writes both its key and its
                                                  // value types.
                                                  r.__set_data({{"a", "1"}});
                                              }),
        shape<TSetTTLReq>("TSetTTLReq", "pathPattern:15<11>! TTL:10! isDataBase:2!"),
        shape<TShowTTLReq>("TShowTTLReq", "pathPattern:15<11>!"),
        shape<TFlushReq>("TFlushReq", "isSeq:11 storageGroups:15<11> regionIds:15<11>",
                         [](TFlushReq& f) {
                             // isSeq is a string field, so "true" here is plain text.
                             f.__set_isSeq("true");
                             f.__set_storageGroups({"root.sg"});
                             f.__set_regionIds({"1"});
                         }),
        shape<TSettleReq>("TSettleReq", "paths:15<11>!"),
        shape<TSchemaNode>("TSchemaNode", "nodeName:11! nodeType:3!"),
        shape<TLoadSample>("TLoadSample",
                           "cpuUsageRate:4! memoryUsageRate:4! diskUsageRate:4! freeDiskSpace:4!"),
        shape<TFile>("TFile", "fileName:11! file:11!"),
        shape<TFilesResp>("TFilesResp", "status:12! files:15<12>!"),
        shape<TSpaceQuota>("TSpaceQuota", "diskSize:10 deviceNum:10 timeserieNum:10",
                           [](TSpaceQuota& q) {
                               q.__set_diskSize(1);
                               q.__set_deviceNum(2);
                               q.__set_timeserieNum(3);
                           }),
        shape<TSetSpaceQuotaReq>("TSetSpaceQuotaReq", "database:15<11>! spaceLimit:12!"),
        shape<TTimedQuota>("TTimedQuota", "timeUnit:10! softLimit:10!"),
        shape<TThrottleQuota>("TThrottleQuota", "throttleLimit:13<8,12> memLimit:10 cpuLimit:8",
                              [](TThrottleQuota& q) {
                                  // The key is an enumeration and the value is a default
                                  // TTimedQuota, whose two required fields are written as zero.
                                  q.__set_throttleLimit({{ThrottleType::READ_SIZE, TTimedQuota()}});
                                  q.__set_memLimit(4);
                                  q.__set_cpuLimit(5);
                              }),
        shape<TSetThrottleQuotaReq>("TSetThrottleQuotaReq", "userName:11! throttleQuota:12!"),
    };
    // The count test below ties this list to 38 entries.
    return cases;
}

// No shared state. Each instance only runs the check closure of its case.
class CommonStructShape : public testing::TestWithParam<ShapeCase> {};

// The parameter is passed to its own check, which reads the name and table from it.
TEST_P(CommonStructShape, MatchesItsFieldTable) { GetParam().check(GetParam()); }

// Each instance is named after its struct. gtest requires these names to be unique and made only
// of identifier characters.
INSTANTIATE_TEST_SUITE_P(AllCommonStructs, CommonStructShape, testing::ValuesIn(shapeCases()),
                         [](const testing::TestParamInfo<ShapeCase>& info) {
                             return info.param.name;
                         });

// Adding or dropping a struct in shapeCases without updating this number fails here. The list
// above has exactly 38 shape entries.
TEST(CommonStructShape, TableCoversAll38Structs) { EXPECT_EQ(shapeCases().size(), 38u); }

// The value and name tables of each enumeration against its table, and the map built from them.
struct EnumCase {
    const char* name;
    // Points into the generated array of values. count gives its length.
    const int* values;
    const char* const* names;
    size_t count;
    // Points at the global generated map, so nothing is copied and the map outlives the case.
    const std::map<int, const char*>* map;
    const char* expected;  // the names in value order, blank-separated
};

// N is deduced from both arrays by reference, so a value table and name table of different lengths
// do not compile.
template <size_t N>
EnumCase enumCase(const char* name, int (&values)[N], const char* (&names)[N],
                  const std::map<int, const char*>& map, const char* expected) {
    return {name, values, names, N, &map, expected};
}

TEST(CommonEnumerations, TablesHoldTheNamesInValueOrder) {
    // The expected strings give the names in value order, so position k in each string is the name
    // of value k.
    const EnumCase cases[] = {
        enumCase("FunctionType", _kFunctionTypeValues, _kFunctionTypeNames,
                 _FunctionType_VALUES_TO_NAMES, "NONE SCALAR AGGREGATE TABLE"),
        enumCase("Model", _kModelValues, _kModelNames, _Model_VALUES_TO_NAMES, "TREE TABLE"),
        enumCase("TConsensusGroupType", _kTConsensusGroupTypeValues, _kTConsensusGroupTypeNames,
                 _TConsensusGroupType_VALUES_TO_NAMES, "ConfigRegion DataRegion SchemaRegion"),
        enumCase("TRegionMaintainTaskStatus", _kTRegionMaintainTaskStatusValues,
                 _kTRegionMaintainTaskStatusNames, _TRegionMaintainTaskStatus_VALUES_TO_NAMES,
                 "TASK_NOT_EXIST PROCESSING SUCCESS FAIL"),
        enumCase("TRegionMigrateFailedType", _kTRegionMigrateFailedTypeValues,
                 _kTRegionMigrateFailedTypeNames, _TRegionMigrateFailedType_VALUES_TO_NAMES,
                 "AddPeerFailed RemovePeerFailed RemoveConsensusGroupFailed DeleteRegionFailed "
                 "CreateRegionFailed Disconnect"),
        enumCase("TServiceType", _kTServiceTypeValues, _kTServiceTypeNames,
                 _TServiceType_VALUES_TO_NAMES,
                 "ConfigNodeInternalService DataNodeInternalService DataNodeMPPService "
                 "DataNodeExternalService"),
        enumCase("ThrottleType", _kThrottleTypeValues, _kThrottleTypeNames,
                 _ThrottleType_VALUES_TO_NAMES,
                 "REQUEST_NUMBER REQUEST_SIZE WRITE_NUMBER WRITE_SIZE READ_NUMBER READ_SIZE"),
        enumCase("TrainingState", _kTrainingStateValues, _kTrainingStateNames,
                 _TrainingState_VALUES_TO_NAMES, "PENDING RUNNING FINISHED FAILED DROPPING"),
        enumCase("TAggregationType", _kTAggregationTypeValues, _kTAggregationTypeNames,
                 _TAggregationType_VALUES_TO_NAMES,
                 "COUNT AVG SUM FIRST_VALUE LAST_VALUE MAX_TIME MIN_TIME MAX_VALUE MIN_VALUE "
                 "EXTREME COUNT_IF TIME_DURATION MODE COUNT_TIME STDDEV STDDEV_POP STDDEV_SAMP "
                 "VARIANCE VAR_POP VAR_SAMP MAX_BY MIN_BY UDAF FIRST LAST FIRST_BY LAST_BY MIN "
                 "MAX COUNT_ALL APPROX_COUNT_DISTINCT APPROX_MOST_FREQUENT APPROX_PERCENTILE "
                 "CORR COVAR_POP COVAR_SAMP REGR_SLOPE REGR_INTERCEPT SKEWNESS KURTOSIS "
                 "PERCENTILE RATE INCREASE IRATE DELTA"),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string joined;
        // Each table must hold the values 0 to count - 1, in order and with no gaps.
        for (size_t i = 0; i < c.count; ++i) {
            EXPECT_EQ(c.values[i], static_cast<int>(i));
            // Joins the names with single blanks, with no leading blank before the first.
            joined += (i ? " " : "") + std::string(c.names[i]);
            auto it = c.map->find(static_cast<int>(i));
            // ASSERT returns from the whole test, so the enumerations listed after a failing one
            // are not checked.
            ASSERT_NE(it, c.map->end());
            EXPECT_STREQ(it->second, c.names[i]);
        }
        EXPECT_EQ(joined, c.expected);
        // Together with the lookups above, this rules out extra entries in the map that are not in
        // the tables.
        EXPECT_EQ(c.map->size(), c.count);
    }
}

TEST(CommonEnumerations, NamesAndNumbersInPrint) {
    // DataRegion is value 1, going by the name order checked in the test above.
    EXPECT_EQ(to_string(static_cast<TConsensusGroupType::type>(1)), "DataRegion");
    // Three names cover values 0 to 2, so 3 is the first unnamed value and prints as its decimal
    // number. Negative values print the same way.
    EXPECT_EQ(to_string(static_cast<TConsensusGroupType::type>(3)), "3");
    EXPECT_EQ(to_string(static_cast<TConsensusGroupType::type>(-1)), "-1");
    // TAggregationType has 45 names, 0 to 44, so 45 is just past DELTA and prints as a number.
    EXPECT_EQ(to_string(static_cast<TAggregationType::type>(45)), "45");
    EXPECT_EQ(to_string(TAggregationType::COUNT_IF), "COUNT_IF");
    // Spot checks of positions inside the long name list above, so a shifted name is reported with
    // its value.
    EXPECT_EQ(static_cast<int>(TAggregationType::UDAF), 22);
    EXPECT_EQ(static_cast<int>(TAggregationType::COUNT_ALL), 29);
    EXPECT_EQ(static_cast<int>(TAggregationType::DELTA), 44);
    EXPECT_EQ(static_cast<int>(Model::TABLE), 1);
    EXPECT_EQ(static_cast<int>(FunctionType::TABLE), 3);

    std::ostringstream out;
    // operator<< follows the same rule as to_string: 5 is READ_SIZE, the sixth name, and 6 is past
    // the last name, so it prints as the number 6.
    out << static_cast<ThrottleType::type>(5) << " " << static_cast<ThrottleType::type>(6);
    EXPECT_EQ(out.str(), "READ_SIZE 6");
}

// Byte examples of the field tables.
TEST(CommonRecordBytes, MapsAreWrittenInKeyOrder) {
    TSetConfigurationReq config;
    config.__set_configs({{"a", "1"}});
    config.__set_nodeId(7);
    // Both sides go through hex so that a mismatch shows readable bytes. The commas only group the
    // expected bytes, since the written side's hex has none.
    EXPECT_EQ(hex(writeBytes(config)),
              hex(unhex("0D 00 01, 0B 0B 00 00 00 01, 00 00 00 01 61, 00 00 00 01 31, "
                        "08 00 02 00 00 00 07, 00")));

    TThrottleQuota quota;
    TTimedQuota timed;
    timed.__set_timeUnit(1000);
    timed.__set_softLimit(5);
    // REQUEST_NUMBER is value 0. The TTimedQuota value carries 1000 and 5.
    quota.__set_throttleLimit({{ThrottleType::REQUEST_NUMBER, timed}});
    EXPECT_EQ(hex(writeBytes(quota)),
              hex(unhex("0D 00 01, 08 0C 00 00 00 01, 00 00 00 00, "
                        "0A 00 01 00 00 00 00 00 00 03 E8, 0A 00 02 00 00 00 00 00 00 00 05, "
                        "00, 00")));

    // Insertion order does not matter: key 0 goes out before key 3, "a" before "b".
    TThrottleQuota two;
    two.__set_throttleLimit({{ThrottleType::WRITE_SIZE, timed}});
    // Added through the member after the setter. The flag is already set, so the map writes both
    // entries.
    two.throttleLimit[ThrottleType::REQUEST_NUMBER] = timed;
    const std::string twoBytes = writeBytes(two);
    // Offset 9 skips the field header and map header that come before the first key, as laid out
    // in the byte example above.
    EXPECT_EQ(hex(twoBytes.substr(9, 4)), "00 00 00 00");
    TSetConfigurationReq ba;
    // configs is required, so it is written without a setter having set any flag.
    ba.configs["b"] = "2";
    ba.configs["a"] = "1";
    EXPECT_EQ(hex(writeBytes(ba).substr(9, 5)), "00 00 00 01 61");
}

TEST(CommonRecordBytes, UnsetOptionalsAreNotWrittenAndEmptyValuesAre) {
    TFlushReq flush;
    // Every field of TFlushReq is optional, so an untouched object writes only the stop byte.
    EXPECT_EQ(hex(writeBytes(flush)), "00");
    // Setting the flag is enough: an empty string is still written, with length 0.
    flush.__set_isSeq("");
    EXPECT_EQ(hex(writeBytes(flush)), "0B 00 01 00 00 00 00 00");

    TSpaceQuota space;
    EXPECT_EQ(hex(writeBytes(space)), "00");
    // An explicit zero is written as well, so only the flag decides which optional fields go out.
    space.__set_deviceNum(0);
    EXPECT_EQ(hex(writeBytes(space)), "0A 00 02 00 00 00 00 00 00 00 00 00");

    // A nested struct with nothing set is still written, as its bare field stop.
    TSetSpaceQuotaReq spaceReq;
    // Both fields are required: the empty database list goes out with count 0 and spaceLimit as a
    // struct holding only its stop.
    EXPECT_EQ(hex(writeBytes(spaceReq)), "0F 00 01 0B 00 00 00 00 0C 00 02 00 00");

    TPipeHeartbeatResp heartbeat;
    // Only the required pipeMetaList is written. The six unset optional lists are left out.
    EXPECT_EQ(hex(writeBytes(heartbeat)), "0F 00 01 0B 00 00 00 00 00");
    // An empty list with its flag set is written with count 0.
    heartbeat.__set_pipeCompletedList({});
    EXPECT_EQ(hex(writeBytes(heartbeat)), "0F 00 01 0B 00 00 00 00 0F 00 02 02 00 00 00 00 00");

    TNodeLocations locations;
    locations.__set_dataNodeLocations({});
    EXPECT_EQ(hex(writeBytes(locations)), "0F 00 02 0C 00 00 00 00 00");
    // An unset optional list prints <null>, while a set but empty one prints [].
    EXPECT_EQ(printedLine(locations),
              "TNodeLocations(configNodeLocations=<null>, dataNodeLocations=[])");
}

TEST(CommonRecordBytes, LookAlikeRecordsShareTheirBytes) {
    // status is required, so its code is set through the nested member's own setter without
    // touching any flag on the outer object.
    TShowConfigurationResp show;
    show.status.__set_code(200);
    show.__set_content("x=1");
    TShowConfigurationTemplateResp tmpl;
    tmpl.status.__set_code(200);
    tmpl.__set_content("x=1");
    // Two distinct types with the same field table produce identical bytes.
    EXPECT_EQ(writeBytes(show), writeBytes(tmpl));

    TShowConfigurationTemplateResp fromShow;
    // So bytes written by one of them read cleanly into the other.
    readBytes(fromShow, writeBytes(show));
    EXPECT_TRUE(fromShow == tmpl);
}

TEST(CommonRecordValues, KeptAsTheyCame) {
    // Negative 64-bit values, unnamed enumeration values as map keys and as fields.
    TTimePartitionSlot slot;
    // The most negative 64-bit value must come back unchanged.
    slot.__set_startTime(std::numeric_limits<int64_t>::min());
    TTimePartitionSlot slotBack;
    readBytes(slotBack, writeBytes(slot));
    EXPECT_EQ(slotBack.startTime, std::numeric_limits<int64_t>::min());

    TThrottleQuota quota;
    // 99 is not a named ThrottleType. It must survive as a map key through both read and write.
    quota.__set_throttleLimit({{static_cast<ThrottleType::type>(99), TTimedQuota()}});
    TThrottleQuota quotaBack;
    const std::string bytes = writeBytes(quota);
    readBytes(quotaBack, bytes);
    EXPECT_EQ(quotaBack.throttleLimit.count(static_cast<ThrottleType::type>(99)), 1u);
    // Writing the read-back object again gives the same bytes, so nothing about the unnamed key
    // was changed.
    EXPECT_EQ(writeBytes(quotaBack), bytes);

    TServiceProvider provider;
    // The serviceType field carries 7, which has no name in TServiceType.
    readBytes(provider, unhex("0C 00 01 0B 00 01 00 00 00 00 08 00 02 00 00 00 00 00, "
                              "08 00 02 00 00 00 07, 08 00 03 00 00 00 01, 00"));
    EXPECT_EQ(static_cast<int>(provider.serviceType), 7);
    // An unnamed value prints as its number inside the struct too.
    EXPECT_NE(printedLine(provider).find("serviceType=7, "), std::string::npos);

    // Keys that come twice keep the value read last.
    TSetConfigurationReq config;
    // The map header says two entries, both with key "a". The second value replaces the first.
    readBytes(config, unhex("0D 00 01 0B 0B 00 00 00 02, 00 00 00 01 61 00 00 00 01 31, "
                            "00 00 00 01 61 00 00 00 01 32, 08 00 02 00 00 00 00, 00"));
    EXPECT_EQ(config.configs.size(), 1u);
    EXPECT_EQ(config.configs["a"], "2");

    TThrottleQuota twice;
    // Two entries under the same enumeration key. The one read later, with softLimit 2, is the one
    // kept.
    readBytes(twice, unhex("0D 00 01 08 0C 00 00 00 02, "
                           "00 00 00 01 0A 00 01 00 00 00 00 00 00 00 01 "
                           "0A 00 02 00 00 00 00 00 00 00 01 00, "
                           "00 00 00 01 0A 00 01 00 00 00 00 00 00 00 02 "
                           "0A 00 02 00 00 00 00 00 00 00 02 00, 00"));
    ASSERT_EQ(twice.throttleLimit.size(), 1u);
    EXPECT_EQ(twice.throttleLimit.begin()->second.softLimit, 2);
}

TEST(CommonRecordValues, NestedRequiredFieldsFailTheWholeRead) {
    // A map entry whose TTimedQuota lacks softLimit.
    TThrottleQuota quota;
    // The map value ends after timeUnit, so its required softLimit is absent and the read of the
    // outer struct throws.
    EXPECT_TRUE(failsWithInvalidData([&] {
        readBytes(quota, unhex("0D 00 01 08 0C 00 00 00 01, 00 00 00 00, "
                               "0A 00 01 00 00 00 00 00 00 03 E8, 00, 00"));
    }));

    // A data node location whose client end point lacks its port.
    TDataNodeLocation location;
    // A default location writes every required nested end point with an empty ip and port 0.
    std::string body = writeBytes(location);
    // The search string starts with the header of field 2, so it matches clientRpcEndPoint, the
    // second table row, and not the other end points.
    const std::string fullEndPoint = "0C 00 02 0B 00 01 00 00 00 00 08 00 02 00 00 00 00 00";
    // The same end point stopped right after its ip, so its required port is absent.
    const std::string portless = "0C 00 02 0B 00 01 00 00 00 00 00";
    std::string text = hex(body);
    ASSERT_NE(text.find(fullEndPoint), std::string::npos);
    // The edit works on the hex text, which relies on hex writing upper-case byte pairs separated
    // by single blanks, as in these strings.
    text.replace(text.find(fullEndPoint), fullEndPoint.size(), portless);
    EXPECT_TRUE(failsWithInvalidData([&] { readBytes(location, unhex(text)); }));

    // A byte field that arrives as an i32 is skipped, so the required field is missing.
    TExternalServiceEntry entry;
    // Field 3, state, arrives as an i32. The other required fields are all present with their own
    // types.
    EXPECT_TRUE(failsWithInvalidData([&] {
        readBytes(entry, unhex("0B 00 01 00 00 00 00, 0B 00 02 00 00 00 00, "
                               "08 00 03 00 00 00 01, 08 00 04 00 00 00 01, 03 00 05 01, 00"));
    }));

    // Fields read before the failure stay.
    TSetTTLReq ttl;
    EXPECT_TRUE(failsWithInvalidData([&] {
        // The required isDataBase never arrives, so the read throws after pathPattern and TTL have
        // been read.
        readBytes(ttl, unhex("0F 00 01 0B 00 00 00 00, 0A 00 02 00 00 00 00 00 00 00 09, 00"));
    }));
    // TTL keeps the 9 read before the failure.
    EXPECT_EQ(ttl.TTL, 9);
}

TEST(CommonRecordEquality, DoublesAndOptionalContainers) {
    TLoadSample nan;
    // == compares the doubles directly, so a NaN field makes an object unequal to itself.
    nan.__set_cpuUsageRate(std::nan(""));
    EXPECT_FALSE(nan == nan);
    TLoadSample zero, minusZero;
    // freeDiskSpace is required and compared by value, and -0.0 == 0.0 holds for doubles.
    minusZero.__set_freeDiskSpace(-0.0);
    EXPECT_TRUE(zero == minusZero);

    TPipeHeartbeatResp a, b;
    a.__set_pipeRemainingTimeList({std::nan("")});
    // Lists of doubles compare element by element, so a NaN element also makes a list unequal to
    // itself.
    EXPECT_FALSE(a == a);
    a.__set_pipeRemainingTimeList({1.0});
    // Assigned directly, so b's flag stays clear while a's is set.
    b.pipeRemainingTimeList = {1.0};
    EXPECT_FALSE(a == b) << "flags differ";
    a.__isset.pipeRemainingTimeList = false;
    b.pipeRemainingTimeList = {2.0};
    EXPECT_TRUE(a == b) << "both flags clear: the values do not matter";

    TTimedQuota one, other;
    other.__set_softLimit(1);
    TThrottleQuota q1, q2;
    // The map values differ only in softLimit, 0 against 1.
    q1.__set_throttleLimit({{ThrottleType::READ_SIZE, one}});
    q2.__set_throttleLimit({{ThrottleType::READ_SIZE, other}});
    EXPECT_FALSE(q1 == q2);
    // With both flags cleared, the differing maps are no longer compared.
    q1.__isset.throttleLimit = q2.__isset.throttleLimit = false;
    EXPECT_TRUE(q1 == q2);

    TTestConnectionResult r1, r2;
    // An optional field set on one side only makes the objects unequal, whatever its value.
    r1.__set_reason("x");
    EXPECT_FALSE(r1 == r2);
    r2.__set_reason("y");
    EXPECT_FALSE(r1 == r2);
    r2.__set_reason("x");
    EXPECT_TRUE(r1 == r2);

    TFilesResp f1, f2;
    TFile file;
    file.__set_fileName("f");
    // The two files differ only in the byte after a zero byte, so the comparison must go past it.
    file.__set_file(std::string("\x00\x01", 2));
    f1.__set_files({file});
    file.__set_file(std::string("\x00\x02", 2));
    f2.__set_files({file});
    EXPECT_FALSE(f1 == f2);
}

TEST(CommonRecordPrint, NestedRecordsPrintInFull) {
    TAINodeConfiguration config;
    config.location.__set_aiNodeId(2);
    config.location.__set_internalEndPoint(endPoint("10.0.0.2", 10810));
    config.resource.__set_cpuCoreNum(8);
    // 1 << 34 is 17179869184, which fits only in the 64-bit field.
    config.resource.__set_maxMemory(int64_t{1} << 34);
    EXPECT_EQ(printedLine(config),
              "TAINodeConfiguration(location=TAINodeLocation(aiNodeId=2, "
              "internalEndPoint=TEndPoint(ip=10.0.0.2, port=10810)), "
              "resource=TNodeResource(cpuCoreNum=8, maxMemory=17179869184))");

    TConsensusGroupId id;
    id.__set_type(TConsensusGroupType::DataRegion);
    id.__set_id(3);
    TRegionReplicaSet set;
    set.__set_regionId(id);
    // dataNodeLocations is required, so even when empty it prints as [] rather than <null>.
    EXPECT_EQ(printedLine(set),
              "TRegionReplicaSet(regionId=TConsensusGroupId(type=DataRegion, id=3), "
              "dataNodeLocations=[])");
    // A field holding an unnamed enumeration value prints its number.
    id.__set_type(static_cast<TConsensusGroupType::type>(7));
    EXPECT_EQ(printedLine(id), "TConsensusGroupId(type=7, id=3)");
}

}  // namespace

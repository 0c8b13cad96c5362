#ifndef ORVEX_TEST_CLUSTER_STATEMENTS_H
#define ORVEX_TEST_CLUSTER_STATEMENTS_H

// The statements the test server understands. Keywords are case-insensitive, a trailing
// ';' is ignored, names are taken as written:
//
//   SHOW AVAILABLE URLS                     live nodes: "RpcAddress" (TEXT), "RpcPort" (INT32)
//   SHOW DATABASES                          "Database"
//   SHOW TIMESERIES <path>                  one row per series; <path> exact or "<prefix>.**"
//   SHOW NODES IN DEVICE TEMPLATE <name>    "ChildNodes", "DataType", "Encoding", "Compression";
//                                           an unknown template fails with "... does not exist"
//   SELECT * FROM <device|table> [WHERE <bound> [AND <bound>]]
//                                           <bound> is time >, >=, <, <= or = a number; a tree
//                                           session reads a device, a table session a table of
//                                           its database
//   CREATE DATABASE <name>                  also CREATE STORAGE GROUP / SET STORAGE GROUP TO
//   DROP DATABASE <name>                    also DELETE STORAGE GROUP / DELETE DATABASE
//   USE <name>                              answers with `database` set to <name>
//
// Anything else is answered with status 700 "Unsupported statement: <text>".

#include <cstdint>
#include <string>

#include "support/ClusterStore.h"

namespace orvex {
namespace cluster {

struct Statement {
    enum class Kind {
        ShowAvailableUrls,
        ShowDatabases,
        ShowTimeseries,
        ShowTemplateNodes,
        Select,
        CreateDatabase,
        DropDatabase,
        Use,
    };
    Kind kind;
    std::string name;  // path, template, device or table, database
    TimeRange range;   // Select only

    bool isQuery() const {
        return kind != Kind::CreateDatabase && kind != Kind::DropDatabase && kind != Kind::Use;
    }
};

// Throws StoreError(kSyntaxError, ...) for text it does not understand.
Statement parseStatement(const std::string& text);

}  // namespace cluster
}  // namespace orvex

#endif

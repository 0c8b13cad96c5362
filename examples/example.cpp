// Writes a tablet to a server node and reads it back. The program talks to the node
// through the generated RPC stub (built with ThriftFactory), logs in, creates the database
// and time series it needs, sends the tablet the way a tablet insert does (all-null field
// columns dropped, then encoded), and prints the rows a query returns:
//
//   example [host] [port]        (default 127.0.0.1 6667)
//
// scripts/example.sh starts a local test node and runs this program against it.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "IClientRPCService.h"
#include "SessionDataSet.h"
#include "SessionUtils.h"
#include "SslConfig.h"
#include "Tablet.h"
#include "rpc/RpcUtils.h"
#include "rpc/ThriftFactory.h"

namespace {

const std::string kDatabase = "root.demo";
const std::string kDevice = "root.demo.wf01.wt01";

// Creating what is already there is fine for this program: it can run twice on one node.
void verifyCreated(const TSStatus& status) {
    if (status.code != 200 && status.message.find("already exists") != std::string::npos) return;
    RpcUtils::verifySuccess(status);
}

// One logged-in server session over the generated stub.
class Connection {
public:
    Connection(const std::string& host, int port)
        : transport_(orvex::newClientTransport(host, port, 3000, SslConfig())) {
        transport_->open();
        client_ = std::make_shared<IClientRPCServiceClient>(orvex::newProtocol(transport_));

        TSOpenSessionReq login;
        login.__set_username("vane");
        login.__set_password("vane");
        login.__set_zoneId("+00:00");
        login.__set_configuration({{"version", "V_1_0"}, {"sql_dialect", "tree"}});
        TSOpenSessionResp reply;
        client_->openSession(reply, login);
        RpcUtils::verifySuccess(reply.status);
        sessionId_ = reply.sessionId;
        statementId_ = client_->requestStatementId(sessionId_);
    }

    ~Connection() {
        try {
            TSCloseSessionReq req;
            req.__set_sessionId(sessionId_);
            TSStatus status;
            client_->closeSession(status, req);
            transport_->close();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "closing the session failed: %s\n", e.what());
        }
    }

    void createDatabase(const std::string& name) {
        TSStatus status;
        client_->setStorageGroup(status, sessionId_, name);
        verifyCreated(status);
    }

    void createTimeseries(const std::string& path, TSDataType::TSDataType type) {
        TSCreateTimeseriesReq req;
        req.__set_sessionId(sessionId_);
        req.__set_path(path);
        req.__set_dataType(type);
        req.__set_encoding(TSEncoding::PLAIN);
        req.__set_compressor(CompressionType::UNCOMPRESSED);
        TSStatus status;
        client_->createTimeseries(status, req);
        verifyCreated(status);
    }

    void insertTablet(const Tablet& tablet) {
        TSInsertTabletReq req;
        req.__set_sessionId(sessionId_);
        req.__set_prefixPath(tablet.deviceId);
        std::vector<std::string> names;
        std::vector<int32_t> types;
        for (const auto& column : tablet.schemas) {
            names.push_back(column.first);
            types.push_back(column.second);
        }
        req.__set_measurements(names);
        req.__set_types(types);
        req.__set_values(SessionUtils::getValue(tablet));
        req.__set_timestamps(SessionUtils::getTime(tablet));
        req.__set_size(static_cast<int32_t>(tablet.rowSize));
        req.__set_isAligned(tablet.isAligned);
        TSStatus status;
        client_->insertTablet(status, req);
        RpcUtils::verifySuccess(status);
    }

    // The rows of a query; the data set fetches further batches of `fetchSize` rows itself
    // and closes the query on the server when the last one has been read.
    std::unique_ptr<SessionDataSet> query(const std::string& sql, int32_t fetchSize) {
        TSExecuteStatementReq req;
        req.__set_sessionId(sessionId_);
        req.__set_statementId(statementId_);
        req.__set_statement(sql);
        req.__set_timeout(-1);
        TSExecuteStatementResp resp;
        client_->executeQueryStatementV2(resp, req);
        RpcUtils::verifySuccess(resp.status);
        std::vector<int32_t> columnIndex = resp.columnIndex2TsBlockColumnIndexList;
        return createSessionDataSet(sql, resp.columns, resp.dataTypeList, resp.columnNameIndexMap,
                                    resp.queryId, statementId_, client_, sessionId_,
                                    resp.queryResult, resp.ignoreTimeStamp, -1, resp.moreData,
                                    fetchSize, "+00:00", 1000, columnIndex);
    }

private:
    std::shared_ptr<apache::thrift::transport::TTransport> transport_;
    std::shared_ptr<IClientRPCServiceClient> client_;
    int64_t sessionId_ = 0;
    int64_t statementId_ = 0;
};

// Three rows of typed columns with a few null cells, and one column without any value.
Tablet demoTablet() {
    const std::vector<std::pair<std::string, TSDataType::TSDataType>> schemas = {
        {"temperature", TSDataType::FLOAT}, {"status", TSDataType::BOOLEAN},
        {"count", TSDataType::INT64},       {"note", TSDataType::TEXT},
        {"day", TSDataType::DATE},          {"unused", TSDataType::INT32},
    };
    Tablet tablet(kDevice, schemas, 8);
    const int64_t start = 1700000000000;
    for (size_t row = 0; row < 3; ++row) {
        tablet.addTimestamp(row, start + static_cast<int64_t>(row) * 1000);
        tablet.addValue("temperature", row, 20.5f + static_cast<float>(row));
        tablet.addValue("status", row, row % 2 == 0);
        tablet.addValue("count", row, static_cast<int64_t>(row * 100));
        tablet.addValue("note", row, "row " + std::to_string(row));
        tablet.addValue("day", row, OrvexDate(2024, 6, static_cast<int32_t>(row) + 1));
        tablet.bitMaps[5].mark(row);  // "unused" holds no value at all
    }
    tablet.bitMaps[0].mark(1);  // no temperature in row 1
    tablet.bitMaps[3].mark(2);  // no note in row 2
    return tablet;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string host = argc > 1 ? argv[1] : "127.0.0.1";
    const int port = argc > 2 ? std::atoi(argv[2]) : 6667;
    try {
        Tablet tablet = demoTablet();
        // The insert path drops all-null field columns first, then encodes what is left.
        std::shared_ptr<const Tablet> toSend = SessionUtils::filterNullColumns(tablet);
        if (!toSend) {
            std::printf("every column is null: nothing to send\n");
            return 0;
        }

        Connection connection(host, port);
        std::printf("connected to %s:%d\n", host.c_str(), port);
        connection.createDatabase(kDatabase);
        for (const auto& column : toSend->schemas) {
            connection.createTimeseries(kDevice + "." + column.first, column.second);
        }
        connection.insertTablet(*toSend);
        std::printf("wrote %zu rows of %zu columns to %s\n", toSend->rowSize,
                    toSend->schemas.size(), kDevice.c_str());

        // A small fetch size, so that the rows arrive in several batches.
        auto rows = connection.query("SELECT * FROM " + kDevice, 2);
        std::string header;
        for (const auto& name : rows->getColumnNames()) {
            header += (header.empty() ? "" : "\t") + name;
        }
        std::printf("%s\n", header.c_str());
        size_t count = 0;
        while (rows->hasNext()) {
            std::printf("%s", rows->next()->toString().c_str());
            ++count;
        }
        std::printf("read %zu rows back\n", count);
        return count == toSend->rowSize ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "example failed: %s\n", e.what());
        return 1;
    }
}

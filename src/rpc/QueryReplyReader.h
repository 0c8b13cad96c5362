#ifndef ORVEX_RPC_QUERY_REPLY_READER_H
#define ORVEX_RPC_QUERY_REPLY_READER_H

#include <thrift/protocol/TProtocol.h>

#include "client_types.h"
#include "rpc/ReplyBlocks.h"

namespace orvex {

// Receivers of the replies that carry result blocks, for calls sent with the stub's own
// send_<operation>. Each reads exactly what the stub's recv_<operation> reads: the message
// header (an exception message raises TApplicationException; a message that is no reply, or
// names another operation, raises TProtocolException INVALID_DATA after its body is
// skipped), the result struct with every field of the reply (unknown fields and fields of
// an unexpected type skipped, a missing required field refused), and the end of the frame.
// The one difference: the reply's `queryResult` stays empty and its blocks are left in the
// frame that carried them, as `blocks` (when the protocol is a BoundedBinaryProtocol over a
// ResettingFramedTransport; over any other protocol they are read as strings and held the
// same way). `reply.__isset.queryResult` is set as the stub would.
void receiveQueryReply(apache::thrift::protocol::TProtocol& in, const char* operation,
                       TSExecuteStatementResp& reply, ReplyBlocks& blocks);
void receiveFetchReply(apache::thrift::protocol::TProtocol& in, const char* operation,
                       TSFetchResultsResp& reply, ReplyBlocks& blocks);

// The reply structs alone (no message header, no end of frame): what the functions above
// read as the result's success field.
uint32_t readQueryReply(apache::thrift::protocol::TProtocol& in, TSExecuteStatementResp& reply,
                        ReplyBlocks& blocks);
uint32_t readFetchReply(apache::thrift::protocol::TProtocol& in, TSFetchResultsResp& reply,
                        ReplyBlocks& blocks);

}  // namespace orvex

#endif  // ORVEX_RPC_QUERY_REPLY_READER_H

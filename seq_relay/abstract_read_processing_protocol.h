#pragma once
// What an engine client needs from its read-processing protocol: the loop that moves reads while
// one connection lasts, and the switches callers flip during it. The client holds it by shared
// pointer and may replace it before connecting. process_reads, set_connection_id and
// set_enable_moves run on the client's worker thread (the last two while no loop runs); stop and
// set_no_more_data may come from any thread at any time.

#include "seq_relay/connection_error.h"

#include <string>

namespace seq_relay {

class ReadBuffer;
class RequestBrokerAdapter;

class AbstractReadProcessingProtocol {
public:
    virtual ~AbstractReadProcessingProtocol() = default;

    // Runs until stopped, or until the connection or the read buffer fails; {no_error, ""} after
    // a stop. Neither pointer is owned; both outlive the call.
    [[nodiscard]] virtual ErrorState process_reads(ReadBuffer* read_buffer, RequestBrokerAdapter* request_broker) = 0;
    // Ends the loop at the start of its next turn, and every later loop at once.
    virtual void stop() = 0;
    // The client id of the connection the next loop runs on.
    virtual void set_connection_id(std::string id) = 0;
    // Whether called reads come back with their move tables.
    virtual void set_enable_moves(bool enable) = 0;
    // The caller will send nothing more: NO_MORE_DATA goes out once the queue is empty.
    virtual void set_no_more_data() = 0;
};

}  // namespace seq_relay

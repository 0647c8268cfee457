#pragma once
// Test helper: replies the test server gives in place of its own: a simple reply of any type,
// or a whole frame built by hand and sent as it stands, so that tests can hand the client
// replies that the server never makes (tables with missing fields, unexpected entry counts,
// state texts of any shape).

#include "ipc_tools/message_type.h"
#include "ipc_tools/vexil_ipc_generated.h"
#include "test_server/server_options.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Every request of that type is answered with a simple reply of the given type and text.
inline test_server::FaultRule answer(ipc_tools::MessageType request, ipc_tools::MessageType reply,
                                     const std::string& text = "") {
    return test_server::FaultRule{request, 0, test_server::Fault::reply_with, reply, text};
}

// Every request of that type is answered with the frame.
inline test_server::FaultRule raw(ipc_tools::MessageType request, const std::string& frame) {
    return test_server::FaultRule{request, 0, test_server::Fault::raw_reply, ipc_tools::UNSET, frame};
}

// The bytes of a finished MessageData buffer around the content.
inline std::string finish_frame(flatbuffers::FlatBufferBuilder& builder, vexil_ipc::Content type,
                                flatbuffers::Offset<void> content) {
    const vexil_ipc::ProtocolVersion version(ipc_tools::CURRENT_VERSION_MAJOR, ipc_tools::CURRENT_VERSION_MINOR,
                                             ipc_tools::CURRENT_VERSION_PATCH);
    vexil_ipc::FinishMessageDataBuffer(builder, vexil_ipc::CreateMessageData(builder, &version, 0, type, content));
    return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

// A text field, or none.
inline flatbuffers::Offset<flatbuffers::String> optional_string(flatbuffers::FlatBufferBuilder& builder,
                                                                const std::optional<std::string>& text) {
    return text ? builder.CreateString(*text) : flatbuffers::Offset<flatbuffers::String>();
}

struct ConfigEntryFields {
    std::optional<std::string> name;
    std::optional<std::string> model_version_id;
    bool duplex = false;
};

struct IndexEntryFields {
    std::optional<std::string> name;
    std::optional<std::string> sam_header;
};

// A RETURN_CONFIGS frame; a vector that is not given is left out of the table.
inline std::string config_data_frame(const std::optional<std::vector<ConfigEntryFields>>& configs,
                                      const std::optional<std::vector<IndexEntryFields>>& indices = std::nullopt) {
    flatbuffers::FlatBufferBuilder builder;
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<vexil_ipc::ConfigEntryData>>> config_vector;
    if (configs) {
        std::vector<flatbuffers::Offset<vexil_ipc::ConfigEntryData>> entries;
        for (const auto& config : *configs) {
            const auto name = optional_string(builder, config.name);
            const auto model = optional_string(builder, config.model_version_id);
            entries.push_back(vexil_ipc::CreateConfigEntryData(builder, name, model, config.duplex));
        }
        config_vector = builder.CreateVector(entries);
    }
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<vexil_ipc::AlignmentIndexData>>> index_vector;
    if (indices) {
        std::vector<flatbuffers::Offset<vexil_ipc::AlignmentIndexData>> entries;
        for (const auto& index : *indices) {
            const auto name = optional_string(builder, index.name);
            const auto header = optional_string(builder, index.sam_header);
            entries.push_back(vexil_ipc::CreateAlignmentIndexData(builder, name, header));
        }
        index_vector = builder.CreateVector(entries);
    }
    const auto data = vexil_ipc::CreateConfigData(builder, config_vector, index_vector);
    return finish_frame(builder, vexil_ipc::Content_ConfigData, data.Union());
}

// A RETURN_STATISTICS frame with the counters given, in field order, and the clients when given.
inline std::string stats_frame(const std::vector<uint64_t>& counters,
                               const std::optional<std::vector<std::pair<uint32_t, uint32_t>>>& clients) {
    flatbuffers::FlatBufferBuilder builder;
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<vexil_ipc::ClientStatsData>>> client_vector;
    if (clients) {
        std::vector<flatbuffers::Offset<vexil_ipc::ClientStatsData>> entries;
        for (const auto& [in, out] : *clients) {
            entries.push_back(vexil_ipc::CreateClientStatsData(builder, in, out));
        }
        client_vector = builder.CreateVector(entries);
    }
    vexil_ipc::ServerStatsBuilder stats(builder);
    const std::vector<void (vexil_ipc::ServerStatsBuilder::*)(uint64_t)> setters = {
            &vexil_ipc::ServerStatsBuilder::add_lifetime_reads_in, &vexil_ipc::ServerStatsBuilder::add_lifetime_reads_out,
            &vexil_ipc::ServerStatsBuilder::add_period_reads_in, &vexil_ipc::ServerStatsBuilder::add_period_reads_out};
    for (size_t field = 0; field < counters.size(); ++field) {
        (stats.*setters[field])(counters[field]);
    }
    if (clients) {
        stats.add_clients(client_vector);
    }
    const auto content = stats.Finish();
    return finish_frame(builder, vexil_ipc::Content_ServerStats, content.Union());
}

// A RESPONSE frame whose text holds every byte given, NULs included.
inline std::string response_frame(const std::string& text) {
    flatbuffers::FlatBufferBuilder builder;
    const auto code = static_cast<vexil_ipc::SimpleReplyType>(*ipc_tools::simple_reply_code(ipc_tools::RESPONSE));
    const auto reply = vexil_ipc::CreateSimpleReplyData(builder, code, 0, builder.CreateString(text));
    return finish_frame(builder, vexil_ipc::Content_SimpleReplyData, reply.Union());
}

}  // namespace test_support

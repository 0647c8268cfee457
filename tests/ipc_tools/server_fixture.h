#pragma once
// Test helpers: a per-test temporary directory for ipc:// endpoints, a test basecall server
// started on it, and reads with the metadata the block writers need.

#include "interfaces/read_holder.h"
#include "test_server/test_basecall_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace test_support {

class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "seq_relay_ipc_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = pattern;
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string endpoint(const std::string& name = "server.sock") const { return "ipc://" + (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// A server on an ipc:// endpoint in a directory of its own, stopped by the destructor.
class ServerFixture {
public:
    explicit ServerFixture(test_server::ServerOptions options = {}) {
        options.endpoint = m_directory.endpoint();
        m_server = std::make_unique<test_server::TestBasecallServer>(std::move(options));
        m_server->start();
    }
    test_server::TestBasecallServer& server() { return *m_server; }
    std::string endpoint() const { return m_server->endpoint(); }
    const TemporaryDirectory& directory() const { return m_directory; }

private:
    TemporaryDirectory m_directory;
    std::unique_ptr<test_server::TestBasecallServer> m_server;
};

inline test_server::ServerOptions with_faults(std::vector<test_server::FaultRule> faults) {
    test_server::ServerOptions options;
    options.faults = std::move(faults);
    return options;
}

// A read of `samples` raw samples (0, 1, 2, ...) with the metadata a raw block needs.
inline interfaces::ReadHolder make_read(uint64_t read_tag, size_t samples) {
    interfaces::ReadHolder read;
    read.read_tag = read_tag;
    std::vector<int16_t> signal(samples);
    std::iota(signal.begin(), signal.end(), int16_t{0});
    read.datasets[dataset::raw_data].own(std::move(signal), 0, 0);
    auto& metadata = read.metadata;
    metadata.insert<uint64_t>("duration", samples);
    metadata.insert<float>("daq_offset", 4.5f);
    metadata.insert<float>("daq_scaling", 0.25f);
    metadata.insert("read_id", "read-" + std::to_string(read_tag));
    metadata.insert("strand_id", "strand-" + std::to_string(read_tag));
    metadata.insert<float>("sampling_rate", 5000.0f);
    return read;
}

}  // namespace test_support

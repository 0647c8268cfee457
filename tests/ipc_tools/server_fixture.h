#pragma once
// Test helpers: a test basecall server on an ipc:// endpoint in a temporary directory of its own,
// and server options that inject faults.

#include "common/temp_dir.h"
#include "test_server/test_basecall_server.h"
#include "test_server/test_reads.h"

#include <memory>
#include <string>
#include <vector>

namespace test_support {

// "ipc://<directory>/<name>".
inline std::string ipc_endpoint(const TempDir& directory, const std::string& name = "server.sock") {
    return "ipc://" + (directory.path() / name).string();
}

// A server in a directory of its own, stopped by the destructor.
class ServerFixture {
public:
    explicit ServerFixture(test_server::ServerOptions options = {}) {
        options.endpoint = ipc_endpoint(m_directory);
        m_server = std::make_unique<test_server::TestBasecallServer>(std::move(options));
        m_server->start();
    }
    test_server::TestBasecallServer& server() { return *m_server; }
    std::string endpoint() const { return m_server->endpoint(); }
    // A file in the server's directory.
    std::string file(const std::string& name) const { return (m_directory.path() / name).string(); }

private:
    TempDir m_directory;
    std::unique_ptr<test_server::TestBasecallServer> m_server;
};

inline test_server::ServerOptions with_faults(std::vector<test_server::FaultRule> faults) {
    test_server::ServerOptions options;
    options.faults = std::move(faults);
    return options;
}

}  // namespace test_support

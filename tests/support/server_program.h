#pragma once
// Test helper: the test basecall server program as a child process on one endpoint. start()
// returns once the program has printed its endpoint, that is, once it accepts requests; stop()
// ends it with SIGTERM and reaps it. The child dies with the test process, so that a failing test
// leaves no server behind.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

class ServerProgram {
public:
    ServerProgram(std::string program, std::string endpoint, std::vector<std::string> options = {})
        : m_program(std::move(program)), m_endpoint(std::move(endpoint)), m_options(std::move(options)) {}
    ~ServerProgram() { (void)stop(); }

    ServerProgram(const ServerProgram&) = delete;
    ServerProgram& operator=(const ServerProgram&) = delete;

    // Starts the program; the first line it prints, which is its endpoint when all went well.
    std::string start() {
        std::vector<std::string> arguments = {m_program, "--endpoint", m_endpoint};
        arguments.insert(arguments.end(), m_options.begin(), m_options.end());
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        int output[2];
        if (pipe(output) != 0) {
            throw std::runtime_error("pipe failed");
        }
        m_pid = fork();
        if (m_pid < 0) {
            throw std::runtime_error("fork failed");
        }
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(output[1], STDOUT_FILENO);
            close(output[0]);
            close(output[1]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(output[1]);
        std::string line;
        char character = 0;
        while (read(output[0], &character, 1) == 1 && character != '\n') {
            line += character;
        }
        close(output[0]);
        return line;
    }

    // Ends the program; its wait status, or -1 when it was not running.
    int stop() {
        if (m_pid <= 0) {
            return -1;
        }
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return status;
    }

    [[nodiscard]] const std::string& endpoint() const { return m_endpoint; }
    [[nodiscard]] pid_t pid() const { return m_pid; }

private:
    std::string m_program;
    std::string m_endpoint;
    std::vector<std::string> m_options;
    pid_t m_pid = -1;
};

}  // namespace test_support

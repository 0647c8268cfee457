/*
 * Starts a program with posix_spawn, sends its output streams to two files in a temporary
 * directory, waits for it and reads the files back. Files, unlike pipes, cannot fill up and block
 * the child while the parent sits in waitpid.
 */
#pragma once
// Test helper: runs a program to its end in a given working directory and collects its
// standard output, standard error and exit status.

#include "temp_dir.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

struct ChildResult {
    int status = 0;  // as from waitpid
    std::string out;
    std::string err;

    // The exit code has meaning only after a normal exit, so WIFEXITED is tested first; a child
    // killed by a signal matches no code.
    bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool killed_by(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
};

inline ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                             const boost::filesystem::path& working_directory) {
    TempDir streams;
    const std::string out_path = (streams.path() / "out").string();
    const std::string err_path = (streams.path() / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order added, so the outputs are opened before the directory changes.
    // A relative program path is resolved after it, from the new directory.
    posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());

    // These pointers borrow from program and args, which outlive the spawn call.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    // The argument array must end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + program);
    }
    ChildResult result;
    if (waitpid(pid, &result.status, 0) != pid) {
        throw std::runtime_error("waitpid failed");
    }
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

}  // namespace test_support

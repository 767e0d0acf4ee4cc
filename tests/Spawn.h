#pragma once

// Starting the tests' peers and commands.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

// Starts args[0] (looked up on PATH) with its standard output and error on out and err (-1:
// /dev/null), ended with the test even when the test dies: a peer left behind would hold the
// test's output open, and ctest waits for it to close.
inline pid_t Spawn(const std::vector<std::string>& args, int out = -1, int err = -1) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(out >= 0 ? out : null, STDOUT_FILENO);
        ::dup2(err >= 0 ? err : null, STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (child < 0) {
        throw std::runtime_error("fork");
    }
    return child;
}

// Runs args to its end; what it wrote on standard output and error, and its exit status (-1
// when a signal ended it) into status when given.
inline std::string CaptureOutput(const std::vector<std::string>& args, int* status = nullptr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t child = Spawn(args, fds[1], fds[1]);
    ::close(fds[1]);
    std::string out;
    char chunk[4096];
    for (ssize_t got; (got = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
        out.append(chunk, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    int s = 0;
    ::waitpid(child, &s, 0);
    if (status != nullptr) {
        *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    }
    return out;
}

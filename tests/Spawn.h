#pragma once

// Starting the tests' peers and commands.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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

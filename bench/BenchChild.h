#pragma once

// Starting the programs a benchmark measures or runs beside it.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

// Starts args[0] (looked up on PATH) with standard input from in and standard output and error
// to out and err, each file created or emptied; the child's pid.
inline pid_t StartChild(const std::vector<std::string>& args, const std::string& in,
                        const std::string& out, const std::string& err) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int input = ::open(in.c_str(), O_RDONLY);
        const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errors = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(input, STDIN_FILENO);
        ::dup2(output, STDOUT_FILENO);
        ::dup2(errors, STDERR_FILENO);
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return child;
}

#include "Lookup.h"

#include <unistd.h>

#include <iostream>

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    return RunLookup(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr,
                     {::isatty(STDERR_FILENO) == 1});
}

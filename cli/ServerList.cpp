#include "ServerList.h"

#include "CodePage.h"
#include "Errors.h"
#include "LineFiles.h"
#include "StringLists.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <ostream>

namespace {

// Reads -f's list: one server a line, empty lines and lines starting with # skipped.
bool ReadServersFile(const std::string& name, TCompactStrings& servers, std::ostream& err) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (name != "-") {
        file.open(name, std::ios::binary);
        if (!file) {
            err << Program << ": cannot read the server list " << name << ": "
                << std::strerror(errno) << '\n';
            return false;
        }
        in = &file;
    }
    std::string line;
    while (std::getline(*in, line)) {
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        const size_t last = line.find_last_not_of(" \t\r");
        servers.Add(std::string_view(line).substr(first, last - first + 1));
    }
    if (in->bad()) {
        err << Program << ": cannot read the server list " << name << '\n';
        return false;
    }
    servers.ShrinkToFit();
    return true;
}

} // namespace

int CollectServers(TOptions& options, std::ostream& err) {
    if (!options.ServersFile.empty()) {
        if (!ReadServersFile(options.ServersFile, options.Servers, err)) {
            return 2;
        }
        if (options.Servers.Empty()) {
            err << Program << ": " << options.ServersFile << " holds no servers\n";
            return 2;
        }
    } else if (options.Servers.Empty()) {
        const std::string listFile = "dns.txt";
        if (!IsExistingFile(listFile)) {
            err << Program << ": no SERVER given and no dns.txt in the working directory\n";
            return 2;
        }
        try {
            TStringList servers;
            ReadLineFile(servers, listFile);
            for (const std::string& s : servers.Items()) {
                options.Servers.Add(AnsiToUtf8(s));
            }
        } catch (const Exception& e) {
            err << Program << ": " << AnsiToUtf8(e.Message()) << '\n';
            return 2;
        }
        if (options.Servers.Empty()) {
            err << Program << ": dns.txt holds no servers\n";
            return 2;
        }
    }
    return -1;
}

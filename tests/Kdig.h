#pragma once

// kdig's view of a record, to compare our text forms with those of another make of tool.

#include <cstdio>
#include <memory>
#include <string>

// What kdig prints for name and type at server (port 53), without recursion: its short form
// unless form says otherwise.
inline std::string Kdig(const std::string& server, const std::string& type, const std::string& name,
                        const std::string& form = "+short") {
    const std::string command =
        "kdig " + form + " +norecurse @" + server + " -t " + type + " " + name;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char chunk[4096];
    size_t got = 0;
    while (pipe && (got = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0) {
        out.append(chunk, got);
    }
    // kdig ends a CAA line with a space of its own.
    for (size_t at = out.find(" \n"); at != std::string::npos; at = out.find(" \n")) {
        out.erase(at, 1);
    }
    return out;
}

#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// What tarnelo-lookup shows of one server, in either mode, and how.
struct TServerReport {
    std::string Server;  // the entry as the user wrote it, UTF-8
    std::string Address; // where it was asked, empty under --pane
    std::string Status;  // ok, timeout, rcode, short, truncated, unresolved, error
    int Rcode = 0;
    double RoundTripMs = 0;
    std::string Transport; // udp or tcp, empty under --pane
    bool Usable = false;
    std::string Why; // for standard error when not usable
    // Hosts (MX) or record texts, in the tool's code page, as the server sent them.
    std::vector<std::string> Lines;
    // For MX: the padded, sorted "preference,host" lines the hosts were cut from.
    std::vector<std::string> SortedLines;
};

std::string RcodeName(int rcode);

// "DNS: " and the server, then each line in its presentation form, then the empty line.
void PrintBlock(std::ostream& out, const TServerReport& report, bool mailHosts);

nlohmann::json JsonOf(const TServerReport& report, bool mailHosts);

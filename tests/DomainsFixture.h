#pragma once

// Three real servers for the tests of many domains: NSD with the current zone, NSD with last
// week's, and dnsmasq, each behind a forwarder of the test's own that drops the questions for one
// name, so that every server times out on it; the list of domains and what each must come to.

#include "DomainRows.h"
#include "FakeNameServer.h"
#include "LookupRun.h"
#include "RealNameServer.h"
#include "TempFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace DomainsFixture {

// Asks upstream port 53 and gives its reply; empty when none came within a second.
inline std::string Forward(const std::string& upstream, const std::string& query) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    ::inet_pton(AF_INET, upstream.c_str(), &to.sin_addr);
    ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    std::string reply;
    if (::poll(&p, 1, 1000) == 1) {
        char buffer[65536];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        reply.assign(buffer, static_cast<size_t>(std::max<ssize_t>(got, 0)));
    }
    ::close(fd);
    return reply;
}

// The server at address passes every question to upstream but those for slow.list.test.
inline TNameServerScript ForwardingTo(std::string upstream) {
    return [upstream](const std::string& query) -> std::vector<TScriptedDatagram> {
        if (query.find(std::string("\x04slow\x04list\x04test", 15)) != std::string::npos) {
            return {};
        }
        std::string reply = Forward(upstream, query);
        if (reply.empty()) {
            return {};
        }
        return {{std::move(reply)}};
    };
}

inline std::string Zone(bool old) {
    std::string zone = "@ IN SOA ns1 hostmaster 1 3600 600 86400 300\n@ IN NS ns1\n"
                       "ns1 IN A 127.124.2.1\nmx1 IN A 192.0.2.1\nmx2 IN A 192.0.2.2\n"
                       "nullmx IN MX 0 .\n";
    for (int i = 1; i <= 20; ++i) {
        const std::string name = "ok" + std::to_string(i);
        zone += name + " IN MX 10 mx1\n" + name + " IN MX 20 mx2\n";
    }
    for (const char* moved : {"moved1", "moved2", "moved3"}) {
        zone += std::string(moved) + (old ? " IN MX 10 oldmx\n" : " IN MX 10 newmx\n");
    }
    zone += old ? "split IN MX 10 b\n" : "split IN MX 10 a\n";
    // Every byte in a record, for JSON Lines: two strings of 128 bytes each.
    zone += "bytes IN TXT \"";
    for (int b = 0; b < 256; ++b) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\%03d", b);
        zone += escaped;
        zone += b == 127 ? "\" \"" : "";
    }
    zone += "\"\n";
    // A spreadsheet's formula, a quote, a comma and a line break in records.
    zone += "csv IN TXT \"=HYPERLINK(\\\"x\\\",\\\"y\\\"), a\\010b\"\n"
            "formula IN CNAME =cmd.list.test.\n";
    return zone;
}

inline std::vector<std::string> DnsmasqArgs() {
    std::vector<std::string> args = {"--local=/list.test/", "--mx-host=nullmx.list.test,.,0",
                                     "--mx-host=split.list.test,c.list.test,10"};
    for (int i = 1; i <= 20; ++i) {
        const std::string name = "ok" + std::to_string(i) + ".list.test";
        args.push_back("--mx-host=" + name + ",mx1.list.test,10");
        args.push_back("--mx-host=" + name + ",mx2.list.test,20");
    }
    for (const char* moved : {"moved1", "moved2", "moved3"}) {
        args.push_back(std::string("--mx-host=") + moved + ".list.test,newmx.list.test,10");
    }
    return args;
}

// The list: each entry with the state every output must give it; a repeat has none.
struct TEntry {
    std::string Name;
    std::string State; // empty: listed before
};

inline std::vector<TEntry> Entries() {
    std::vector<TEntry> list;
    for (int i = 1; i <= 20; ++i) {
        list.push_back({"ok" + std::to_string(i) + ".list.test", "ok"});
        if (i == 5) {
            list.push_back({"moved1.list.test", "differs"});
            list.push_back({"nx.list.test", "ok"});
            list.push_back({"bad..test", "invalid-domain"});
        }
        if (i == 10) {
            list.push_back({"moved2.list.test", "differs"});
            list.push_back({"OK3.List.Test.", ""});
            list.push_back({"slow.list.test", "no-answer"});
        }
    }
    list.push_back({"nullmx.list.test", "ok"});
    list.push_back({"split.list.test", "no-clear-majority"});
    list.push_back({"moved3.list.test", "differs"});
    list.push_back({"bad..test", ""});
    return list;
}

// The distinct domains, in list order.
inline std::vector<TEntry> Distinct() {
    std::vector<TEntry> out;
    for (const TEntry& e : Entries()) {
        if (!e.State.empty()) {
            out.push_back(e);
        }
    }
    return out;
}

inline const std::vector<std::string> Servers = {"127.124.0.241", "127.124.0.242", "127.124.0.243"};

class ManyDomains : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Current = std::make_unique<TRealNameServer>(
            "127.124.2.1", TRealNameServer::TZones{{"list.test", Zone(false)}});
        Old = std::make_unique<TRealNameServer>("127.124.2.2",
                                                TRealNameServer::TZones{{"list.test", Zone(true)}});
        Masq = std::make_unique<TRealNameServer>("127.124.2.3", DnsmasqArgs());
        for (int i = 0; i < 3; ++i) {
            Fronts[i] = std::make_unique<TFakeNameServer>(
                Servers[i], ForwardingTo("127.124.2." + std::to_string(i + 1)));
        }
    }
    static void TearDownTestSuite() {
        for (auto& f : Fronts) {
            f.reset();
        }
        Masq.reset();
        Old.reset();
        Current.reset();
    }

    void SetUp() override {
        std::ofstream list(FFolder.Path().string() + "/domains.txt");
        list << "# customers\n\n";
        for (const TEntry& e : Entries()) {
            list << e.Name << "   # entry\n";
        }
    }

    // split: the text's summary taken apart from its blocks, as for one domain.
    TRun Run(std::vector<std::string> options, bool split = true) {
        options.insert(options.end(), {"--timeout", "400", "--domains", ListFile()});
        options.insert(options.end(), Servers.begin(), Servers.end());
        if (split) {
            return RunTool(options);
        }
        options.insert(options.begin(), "tarnelo-lookup");
        std::ostringstream out;
        std::ostringstream err;
        TRun run;
        run.Status = RunLookup(options, out, err);
        run.Out = out.str();
        run.Err = err.str();
        return run;
    }
    std::string ListFile() const { return FFolder.Path().string() + "/domains.txt"; }

    static inline std::unique_ptr<TRealNameServer> Current;
    static inline std::unique_ptr<TRealNameServer> Old;
    static inline std::unique_ptr<TRealNameServer> Masq;
    static inline std::unique_ptr<TFakeNameServer> Fronts[3];
    TTempWorkingFolder FFolder{"tarnelo-domains"};
};

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// Python's csv module's reading of a file: rows of fields.
inline nlohmann::json PythonCsv(const std::string& path) {
    const std::string command =
        "python3 -c 'import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1], "
        "newline=\"\")))))' " +
        path;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string text;
    char chunk[4096];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
        text.append(chunk, got);
    }
    EXPECT_EQ(::pclose(pipe), 0);
    return nlohmann::json::parse(text);
}

// Reads the child's standard output until want lines came or the time ran out.
inline std::string ReadLines(int fd, size_t want, int ms) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) {
            break;
        }
        char chunk[4096];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
}

} // namespace DomainsFixture

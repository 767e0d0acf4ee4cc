// Cost of building a query and of decoding replies, from a typical one to the most expensive
// 64 KiB reply we know how to build.

#include "DNSsend.h"
#include "DnsBytes.h"
#include "MailServers.h"

#include <benchmark/benchmark.h>

namespace {

using namespace TestDns;

std::string Header(uint16_t ancount) {
    return Word(0x1234) + Word(0x8180) + Word(1) + Word(ancount) + Word(0) + Word(0);
}

std::string Question() {
    return Name("example.org") + Word(15) + Word(1);
}

// A name's labels without the closing zero byte, to be followed by a pointer.
std::string Labels(const std::string& dotted) {
    const std::string name = Name(dotted);
    return name.substr(0, name.size() - 1);
}

constexpr size_t MaxReply = 65535;

std::string TypicalMx() {
    std::string body;
    const char* hosts[] = {"mx1", "mx2", "backup"};
    for (int i = 0; i < 3; ++i) {
        body += Record(Pointer(12), 15,
                       Word(static_cast<uint16_t>(10 * (i + 1))) + Labels(hosts[i]) + Pointer(12));
    }
    return Header(3) + Question() + body;
}

// As many distinct, valid MX records as fit in 64 KiB.
std::string Valid64K() {
    std::string body;
    int n = 0;
    for (;;) {
        const std::string host = "mail" + std::to_string(n) + ".relay";
        std::string record = Record(
            Pointer(12), 15, Word(static_cast<uint16_t>(n % 100)) + Labels(host) + Pointer(12));
        if (12 + Question().size() + body.size() + record.size() > MaxReply) {
            break;
        }
        body += record;
        ++n;
    }
    return Header(static_cast<uint16_t>(n)) + Question() + body;
}

// Appends a chain of backward pointers ending at target; returns the offset of its top, so
// that a pointer to the top makes the longest chain that is still followed.
size_t AppendChain(std::string& message, size_t target) {
    size_t previous = target;
    for (int i = 0; i < 126; ++i) {
        const size_t here = message.size();
        message += Pointer(previous);
        previous = here;
    }
    return previous;
}

// Every record matches, so owner and host are both decoded, each through the longest chain of
// pointers that is still followed; hosts end in a 255-byte name; ANCOUNT is the largest count.
// The long name and the chains sit in the RDATA of a first record of another type.
std::string Worst64K() {
    std::string message = Header(0xFFFF) + Question();
    message += Pointer(12) + Word(16) + Word(1) + Word(0) + Word(300) + Word(0);
    const size_t longAt = message.size();
    for (int i = 0; i < 4; ++i) {
        message += static_cast<char>(62);
        message += std::string(62, static_cast<char>('a' + i));
    }
    message += '\0';
    const size_t ownerTop = AppendChain(message, 12);
    const size_t hostTop = AppendChain(message, longAt);
    const std::string rdlength = Word(static_cast<uint16_t>(message.size() - longAt));
    message.replace(longAt - 2, 2, rdlength);
    while (message.size() + 16 <= MaxReply) {
        message += Record(Pointer(ownerTop), 15, Word(1) + Pointer(hostTop));
    }
    return message;
}

void DecodeLoop(benchmark::State& state, const std::string& reply) {
    TDNSSend dns;
    TStringList lines;
    for (auto _ : state) {
        dns.DecodeReply(reply, "example.org", 15, lines);
        benchmark::DoNotOptimize(lines.Count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(reply.size()));
    state.counters["lines"] = lines.Count();
}

void BM_BuildQuery(benchmark::State& state) {
    TDNSSend dns;
    for (auto _ : state) {
        std::string q = dns.BuildHeader() + dns.BuildQuestion("example.org", 15);
        benchmark::DoNotOptimize(q);
    }
}
BENCHMARK(BM_BuildQuery);

void BM_DecodeTypicalMx(benchmark::State& state) {
    DecodeLoop(state, TypicalMx());
}
BENCHMARK(BM_DecodeTypicalMx);

void BM_DecodeValid64K(benchmark::State& state) {
    DecodeLoop(state, Valid64K());
}
BENCHMARK(BM_DecodeValid64K);

void BM_DecodeWorst64K(benchmark::State& state) {
    DecodeLoop(state, Worst64K());
}
BENCHMARK(BM_DecodeWorst64K);

void BM_FindMailServersOnLoopback(benchmark::State& state) {
    // Needs a name server on 127.0.0.1:53 (for instance dnsmasq); skipped when none answers.
    TStringList hosts;
    if (!FindMailServers("127.0.0.1", "example.test", hosts, {1000})) {
        state.SkipWithError("no name server on 127.0.0.1:53");
        return;
    }
    for (auto _ : state) {
        FindMailServers("127.0.0.1", "example.test", hosts, {1000});
    }
}
BENCHMARK(BM_FindMailServersOnLoopback)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

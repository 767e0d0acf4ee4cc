// The SMTP engine against 200 loopback mail hosts at once, each conversation greeting, EHLO,
// STARTTLS, a TLS handshake with the chain read and matched against a TLSA record, and QUIT:
// all in the one event loop. Run inside a private network namespace (see the README).

#include "SmtpDriver.h"
#include "SmtpPeers.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int Hosts = 200;
constexpr uint16_t Port = 2525;

struct TFleet {
    TFleet()
        : Certs(std::vector<TMailCerts::TKind>{{"fleet", {"*.fleet.test"}}}),
          Peer(std::make_unique<TPeerProcess>(
              std::vector<std::string>{
                  "python3", std::string(TARNELO_TESTS_SOURCE) + "/smtp_peers.py", "fleet",
                  "127.122.4", std::to_string(Port), Certs.Cert("fleet"), Certs.Key("fleet")},
              "127.122.4.200", Port)) {
        const std::string spki = Certs.KeySha256("fleet");
        TSmtpTlsa ee{3, 1, 1, {}};
        for (size_t i = 0; i + 1 < spki.size(); i += 2) {
            ee.Data += static_cast<char>(std::stoi(spki.substr(i, 2), nullptr, 16));
        }
        for (int i = 1; i <= Hosts; ++i) {
            Targets.push_back({"mx" + std::to_string(i) + ".fleet.test",
                               "127.122.4." + std::to_string(i),
                               Port,
                               {ee}});
        }
    }
    TMailCerts Certs;
    std::unique_ptr<TPeerProcess> Peer;
    std::vector<TSmtpTarget> Targets;
};

void SmtpFleet(benchmark::State& state) {
    static TFleet fleet;
    TSmtpSettings settings;
    settings.TimeoutMs = 5000;
    settings.MaxInFlight = Hosts;
    for (auto _ : state) {
        const std::vector<TSmtpOutcome> outcomes = RunSmtp(fleet.Targets, settings);
        for (const TSmtpOutcome& o : outcomes) {
            if (o.Talk.Status != TSmtpStatus::Ok || o.Dane.empty() || o.Dane[0] != 1) {
                state.SkipWithError("a conversation did not end in a matching handshake");
                return;
            }
        }
        benchmark::DoNotOptimize(outcomes.data());
    }
    state.counters["hosts"] = Hosts;
}
BENCHMARK(SmtpFleet)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

// Encrypted servers that are hostile or slow: a DoT peer of the test's own (GnuTLS's server side)
// that streams alerts and HelloRequests or answers late, ports that do not speak TLS, and a slow
// DoH peer over HTTP/1.1. The program is run as a user runs it.

#include "DnsBytes.h"
#include "FakeTransportServer.h"
#include "LookupRun.h"
#include "PeerSuite.h"
#include "SecureServers.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace TestDns;

namespace {

using TClock = std::chrono::steady_clock;
using TAnswerer = std::function<std::string(const std::string& query)>;

// A DNS-over-TLS peer on address port 853, its certificate the tests' "good" one (dns.test).
class TGnutlsPeer {
public:
    // Every behaviour except Late and Closing ends the conversation after the first complete
    // query; Late and Closing keep answering queries on the same connection.
    enum class TBehaviour {
        Alerts,          // after the query: TLS 1.2 warning alerts without end
        HelloRequests,   // after the query: HelloRequests without end
        NoiseThenAnswer, // a thousand of both, then the answer
        Late,            // each query answered 300 ms after it came, several in flight
        Closing,         // each query answered at once; a connection idle for 100 ms closed
    };

    // The constructor throws if the certificate or key cannot be loaded or the address cannot be
    // bound; SO_REUSEADDR lets a later test bind the same port again at once.
    TGnutlsPeer(const std::string& address, const TTestCertificates& certs, TBehaviour behaviour,
                TAnswerer answer)
        : FBehaviour(behaviour), FAnswer(std::move(answer)) {
        gnutls_certificate_allocate_credentials(&FCredentials);
        if (gnutls_certificate_set_x509_key_file(FCredentials, certs.Cert("good").c_str(),
                                                 certs.Key("good").c_str(),
                                                 GNUTLS_X509_FMT_PEM) < 0) {
            throw std::runtime_error("the peer's certificate");
        }
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(853);
        ::inet_pton(AF_INET, address.c_str(), &sin.sin_addr);
        if (::bind(FListen, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
            ::listen(FListen, 16) != 0) {
            throw std::runtime_error("the peer cannot listen on " + address);
        }
        // The thread starts last, so Accept only ever sees a socket that is listening and fields
        // that are set.
        FThread = std::thread([this] { Accept(); });
    }
    TGnutlsPeer(const TGnutlsPeer&) = delete;
    TGnutlsPeer& operator=(const TGnutlsPeer&) = delete;
    // FStop is set first so that every loop that checks it ends; the accept thread is joined
    // before the connection threads because only it adds to FConnections, so the vector stops
    // growing before it is walked.
    ~TGnutlsPeer() {
        FStop = true;
        FThread.join();
        for (std::thread& t : FConnections) {
            t.join();
        }
        ::close(FListen);
        gnutls_certificate_free_credentials(FCredentials);
    }
    // The count of accepted TCP connections lets a test tell whether queries shared a connection
    // or whether the client connected again.
    size_t Connections() const { return FCount; }

private:
    void Accept() {
        while (!FStop) {
            pollfd p{FListen, POLLIN, 0};
            // The 20 ms poll bounds how long the loop takes to notice FStop.
            if (::poll(&p, 1, 20) == 1) {
                const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    ++FCount;
                    FConnections.emplace_back([this, fd] { Serve(fd); });
                }
            }
        }
    }

    void Serve(int fd) {
        gnutls_session_t s = nullptr;
        gnutls_init(&s, GNUTLS_SERVER);
        // HelloRequests and warning alerts are TLS 1.2's.
        const char* priority = FBehaviour == TBehaviour::Late || FBehaviour == TBehaviour::Closing
                                   ? "NORMAL"
                                   : "NORMAL:-VERS-ALL:+VERS-TLS1.2";
        gnutls_priority_set_direct(s, priority, nullptr);
        gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, FCredentials);
        gnutls_transport_set_int(s, fd);
        gnutls_handshake_set_timeout(s, 5000);
        int rc = 0;
        // The handshake is retried on non-fatal errors only; a fatal error or the 5000 ms
        // handshake limit ends the connection without any conversation.
        do {
            rc = gnutls_handshake(s);
        } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
        if (rc == 0) {
            Converse(s, fd);
        }
        gnutls_deinit(s);
        ::close(fd);
    }

    // Queries in, answers (or noise) out, until the client goes or the test ends.
    void Converse(gnutls_session_t s, int fd) {
        // Received bytes build up here until at least one whole frame is in: a two-byte big-endian
        // length followed by that many bytes of DNS message.
        std::string in;
        // The multimap keeps answers ordered by their send time, so begin() is always the next one
        // due, and equal times are allowed.
        std::multimap<TClock::time_point, std::string> due; // answers and when they go
        int count = 0;
        // The time of the last received data, which only the Closing behaviour uses to drop a
        // connection idle for over 100 ms.
        auto busy = TClock::now();
        while (!FStop) {
            const auto now = TClock::now();
            if (FBehaviour == TBehaviour::Closing && now - busy > std::chrono::milliseconds(100)) {
                return;
            }
            // Every answer whose time has come is sent before any reading, and a failed send ends
            // the conversation.
            while (!due.empty() && due.begin()->first <= now) {
                const std::string& a = due.begin()->second;
                if (gnutls_record_send(s, a.data(), a.size()) < 0) {
                    return;
                }
                due.erase(due.begin());
            }
            pollfd p{fd, POLLIN, 0};
            // Records that GnuTLS has already decrypted sit in its own buffer and never show on
            // the socket, so that buffer is checked before poll; the 5 ms poll keeps due answers
            // and FStop from waiting long.
            if (gnutls_record_check_pending(s) == 0 && ::poll(&p, 1, 5) != 1) {
                continue;
            }
            char chunk[4096];
            const ssize_t got = gnutls_record_recv(s, chunk, sizeof chunk);
            // Zero means the client closed the connection and a negative value is an error; either
            // ends the conversation.
            if (got <= 0) {
                return;
            }
            in.append(chunk, static_cast<size_t>(got));
            busy = now;
            while (in.size() >= 2) {
                // For example, the bytes 0x00 0x1D followed by 29 more give a length of 29, and
                // the frame is taken only once all 31 bytes are in.
                const size_t length =
                    (static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1]);
                if (in.size() < 2 + length) {
                    break;
                }
                const std::string answer = FAnswer(in.substr(2, length));
                in.erase(0, 2 + length);
                const std::string framed = Word(static_cast<uint16_t>(answer.size())) + answer;
                if (FBehaviour == TBehaviour::Closing) {
                    due.emplace(now, framed);
                } else if (FBehaviour == TBehaviour::Late) {
                    // Some answers overtake others.
                    due.emplace(now + std::chrono::milliseconds(300 - 40 * (count++ % 3)), framed);
                } else {
                    // The noise behaviours answer no later query: after the noise, or the noise
                    // and the answer, the conversation ends.
                    Noise(s, framed);
                    return;
                }
            }
        }
    }

    // NoiseThenAnswer alternates alerts on even steps and HelloRequests on odd ones, 1000 in all,
    // then sends the framed answer; the other two behaviours send one kind of noise until a fatal
    // error or FStop.
    void Noise(gnutls_session_t s, const std::string& answer) {
        for (long i = 0; !FStop; ++i) {
            if (FBehaviour == TBehaviour::NoiseThenAnswer && i == 1000) {
                gnutls_record_send(s, answer.data(), answer.size());
                break;
            }
            const bool alert = FBehaviour == TBehaviour::Alerts ||
                               (FBehaviour == TBehaviour::NoiseThenAnswer && i % 2 == 0);
            const int rc = alert ? gnutls_alert_send(s, GNUTLS_AL_WARNING, GNUTLS_A_USER_CANCELED)
                                 : gnutls_rehandshake(s);
            if (rc < 0 && gnutls_error_is_fatal(rc) != 0) {
                return;
            }
        }
        // Until the client goes.
        char chunk[256];
        // Reading on keeps the connection open until the client closes it or the test ends.
        while (!FStop && gnutls_record_recv(s, chunk, sizeof chunk) != 0) {
        }
    }

    TBehaviour FBehaviour;
    TAnswerer FAnswer;
    gnutls_certificate_credentials_t FCredentials = nullptr;
    int FListen = -1;
    // FStop is shared by the test thread, the accept thread and every connection thread, so it is
    // atomic.
    std::atomic<bool> FStop{false};
    // The accept thread increments the count while the test thread reads it, so it is atomic.
    std::atomic<size_t> FCount{0};
    std::thread FThread;
    std::vector<std::thread> FConnections;
};

// A plain TCP peer on address:port: each connection goes to serve, which closes it.
class TPlainPeer {
public:
    // Connections are served one at a time on the accept thread, and each is closed after serve
    // returns, so a slow serve holds up the next connection.
    TPlainPeer(const std::string& address, uint16_t port, std::function<void(int fd)> serve)
        : FServe(std::move(serve)) {
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &sin.sin_addr);
        if (::bind(FListen, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
            ::listen(FListen, 16) != 0) {
            throw std::runtime_error("cannot listen on " + address);
        }
        FThread = std::thread([this] {
            while (!FStop) {
                pollfd p{FListen, POLLIN, 0};
                if (::poll(&p, 1, 20) == 1) {
                    const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd >= 0) {
                        FServe(fd);
                        ::close(fd);
                    }
                }
            }
        });
    }
    TPlainPeer(const TPlainPeer&) = delete;
    TPlainPeer& operator=(const TPlainPeer&) = delete;
    ~TPlainPeer() {
        FStop = true;
        FThread.join();
        ::close(FListen);
    }

private:
    std::function<void(int fd)> FServe;
    int FListen = -1;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// What a server that is no TLS server says first: a greeting, or an answer to the bytes it got.
void Say(int fd, const std::string& text, bool readFirst) {
    // With readFirst it waits up to 2 s for the client's first bytes, and stops if the client has
    // closed; if nothing arrives in that time it speaks anyway.
    if (readFirst) {
        pollfd p{fd, POLLIN, 0};
        char chunk[4096];
        if (::poll(&p, 1, 2000) == 1 && ::read(fd, chunk, sizeof chunk) <= 0) {
            return;
        }
    }
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // After the text and the shutdown of its write side, the peer drains what the client sends
    // until the client closes or stays silent for 2 s, so the client reads the text before the
    // connection goes away.
    char chunk[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 2000) == 1 && ::read(fd, chunk, sizeof chunk) > 0) {
    }
}

std::string MxAnswer(const std::string& q) {
    return Reply(q, {Record(Pointer(12), 15, MxData(10, "mx.shop.test"))});
}

std::string TxtData(const std::string& text) {
    // The single length byte limits the text to 255 bytes; "v=spf1 mx -all", for example, gets the
    // byte 14.
    return std::string(1, static_cast<char>(text.size())) + text;
}

// A mail set-up of five hosts: MX, their addresses (no IPv6), SPF and DMARC; every other
// question is answered without records.
std::string ShopAnswer(const std::string& q) {
    const std::string name = QuestionName(q);
    const uint16_t type = QuestionType(q);
    std::vector<std::string> records;
    if (name == "shop.test" && type == 15) {
        // The five hosts mx1 to mx5 get preferences 10, 20, 30, 40 and 50.
        for (int i = 1; i <= 5; ++i) {
            records.push_back(Record(
                Pointer(12), 15,
                MxData(static_cast<uint16_t>(10 * i), "mx" + std::to_string(i) + ".shop.test")));
        }
    } else if (name.rfind("mx", 0) == 0 && type == 1) {
        records.push_back(
            Record(Pointer(12), 1,
                   FromHex("C0 00 02") + std::string(1, static_cast<char>(name[2] - '0'))));
    } else if (name == "shop.test" && type == 16) {
        records.push_back(Record(Pointer(12), 16, TxtData("v=spf1 mx -all")));
    } else if (name == "_dmarc.shop.test" && type == 16) {
        records.push_back(Record(Pointer(12), 16, TxtData("v=DMARC1; p=reject")));
    }
    return Reply(q, records);
}

class HostileTls : public TPeerSuite<HostileTls> {
public:
    // The certificates are made once for the whole suite and freed in TearDownTestSuite.
    static void Start() { FCerts = std::make_unique<TTestCertificates>(); }

protected:
    static void TearDownTestSuite() { FCerts.reset(); }
    static inline std::unique_ptr<TTestCertificates> FCerts;
};

TEST_F(HostileTls, PeersThatStreamAlertsOrHelloRequestsEndAtTheTimeLimit) {
    using B = TGnutlsPeer::TBehaviour;
    const TGnutlsPeer alerts("127.101.0.1", *FCerts, B::Alerts, MxAnswer);
    const TGnutlsPeer alertsToo("127.101.0.2", *FCerts, B::Alerts, MxAnswer);
    const TGnutlsPeer hellos("127.101.0.3", *FCerts, B::HelloRequests, MxAnswer);
    // Noise the budget takes in turns, then the answer: none of it is fatal.
    const TGnutlsPeer noisy("127.101.0.4", *FCerts, B::NoiseThenAnswer, MxAnswer);
    // Each peer has its own address, and the client checks the certificate against the suite's CA
    // and the name dns.test.
    const TRun run =
        RunProgram({"--json", "--timeout", "1000", "--tls-ca", FCerts->Ca(), "shop.test",
                    "tls://dns.test@127.101.0.1", "tls://dns.test@127.101.0.2",
                    "tls://dns.test@127.101.0.3", "tls://dns.test@127.101.0.4"});
    // Three peers never answer, yet the run ends within three times the 1000 ms limit.
    EXPECT_LT(run.Ms, 3000) << "the time limit holds whatever the peers send";
    const auto doc = nlohmann::json::parse(run.Out);
    ASSERT_EQ(doc["servers"].size(), 4u);
    // The two alert peers and the HelloRequest peer must end as "timeout", not as a TLS failure.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(doc["servers"][i]["status"], "timeout") << doc["servers"][i].dump();
    }
    EXPECT_EQ(doc["servers"][3]["status"], "ok") << doc["servers"][3].dump();
    ASSERT_EQ(doc["servers"][3]["records"].size(), 1u);
    EXPECT_EQ(doc["servers"][3]["records"][0]["host"], "mx.shop.test");
}

TEST_F(HostileTls, QueriesToASlowServerArePipelinedAndEachIsTimedFromItsSending) {
    const TGnutlsPeer late("127.101.2.1", *FCerts, TGnutlsPeer::TBehaviour::Late, ShopAnswer);
    // Five hosts answered 300 ms late each would take 1500 ms one after another, longer than the
    // 1000 ms limit, so they only pass if the queries overlap on the connection.
    const TRun hosts = RunProgram({"--hosts", "--timeout", "1000", "--tls-ca", FCerts->Ca(),
                                   "shop.test", "tls://dns.test@127.101.2.1"});
    EXPECT_EQ(hosts.Status, 0) << hosts.Out << hosts.Err << hosts.Summary;
    for (int i = 1; i <= 5; ++i) {
        const std::string line =
            "mx" + std::to_string(i) + ".shop.test  192.0.2." + std::to_string(i);
        EXPECT_NE(hosts.Out.find(line), std::string::npos) << line << "\n" << hosts.Out;
    }
    // All queries of one run share a single TLS connection.
    EXPECT_EQ(late.Connections(), 1u) << "the queries share one connection";

    // The mail run asks many questions on one connection, and the answers overtake one another; no
    // reply may be lost or matched to the wrong query.
    const TRun mail = RunProgram({"--mail", "--no-smtp", "--timeout", "2000", "--tls-ca",
                                  FCerts->Ca(), "shop.test", "tls://dns.test@127.101.2.1"});
    const std::string all = mail.Out + mail.Err + mail.Summary;
    EXPECT_EQ(all.find("no reply"), std::string::npos) << all;
    for (const char* line : {"SPF: \"v=spf1 mx -all\"\n", "DMARC: \"v=DMARC1; p=reject\"\n",
                             "TLS-RPT: (none)\n", "TLSA _25._tcp.mx5.shop.test: (none)\n"}) {
        EXPECT_NE(mail.Out.find(line), std::string::npos) << line << mail.Out;
    }
    EXPECT_NE(mail.Summary.find("DANE: not published"), std::string::npos) << mail.Summary;
    EXPECT_EQ(late.Connections(), 2u) << "one more connection for the second run";
}

TEST_F(HostileTls, AnIdleConnectionTheServerClosedIsMadeAgainForTheQueriesOnIt) {
    const TGnutlsPeer closing("127.101.2.2", *FCerts, TGnutlsPeer::TBehaviour::Closing, ShopAnswer);
    // Each round finds the last round's connection closed by the server.
    const TRun watch =
        RunProgram({"--watch", "--interval", "1", "--until", "3s", "--expect", "mx9.shop.test",
                    "--tls-ca", FCerts->Ca(), "shop.test", "tls://dns.test@127.101.2.2"});
    // mx9.shop.test is never published, so the watch runs until --until and ends with status 3.
    EXPECT_EQ(watch.Status, 3) << "never the expected host" << watch.Err;
    const std::string all = watch.Out + watch.Err + watch.Summary;
    EXPECT_EQ(all.find("closed before the reply"), std::string::npos) << all;
    EXPECT_EQ(all.find("No answer"), std::string::npos) << all;
    EXPECT_NE(watch.Summary.find("Differs: tls://dns.test@127.101.2.2: missing mx9.shop.test"),
              std::string::npos)
        << watch.Summary;
    // At least three connections over three seconds show that a closed connection was made again
    // for the queries of the next rounds.
    EXPECT_GE(closing.Connections(), 3u) << "a new connection for most rounds";
}

TEST_F(HostileTls, PostsToAnHttp1ServerGoOutInParallel) {
    // The upstream publishes 50 MX hosts, all of preference 10, and answers each hN.shop.test with
    // the address 192.0.2.N.
    const auto upstream = AnswerWith([](const std::string& q) {
        const std::string name = QuestionName(q);
        std::vector<std::string> records;
        if (name == "shop.test" && QuestionType(q) == 15) {
            for (int i = 1; i <= 50; ++i) {
                records.push_back(
                    Record(Pointer(12), 15, MxData(10, "h" + std::to_string(i) + ".shop.test")));
            }
        } else if (name.rfind('h', 0) == 0 && QuestionType(q) == 1) {
            // stoi reads the digits after "h" and stops at ".shop.test", so "h12.shop.test" gives
            // 12.
            const int i = std::stoi(name.substr(1));
            records.push_back(
                Record(Pointer(12), 1, FromHex("C0 00 02") + std::string(1, static_cast<char>(i))));
        }
        return Reply(q, records);
    });
    const TFakeUdpServer names("127.101.3.2", 53, upstream);
    const std::string count = "/tmp/tarnelo-doh-parallel";
    // The count file is removed before and after the run so that lines from another run are not
    // counted.
    std::filesystem::remove(count);
    const auto peer = StartScriptedPeer("doh", "127.101.3.1", *FCerts, "127.101.3.2", count);
    // The 16 hosts checked of the 50 cost 33 POSTs answered 300 ms late each: 10 s one after
    // another, about 2 s six at a time.
    const TRun run = RunProgram(
        {"--hosts", "--insecure", "--timeout", "2000", "shop.test", "https://127.101.3.1/slow"});
    EXPECT_EQ(run.Status, 0) << run.Err << run.Summary;
    // 8000 ms is below the 10 s that the POSTs would take one after another.
    EXPECT_LT(run.Ms, 8000);
    EXPECT_NE(run.Summary.find("Checked the 16 mail hosts of lowest preference of 50"),
              std::string::npos)
        << run.Summary;
    size_t found = 0;
    for (int i = 1; i <= 50; ++i) {
        const std::string line =
            "h" + std::to_string(i) + ".shop.test  192.0.2." + std::to_string(i) + "\n";
        found += run.Out.find(line) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(found, 16u) << run.Out;
    // The peer writes to the count file, and LinesIn of that file must not pass 6, the number of
    // parallel HTTP/1.1 connections.
    EXPECT_LE(LinesIn(count), 6u) << "up to 6 HTTP/1.1 connections";
    std::filesystem::remove(count);
}

TEST(NotTls, APortThatDoesNotSpeakTlsFailsAtOnceWithTheReason) {
    // The closing peers close the connection without sending a byte, on both the DoT and the DoH
    // port.
    const auto closer = [](int) {};
    const TPlainPeer closes("127.101.1.1", 853, closer);
    const TPlainPeer closesToo("127.101.1.1", 443, closer);
    // The greeting peer speaks first, unasked, with a line that is not TLS; the HTTP peer waits
    // for the client's bytes, then answers with plain HTTP.
    const TPlainPeer greets("127.101.1.2", 853, [](int fd) { Say(fd, "220 mx ESMTP\r\n", false); });
    const TPlainPeer http("127.101.1.3", 443, [](int fd) {
        Say(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true);
    });
    const char* const closed = "does not speak TLS: it closed the connection";
    const char* const notTls = "does not speak TLS: it sent something that is not TLS";
    const struct {
        const char* Server;
        const char* At;
        const char* Reason;
    } cases[] = {
        {"tls://127.101.1.1", "127.101.1.1:853", closed},
        {"https://127.101.1.1/dns-query", "127.101.1.1:443", closed},
        {"tls://127.101.1.2", "127.101.1.2:853", notTls},
        {"https://127.101.1.3/dns-query", "127.101.1.3:443", notTls},
    };
    // The 5000 ms limit is well above the 2500 ms the run may take, so each failure must come from
    // what the peer did, not from the limit.
    std::vector<std::string> args = {"--timeout", "5000", "shop.test"};
    for (const auto& c : cases) {
        args.push_back(c.Server);
    }
    const TRun text = RunProgram(args);
    EXPECT_LT(text.Ms, 2500) << "at once, not at the end of the time limit";
    EXPECT_EQ(text.Status, 1);
    // The JSON run repeats the same servers, and each one's reason must match the text run's
    // standard error and summary.
    args.insert(args.begin(), "--json");
    const TRun json = RunProgram(args);
    const auto doc = nlohmann::json::parse(json.Out);
    ASSERT_EQ(doc["servers"].size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string said = std::string("the server at ") + c.At + " " + c.Reason;
        EXPECT_EQ(doc["servers"][i]["status"], "tls") << c.Server;
        EXPECT_EQ(doc["servers"][i].value("reason", ""), said) << c.Server;
        EXPECT_NE(text.Err.find(said), std::string::npos) << c.Server << "\n" << text.Err;
        EXPECT_NE(text.Summary.find(std::string("No answer: ") + c.Server + " (the server " +
                                    c.Reason + ")"),
                  std::string::npos)
            << c.Server << "\n"
            << text.Summary;
    }
}

} // namespace

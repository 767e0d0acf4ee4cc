// --mail against a real MTA: Postfix on loopback, its own main.cf and master.cf in a folder of
// the test's, one smtpd per certificate case (the host's name, another name, expired, a CA no
// one trusts), started by the test and ended by it.

#include "LookupRun.h"
#include "PeerSuite.h"
#include "RealNameServer.h"
#include "SecureServers.h"
#include "SmtpPeers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One smtpd per case: ROW.pf.test takes mail at mx.ROW.pf.test on 127.122.3.N.
struct TCaseHost {
    // Row is the label under pf.test that the zone gives an MX for, N is the last octet of that
    // host's listen address, and Kind names the certificate from Kinds() that its smtpd presents.
    const char* Row;
    int N;
    const char* Kind;
};
// Start builds the zone from this table and StartPostfix builds master.cf from it, so a row added
// here becomes both a DNS name and an smtpd listener.
const TCaseHost Hosts[] = {
    {"good", 1, "good"}, {"other", 2, "other"}, {"expired", 3, "expired"}, {"rogue", 4, "rogue"}};

std::string Address(int n) {
    return "127.122.3." + std::to_string(n);
}

// Each kind gives a certificate name and its subject names, and may also give an issuer and extra
// validity lines. "expired" gets validity lines whose end lies in the past, and "rogue" is issued
// by rogue-ca rather than ca.
std::vector<TMailCerts::TKind> Kinds() {
    return {
        {"good", {"mx.good.pf.test"}},
        {"other", {"elsewhere.test"}},
        {"expired",
         {"mx.expired.pf.test"},
         "ca",
         "activation_date = \"2019-02-01 00:00:00\"\nexpiration_date = \"2020-02-01 00:00:00\"\n"},
        {"rogue", {"mx.rogue.pf.test"}, "rogue-ca"},
    };
}

// Runs the command through sh and waits for it. A signal or a nonzero exit throws, so a failed
// setup step stops the suite instead of leaving Postfix half prepared.
void Shell(const std::string& command) {
    const pid_t child = Spawn({"sh", "-c", command});
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

// Postfix with its configuration, queue and log in folder; only smtpd and what it needs run.
std::unique_ptr<TPeerProcess> StartPostfix(const std::string& folder, const TMailCerts& certs) {
    // main.cf keeps the queue and data in the test's folder and listens on IPv4 only. The empty
    // mydestination makes no domain local, STARTTLS is offered but not required, and the log goes
    // to stdout, which the master's redirect collects in folder/log.
    std::ofstream(folder + "/main.cf")
        << "compatibility_level = 3.6\nqueue_directory = " << folder
        << "/queue\ndata_directory = " << folder
        << "/data\ncommand_directory = /usr/sbin\ndaemon_directory = /usr/lib/postfix/sbin\n"
           "mail_owner = postfix\nmyhostname = mx.pf.test\ninet_interfaces = all\n"
           "inet_protocols = ipv4\nmydestination =\nsmtpd_tls_security_level = may\n"
           "smtpd_banner = $myhostname ESMTP\nmaillog_file = /dev/stdout\n";
    // Each smtpd line binds its own loopback address on port 25, and its -o options override
    // main.cf with that case's certificate and key.
    std::ofstream master(folder + "/master.cf");
    for (const TCaseHost& h : Hosts) {
        master << Address(h.N)
               << ":25 inet n - n - - smtpd -o smtpd_tls_cert_file=" << certs.Cert(h.Kind)
               << " -o smtpd_tls_key_file=" << certs.Key(h.Kind) << "\n";
    }
    // Besides the smtpd lines, these four helper services are the only entries in master.cf, so no
    // service that would queue or deliver mail is started.
    master << "postlog unix-dgram n - n - 1 postlogd\n"
              "tlsmgr unix - - n 1000? 1 tlsmgr\nanvil unix - - n - 1 anvil\n"
              "proxymap unix - - n - - proxymap\n";
    // The file is closed before postfix check reads it, so its whole content is on disk by then.
    master.close();
    // smtpd runs as postfix: it must reach its folder and read its keys.
    Shell("chmod 755 " + certs.Folder() + " && mkdir -p " + folder + "/queue " + folder +
          "/data && chown postfix " + folder + "/data && chmod 644 " + certs.Folder() +
          "/*.key && postfix -c " + folder + " check >/dev/null 2>&1");
    // exec replaces the shell, so the process handed to TPeerProcess is master itself, running in
    // the foreground under -d. The address and port given are those of the first case's listener.
    return std::make_unique<TPeerProcess>(
        std::vector<std::string>{"sh", "-c",
                                 "exec /usr/lib/postfix/sbin/master -c " + folder + " -d > " +
                                     folder + "/log 2>&1"},
        Address(1), 25);
}

// Certificates, name server and Postfix are static, so every test of the suite shares them.
class RealMta : public TPeerSuite<RealMta> {
public:
    static void Start() {
        // The certificates come first, because StartPostfix writes their paths into master.cf.
        FCerts = std::make_unique<TMailCerts>(Kinds());
        std::string zone = "@ SOA ns hostmaster 1 3600 600 86400 300\n@ NS ns\nns A 127.122.0.3\n";
        for (const TCaseHost& h : Hosts) {
            const std::string row = h.Row;
            zone += row + " MX 10 mx." + row + "\nmx." + row + " A " + Address(h.N) + "\n";
        }
        FDns = std::make_unique<TRealNameServer>("127.122.0.3",
                                                 TRealNameServer::TZones{{"pf.test", zone}});
        // The Postfix folder sits inside the certificates' folder, which StartPostfix makes
        // world-readable so that smtpd, running as postfix, can reach it.
        FFolder = FCerts->Folder() + "/postfix";
        std::filesystem::create_directory(FFolder);
        FPostfix = StartPostfix(FFolder, *FCerts);
    }

protected:
    // Teardown runs in reverse order of setup: Postfix stops before its DNS and before the
    // certificate folder that holds its own folder.
    static void TearDownTestSuite() {
        FPostfix.reset();
        FDns.reset();
        FCerts.reset();
    }

    // Runs the program once per domain and keeps the summary lines that start with "SMTP " or
    // contain ": SMTP: ", in their order. A host's own line and any warning about it are therefore
    // compared together.
    static std::vector<std::string> SmtpLines(const std::string& domain) {
        const TRun run = RunProgram({"--mail", "--timeout", "3000", "--tls-ca", FCerts->Ca(),
                                     "--helo", "probe.tarnelo.test", domain, "127.122.0.3"});
        std::vector<std::string> out;
        std::istringstream in(run.Summary);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("SMTP ", 0) == 0 || line.find(": SMTP: ") != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }

    static inline std::unique_ptr<TMailCerts> FCerts;
    static inline std::unique_ptr<TRealNameServer> FDns;
    static inline std::unique_ptr<TPeerProcess> FPostfix;
    static inline std::string FFolder;
};

TEST_F(RealMta, PostfixsCertificatesAreCheckedAsASenderChecksThem) {
    // Certificates without special validity lines are expected to expire a year out, in the form
    // DateInDays(365) renders.
    const std::string year = DateInDays(365);
    const struct {
        const char* Domain;
        std::vector<std::string> Lines;
    } cases[] = {
        {"good.pf.test",
         {"SMTP mx.good.pf.test: 127.122.3.1 STARTTLS, TLS 1.3, certificate for mx.good.pf.test "
          "(issued by Shop Test CA, expires " +
          year + ")"}},
        {"other.pf.test",
         {"SMTP mx.other.pf.test: 127.122.3.2 STARTTLS, TLS 1.3, certificate for elsewhere.test "
          "(issued by Shop Test CA, expires " +
              year + ")",
          "Warning: SMTP: mx.other.pf.test at 127.122.3.2 presents a certificate for "
          "elsewhere.test, not for mx.other.pf.test"}},
        {"expired.pf.test",
         {"SMTP mx.expired.pf.test: 127.122.3.3 STARTTLS, TLS 1.3, certificate for "
          "mx.expired.pf.test (issued by Shop Test CA, expires 2020-02-01)",
          "Warning: SMTP: the certificate of mx.expired.pf.test at 127.122.3.3 expired on "
          "2020-02-01"}},
        {"rogue.pf.test",
         {"SMTP mx.rogue.pf.test: 127.122.3.4 STARTTLS, TLS 1.3, certificate for "
          "mx.rogue.pf.test (issued by Rogue CA, expires " +
              year + ")",
          "Warning: SMTP: the certificate of mx.rogue.pf.test at 127.122.3.4 does not chain to "
          "a trusted CA"}},
    };
    // Each domain is a separate run, so each case opens its own connection to its own smtpd.
    for (const auto& c : cases) {
        EXPECT_EQ(SmtpLines(c.Domain), c.Lines) << c.Domain;
    }
    // Postfix saw EHLO, STARTTLS and QUIT, each once per case, and never a MAIL FROM. It logs a
    // conversation once it sees the connection closed, a moment after the run has ended.
    std::string text;
    size_t conversations = 0;
    // The log is polled every 20 ms for up to five seconds, until one finished conversation per
    // case has appeared. Each pass rereads the whole file and restarts the count.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (conversations < std::size(cases) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream log(FFolder + "/log");
        text.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
        conversations = 0;
        // This is the exact command tally Postfix writes for a session of EHLO, STARTTLS and QUIT
        // only. Searching again from at + 1 counts each occurrence once.
        for (size_t at = text.find("ehlo=1 starttls=1 quit=1 commands=3"); at != std::string::npos;
             at = text.find("ehlo=1 starttls=1 quit=1 commands=3", at + 1)) {
            ++conversations;
        }
    }
    EXPECT_EQ(conversations, std::size(cases)) << text;
    // A session that had issued MAIL FROM would show "mail=" in its tally.
    EXPECT_EQ(text.find("mail="), std::string::npos) << text;
}

} // namespace

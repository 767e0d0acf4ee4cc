#include "LookupRun.h"
#include "RealNameServer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string Key2048 =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAwVpmMqPdsYsAiIEETF+DJltLNmcp6atIhh8LKv/AXiYd2JCP"
    "NXvBqwN5/u4hlRkKsXDgbMf6ut7oEWAlQKof1JK/9QehN2zsf/dSsuU2PyjQ/e2sFE79xwGRVbS8i39+qQ5vcitK4muM"
    "9z8SGYDbQhCMailrURg1t6sDjDdDWA1LtQZ4RBtUAtnqgJ4ab07Q6/wuea2VXAA64goRmGxhOhUF97N+pYco/3el+CWy"
    "R3PjPXvVb5rKJJ55DNUt81+J92F4innJzhZ2eNJDzKISNy8yLmLZflIzR3rtGga2mkKge/+Ra1D7+BOnl9PMVfN4ENHd"
    "0AMnppRUeyUE6EF63QIDAQAB";

// TXT data in zone-file form: split in strings of at most 255 bytes.
std::string Txt(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size(); at += 200) {
        out += (out.empty() ? "\"" : " \"") + text.substr(at, 200) + "\"";
    }
    return out;
}

std::string Zone(const std::string& spf, const std::string& dmarc) {
    return "@ SOA ns.shop.test. host.shop.test. 2 3600 600 86400 300\n"
           "@ NS ns.shop.test.\n"
           "ns A 127.0.0.171\n"
           "@ MX 10 mx1.shop.test.\n"
           "@ MX 20 mx2.shop.test.\n"
           "mx1 A 192.0.2.1\n"
           "mx2 AAAA 2001:db8::2\n"
           "@ TXT " + Txt(spf) + "\n"
           "@ TXT \"site-verification=abc\"\n"
           "_spf TXT \"v=spf1 ip4:192.0.2.0/24 ~all\"\n"
           "_dmarc TXT " + Txt(dmarc) + "\n"
           "_mta-sts TXT \"v=STSv1; id=20261217\"\n"
           "_smtp._tls TXT \"v=TLSRPTv1; rua=mailto:tls@shop.test\"\n"
           "s1._domainkey TXT " + Txt("v=DKIM1; k=rsa; p=" + Key2048) + "\n"
           "_25._tcp.mx1 TLSA 3 1 1 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n"
           "mta-sts A 127.0.0.174\n";
}

TEST(MailSetUp, Look) {
    const TRealNameServer a("127.0.0.171", TRealNameServer::TZones{{"shop.test", Zone("v=spf1 mx include:_spf.shop.test -all", "v=DMARC1; p=reject; rua=mailto:d@shop.test")}});
    const TRealNameServer b("127.0.0.172", TRealNameServer::TZones{{"shop.test", Zone("v=spf1 mx include:_spf.shop.test -all", "v=DMARC1; p=reject; rua=mailto:d@shop.test")}});
    const TRealNameServer old("127.0.0.173", TRealNameServer::TZones{{"shop.test", Zone("v=spf1 a mx ?all", "v=DMARC1; p=none")}});
    TRun run = RunProgram({"--mail", "--dkim", "s1,s2", "shop.test", "127.0.0.171", "127.0.0.172", "127.0.0.173"});
    std::cout << run.Status << "\n" << run.Out << "----\n" << run.Summary << run.Dnssec << "----\n" << run.Err;
    run = RunProgram({"--mail", "--json", "--dkim", "s1,s2", "shop.test", "127.0.0.171", "127.0.0.172", "127.0.0.173"});
    std::cout << run.Out;
}

} // namespace

// The live mail hosts' sentences: a host's words can neither split a line nor reach the
// terminal as control bytes, and records and dates read as a postmaster writes them.

#include "SmtpWords.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every server number gives the same address; none of these findings names a server.
std::string NoServer(uint32_t) {
    return "127.0.0.1";
}

// A peer's words are written in presentation form, each control byte as a backslash and three
// decimal digits: newline 10 becomes \010, ESC 27 becomes \027 and CR 13 becomes \013. A forged
// "Problem:" therefore stays inside one line, and no escape sequence reaches the terminal.
TEST(SmtpWords, APeersWordsAreShownInPresentationForm) {
    TSmtpFinding refused;
    refused.Code = "smtp-refused";
    refused.Host = "mx.test";
    refused.Addresses = {"192.0.2.1"};
    refused.ReplyCode = 554;
    refused.Reason = "no\nProblem: SMTP: forged \x1b[31mred";
    const std::string line = SmtpFindingLine(refused, NoServer, 0);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line, "Problem: SMTP: mx.test at 192.0.2.1 refuses the conversation: 554 "
                    "no\\010Problem: SMTP: forged \\027[31mred");

    TSmtpFinding name;
    name.Level = TMailLevel::Warning;
    name.Code = "smtp-cert-name";
    name.Host = "mx.test";
    name.Addresses = {"192.0.2.1", "2001:db8::1"};
    name.Names = {"evil\r\n.test"};
    // Two addresses are joined with "and". The certificate's name is escaped the same way as a
    // reply's reason.
    EXPECT_EQ(SmtpFindingLine(name, NoServer, 0),
              "Warning: SMTP: mx.test at 192.0.2.1 and 2001:db8::1 presents a certificate for "
              "evil\\013\\010.test, not for mx.test");
}

TEST(SmtpWords, AnUnreachableHostSaysWhereItWentSilent) {
    TSmtpFinding f;
    f.Code = "smtp-unreachable";
    f.Host = "mx.test";
    const struct {
        bool TimedOut;
        bool AfterGreeting;
        const char* Why;
    } cases[] = {
        {true, false, "no greeting within the time limit"},
        {true, true, "no reply to EHLO within the time limit"},
        {false, false, "the connection was closed before the greeting"},
        {false, true, "the connection was closed after the greeting"},
    };
    // TimedOut picks the time-limit wording over a closed connection, and AfterGreeting picks
    // whether EHLO or the greeting was awaited.
    for (const auto& c : cases) {
        f.TimedOut = c.TimedOut;
        f.AfterGreeting = c.AfterGreeting;
        EXPECT_EQ(SmtpFindingText(f, NoServer, 0),
                  std::string("mx.test cannot be reached on any of its addresses (") + c.Why +
                      "): mail to it is deferred");
    }
}

// TLSA data is printed as uppercase hex, so bytes 0x0a and 0xff give "0AFF". The version gains a
// space, and DayText and IsoText render the same instant in UTC.
TEST(SmtpWords, RecordsVersionsAndDates) {
    EXPECT_EQ(TlsaText({3, 1, 1, std::string("\x0a\xff", 2)}), "3 1 1 0AFF");
    EXPECT_EQ(TlsVersionText("TLS1.3"), "TLS 1.3");
    EXPECT_EQ(DayText(1801440000), "2027-02-01");
    EXPECT_EQ(IsoText(1801440000), "2027-02-01T00:00:00Z");
}

} // namespace

// The SMTP reply reader and the conversation machine, by tables of what a host sends.

#include "Smtp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds a reply of count lines that all share one code. Every line but the last puts "-" after
// the code, the last puts a space, and each ends in CRLF. For example, Lines("250", 3) gives
// "250-x\r\n250-x\r\n250 x\r\n", and a count of 0 gives an empty string.
std::string Lines(const std::string& code, size_t count, const std::string& text = "x") {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += code + (i + 1 < count ? "-" : " ") + text + "\r\n";
    }
    return out;
}

using R = TSmtpReplyReader::TResult;

// Code and LineCount are only compared when Expected is Reply, so the cases that end otherwise
// carry 0 in both.
struct TReaderCase {
    const char* Name;
    std::string Bytes;
    R Expected;
    int Code;
    size_t LineCount;
};

// The table pins the limits at their edges. "220 " plus 506 bytes plus CRLF is 512 bytes and
// passes, while one byte more is TooLong. 100 lines pass and 101 do not. A line with no end is
// TooLong once it passes the limit rather than NeedMore forever.
TEST(SmtpReplyReader, ReadsRepliesWithinTheLimitsAndRefusesPastThem) {
    const std::vector<TReaderCase> cases = {
        {"one line", "220 mx.test ready\r\n", R::Reply, 220, 1},
        {"bare LF and bare code", "250\n", R::Reply, 250, 1},
        {"multi-line", "250-mx.test\r\n250-SIZE 1000\r\n250 STARTTLS\r\n", R::Reply, 250, 3},
        {"line of 512 bytes with CRLF", "220 " + std::string(506, 'a') + "\r\n", R::Reply, 220, 1},
        {"line of 513 bytes with CRLF", "220 " + std::string(507, 'a') + "\r\n", R::TooLong, 0, 0},
        {"line that never ends", "220 " + std::string(5000, 'a'), R::TooLong, 0, 0},
        {"100 lines", Lines("250", 100), R::Reply, 250, 100},
        {"101 lines", Lines("250", 101), R::TooLong, 0, 0},
        {"codes differ within a reply", "250-a\r\n251 b\r\n", R::Malformed, 0, 0},
        {"no code", "hello\r\n", R::Malformed, 0, 0},
        {"code out of range", "620 x\r\n", R::Malformed, 0, 0},
        {"bad separator", "220_x\r\n", R::Malformed, 0, 0},
        {"unfinished", "250-a\r\n250 b", R::NeedMore, 0, 0},
    };
    for (const TReaderCase& c : cases) {
        // Whole, and a byte at a time: where a read ends must not matter.
        for (const bool dribble : {false, true}) {
            TSmtpReplyReader reader;
            TSmtpReply reply;
            R got = R::NeedMore;
            // Feeding stops at the first answer other than NeedMore or when the input runs out.
            // Take narrows chunk to the bytes it left unread, so n - chunk.size() is what it
            // consumed.
            for (size_t at = 0; at < c.Bytes.size() && got == R::NeedMore;) {
                // Without dribbling the whole input goes in one call.
                const size_t n = dribble ? 1 : c.Bytes.size();
                std::string_view chunk(c.Bytes.data() + at, n);
                got = reader.Take(chunk, reply);
                at += n - chunk.size();
            }
            // got stays NeedMore when the bytes run out before a reply ends, which is what the
            // "unfinished" case expects.
            EXPECT_EQ(got, c.Expected) << c.Name << (dribble ? " (dribbled)" : "");
            if (got == R::Reply) {
                EXPECT_EQ(reply.Code, c.Code) << c.Name;
                EXPECT_EQ(reply.Lines.size(), c.LineCount) << c.Name;
            }
        }
    }
}

// Take ends at the last line of one reply and leaves data starting at the next reply, so a reply
// that follows in the same read is kept for the next call.
TEST(SmtpReplyReader, StopsAtTheEndOfOneReply) {
    TSmtpReplyReader reader;
    std::string_view data = "250-a\r\n250 b\r\n221 bye\r\n";
    TSmtpReply reply;
    ASSERT_EQ(reader.Take(data, reply), R::Reply);
    EXPECT_EQ(reply.Lines, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(data, "221 bye\r\n");
}

// One event of a conversation: what the host did.
struct TEvent {
    // Bytes carries what the host sent for the Bytes kind and the error text for HandshakeFailed;
    // the other kinds leave it empty.
    enum class TKind { Bytes, Handshaken, HandshakeFailed, Closed, TimedOut } Kind;
    std::string Bytes;
};
TEvent Says(std::string bytes) {
    return {TEvent::TKind::Bytes, std::move(bytes)};
}
// Named events keep the table below readable as a script of what the host does.
const TEvent Handshaken{TEvent::TKind::Handshaken, {}};
const TEvent TlsFails{TEvent::TKind::HandshakeFailed, "bad record"};
const TEvent Closes{TEvent::TKind::Closed, {}};
const TEvent Silent{TEvent::TKind::TimedOut, {}};

struct TConversationCase {
    const char* Name;
    std::vector<TEvent> Events;
    TSmtpStatus Status;
    std::string Sent; // every command, in order; "|TLS|" where the handshake starts
    TSmtpStage Stage;
    // These three fields default, so most cases list only the first five. A Code of 0 means the
    // conversation recorded no reply code.
    bool EarlyTalker = false;
    bool OverLimits = false;
    int Code = 0;
};

// A plain greeting and an EHLO reply offering STARTTLS, the ordinary path most cases start from.
const std::string Greeting = "220 mx.test ESMTP\r\n";
const std::string Ehlo = "250-mx.test\r\n250-PIPELINING\r\n250 STARTTLS\r\n";

// Traced for the first case: the greeting brings EHLO, the EHLO reply brings STARTTLS, "220 go
// ahead" asks for the handshake ("|TLS|"), and Handshaken brings QUIT and stage Done. A refusal or
// an unreadable reply still sends QUIT. A timeout or close sends nothing more, as "silent host"
// sending "" and "closed after the greeting" sending only EHLO show. An unasked reply in the
// greeting's read sets EarlyTalker, and the EHLO answer is still taken from the next read. Plain
// bytes read together with the STARTTLS reply are dropped.
TEST(SmtpConversation, EveryWayAConversationEnds) {
    // The EHLO line carries the name handed to the TSmtpConversation constructor below.
    const std::string ehlo = "EHLO probe.test\r\n";
    const std::vector<TConversationCase> cases = {
        {"STARTTLS and a handshake",
         {Says(Greeting), Says(Ehlo), Says("220 go ahead\r\n"), Handshaken},
         TSmtpStatus::Ok,
         ehlo + "STARTTLS\r\n|TLS|QUIT\r\n",
         TSmtpStage::Done},
        {"greeting in pieces",
         {Says("220-mx.test"), Says(" hello\r\n220 more\r\n"), Says(Ehlo), Says("220 go\r\n"),
          Handshaken},
         TSmtpStatus::Ok,
         ehlo + "STARTTLS\r\n|TLS|QUIT\r\n",
         TSmtpStage::Done},
        {"starttls in lower case",
         {Says(Greeting), Says("250-mx\r\n250 starttls\r\n")},
         TSmtpStatus::Ok,
         ehlo + "STARTTLS\r\n",
         TSmtpStage::StartTls},
        {"no STARTTLS offered",
         {Says(Greeting), Says("250-mx.test\r\n250 SIZE 10\r\n")},
         TSmtpStatus::NoStarttls,
         ehlo + "QUIT\r\n",
         TSmtpStage::Ehlo},
        {"STARTTLS answered 454",
         {Says(Greeting), Says(Ehlo), Says("454 TLS not available\r\n")},
         TSmtpStatus::NoStarttls,
         ehlo + "STARTTLS\r\nQUIT\r\n",
         TSmtpStage::StartTls,
         false,
         false,
         454},
        {"5xx greeting",
         {Says("554 no service\r\n")},
         TSmtpStatus::Refused,
         "QUIT\r\n",
         TSmtpStage::Greeting,
         false,
         false,
         554},
        {"4xx EHLO reply",
         {Says(Greeting), Says("421 busy\r\n")},
         TSmtpStatus::Refused,
         ehlo + "QUIT\r\n",
         TSmtpStage::Ehlo,
         false,
         false,
         421},
        {"early talker",
         {Says(Greeting + "250 unasked\r\n"), Says(Ehlo)},
         TSmtpStatus::Ok,
         ehlo + "STARTTLS\r\n",
         TSmtpStage::StartTls,
         true},
        {"greeting that never ends",
         {Says(Lines("220", 101))},
         TSmtpStatus::Refused,
         "QUIT\r\n",
         TSmtpStage::Greeting,
         false,
         true},
        {"capability reply over the limits",
         {Says(Greeting), Says("250-" + std::string(100 * 1024, 'A') + "\r\n")},
         TSmtpStatus::Refused,
         ehlo + "QUIT\r\n",
         TSmtpStage::Ehlo,
         false,
         true},
        {"not SMTP",
         {Says("SSH-2.0-x\r\n")},
         TSmtpStatus::Refused,
         "QUIT\r\n",
         TSmtpStage::Greeting},
        {"silent host", {Silent}, TSmtpStatus::Unreachable, "", TSmtpStage::Greeting},
        {"half a greeting, then silence",
         {Says("220-mx"), Silent},
         TSmtpStatus::Unreachable,
         "",
         TSmtpStage::Greeting},
        {"closed after the greeting",
         {Says(Greeting), Closes},
         TSmtpStatus::Unreachable,
         ehlo,
         TSmtpStage::Ehlo},
        {"STARTTLS never answered",
         {Says(Greeting), Says(Ehlo), Silent},
         TSmtpStatus::NoStarttls,
         ehlo + "STARTTLS\r\n",
         TSmtpStage::StartTls},
        {"handshake stalls",
         {Says(Greeting), Says(Ehlo), Says("220 go\r\n"), Silent},
         TSmtpStatus::Tls,
         ehlo + "STARTTLS\r\n|TLS|",
         TSmtpStage::Handshake},
        {"handshake fails",
         {Says(Greeting), Says(Ehlo), Says("220 go\r\n"), TlsFails},
         TSmtpStatus::Tls,
         ehlo + "STARTTLS\r\n|TLS|",
         TSmtpStage::Handshake},
        {"plain bytes after the STARTTLS reply are not read as SMTP",
         {Says(Greeting), Says(Ehlo), Says("220 go\r\n250 injected\r\n"), Handshaken},
         TSmtpStatus::Ok,
         ehlo + "STARTTLS\r\n|TLS|QUIT\r\n",
         TSmtpStage::Done},
    };
    for (const TConversationCase& c : cases) {
        // Each case starts from a fresh conversation.
        TSmtpConversation talk("probe.test");
        std::string sent;
        // act records each step's output, marking "|TLS|" before it when the step asks for a TLS
        // handshake. That way Sent shows where the handshake starts among the commands.
        const auto act = [&](const TSmtpStep& step) {
            if (step.Act == TSmtpStep::TAct::StartTls) {
                sent += "|TLS|";
            }
            sent += step.Out;
        };
        // Connected comes before any event; in these cases it sends nothing, since the client
        // waits for the greeting.
        act(talk.Connected());
        for (const TEvent& e : c.Events) {
            // Once the conversation is over it takes no more events, so any left in a case are
            // skipped.
            if (talk.Over()) {
                break;
            }
            switch (e.Kind) {
            case TEvent::TKind::Bytes:
                act(talk.Received(e.Bytes));
                break;
            case TEvent::TKind::Handshaken:
                act(talk.Handshaken());
                break;
            case TEvent::TKind::HandshakeFailed:
                act(talk.HandshakeFailed(e.Bytes));
                break;
            case TEvent::TKind::Closed:
                act(talk.Closed());
                break;
            case TEvent::TKind::TimedOut:
                act(talk.TimedOut());
                break;
            }
        }
        const TSmtpResult& r = talk.Result();
        EXPECT_EQ(sent, c.Sent) << c.Name;
        // Status is only compared once the conversation is over. Cases whose events run out
        // midway, such as "starttls in lower case" and "early talker", leave it open and their
        // Status column goes unchecked.
        if (talk.Over()) {
            EXPECT_EQ(r.Status, c.Status) << c.Name;
        }
        EXPECT_EQ(r.Stage, c.Stage) << c.Name;
        EXPECT_EQ(r.EarlyTalker, c.EarlyTalker) << c.Name;
        EXPECT_EQ(r.OverLimits, c.OverLimits) << c.Name;
        EXPECT_EQ(r.Code, c.Code) << c.Name;
    }
}

TEST(SmtpConversation, KeepsTheGreetingAndTheRefusal) {
    TSmtpConversation talk("probe.test");
    talk.Connected();
    talk.Received("220-mx.test ESMTP\r\n220 welcome\r\n");
    talk.Received("250-mx.test\r\n250 STARTTLS\r\n");
    talk.Received("454 4.7.0 TLS not available due to local problem\r\n");
    EXPECT_EQ(talk.Result().Greeting, "mx.test ESMTP welcome");
    EXPECT_EQ(talk.Result().Reply, "4.7.0 TLS not available due to local problem");
    // StartTlsOffered reflects the EHLO reply, so it stays true although the STARTTLS command was
    // refused.
    EXPECT_TRUE(talk.Result().StartTlsOffered);
}

// Only a dotted domain name is kept. A single label, an empty name, a leading or trailing dot, an
// empty label, non-ASCII bytes or a label starting with a hyphen each give the fixed fallback
// name.
TEST(SmtpConversation, HeloNameIsADomainNameOrOurOwn) {
    EXPECT_EQ(DefaultHeloName("box.example.org"), "box.example.org");
    for (const char* name : {"box", "", "box.", ".box", "a..b", "b\xc3\xa4r.test", "-a.b"}) {
        EXPECT_EQ(DefaultHeloName(name), "tarnelo.invalid") << name;
    }
}

} // namespace

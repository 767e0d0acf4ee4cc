/*
 * Reads SMTP replies from raw bytes and runs the plain-text part of a mail host check (greeting,
 * EHLO and STARTTLS) as a state machine that only names the driver's next step. TSmtpReplyReader
 * builds bytes into lines and lines into one reply. It stops for good on a line or reply over the
 * limits, or on a line that is not a reply. TSmtpConversation feeds each read to the reader and
 * moves FResult.Stage forward on each accepted reply. Connected must come first, because replies
 * at the Connect stage are ignored.
 */
#include "Smtp.h"

#include "ByteStrings.h"

#include <algorithm>

// Takes one byte at a time, so after a Reply the view starts just past that reply's final LF and
// the caller can see what followed. Once FBroken is set the loop does not run and Malformed comes
// back, even when the first failure was TooLong.
TSmtpReplyReader::TResult TSmtpReplyReader::Take(std::string_view& data, TSmtpReply& reply) {
    while (!FBroken && !data.empty()) {
        const char c = data.front();
        data.remove_prefix(1);
        if (c == '\n') {
            const TResult r = EndLine(reply);
            if (r != TResult::NeedMore) {
                return r;
            }
            continue;
        }
        // The line's CRLF counts towards its 512 bytes: the LF still to come is one of them.
        if (FLine.size() + 1 >= MaxSmtpLineBytes) {
            // With 511 bytes held, one more byte plus the LF would make 513, so it is refused; a
            // 510-byte text with its CR still fits.
            FBroken = true;
            return TResult::TooLong;
        }
        FLine += c;
    }
    return FBroken ? TResult::Malformed : TResult::NeedMore;
}

TSmtpReplyReader::TResult TSmtpReplyReader::EndLine(TSmtpReply& reply) {
    std::string line = std::move(FLine);
    FLine.clear();
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    const bool digits = line.size() >= 3 && line[0] >= '2' && line[0] <= '5' && line[1] >= '0' &&
                        line[1] <= '9' && line[2] >= '0' && line[2] <= '9';
    // A line of just three digits counts as a last line with no text, so "250" alone ends a reply.
    const char separator = line.size() > 3 ? line[3] : ' ';
    const int code = digits ? std::stoi(line.substr(0, 3)) : 0;
    // Every line of one reply carries the same code (RFC 5321 4.2.1).
    if (!digits || (separator != ' ' && separator != '-') ||
        (!FReply.Lines.empty() && code != FReply.Code)) {
        FBroken = true;
        return TResult::Malformed;
    }
    // The limit counts the new line: with 100 lines held, a 101st gives TooLong.
    if (FReply.Lines.size() + 1 > MaxSmtpReplyLines) {
        FBroken = true;
        return TResult::TooLong;
    }
    FReply.Code = code;
    // Text starts after the separator: "250-SIZE 1000" keeps "SIZE 1000", and "250 " keeps an
    // empty string.
    FReply.Lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
    if (separator == '-') {
        return TResult::NeedMore;
    }
    reply = std::move(FReply);
    FReply = TSmtpReply{};
    return TResult::Reply;
}

namespace {

std::string Joined(const TSmtpReply& reply) {
    std::string text;
    for (const std::string& line : reply.Lines) {
        text += (text.empty() ? "" : " ") + line;
    }
    return text;
}

} // namespace

bool OffersStartTls(const TSmtpReply& ehlo) {
    // The first line is the host's name and greeting; each further line one keyword.
    for (size_t i = 1; i < ehlo.Lines.size(); ++i) {
        const std::string& line = ehlo.Lines[i];
        const std::string keyword = line.substr(0, line.find(' '));
        if (ComparableName(keyword) == "starttls") {
            return true;
        }
    }
    return false;
}

std::string DefaultHeloName(const std::string& hostName) {
    // The name is kept only when it is all ASCII letters, digits, hyphens and dots, holds a dot
    // that is not first, has no "..", and neither begins with a hyphen nor ends with a dot.
    // "mx1.example.org" is kept; "localhost" and "host." are not.
    const bool letters =
        !hostName.empty() && std::all_of(hostName.begin(), hostName.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '.';
        });
    const size_t dot = hostName.find('.');
    const bool domain = letters && dot != std::string::npos && dot > 0 && hostName.back() != '.' &&
                        hostName.find("..") == std::string::npos && hostName.front() != '-';
    return domain ? hostName : "tarnelo.invalid";
}

TSmtpStep TSmtpConversation::Connected() {
    FResult.Stage = TSmtpStage::Greeting;
    return {};
}

// Sets FOver so that Over() holds and Received, Closed and TimedOut do no more; with quit the
// driver still sends QUIT on the current layer.
TSmtpStep TSmtpConversation::End(TSmtpStatus status, bool quit) {
    FResult.Status = status;
    FOver = true;
    return quit ? TSmtpStep{TSmtpStep::TAct::Quit, "QUIT\r\n"}
                : TSmtpStep{TSmtpStep::TAct::End, {}};
}

// Returns on the first complete reply. Any bytes after it in this call are not read on, and each
// stage that goes further resets the reader.
TSmtpStep TSmtpConversation::Received(std::string_view bytes) {
    // Bytes after the STARTTLS reply belong to TLS, which the driver reads itself.
    while (!Over() && FResult.Stage != TSmtpStage::Handshake && !bytes.empty()) {
        TSmtpReply reply;
        switch (FReader.Take(bytes, reply)) {
        case TSmtpReplyReader::TResult::NeedMore:
            return {};
        case TSmtpReplyReader::TResult::TooLong:
            FResult.OverLimits = true;
            return End(TSmtpStatus::Refused, true);
        case TSmtpReplyReader::TResult::Malformed:
            FResult.Reply = "a reply that is not SMTP";
            return End(TSmtpStatus::Refused, true);
        case TSmtpReplyReader::TResult::Reply: {
            // more tells OnReply whether anything came after the reply, which marks an early
            // talker at the greeting.
            const bool more = !bytes.empty() || FReader.Partial();
            return OnReply(reply, more);
        }
        }
    }
    return {};
}

TSmtpStep TSmtpConversation::OnReply(const TSmtpReply& reply, bool more) {
    const auto refused = [&](TSmtpStatus status) {
        FResult.Code = reply.Code;
        FResult.Reply = Joined(reply);
        return End(status, true);
    };
    switch (FResult.Stage) {
    case TSmtpStage::Greeting:
        FResult.Greeting = Joined(reply);
        if (reply.Code != 220) {
            return refused(TSmtpStatus::Refused);
        }
        // No command goes out before the greeting is complete; what came after it is dropped.
        FResult.EarlyTalker = more;
        FReader = TSmtpReplyReader{};
        FResult.Stage = TSmtpStage::Ehlo;
        return {TSmtpStep::TAct::Send, "EHLO " + FHelo + "\r\n"};
    case TSmtpStage::Ehlo:
        if (reply.Code != 250) {
            return refused(TSmtpStatus::Refused);
        }
        FResult.StartTlsOffered = OffersStartTls(reply);
        if (!FResult.StartTlsOffered) {
            return End(TSmtpStatus::NoStarttls, true);
        }
        FReader = TSmtpReplyReader{};
        FResult.Stage = TSmtpStage::StartTls;
        return {TSmtpStep::TAct::Send, "STARTTLS\r\n"};
    case TSmtpStage::StartTls:
        // A refused STARTTLS counts as NoStarttls, not Refused, though EHLO offered it.
        if (reply.Code != 220) {
            return refused(TSmtpStatus::NoStarttls);
        }
        // Bytes already read came in plain text before TLS: they are never taken as TLS's.
        FResult.Stage = TSmtpStage::Handshake;
        return {TSmtpStep::TAct::StartTls, {}};
    default:
        return {};
    }
}

TSmtpStep TSmtpConversation::Handshaken() {
    FResult.Status = TSmtpStatus::Ok;
    FResult.Stage = TSmtpStage::Done;
    return {TSmtpStep::TAct::Quit, "QUIT\r\n"};
}

TSmtpStep TSmtpConversation::HandshakeFailed(std::string reason) {
    FResult.Reason = std::move(reason);
    return End(TSmtpStatus::Tls, false);
}

TSmtpStep TSmtpConversation::ConnectFailed(std::string reason) {
    FResult.Reason = std::move(reason);
    return End(TSmtpStatus::Unreachable, false);
}

namespace {

// What a silent or closed host at each stage is: before the EHLO reply the host was not
// reached; after it, STARTTLS or TLS itself failed.
TSmtpStatus SilentStatus(TSmtpStage stage) {
    switch (stage) {
    case TSmtpStage::StartTls:
        return TSmtpStatus::NoStarttls;
    case TSmtpStage::Handshake:
        return TSmtpStatus::Tls;
    default:
        return TSmtpStatus::Unreachable;
    }
}

} // namespace

// After End or Done nothing in the result changes, so a close that follows QUIT keeps the status
// already set.
TSmtpStep TSmtpConversation::Closed() {
    if (Over()) {
        return {TSmtpStep::TAct::End, {}};
    }
    FResult.Closed = true;
    return End(SilentStatus(FResult.Stage), false);
}

TSmtpStep TSmtpConversation::TimedOut() {
    if (Over()) {
        return {TSmtpStep::TAct::End, {}};
    }
    FResult.TimedOut = true;
    return End(SilentStatus(FResult.Stage), false);
}

bool UsableForSmtp(const TSmtpTlsa& record) {
    // Matching type 1 needs 32 bytes of data and type 2 needs 64; type 0 takes any non-empty
    // length. Usage 3, selector 1, matching 1 with 32 bytes passes; the same with 20 bytes, or
    // with usage 1, fails.
    const size_t digest = record.Matching == 1 ? 32 : record.Matching == 2 ? 64 : 0;
    return (record.Usage == 2 || record.Usage == 3) && record.Selector <= 1 &&
           record.Matching <= 2 && !record.Data.empty() &&
           (digest == 0 || record.Data.size() == digest);
}

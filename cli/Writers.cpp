// What both writers share: the writer's frame, durations, times and the shown forms of answers.

#include "Writers.h"
#include "ByteStrings.h"
#include "CodePage.h"
#include "DnsProtocol.h"
#include "Options.h"
#include "RecordTypes.h"

#include <ostream>

// Keeps references to both streams and a pointer to the labels, so these must outlive the writer.
TWriter::TWriter(uint16_t type, int timeoutMs, std::ostream& out, std::ostream& err,
                 const TServerLabels* labels)
    : FType(type), FTimeoutMs(timeoutMs), FOut(out), FErr(err), FLabels(labels) {}

// MX runs are treated as mail runs.
bool TWriter::Mail() const {
    return FType == DnsProtocol::TypeMX;
}

TRenderedBlock TWriter::Render(const TServerReport& report) {
    TRenderedBlock block;
    block.Authoritative = report.Authoritative;
    if (!report.Usable) {
        block.Err = std::string(Program) + ": " +
                    (report.Authoritative ? "authoritative server " : "") + ServerName(report) +
                    LabelNote(report) + ": " + WhyOf(report, FTimeoutMs) + '\n';
    }
    block.Out = RenderBlock(report);
    return block;
}

void TWriter::Write(TRenderedBlock&& block) {
    // Standard error is tied to the output: writing to it, even nothing, flushes the output,
    // which only a terminal's blocks need (see FlushEachBlock).
    if (!block.Err.empty()) {
        // Without per-block flushing, the tie is removed just for this write, so that writing the
        // error does not flush standard output. The previous tie is restored afterwards.
        std::ostream* const tied = FlushEachBlock(FOut) ? FErr.tie() : FErr.tie(nullptr);
        FErr << block.Err;
        FErr.tie(tied);
    }
    WriteBlock(std::move(block));
}

std::string TWriter::LabelNote(const TServerReport& report) const {
    const std::string_view label =
        report.Authoritative ? std::string_view() : LabelOf(report.Index);
    return label.empty() ? std::string() : " (" + PresentUtf8Text(label) + ")";
}

int TWriter::EndOutput(int status) {
    // Flushes first so that a failed write of buffered output shows in the stream state before it
    // is tested. A failure then replaces the given status with 2.
    FOut.flush();
    if (!FOut) {
        FErr << Program << ": cannot write to standard output\n";
        return 2;
    }
    return status;
}

// At most the two largest units are shown, and the smaller is dropped when it is zero. 8061 gives
// "2h 14m" (21 s dropped), 3600 gives "1h", 90061 gives "1d 1h", and 0 gives "0s".
std::string Duration(uint32_t seconds) {
    const uint32_t d = seconds / 86400;
    const uint32_t h = seconds % 86400 / 3600;
    const uint32_t m = seconds % 3600 / 60;
    const uint32_t s = seconds % 60;
    auto two = [](uint32_t big, const char* bigUnit, uint32_t small, const char* smallUnit) {
        std::string out = std::to_string(big) + bigUnit;
        return small != 0 ? out + " " + std::to_string(small) + smallUnit : out;
    };
    if (d > 0) {
        return two(d, "d", h, "h");
    }
    if (h > 0) {
        return two(h, "h", m, "m");
    }
    if (m > 0) {
        return two(m, "m", s, "s");
    }
    return std::to_string(s) + "s";
}

std::string SignatureText(const TSignature& signature) {
    return "RRSIG " + RecordTypeName(signature.Covered) + " by key " +
           std::to_string(signature.KeyTag) + ", algorithm " + std::to_string(signature.Algorithm);
}

std::string UtcText(std::time_t when, const char* format) {
    std::tm tm{};
    // Converts to UTC with gmtime_r, so local time zone settings do not change the text.
    gmtime_r(&when, &tm);
    char text[32];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

std::string MailAnswerLabel(const TMailAnswer& answer) {
    switch (answer.Kind) {
    case TMailKind::Dkim:
        return "DKIM " + AnsiToUtf8(answer.Label);
    case TMailKind::Dane:
        return "TLSA _25._tcp." + AnsiToUtf8(answer.Label);
    default:
        return MailKindName(answer.Kind);
    }
}

// NXDOMAIN is checked before emptiness, so it wins over "no " + what.
std::string ShownAnswer(const TAnswer& answer, const std::string& what) {
    if (answer.NxDomain) {
        return "the domain does not exist (NXDOMAIN)";
    }
    if (answer.empty()) {
        return "no " + what;
    }
    std::string out;
    for (const TRecord& r : answer) {
        out += (out.empty() ? "" : ", ") + AnsiToUtf8(RecordText(r));
    }
    return out;
}

void NoteHowAsked(TFindings& findings, bool insecure, bool hostsChecked,
                  const std::string& anchorFile) {
    findings.Insecure = insecure;
    findings.HostsChecked = hostsChecked;
    findings.Validation.AnchorFile = anchorFile;
}

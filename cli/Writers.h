#pragma once

#include "Blocks.h"
#include "CompactStrings.h"
#include "Judge.h"
#include "Probe.h"
#include "Report.h"
#include "ServerListLabels.h"
#include "Words.h"

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

// The two renderings of a run: text blocks and summary lines, or one JSON document. Both take
// the blocks as they come and the findings at the end; neither keeps a block once written.
class TWriter : public TBlockShow {
public:
    // labels: the listed servers' labels, or null.
    TWriter(uint16_t type, int timeoutMs, std::ostream& out, std::ostream& err,
            const TServerLabels* labels = nullptr);
    // Standard error names a server whose reply was not usable.
    TRenderedBlock Render(const TServerReport& report) override;
    void Write(TRenderedBlock&& block) override;
    // The summary of the default mode; servers are the listed entries.
    virtual void Summary(const TFindings& findings, const TCompactStrings& servers) = 0;
    // Ends the output: 2 when it could not be written, else status.
    virtual int Finish(const std::string& domain, int status) = 0;
    // Under --watch: where this round stands (JSON says it in the round's document).
    virtual void WatchRound(size_t round, size_t agree, size_t answering, bool done) {
        (void)round, (void)agree, (void)answering, (void)done;
    }

protected:
    virtual std::string RenderBlock(const TServerReport& report) = 0;
    virtual void WriteBlock(TRenderedBlock&& block) = 0;
    int EndOutput(int status);
    bool Mail() const;
    // " (office)" after a listed server that has a label, else empty.
    std::string LabelNote(const TServerReport& report) const;
    // Listed server i as the lines that name it show it: with its label.
    std::string Listed(const TCompactStrings& servers, size_t i) const {
        return ListedServerName(servers, FLabels, i);
    }
    // A listed server's label, empty when it has none.
    std::string_view LabelOf(size_t i) const {
        return FLabels != nullptr ? FLabels->Of(i) : std::string_view();
    }

    uint16_t FType;
    int FTimeoutMs;
    std::ostream& FOut;
    std::ostream& FErr;
    const TServerLabels* FLabels;
};

// A cache lifetime as a person reads it: "45s", "2m 21s", "2h 14m", "3d 4h".
std::string Duration(uint32_t seconds);
// A moment in UTC in a strftime format: "%H:%M" for the text, "%Y-%m-%dT%H:%M:%SZ" for JSON.
std::string UtcText(std::time_t when, const char* format);
inline constexpr const char* IsoFormat = "%Y-%m-%dT%H:%M:%SZ";

// "RRSIG MX by key 12345, algorithm 13".
std::string SignatureText(const TSignature& signature);

// How a block names one of --mail's answers: "SPF", "DKIM s1", "TLSA _25._tcp.mx.example".
std::string MailAnswerLabel(const TMailAnswer& answer);

// An answer on one line: its records joined by ", ", or what stands for none.
std::string ShownAnswer(const TAnswer& answer, const std::string& what);

std::unique_ptr<TWriter> MakeTextWriter(uint16_t type, int timeoutMs, std::ostream& out,
                                        std::ostream& err, const TServerLabels* labels = nullptr);
// oneLine: the whole document on one line, as one line of JSON Lines.
std::unique_ptr<TWriter> MakeJsonWriter(uint16_t type, int timeoutMs, std::ostream& out,
                                        std::ostream& err, bool oneLine = false,
                                        const TServerLabels* labels = nullptr);

// What the summary says of how the run was asked, beside what the judge found: certificates
// unchecked (--insecure), the mail hosts checked (--hosts), the trust anchor's file (--dnssec;
// empty: the root's).
void NoteHowAsked(TFindings& findings, bool insecure, bool hostsChecked,
                  const std::string& anchorFile);

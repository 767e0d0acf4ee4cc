#pragma once

#include "CompactStrings.h"
#include "Judge.h"
#include "Probe.h"
#include "Report.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

// The two renderings of a run: text blocks and summary lines, or one JSON document. Both take
// the blocks as they come and the findings at the end; neither keeps a block once written.
class TWriter : public TProbeSink {
public:
    TWriter(uint16_t type, int timeoutMs, std::ostream& out, std::ostream& err);
    // Standard error names a server whose reply was not usable.
    TRenderedBlock Render(const TServerReport& report) override;
    void Write(TRenderedBlock&& block) override;
    // The summary of the default mode; servers are the listed entries.
    virtual void Summary(const TFindings& findings, const TCompactStrings& servers) = 0;
    // Ends the output: 2 when it could not be written, else status.
    virtual int Finish(const std::string& domain, int status) = 0;

protected:
    virtual std::string RenderBlock(const TServerReport& report) = 0;
    virtual void WriteBlock(TRenderedBlock&& block) = 0;
    int EndOutput(int status);
    bool Mail() const;

    uint16_t FType;
    int FTimeoutMs;
    std::ostream& FOut;
    std::ostream& FErr;
};

std::unique_ptr<TWriter> MakeTextWriter(uint16_t type, int timeoutMs, std::ostream& out,
                                        std::ostream& err);
std::unique_ptr<TWriter> MakeJsonWriter(uint16_t type, int timeoutMs, std::ostream& out,
                                        std::ostream& err);

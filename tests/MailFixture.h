#pragma once

// Two name servers that the window and tarnelo-lookup are both pointed at: one answers with
// a reply that tries to forge a block for a server nobody asked (a root host that would show as
// an empty line, then a host whose labels read "DNS: 127.0.0.3"), the other never answers.
// ExpectedPane is what the window's pane, and so the terminal, must show for them.

#include "DnsBytes.h"
#include "FakeNameServer.h"

#include <string>
#include <vector>

struct TMailFixture {
    // Servers on 127.0.0.N and 127.0.0.N+1.
    explicit TMailFixture(int n)
        : Answering("127.0.0." + std::to_string(n), AnswerWith(&TMailFixture::Answer)),
          Quiet("127.0.0." + std::to_string(n + 1), Silent()) {}

    static std::string Answer(const std::string& q) {
        using namespace TestDns;
        return Reply(q, {Record(Pointer(12), 15, MxData(30, "mx.forged.example")),
                         Record(Pointer(12), 15, MxData(10, "")),
                         Record(Pointer(12), 15, MxData(20, "DNS: 127.0.0.3"))});
    }

    std::vector<std::string> ExpectedPane() const {
        return {"DNS: " + Answering.Address(), ".", "DNS:\\032127.0.0.3", "mx.forged.example", "",
                "DNS: " + Quiet.Address(),     ""};
    }

    TFakeNameServer Answering;
    TFakeNameServer Quiet;
};

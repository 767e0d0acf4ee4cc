#pragma once

// Two name servers that the window and tarnelo-lookup are both pointed at: one answers with
// three mail hosts (one of them hostile), the other never answers. ExpectedPane is what the
// window's pane, and so the terminal, must show for them.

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
        return Reply(q, {Record(Pointer(12), 15, MxData(20, "mx2.example.org")),
                         Record(Pointer(12), 15, MxData(10, "mx1.example.org")),
                         Record(Pointer(12), 15,
                                Word(30) + FromHex("10") + "evil\nDNS: forged" + FromHex("00"))});
    }

    std::vector<std::string> ExpectedPane() const {
        return {"DNS: " + Answering.Address(),
                "mx1.example.org",
                "mx2.example.org",
                "evil\\010DNS: forged",
                "",
                "DNS: " + Quiet.Address(),
                ""};
    }

    TFakeNameServer Answering;
    TFakeNameServer Quiet;
};

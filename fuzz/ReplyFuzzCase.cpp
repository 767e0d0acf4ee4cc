#include "ReplyFuzzCase.h"

#include "Answers.h"
#include "DNSsend.h"
#include "DnsProtocol.h"
#include "Exchange.h"
#include "MailServers.h"
#include "RecordTypes.h"
#include "Reply.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

using namespace DnsProtocol;

namespace {

// The default mode's path: one parse, every record's text form, and the exchange's steps with
// the bytes as the reply to its own query. Returns the number of answer records.
int RunParsedReply(const std::string& bytes) {
    const TReply reply = ParseReply(bytes);
    for (const auto* section : {&reply.Answer, &reply.Authority, &reply.Additional}) {
        for (const TRecordView& r : *section) {
            if (r.RdataOffset + r.RdLength > bytes.size() || r.Owner.empty() ||
                r.Owner.size() > 255 || r.Owner.back() != '\0') {
                std::abort();
            }
            // A text form never outgrows its RDATA by more than escaping and numbers allow.
            if (PresentRdata(reply, r).size() > 16 * (size_t{r.RdLength} + 16) + 600) {
                std::abort();
            }
        }
    }
    for (const TMailHost& h : MailHostsOf(reply)) {
        if (h.Host.empty() || h.Host.find('\n') != std::string::npos) {
            std::abort();
        }
    }
    TExchangeMachine machine({"example.test", TypeMX, true, false, {}});
    machine.Start();
    std::string datagram = bytes;
    if (datagram.size() >= 2) {
        datagram[0] = static_cast<char>(machine.Query().Id >> 8);
        datagram[1] = static_cast<char>(machine.Query().Id & 0xFF);
    }
    const TEndpoint server = TEndpoint::IPv4(htonl(INADDR_LOOPBACK), htons(53));
    TAction action = machine.OnDatagram(datagram, server, server);
    if (action == TAction::StartTcp) {
        action = machine.OnStreamMessage(datagram);
    }
    if (action == TAction::Wait && datagram.size() >= 2) {
        std::abort(); // a datagram with the query's identifier from the server always counts
    }
    return static_cast<int>(reply.Answer.size());
}

} // namespace

int RunReplyFuzzCase(const uint8_t* data, size_t size, bool everyType) {
    const std::string reply(reinterpret_cast<const char*>(data), size);
    int lines = RunParsedReply(reply);
    static constexpr uint16_t Types[] = {TypeMX,  TypeA,  TypeNS,   TypeSOA, TypeHINFO,
                                         TypeTXT, TypeRP, TypeNSAP, TypePX,  TypeGPOS};
    // One client for the whole run: making a socket per input would dominate the run.
    static TDNSSend dns;
    // MX always, and one other type picked by the input's length: a count of 65535 makes every
    // decoding pass cost thousands of records, so ten passes per input would starve the search.
    std::vector<uint16_t> picked = {TypeMX, Types[1 + size % (std::size(Types) - 1)]};
    if (everyType) {
        picked.assign(std::begin(Types), std::end(Types));
    }
    for (const uint16_t type : picked) {
        TStringList list;
        dns.DecodeReply(reply, "example.test", type, list);
        for (const std::string& line : list.Items()) {
            // Empty texts are dropped. Types made of names and numbers stay within an SOA's
            // two capped names, the comma between them and five numbers each after its comma;
            // character-strings stay within one RDATA (NSAP as hex).
            const bool fromStrings =
                type == TypeHINFO || type == TypeTXT || type == TypeNSAP || type == TypeGPOS;
            const size_t bound = fromStrings ? 2 + 2 * 65535 : 2 * 255 + 1 + 5 * (1 + 10);
            if (line.empty() || line.size() > bound) {
                std::abort();
            }
            if (type == TypeMX && line.find(',') == std::string::npos) {
                std::abort();
            }
        }
        if (type == TypeMX) {
            TStringList sorted;
            for (const std::string& line : list.Items()) {
                sorted.Add(line);
            }
            SortMailLines(sorted);
            for (int i = 1; i < sorted.Count(); ++i) {
                if (sorted.CompareStrings(sorted.Get(i - 1), sorted.Get(i)) > 0) {
                    std::abort();
                }
            }
        }
        lines += list.Count();
    }
    return lines;
}

#include "DNSsend.h"

#include "ByteStrings.h"
#include "DnsProtocol.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace DnsProtocol;

namespace {

// The one way decoding touches a message: a byte past the end reads as 0.
class TWireReader {
public:
    explicit TWireReader(std::string_view message) noexcept : FMessage(message) {}
    unsigned Byte(size_t offset) const noexcept {
        return offset < FMessage.size() ? static_cast<unsigned char>(FMessage[offset]) : 0u;
    }
    uint16_t Word(size_t offset) const noexcept { return DecodeWord(FMessage, offset); }
    uint32_t Long(size_t offset) const noexcept {
        return (static_cast<uint32_t>(Word(offset)) << 16) | Word(offset + 2);
    }
    // The bytes of [offset, offset + length) that lie inside the message.
    std::string_view Bytes(size_t offset, size_t length) const noexcept {
        if (offset >= FMessage.size()) {
            return {};
        }
        return FMessage.substr(offset, length);
    }
    size_t Size() const noexcept { return FMessage.size(); }

    // From offset p, reached by a jump, a run of pointers that each point below themselves
    // appends nothing to a name. Gives where the run ends and how many jumps it takes; each
    // offset is worked out once per message, so long chains repeated in every record cost
    // their length once, not once per record.
    std::pair<size_t, int> PointerRun(size_t p) const {
        if (FRuns.empty()) {
            FRuns.assign(size_t{1} << 14, Unknown);
        }
        FPath.clear();
        size_t cursor = p;
        while (FRuns[cursor] == Unknown) {
            const size_t next = BackwardTarget(cursor);
            if (next == cursor) {
                FRuns[cursor] = static_cast<uint32_t>(cursor << 16);
                break;
            }
            FPath.push_back(static_cast<uint16_t>(cursor));
            cursor = next;
        }
        for (auto it = FPath.rbegin(); it != FPath.rend(); ++it) {
            const uint32_t below = FRuns[cursor];
            FRuns[*it] = (below & 0xFFFF0000u) | ((below & 0xFFFFu) + 1);
            cursor = *it;
        }
        return {FRuns[p] >> 16, static_cast<int>(FRuns[p] & 0xFFFFu)};
    }

private:
    static constexpr uint32_t Unknown = 0xFFFFFFFFu;

    // The target of the pointer at offset p when it points below p; p itself otherwise.
    size_t BackwardTarget(size_t p) const noexcept {
        const unsigned b = Byte(p);
        if (b < PointerMark) {
            return p;
        }
        const size_t target = ((b & PointerOffsetMask) << 8) | Byte(p + 1);
        return target < p ? target : p;
    }

    std::string_view FMessage;
    mutable std::vector<uint32_t> FRuns;
    mutable std::vector<uint16_t> FPath;
};

// A decoded name's text, cut at MaxNameText bytes; kept on the stack so that decoding a
// name allocates nothing.
class TNameText {
public:
    size_t Size() const noexcept { return FLength; }
    bool Full() const noexcept { return FLength >= MaxNameText; }
    void Append(char c) noexcept {
        if (FLength < MaxNameText) {
            FText[FLength++] = c;
        }
    }
    void Append(std::string_view bytes) noexcept {
        const size_t take = std::min(bytes.size(), MaxNameText - FLength);
        if (take == 0) {
            return; // an empty view may hold no pointer at all
        }
        std::memcpy(FText + FLength, bytes.data(), take);
        FLength += take;
    }
    std::string_view View() const noexcept { return {FText, FLength}; }

private:
    char FText[MaxNameText];
    size_t FLength = 0;
};

// Decodes the name at position into text (replacing it) and moves position past the name as it
// stands in the message: after its zero byte, or after its first pointer.
void DecodeNameInto(const TWireReader& reader, size_t& position, std::string& out) {
    TNameText text;
    size_t cursor = position;
    // Every pointer followed must land below everything this name has read, so each jump goes
    // strictly backwards and no loop can form.
    size_t lowest = position;
    // Backward-only still allows thousands of jumps in one message; no real name needs more
    // pointers than it has labels.
    int pointersLeft = MaxPointersPerName;
    bool jumped = false;
    // A pointer's target is a name of its own: its first label takes no "." before it.
    size_t segmentStart = 0;
    for (;;) {
        const unsigned b = reader.Byte(cursor);
        if (b == 0) {
            ++cursor;
            break;
        }
        if (b >= PointerMark) {
            const size_t target = ((b & PointerOffsetMask) << 8) | reader.Byte(cursor + 1);
            if (!jumped) {
                position = cursor + 2;
                jumped = true;
            }
            // A full text needs nothing from the target, so stop there as well.
            if (target >= lowest || pointersLeft == 0 || text.Full()) {
                break;
            }
            --pointersLeft;
            if (text.Size() > segmentStart) {
                text.Append('.');
                segmentStart = text.Size();
            }
            lowest = target;
            cursor = target;
            if (reader.Byte(cursor) >= PointerMark) {
                const auto [end, jumps] = reader.PointerRun(cursor);
                if (jumps > pointersLeft) {
                    break;
                }
                pointersLeft -= jumps;
                lowest = end;
                cursor = end;
            }
            continue;
        }
        if (text.Size() > segmentStart) {
            text.Append('.');
        }
        text.Append(reader.Bytes(cursor + 1, b));
        cursor += 1 + b;
        // Past the text cap only the end of the name matters, and once a pointer was taken the
        // caller's position is already known.
        if (jumped && text.Full()) {
            break;
        }
    }
    if (!jumped) {
        position = cursor;
    }
    out.assign(text.View());
}

// One final "." of the query name is disregarded: "example.org." asks for example.org.
bool OwnerMatches(std::string_view owner, std::string_view queryName) noexcept {
    if (!queryName.empty() && queryName.back() == '.') {
        queryName.remove_suffix(1);
    }
    return AsciiSameText(owner, queryName);
}

// Reads the character-string at cursor, never past limit, and moves cursor past it.
std::string_view CharacterString(const TWireReader& reader, size_t& cursor, size_t limit) {
    if (cursor >= limit) {
        return {};
    }
    const size_t length = reader.Byte(cursor);
    ++cursor;
    const size_t available = cursor < limit ? limit - cursor : 0;
    const size_t take = length < available ? length : available;
    std::string_view bytes = reader.Bytes(cursor, take);
    cursor += take;
    return bytes;
}

std::string Decimal(uint32_t value) {
    return std::to_string(value);
}

void AppendHex(std::string& out, std::string_view bytes) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out += Digits[c >> 4];
        out += Digits[c & 15];
    }
}

class TRecordTextBuilder {
public:
    TRecordTextBuilder(const TWireReader& reader, size_t rdata, size_t rdlength)
        : FReader(reader), FCursor(rdata), FLimit(rdata + rdlength) {}

    std::string Build(uint16_t type) {
        switch (type) {
        case TypeA:
            return Decimal(FReader.Byte(FCursor)) + "." + Decimal(FReader.Byte(FCursor + 1)) + "." +
                   Decimal(FReader.Byte(FCursor + 2)) + "." + Decimal(FReader.Byte(FCursor + 3));
        case TypeNS:
        case TypeMD:
        case TypeMF:
        case TypeCNAME:
        case TypeMB:
        case TypeMG:
        case TypeMR:
        case TypePTR:
        case TypeNSAPPTR:
            return Name();
        case TypeSOA: {
            std::string text = Name();
            text += ',';
            text += Name();
            for (int i = 0; i < 5; ++i) {
                text += ',';
                text += Decimal(FReader.Long(FCursor));
                FCursor += 4;
            }
            return text;
        }
        case TypeMINFO:
        case TypeRP: {
            std::string text = Name();
            return text + "," + Name();
        }
        case TypeMX:
        case TypeAFSDB:
        case TypeRT:
        case TypeKX: {
            std::string text = Preference();
            return text + "," + Name();
        }
        case TypePX: {
            std::string text = Preference();
            text += "," + Name();
            return text + "," + Name();
        }
        case TypeTXT: {
            // Every character-string, run together: SPF-style records read as one text.
            std::string text;
            while (FCursor < FLimit) {
                text += CharacterString(FReader, FCursor, FLimit);
            }
            return text;
        }
        case TypeX25:
            return std::string(CharacterString(FReader, FCursor, FLimit));
        case TypeNSAP: {
            std::string text = "0x";
            AppendHex(text, FReader.Bytes(FCursor, FLimit - FCursor));
            return text;
        }
        case TypeHINFO:
        case TypeISDN: {
            std::string text(CharacterString(FReader, FCursor, FLimit));
            text += ',';
            text += CharacterString(FReader, FCursor, FLimit);
            return text;
        }
        case TypeGPOS: {
            std::string text(CharacterString(FReader, FCursor, FLimit));
            for (int i = 0; i < 2; ++i) {
                text += ',';
                text += CharacterString(FReader, FCursor, FLimit);
            }
            return text;
        }
        default:
            return {};
        }
    }

private:
    std::string Name() {
        std::string text;
        DecodeNameInto(FReader, FCursor, text);
        return text;
    }
    std::string Preference() {
        const uint16_t value = FReader.Word(FCursor);
        FCursor += 2;
        return Decimal(value);
    }

    const TWireReader& FReader;
    size_t FCursor;
    size_t FLimit;
};

// Moves position past one question entry without reading its fields.
void SkipQuestion(const TWireReader& reader, size_t& position) {
    for (;;) {
        const unsigned b = reader.Byte(position);
        if (b == 0) {
            position += 1 + QuestionTail;
            return;
        }
        if (b >= PointerMark) {
            position += 2 + QuestionTail;
            return;
        }
        ++position;
    }
}

// Decodes the record at position into text (empty when it does not match or has no text form),
// reusing owner as scratch, and moves position to the next record.
void DecodeRecordInto(const TWireReader& reader, size_t& position, std::string_view queryName,
                      uint16_t queryType, std::string& owner, std::string& text) {
    text.clear();
    DecodeNameInto(reader, position, owner);
    const uint16_t type = reader.Word(position);
    position += TypeClassTtl;
    const size_t rdlength = reader.Word(position);
    position += 2;
    const size_t rdata = position;
    position += rdlength;
    if (type != queryType || !OwnerMatches(owner, queryName)) {
        return;
    }
    text = TRecordTextBuilder(reader, rdata, rdlength).Build(type);
}

// Uniform over 0 .. MaxQueryId from the system's cryptographic source; a predictable identifier
// would let an off-path sender forge replies.
uint16_t RandomQueryId() {
    for (;;) {
        uint16_t value = 0;
        const ssize_t got = getrandom(&value, sizeof value, 0);
        if (got == static_cast<ssize_t>(sizeof value)) {
            value &= 0x7FFF;
            if (value <= MaxQueryId) {
                return value;
            }
        } else if (got < 0 && errno != EINTR) {
            // No entropy source at all: fail loudly rather than send a guessable identifier.
            std::perror("getrandom");
            std::abort();
        }
    }
}

} // namespace

std::string EncodeWord(uint16_t value) {
    std::string out(2, '\0');
    out[0] = static_cast<char>(value >> 8);
    out[1] = static_cast<char>(value & 0xFF);
    return out;
}

uint16_t DecodeWord(std::string_view message, size_t offset) noexcept {
    if (offset >= message.size() || message.size() - offset < 2) {
        return 0;
    }
    return static_cast<uint16_t>((static_cast<unsigned char>(message[offset]) << 8) |
                                 static_cast<unsigned char>(message[offset + 1]));
}

bool IsDottedQuad(std::string_view text) {
    int dots = 0;
    for (const char c : text) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots == 3;
}

std::string ReverseDottedName(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t end = text.size();
    for (;;) {
        const size_t dot = text.rfind('.', end == 0 ? std::string_view::npos : end - 1);
        if (end == 0 || dot == std::string_view::npos) {
            out.append(text.substr(0, end));
            return out;
        }
        out.append(text.substr(dot + 1, end - dot - 1));
        out += '.';
        end = dot;
    }
}

// The socket is made first, then the defaults are set; a socket that cannot be made leaves
// an object whose every Query fails at once.
TDNSSend::TDNSSend() {
    FUdpSocket = std::make_unique<TUdpSocket>();
    FTimeoutMs = DefaultTimeoutMs;
    FServerHost = "localhost";
}

TDNSSend::~TDNSSend() = default;

std::string TDNSSend::QueryNameFor(const std::string& name) {
    if (IsDottedQuad(name)) {
        return ReverseDottedName(name) + ".in-addr.arpa";
    }
    return name;
}

std::string TDNSSend::EncodeName(std::string_view name) const {
    std::string out;
    if (name.empty()) {
        out += '\0';
        return out;
    }
    out.reserve(name.size() + 2);
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        const bool atEnd = i == name.size();
        if (atEnd || name[i] == '.') {
            const size_t length = i - start;
            if (!atEnd || length > 0) {
                // No length is tested: the server refuses what is ill-formed.
                out += static_cast<char>(length & 0xFF);
                out.append(name.substr(start, length));
            }
            start = i + 1;
        }
    }
    out += '\0';
    return out;
}

std::string TDNSSend::BuildHeader() const {
    std::string header = EncodeWord(RandomQueryId());
    header += EncodeWord(FlagsRecursionDesired);
    header += EncodeWord(1);
    header += EncodeWord(0);
    header += EncodeWord(0);
    header += EncodeWord(0);
    return header;
}

std::string TDNSSend::BuildQuestion(std::string_view name, uint16_t type) const {
    return EncodeName(name) + EncodeWord(type) + EncodeWord(ClassIn);
}

std::string TDNSSend::DecodeName(size_t& position) const {
    std::string text;
    DecodeNameInto(TWireReader(FMessageBuffer), position, text);
    return text;
}

std::string TDNSSend::DecodeRecord(size_t& position, std::string_view queryName,
                                   uint16_t queryType) const {
    std::string owner;
    std::string text;
    DecodeRecordInto(TWireReader(FMessageBuffer), position, queryName, queryType, owner, text);
    return text;
}

bool TDNSSend::DecodeReply(const std::string& reply, const std::string& queryName, uint16_t type,
                           TStrings& list) {
    list.Clear();
    FMessageBuffer = reply;
    if (FMessageBuffer.size() < MinReplySize) {
        FLastOutcome = TQueryOutcome::TooShort;
        return false;
    }
    const TWireReader reader(FMessageBuffer);
    FResponseCode = reader.Word(OffsetFlags) & RcodeMask;
    if (FResponseCode != 0) {
        FLastOutcome = TQueryOutcome::ErrorRcode;
        return false;
    }
    const unsigned qdcount = reader.Word(OffsetQdCount);
    const unsigned ancount = reader.Word(OffsetAnCount);
    size_t position = HeaderSize;
    for (unsigned i = 0; i < qdcount; ++i) {
        SkipQuestion(reader, position);
    }
    std::string owner;
    std::string text;
    for (unsigned i = 0; i < ancount; ++i) {
        DecodeRecordInto(reader, position, queryName, type, owner, text);
        if (!text.empty()) {
            list.Add(text);
        }
    }
    FLastOutcome = TQueryOutcome::Ok;
    return true;
}

bool TDNSSend::Query(const std::string& name, uint16_t type, TStrings& list) {
    list.Clear();
    const std::string queryName = QueryNameFor(name);
    FMessageBuffer = BuildHeader() + BuildQuestion(queryName, type);
    const std::string id = FMessageBuffer.substr(0, 2);

    TUdpSocket& socket = *FUdpSocket;
    socket.SetDestination(FServerHost, ServiceName);
    const uint32_t serverAddress = socket.DestAddress();
    const uint16_t serverPort = socket.DestPort();
    socket.SendDatagram(FMessageBuffer);

    using Clock = std::chrono::steady_clock;
    const bool unlimited = FTimeoutMs == -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : FTimeoutMs);
    int remaining = unlimited ? -1 : (FTimeoutMs < 0 ? 0 : FTimeoutMs);

    std::string datagram;
    bool accepted = false;
    for (;;) {
        uint32_t fromAddress = 0;
        uint16_t fromPort = 0;
        if (!socket.ReceiveDatagram(remaining, datagram, fromAddress, fromPort)) {
            break;
        }
        if (fromAddress == serverAddress && fromPort == serverPort && datagram.size() >= 2 &&
            datagram.compare(0, 2, id) == 0) {
            accepted = true;
            break;
        }
        // Not the reply: keep waiting, but never past the first deadline.
        if (!unlimited) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                break;
            }
            remaining = static_cast<int>(left);
        }
    }

    if (!accepted) {
        FMessageBuffer.clear();
        if (!socket.IsValid()) {
            FLastOutcome = TQueryOutcome::NoSocket;
        } else if (!socket.DestinationResolved()) {
            FLastOutcome = TQueryOutcome::Unresolved;
        } else if (socket.LastError() == ErrorTimedOut || socket.LastError() == 0) {
            FLastOutcome = TQueryOutcome::TimedOut;
        } else {
            FLastOutcome = TQueryOutcome::SocketError;
        }
        return false;
    }
    return DecodeReply(datagram, queryName, type, list);
}

void SortMailLines(TStringList& lines) {
    for (int i = 0; i < lines.Count(); ++i) {
        const std::string line = lines.Get(i);
        const size_t comma = line.find(',');
        // p is the comma's 1-based position; pad until the preference has five digits.
        if (comma != std::string::npos && comma + 1 < 6) {
            lines.Put(i, std::string(5 - comma, '0') + line);
        }
    }
    lines.Sort();
}

bool LookupRecords(const std::string& server, const std::string& name, uint16_t type,
                   TStrings& lines, const TLookupSettings& settings, TLookupReport* report) {
    lines.Clear();
    TDNSSend dns;
    dns.SetServerHost(server);
    dns.SetTimeoutMs(settings.TimeoutMs);
    const auto started = std::chrono::steady_clock::now();
    const bool ok = dns.Query(name, type, lines);
    if (report != nullptr) {
        report->Outcome = dns.LastOutcome();
        report->ResponseCode = dns.ResponseCode();
        report->RoundTripMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        report->SortedLines.clear();
    }
    return ok;
}

bool FindMailServers(const std::string& server, const std::string& domain, TStrings& result,
                     const TLookupSettings& settings, TLookupReport* report) {
    result.Clear();
    TStringList lines;
    if (!LookupRecords(server, domain, TypeMX, lines, settings, report)) {
        return false;
    }
    SortMailLines(lines);
    for (const std::string& line : lines.Items()) {
        const size_t comma = line.find(',');
        result.Add(comma == std::string::npos ? line : line.substr(comma + 1));
    }
    if (report != nullptr) {
        report->SortedLines = lines.Items();
    }
    return true;
}

#pragma once

// The bench's own responder: every question answered with one MX record (10 mail.NAME, NAME the one asked),
// from the address it was asked at, by a few threads on SO_REUSEPORT sockets bound to port 53
// of every address, reading and writing in batches. It may leave the servers of every tenth
// address silent, as a list with a tenth of its servers gone would be.

#include "ReplySource.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// The question name's end in a query: the offset past its type and class, or 0.
size_t QuestionEnd(const char* query, size_t size) {
    size_t end = 12;
    while (end < size && query[end] != 0) {
        end += 1 + static_cast<unsigned char>(query[end]);
    }
    end += 5;
    return size >= 12 && end <= size ? end : 0;
}

// One socket per thread on INADDR_ANY port 53 shares the queries through SO_REUSEPORT.
// silentTenth: no answer for an address whose last byte is a multiple of 10.
class TWildcardResponder {
public:
    explicit TWildcardResponder(int threads, bool silentTenth = false) : FSilentTenth(silentTenth) {
        for (int t = 0; t < threads; ++t) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
            ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
            const int big = 32 << 20;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(53);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
                throw std::runtime_error("bind port 53 (run as root, as bench/speed.sh does)");
            }
            FFds.push_back(fd);
        }
        for (const int fd : FFds) {
            FThreads.emplace_back([this, fd] { Serve(fd); });
        }
    }
    TWildcardResponder(const TWildcardResponder&) = delete;
    TWildcardResponder& operator=(const TWildcardResponder&) = delete;
    ~TWildcardResponder() {
        FStop = true;
        for (std::thread& t : FThreads) {
            t.join();
        }
        for (const int fd : FFds) {
            ::close(fd);
        }
    }

private:
    static constexpr size_t Batch = 64;
    struct TSlot {
        std::array<char, 512> In;
        std::array<char, 600> Out;
        std::array<char, 64> Control;
        std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> OutControl;
        sockaddr_in From;
        iovec InPart;
        iovec OutPart;
    };

    // Builds slot's answer into a message to send; false when the query is not one.
    bool Answer(TSlot& s, size_t size, socklen_t fromLength, msghdr& in, msghdr& out) const {
        const size_t end = QuestionEnd(s.In.data(), size);
        if (end == 0) {
            return false;
        }
        static const char record[] = "\xC0\x0C\0\x0F\0\x01\0\0\x01\x2C\0\x09\0\x0A\x04mail"
                                     "\xC0\x0C";
        std::memcpy(s.Out.data(), s.In.data(), end);
        s.Out[2] = static_cast<char>(0x85);
        s.Out[3] = static_cast<char>(0x80);
        std::memcpy(s.Out.data() + 6, "\0\1\0\0\0\0", 6);
        std::memcpy(s.Out.data() + end, record, sizeof record - 1);
        s.OutPart = {s.Out.data(), end + sizeof record - 1};
        in_addr to{};
        for (cmsghdr* c = CMSG_FIRSTHDR(&in); c != nullptr; c = CMSG_NXTHDR(&in, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                to = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_addr;
            }
        }
        if (FSilentTenth && (ntohl(to.s_addr) & 0xFF) % 10 == 0) {
            return false;
        }
        out = {};
        out.msg_name = &s.From;
        out.msg_namelen = fromLength;
        out.msg_iov = &s.OutPart;
        out.msg_iovlen = 1;
        out.msg_control = s.OutControl.data();
        out.msg_controllen = s.OutControl.size();
        SetReplySource(out, to);
        return true;
    }

    void Serve(int fd) {
        auto slots = std::make_unique<std::array<TSlot, Batch>>();
        std::array<mmsghdr, Batch> in{};
        std::array<mmsghdr, Batch> out{};
        while (!FStop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            for (size_t i = 0; i < Batch; ++i) {
                TSlot& s = (*slots)[i];
                s.InPart = {s.In.data(), s.In.size()};
                in[i].msg_hdr = {};
                in[i].msg_hdr.msg_name = &s.From;
                in[i].msg_hdr.msg_namelen = sizeof s.From;
                in[i].msg_hdr.msg_iov = &s.InPart;
                in[i].msg_hdr.msg_iovlen = 1;
                in[i].msg_hdr.msg_control = s.Control.data();
                in[i].msg_hdr.msg_controllen = s.Control.size();
            }
            const int got = ::recvmmsg(fd, in.data(), Batch, MSG_DONTWAIT, nullptr);
            unsigned answers = 0;
            for (int i = 0; i < got; ++i) {
                TSlot& s = (*slots)[static_cast<size_t>(i)];
                if (Answer(s, in[i].msg_len, in[i].msg_hdr.msg_namelen, in[i].msg_hdr,
                           out[answers].msg_hdr)) {
                    ++answers;
                }
            }
            for (unsigned sent = 0; sent < answers;) {
                const int n = ::sendmmsg(fd, out.data() + sent, answers - sent, 0);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<unsigned>(n);
            }
        }
    }

    bool FSilentTenth;
    std::vector<int> FFds;
    std::atomic<bool> FStop{false};
    std::vector<std::thread> FThreads;
};

} // namespace

#pragma once

// The bench's responders answer every loopback address from one socket: each reply names its
// source, the address the query was sent to, so that the asker takes it as the server's.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

inline void SetReplySource(msghdr& message, in_addr to) {
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = to;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
}

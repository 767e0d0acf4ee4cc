#pragma once

#include "Smtp.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The live mail hosts: one SMTP conversation per host and address, all in one epoll loop on
// this thread, the STARTTLS handshake through the secure module, which is loaded only when a
// host accepts STARTTLS. Failure is the conversation's status and reason; nothing here prints.

struct TSmtpTarget {
    std::string Host;    // the mail host's name without the final dot: SNI and the checks
    std::string Address; // numeric, IPv4 or IPv6
    uint16_t Port = 25;
    std::vector<TSmtpTlsa> Tlsa;
};

struct TSmtpSettings {
    int TimeoutMs = 5000; // for the whole conversation
    std::string Helo = "tarnelo.invalid";
    size_t MaxInFlight = 64;
};

// Talks to every target, at most MaxInFlight at once; the outcomes in the order of targets.
// Throws std::system_error when epoll itself cannot be had.
std::vector<TSmtpOutcome> RunSmtp(const std::vector<TSmtpTarget>& targets,
                                  const TSmtpSettings& settings);

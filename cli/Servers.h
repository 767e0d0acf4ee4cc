#pragma once

#include "EventLoop.h"
#include "Options.h"

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

// Where the servers come from and where they are.

// Raises the soft descriptor limit towards the hard one and says how many exchanges may be in
// flight, one descriptor each.
size_t DescriptorBudget();

// Fills options.Servers (UTF-8) from -f's file or dns.txt when none were given. 2 when the list
// cannot be had or is empty (reported), -1 to go on.
int CollectServers(TOptions& options, std::ostream& err);

// One server text to its first usable address (IPv4 first), port 53 unless it names one.
bool ResolveServerText(const std::string& text, TEndpoint& endpoint);

// Resolves every server ("host", "host:port", "v6::addr", "[v6::addr]:port") into its request:
// numeric forms at once, host names on a few threads, all before any exchange starts.
void ResolveAll(const std::vector<std::string>& servers, std::vector<TExchangeRequest>& requests);

#pragma once

#include "Verdict.h"

#include <string>
#include <string_view>

// --expect's list: "mx1.example, 20 mx2.example", comma-separated HOST or PREF HOST. False with
// problem set.
bool ParseExpectation(std::string_view list, TExpectation& expectation, std::string& problem);

#pragma once

#include <ctime>
#include <string>

// A moment as the text says it, in UTC: "10:55 UTC" when it falls on now's day in UTC, else
// with its date, "2026-12-18 10:55 UTC", so that a time a day ahead never reads as the past.
std::string ClockText(std::time_t when, std::time_t now);

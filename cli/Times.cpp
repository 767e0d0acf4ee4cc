/*
 * Formats a UTC time, adding the date only when it falls on a different UTC day from now.
 */
#include "Times.h"

std::string ClockText(std::time_t when, std::time_t now) {
    std::tm at{};
    std::tm today{};
    gmtime_r(&when, &at);
    gmtime_r(&now, &today);
    const bool sameDay = at.tm_year == today.tm_year && at.tm_yday == today.tm_yday;
    char text[32];
    std::strftime(text, sizeof text, sameDay ? "%H:%M UTC" : "%Y-%m-%d %H:%M UTC", &at);
    return text;
}

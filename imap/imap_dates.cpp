// Date conversions of the IMAP server: the INTERNALDATE text (always UTC,
// "+0000"), the IMAP date-time of APPEND and SEARCH, and the Date header
// of a message.  The readers ignore the zone and take the fields as local
// time; what they cannot read gives 0, which the callers replace.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/utils.h"
#include "imap_helper.h"

namespace IMAPHelper {

namespace {

const char *const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// 0-11 for a month name in any case; January for an unknown one.
int MonthIndex(const std::string &name) {
    for (int m = 0; m < 12; ++m)
        if (Core::Utils::EqualsIgnoringCase(name, kMonths[m])) return m;
    return 0;
}

// The fields as local time, with the daylight saving setting in force now.
time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
    const time_t now = time(nullptr);
    struct tm current {};
    localtime_r(&now, &current);
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = current.tm_isdst;
    return mktime(&t);
}

}  // namespace

std::string Date(long t) {
    const time_t when = static_cast<time_t>(t);
    struct tm u {};
    gmtime_r(&when, &u);
    char text[64];
    snprintf(text, sizeof(text), "%02d-%s-%04d %02d:%02d:%02d +0000", u.tm_mday, kMonths[u.tm_mon % 12],
             u.tm_year + 1900, u.tm_hour, u.tm_min, u.tm_sec);
    return text;
}

time_t ParseDate(const char *text) {
    if (!text) return 0;
    // A one-digit day may be written with a leading blank (" 1-Jan-2020").
    while (*text == ' ') ++text;
    const std::string all(text);
    const size_t blank = all.find(' ');
    const std::string date = all.substr(0, blank);
    const size_t dash1 = date.find('-');
    const size_t dash2 = dash1 == std::string::npos ? std::string::npos : date.find('-', dash1 + 1);
    if (dash2 == std::string::npos) return 0;

    const int day = atoi(date.substr(0, dash1).c_str());
    const int month = MonthIndex(date.substr(dash1 + 1, dash2 - dash1 - 1));
    int year = atoi(date.substr(dash2 + 1).c_str());
    if (year < 1900) year += 1900;

    int hour = 0, minute = 0, second = 0;
    if (blank != std::string::npos && all.size() - blank > 8)
        sscanf(all.c_str() + blank + 1, "%d:%d:%d", &hour, &minute, &second);
    return LocalTime(year, month, day, hour, minute, second);
}

time_t ParseRFC822Date(const char *text) {
    if (!text) return 0;
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    char month[5] = "";
    // The weekday is optional: skip the first word only when it is one.
    while (*text == ' ' || *text == '\t') ++text;
    const bool weekday = *text != '\0' && (*text < '0' || *text > '9');
    const int read = weekday ? sscanf(text, "%*s %d %4s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second)
                             : sscanf(text, "%d %4s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second);
    if (read != 6) return 0;
    return LocalTime(year, MonthIndex(month), day, hour, minute, second);
}

}  // namespace IMAPHelper

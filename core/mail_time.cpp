// Times as mail headers write them: TimeToString gives a UTC date with
// English names, GetTimeZone the local offset from UTC as the number
// +-hhmm of a numeric zone.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "utils.h"

namespace Core {

std::string Utils::TimeToString(long unixTime) {
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t t = static_cast<time_t>(unixTime);
    struct tm tm {};
    if (!gmtime_r(&t, &tm)) return "";
    char buffer[64];
    snprintf(buffer, sizeof(buffer), "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday],
             tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

int Utils::GetTimeZone() {
    tzset();  // localtime_r need not notice a changed TZ by itself
    const time_t now = time(nullptr);
    struct tm tm {};
    if (!localtime_r(&now, &tm)) return 0;
    const long offset = tm.tm_gmtoff;  // seconds east of UTC, daylight saving included
    const long minutes = labs(offset) / 60;
    const int hhmm = static_cast<int>((minutes / 60) * 100 + minutes % 60);
    return offset < 0 ? -hhmm : hhmm;
}

}  // namespace Core

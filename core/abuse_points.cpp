// Abuse points: weighted entries about suspicious behaviour of
// authenticated users (vq60_abuse_points), evaluated by the webmail's
// administration.  AddAbusePoint records one; GetAbuseTypeConfig reads a
// setting of an abuse type.  Per process, three caches are filled on first
// use and never refreshed: whether a user's group has abuse protection,
// the points of each type, and the settings of each type.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config.h"
#include "globals.h"
#include "mysql_db.h"
#include "utils.h"

namespace Core {

namespace {

bool AbusePointsAvailable() { return strcmp(cfg->Get("enable_ap"), "1") == 0; }

std::string FormatComment(const char *format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return "";
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    vsnprintf(buffer.data(), buffer.size(), format, args);
    return std::string(buffer.data(), static_cast<size_t>(length));
}

}  // namespace

void Utils::ForgetAbuseCaches() {
    std::lock_guard<std::mutex> lock(abuseLock_);
    abuseProtection_.clear();
    abusePoints_.clear();
    abuseTypePrefs_.clear();
}

// Both helpers run under abuseLock_.
bool Utils::AbuseProtectionEnabled(int userId) {
    auto cached = abuseProtection_.find(userId);
    if (cached != abuseProtection_.end()) return cached->second;

    bool enabled = false;
    if (ResultPtr res = Conn()->Select(
            "SELECT `vq60_gruppen`.`abuseprotect` FROM `vq60_gruppen`,`vq60_users` "
            "WHERE `vq60_users`.`id`=%d AND `vq60_gruppen`.`id`=`vq60_users`.`gruppe` LIMIT 1",
            userId))
        if (char **row = res->FetchRow()) enabled = row[0] && strcmp(row[0], "yes") == 0;
    abuseProtection_[userId] = enabled;
    return enabled;
}

int Utils::AbusePointsOfType(int type) {
    if (abusePoints_.empty())
        if (ResultPtr res = Conn()->Select("SELECT `type`,`points` FROM `vq60_abuse_points_config`"))
            while (char **row = res->FetchRow())
                if (row[0] && row[1])
                    abusePoints_[static_cast<int>(strtol(row[0], nullptr, 10))] =
                        static_cast<int>(strtol(row[1], nullptr, 10));
    // A type without configuration weighs nothing (and is cached so).
    return abusePoints_.try_emplace(type, 0).first->second;
}

void Utils::AddAbusePoint(int userId, int type, const char *commentFormat, ...) {
    if (userId <= 0 || !AbusePointsAvailable()) return;

    std::lock_guard<std::mutex> lock(abuseLock_);
    if (!AbuseProtectionEnabled(userId)) return;
    const int points = AbusePointsOfType(type);

    va_list args;
    va_start(args, commentFormat);
    const std::string comment = FormatComment(commentFormat, args);
    va_end(args);

    Conn()->Query("INSERT INTO `vq60_abuse_points`(`userid`,`date`,`type`,`points`,`comment`) "
               "VALUES(%d,UNIX_TIMESTAMP(),%d,%d,'%q')",
               userId, type, points, comment.c_str());
}

std::string Utils::GetAbuseTypeConfig(int type, const std::string &key) {
    if (!AbusePointsAvailable()) return "";

    std::lock_guard<std::mutex> lock(abuseLock_);
    if (abuseTypePrefs_.empty())
        if (ResultPtr res = Conn()->Select(
                "SELECT `type`,`prefs` FROM `vq60_abuse_points_config` WHERE `prefs`!=''"))
            while (char **row = res->FetchRow()) {
                if (!row[0] || !row[1]) continue;
                auto &settings = abuseTypePrefs_[static_cast<int>(strtol(row[0], nullptr, 10))];
                std::vector<std::string> pieces;
                ExplodeOutsideOfQuotation(row[1], pieces, ';', false);
                for (const std::string &piece : pieces) {
                    const size_t eq = piece.find('=');
                    if (eq == std::string::npos || eq == 0 || eq + 1 == piece.size()) continue;
                    settings[piece.substr(0, eq)] = piece.substr(eq + 1);  // later ones win
                }
            }

    auto settings = abuseTypePrefs_.find(type);
    if (settings == abuseTypePrefs_.end()) return "";
    auto value = settings->second.find(key);
    return value == settings->second.end() ? "" : value->second;
}

}  // namespace Core

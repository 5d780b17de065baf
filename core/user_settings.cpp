// Per-user and per-group settings of the webmail (GetUserPref,
// GetGroupOption) and PostEvent, which queues an event for the webmail.
#include "globals.h"
#include "mysql_db.h"
#include "utils.h"

namespace Core {

// Reads every matching preference row and keeps the last; a NULL value yields an empty string, and
// no row or a failed query leaves defaultValue.
std::string Utils::GetUserPref(int userId, const std::string &key,
                               const std::string &defaultValue) {
    std::string value = defaultValue;
    if (ResultPtr res = Conn()->Select(
            "SELECT `value` FROM `vq60_userprefs` WHERE `userid`=%d AND `key`='%q'", userId,
            key.c_str()))
        while (char **row = res->FetchRow())  // the last row wins
            value = row[0] ? row[0] : "";
    return value;
}

std::string Utils::GetGroupOption(int userId, const std::string &key,
                                  const std::string &defaultValue) {
    // Joins the user's group to its options under module KorvaneAdmin; LIMIT 1 makes the first
    // matching row the answer, unlike GetUserPref's last.
    ResultPtr res = Conn()->Select(
        "SELECT `vq60_groupoptions`.`value` FROM `vq60_groupoptions`,`vq60_users` "
        "WHERE `vq60_users`.`id`=%d AND `vq60_groupoptions`.`gruppe`=`vq60_users`.`gruppe` "
        "AND `vq60_groupoptions`.`module`='KorvaneAdmin' AND `vq60_groupoptions`.`key`='%q' "
        "LIMIT 1",
        userId, key.c_str());
    char **row = res ? res->FetchRow() : nullptr;
    // A missing result, no row or a NULL value all fall back to defaultValue.
    return row && row[0] ? row[0] : defaultValue;
}

// Queues one event row; Conn() throws when the global Utils is used from a secondary thread that
// holds no ThreadConnection.
void Utils::PostEvent(int userId, int type, int param1, int param2) {
    Conn()->Query("INSERT INTO `vq60_krv_eventqueue`(`userid`,`type`,`param1`,`param2`) "
               "VALUES(%d,%d,%d,%d)",
               userId, type, param1, param2);
}

}  // namespace Core

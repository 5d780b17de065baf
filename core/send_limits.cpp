// The per-user sending limit: MaySendMail checks a message's recipients
// against the recipients sent within a time frame (vq60_sendstats), and
// AddSendStat records a sent message there.
#include <cstdint>
#include <cstdlib>

#include "globals.h"
#include "mysql_db.h"
#include "utils.h"

namespace Core {

bool Utils::MaySendMail(int userId, int recipients, int maxRecipients, int timeFrameMinutes,
                        int *alreadySent) {
    if (alreadySent) *alreadySent = 0;
    if (recipients <= 0) return false;
    if (timeFrameMinutes <= 0 || maxRecipients <= 0) return true;  // no limit configured
    if (maxRecipients < recipients) return false;  // no single message above the limit

    long long sent = 0;
    if (ResultPtr res = Conn()->Select("SELECT SUM(`recipients`) FROM `vq60_sendstats` "
                                    "WHERE `userid`=%d AND `time`>=UNIX_TIMESTAMP()-%l",
                                    userId, static_cast<int64_t>(timeFrameMinutes) * 60))
        if (char **row = res->FetchRow())
            if (row[0]) sent = strtoll(row[0], nullptr, 10);

    if (alreadySent) *alreadySent = static_cast<int>(sent);
    return recipients + sent <= maxRecipients;
}

unsigned long Utils::AddSendStat(int userId, int recipients) {
    Conn()->Query("INSERT INTO `vq60_sendstats`(`userid`,`recipients`,`time`) "
               "VALUES(%d,%d,UNIX_TIMESTAMP())",
               userId, recipients < 1 ? 1 : recipients);
    return static_cast<unsigned long>(Conn()->InsertId());
}

}  // namespace Core

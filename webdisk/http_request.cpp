// Serving a parsed request: the user behind the host name, their traffic
// and group settings, then the file or an error page.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "http.h"
#include "http_text.h"

namespace {

// A NULL column or text that is not a number counts as 0, so a missing value neither fails nor
// limits anything.
int64_t Number(const char *text) { return text ? strtoll(text, nullptr, 10) : 0; }

}  // namespace

// Relies on host_, path_ and method_ from ProcessLine. It resolves the user and that user's limits
// first, and only then looks up the file.
void HTTP::ProcessRequest() {
    Log(1, "%s - %s %s %s", host_.c_str(), method_ == 1 ? "POST" : "GET", path_.c_str(), protocol_.c_str());

    const char *domains = cfg->Get("domains");
    const std::string address = Webdisk::AddressForHost(host_, domains ? domains : "");
    const bool addTraffic = Core::ConfigOn("user_space_add");

    int groupId = 0;
    userId_ = 0;
    // Only a user whose group shares and has a web disk is found. The fifth column is the user's
    // extra traffic, or a literal 0 when user_space_add is off.
    Core::ResultPtr user = db->Select(
        "SELECT u.`id`,u.`traffic_up`,u.`traffic_down`,g.`traffic`,%s,g.`wd_open_kbs`,g.`id` "
        "FROM `vq60_users` u JOIN `vq60_gruppen` g ON g.`id`=u.`gruppe` "
        "WHERE u.`email`='%q' AND g.`share`='yes' AND g.`webdisk`>0 ORDER BY u.`id` LIMIT 1",
        addTraffic ? "u.`traffic_add`" : "0", address.c_str());
    if (char **row = user ? user->FetchRow() : nullptr) {
        userId_ = static_cast<int>(Number(row[0]));
        trafficUsed_ = Number(row[1]) + Number(row[2]);
        // A negative group limit is unlimited, whatever the user's extra.
        const int64_t groupLimit = Number(row[3]);
        // Example: a group limit of 1000 plus an extra of 200 gives 1200; a group limit of -1
        // gives -1 whatever the extra.
        trafficLimit_ = groupLimit < 0 ? -1 : groupLimit + Number(row[4]);
        // Pacing needs a positive rate; anything else sends unpaced.
        const int64_t speed = Number(row[5]);
        // Capped at 1<<20 KiB/s so that the rate fits an int: 100 stays 100, while 0 or a negative
        // value sends unpaced.
        speedLimit_ = speed > 0 ? static_cast<int>(std::min<int64_t>(speed, 1 << 20)) : -1;
        groupId = static_cast<int>(Number(row[6]));
    }
    if (groupId > 0) {
        Core::ResultPtr option = db->Select(
            "SELECT `value` FROM `vq60_groupoptions` WHERE `gruppe`='%d' AND `key`='wdhttpadsig' ORDER BY `id` LIMIT 1",
            groupId);
        if (char **row = option ? option->FetchRow() : nullptr) adText_ = row[0] ? row[0] : "";
    }

    if (userId_ < 1) {
        ErrorPage(HTTP_NOT_FOUND, "The requested user subdomain cannot be found.");
        return;
    }
    // path_ always begins with "/", so "/a/b.html" becomes "/www/a/b.html" and the search starts
    // at the folder "www".
    std::unique_ptr<WebdiskFileInfo> file = FindWebdiskFile("/www" + path_, userId_);
    if (!file) {
        ErrorPage(HTTP_NOT_FOUND, "The requested file does not exist.");
        return;
    }
    SendFile(file.get());
}

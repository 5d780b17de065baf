// Core::ReadRowSources: a batch of message sources with one statement.
#include "message_sources.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/plugin_manager.h"
#include "core/utils.h"

namespace Core {

FILE *TempFileWith(const char *data, unsigned long length) {
    FILE *fp = tmpfile();
    if (!fp) return nullptr;
    if (length > 0 && fwrite(data, 1, length, fp) != length) {
        fclose(fp);
        return nullptr;
    }
    rewind(fp);
    return fp;
}

namespace {

using StreamPtr = std::unique_ptr<FILE, int (*)(FILE *)>;

bool PluginsLoaded() { return PluginMgr && PluginMgr->ActiveCount() > 0; }

StreamPtr Offered(FILE *fp) { return StreamPtr(fp && PluginsLoaded() ? PluginMgr->FilterMessageFP(fp) : fp, fclose); }

// A stream of `length` bytes at `data`: read in place, or, for the plugins
// (which may want a descriptor), from a temporary file as
// Utils::GetMessageFP gives it.
FILE *StreamOf(const char *data, unsigned long length) {
    if (!PluginsLoaded()) return fmemopen(const_cast<char *>(data), length, "rb");
    return TempFileWith(data, length);
}

}  // namespace

void ReadRowSources(MySQL_DB &conn, int userId, const std::vector<int> &mailIds,
                    const std::function<void(int mailId, FILE *source)> &each) {
    if (mailIds.empty()) return;
    std::string ids;
    for (const int id : mailIds) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    ResultPtr res = conn.Select(
        "SELECT `id`,`body`,LENGTH(`body`) FROM `vq60_mails` WHERE `userid`='%d' AND `id` IN (%s)", userId, ids.c_str());
    struct Body {
        const char *data;
        unsigned long length;
    };
    std::unordered_map<int, Body> bodies;
    while (char **row = res ? res->FetchRow() : nullptr) {
        if (!row[0] || !row[1]) continue;
        // The stated length never reaches past the bytes that came.
        const unsigned long stated = row[2] ? strtoul(row[2], nullptr, 10) : 0;
        bodies[atoi(row[0])] = {row[1], std::min(stated, res->FetchLengths()[1])};
    }
    for (const int id : mailIds) {
        const auto at = bodies.find(id);
        FILE *fp = nullptr;
        if (at != bodies.end()) {
            const Body &body = at->second;
            if (body.length == 4 && memcmp(body.data, "file", 4) == 0) {
                std::unique_ptr<char, decltype(&free)> path(utils->MailPath(id, "msg", false), &free);
                fp = fopen(path.get(), "rb");
            } else {
                fp = StreamOf(body.data, body.length);
            }
        }
        StreamPtr source = Offered(fp);
        each(id, source.get());
    }
}

}  // namespace Core

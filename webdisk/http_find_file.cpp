// Finding a published file: the request path below the user's own "www"
// folder, every part of it a folder of that user except the file name.
// A part that does not exist ends the search: nothing is looked up in the
// root or in any other folder instead.
#include <cstdlib>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "http.h"
#include "http_text.h"

namespace {

// The id of `userId`'s folder `name` in folder `parent`, or -1.
int FindFolder(int userId, int parent, const std::string &name) {
    Core::ResultPtr res = db->Select(
        "SELECT `id` FROM `vq60_diskfolders` WHERE `user`='%d' AND `parent`='%d' AND `titel`='%q' "
        "ORDER BY `id` LIMIT 1",
        userId, parent, name.c_str());
    char **row = res ? res->FetchRow() : nullptr;
    return row && row[0] ? atoi(row[0]) : -1;
}

}  // namespace

std::unique_ptr<WebdiskFileInfo> HTTP::FindWebdiskFile(std::string path, int userId) {
    std::vector<std::string> parts;
    bool directory = false;
    if (!Webdisk::SplitRequestPath(path, parts, directory) || parts.empty()) return nullptr;
    // The folders: every part of a folder's path, all but the last of a
    // file's.
    const size_t folders = directory ? parts.size() : parts.size() - 1;
    if (folders == 0) return nullptr;
    int folder = 0;
    for (size_t i = 0; i < folders; ++i) {
        folder = FindFolder(userId, folder, parts[i]);
        if (folder < 0) return nullptr;
    }

    const bool blobs = Core::ConfigOn("enable_blobstorage");
    const char *columns = blobs ? "`id`,`dateiname`,`size`,`contenttype`,`blobstorage`"
                                : "`id`,`dateiname`,`size`,`contenttype`";
    Core::ResultPtr res =
        directory
            ? db->Select("SELECT %s FROM `vq60_diskfiles` WHERE `user`='%d' AND `ordner`='%d' "
                         "AND `dateiname` IN ('index.html','index.htm') "
                         "ORDER BY `dateiname`='index.html' DESC,`id` LIMIT 1",
                         columns, userId, folder)
            : db->Select("SELECT %s FROM `vq60_diskfiles` WHERE `user`='%d' AND `ordner`='%d' "
                         "AND `dateiname`='%q' ORDER BY `id` LIMIT 1",
                         columns, userId, folder, parts.back().c_str());
    char **row = res ? res->FetchRow() : nullptr;
    if (!row || !row[0]) return nullptr;
    auto file = std::make_unique<WebdiskFileInfo>();
    file->id = atoi(row[0]);
    file->fileName = row[1] ? row[1] : "";
    file->size = row[2] ? strtoll(row[2], nullptr, 10) : 0;
    file->contentType = row[3] ? row[3] : "";
    file->blobProvider = blobs && row[4] ? atoi(row[4]) : 0;
    return file;
}

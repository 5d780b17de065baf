// Sending a published file: the traffic check, the headers, the blob in
// (optionally paced) chunks, the advertisement of HTML files, and the
// bytes counted against the user's traffic.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "http.h"
#include "http_text.h"
#include "store/blob_storage.h"

namespace {

constexpr size_t kUnpacedChunk = 4096;
// Paced chunks are sent every 5 ms: 200 a second.
constexpr int64_t kChunksPerSecond = 200;
constexpr unsigned kPaceMicroseconds = 5000;
constexpr int64_t kLargestChunk = 64 * 1024;

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};

}  // namespace

// Counts `bytes` against the user's traffic before they are sent, if the
// limit allows them then: the check and the count are one statement, so
// that parallel downloads cannot all pass the check before any is counted.
bool HTTP::ReserveTraffic(int64_t bytes) {
    if (trafficLimit_ == -1) return true;
    if (bytes <= 0) return trafficUsed_ <= trafficLimit_;
    db->Query("UPDATE `vq60_users` SET `traffic_down`=`traffic_down`+%l "
              "WHERE `id`='%d' AND `traffic_up`+`traffic_down`+%l<=%l",
              bytes, userId_, bytes, trafficLimit_);
    return db->AffectedRows() == 1;
}

void HTTP::SendFile(WebdiskFileInfo *file) {
    if (!ReserveTraffic(file->size)) {
        ErrorPage(HTTP_BANDWIDTH_EXCEEDED, nullptr);
        return;
    }
    // What was counted in advance; corrected to the bytes sent at the end.
    const int64_t reserved = trafficLimit_ == -1 ? 0 : std::max<int64_t>(file->size, 0);
    const std::string type = Webdisk::ReplyContentType(file->contentType);
    const bool withAd = type == "text/html" && adText_.size() >= 3;
    if (withAd) Log(8, "HTTP ad signature enabled");
    PrintHeaders(200, "OK", file->size + (withAd ? static_cast<int64_t>(adText_.size()) : 0), type.c_str());

    std::unique_ptr<Core::BlobStorageProvider> store(utils->CreateBlobStorageProvider(file->blobProvider, userId_));
    std::unique_ptr<FILE, FileCloser> blob(store ? store->loadBlob(Core::BLOB_WEBDISK, file->id) : nullptr);
    Log(8, "Sending file %d from storage provider %d", file->id, file->blobProvider);
    if (!blob) {
        my_fflush(stdout);
        CountTraffic(0, reserved);
        return;
    }

    const size_t chunk = speedLimit_ == -1
                             ? kUnpacedChunk
                             : static_cast<size_t>(std::clamp<int64_t>(
                                   static_cast<int64_t>(speedLimit_) * 1024 / kChunksPerSecond, 1, kLargestChunk));
    std::vector<char> buffer(chunk);
    // Never more than the announced length: the blob may hold more bytes
    // than its row says.
    int64_t left = file->size, sent = 0;
    bool complete = true;
    while (left > 0) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk)));
        const size_t got = fread(buffer.data(), 1, want, blob.get());
        if (got == 0) break;
        // A client that stops reading ends the transfer after the timeout
        // (the stream's limit on each wait).
        const size_t written = my_fwrite(buffer.data(), 1, got, stdout);
        const bool flushed = my_fflush(stdout) == 0;
        if (written != got || !flushed) {
            complete = false;
            break;
        }
        sent += static_cast<int64_t>(got);
        left -= static_cast<int64_t>(got);
        if (got < want) break;
        if (speedLimit_ != -1 && left > 0) usleep(kPaceMicroseconds);
    }
    if (withAd && complete && left == 0) {
        my_fwrite(adText_.data(), 1, adText_.size(), stdout);
        my_fflush(stdout);
    }
    CountTraffic(sent, reserved);
}

void HTTP::CountTraffic(int64_t sent, int64_t reserved) {
    if (sent != reserved)
        db->Query("UPDATE `vq60_users` SET `traffic_down`=`traffic_down`+%l WHERE `id`='%d'", sent - reserved,
                  userId_);
}

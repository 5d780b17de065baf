// The push registrations of mobile devices: one row of
// `vq60_krv_apns_subscription` per user, account id, device token and
// subtopic, with the folder ids it wants news of in
// `vq60_krv_apns_subscription_folder` (INBOX is 0).  The queue daemon's
// push dispatcher reads them.
//
// Database failures throw Core::Exception; nothing of a failed
// registration is kept.
#pragma once

#include <string>
#include <vector>

namespace Core {

class MySQL_DB;

struct PushDevice {
    std::string accountId;    // as the client sent it
    std::string deviceToken;  // hexadecimal digits
    std::string subtopic;
};

// Registers `device` of user `userId` for `folderIds`; a device registered
// before gets the new folder set in place of its old one.  The rows are
// written in one transaction, so the dispatcher never sees half a set.
// Returns the registration's id.
int RegisterPushDevice(MySQL_DB &conn, int userId, const PushDevice &device, const std::vector<int> &folderIds);

}  // namespace Core

// XAPPLEPUSHSERVICE: registers a mobile device for push notifications of
// new mail in some of the user's folders.
//
// The registration is the store's (store/push_subscriptions.h): one per
// user, account id, device token and subtopic, with its folder ids (INBOX
// is 0).  Registering the same device again replaces its folder set.  The
// answer names the push topic of this server, taken from the push
// certificate; without one the command is refused.
//
// The device token goes into push frames as binary, so only an even
// number of hexadecimal digits is taken.  The account id is stored as the
// client sent it; whoever puts it into a payload escapes it there.
// Argument errors get a tagged BAD and change nothing.  Database
// failures throw Core::Exception and register nothing.
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "imap.h"
#include "imap_message_log.h"
#include "store/push_subscriptions.h"

namespace {

constexpr const char *kSubtopic = "com.apple.mobilemail";
// The longest device token the registration table holds.
constexpr size_t kTokenLimit = 255;

bool IsDeviceToken(const std::string &token) {
    if (token.size() % 2 != 0 || token.size() > kTokenLimit) return false;
    for (const char c : token)
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

void IMAP::XApplePushService(char *line) {
    Log(1, "XAPPLEPUSHSERVICE");
    const std::string topic = utils->GetAPNSTopic();
    if (topic.empty()) {
        my_printf("%s BAD Internal configuration error\r\n", tag_.c_str());
        return;
    }

    const std::vector<std::string> args = IMAPHelper::ParseLine(line, true);
    std::string version, account, token, subtopic;
    std::optional<std::vector<std::string>> mailboxes;
    for (size_t i = 2; i + 1 < args.size(); i += 2) {
        const std::string &key = args[i], &value = args[i + 1];
        if (Core::Utils::EqualsIgnoringCase(key, "aps-version"))
            version = value;
        else if (Core::Utils::EqualsIgnoringCase(key, "aps-account-id"))
            account = value;
        else if (Core::Utils::EqualsIgnoringCase(key, "aps-device-token"))
            token = value;
        else if (Core::Utils::EqualsIgnoringCase(key, "aps-subtopic"))
            subtopic = value;
        else if (Core::Utils::EqualsIgnoringCase(key, "mailboxes") && !mailboxes)
            mailboxes = IMAPHelper::ParseList(value.c_str());
    }

    if (version != "1" && version != "2") {
        Log(1, "Unsupported aps-version: %s", version.c_str());
        my_printf("%s BAD Unsupported or missing aps-version\r\n", tag_.c_str());
        return;
    }
    if (account.empty()) {
        Log(1, "Missing aps-account-id");
        my_printf("%s BAD Missing aps-account-id\r\n", tag_.c_str());
        return;
    }
    if (token.empty()) {
        Log(1, "Missing aps-device-token");
        my_printf("%s BAD Missing aps-device-token\r\n", tag_.c_str());
        return;
    }
    if (!IsDeviceToken(token)) {
        Log(1, "Invalid aps-device-token");
        my_printf("%s BAD Invalid aps-device-token\r\n", tag_.c_str());
        return;
    }
    if (subtopic != kSubtopic) {
        Log(1, "Unsupported aps-subtopic: %s", subtopic.c_str());
        my_printf("%s BAD Unsupported or missing aps-subtopic\r\n", tag_.c_str());
        return;
    }

    std::vector<int> folderIds;
    if (mailboxes && folders_)
        for (const std::string &item : *mailboxes) {
            const std::string name = IMAPHelper::MailboxArgument(item);
            for (const IMAPFolder &folder : *folders_)
                if (Core::Utils::EqualsIgnoringCase(folder.name, name)) folderIds.push_back(folder.id);
        }
    if (folderIds.empty()) folderIds.push_back(0);

    const int subscription = Core::RegisterPushDevice(*db, userId_, {account, token, subtopic}, folderIds);

    IMAPHelper::HelperLog(8, "Created subscription #%d with %d folders, returning aps-topic=<%s>", subscription,
                          static_cast<int>(folderIds.size()), topic.c_str());
    my_printf("* XAPPLEPUSHSERVICE aps-version \"%s\" aps-topic \"%s\"\r\n", version.c_str(), topic.c_str());
    my_printf("%s OK XAPPLEPUSHSERVICE completed.\r\n", tag_.c_str());
}

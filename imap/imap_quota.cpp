// GETQUOTA, GETQUOTAROOT and SETQUOTA.  The one quota root is the user's
// address; sizes are in KiB.  A quota of 0 means no limit, and an
// unlimited root reports no resource.  Quotas are set by the
// administration, never by the client.
#include <cstdint>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "imap.h"

namespace {

void PrintQuota(IMAP &session) {
    if (session.quota_ == 0) {
        my_printf("* QUOTA %s ()\r\n", session.userName_.c_str());
        return;
    }
    const uint64_t used = session.Mailbox().SpaceUsed();
    my_printf("* QUOTA %s (STORAGE %llu %llu)\r\n", session.userName_.c_str(),
              static_cast<unsigned long long>(used >> 10), static_cast<unsigned long long>(session.quota_ >> 10));
}

}  // namespace

void IMAP::GetQuota(char *line) {
    Log(1, "GETQUOTA");
    const std::vector<std::string> args = IMAPHelper::ParseLine(line, true);
    if (args.size() != 3) {
        BadSyntax("GETQUOTA", "[quotaroot]");
        return;
    }
    if (!Core::Utils::EqualsIgnoringCase(args[2], userName_)) {
        my_printf("%s NO Permission denied\r\n", tag_.c_str());
        return;
    }
    PrintQuota(*this);
    my_printf("%s OK GETQUOTA completed\r\n", tag_.c_str());
}

void IMAP::GetQuotaRoot(char *line) {
    Log(1, "GETQUOTAROOT");
    const std::vector<std::string> args = IMAPHelper::ParseLine(line, true);
    if (args.size() != 3) {
        BadSyntax("GETQUOTAROOT", "[mailboxname]");
        return;
    }
    const std::string reply =
        "* QUOTAROOT " + IMAPHelper::QuotedOrLiteral(args[2]) + " " + userName_ + "\r\n";
    my_fwrite(reply.data(), 1, reply.size(), stdout);
    PrintQuota(*this);
    my_printf("%s OK GETQUOTAROOT completed\r\n", tag_.c_str());
}

void IMAP::SetQuota(char *) {
    Log(1, "SETQUOTA");
    my_printf("%s NO Permission denied\r\n", tag_.c_str());
}

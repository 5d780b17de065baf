// COPY and UID COPY: the messages of a set in the selected folder are
// copied into another folder through the user's mail store, as one change:
// a new index row with the same values, new to the webmail and to IMAP
// (bit 32 cleared), its own copy of the source, the user's space and
// mailbox generation.  Each copy gets the parsed-message cache row of its
// original, where that has one.
//
// Over the quota (a quota of 0 is unlimited) a message is skipped and the
// reply carries the alert.  When a source cannot be read or stored nothing
// is copied and the command answers NO, so a client moving mail (COPY,
// then EXPUNGE) never deletes the only complete copy.
//
// Each copy gets its UID at once (on the node it is the new row's id), so
// the OK reply can name the copies: [COPYUID 1 <source UIDs> <new UIDs>],
// both sets in the same order, runs written as a:b.
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/session_io.h"
#include "imap.h"
#include "imap_fetch.h"
#include "store/mail_store.h"

namespace {

// The source and new UIDs of the copies as two UID sets of equal order;
// a run goes on while both sides go up by one.
class UIDPairs {
public:
    void Add(int from, int to) {
        if (!runs_.empty() && runs_.back().fromEnd + 1 == from && runs_.back().toEnd + 1 == to) {
            runs_.back().fromEnd = from;
            runs_.back().toEnd = to;
        } else {
            runs_.push_back({from, from, to, to});
        }
    }
    bool Empty() const { return runs_.empty(); }
    // "COPYUID 1 <source set> <new set>"
    std::string ResponseCode() const {
        std::string from, to;
        for (const Run &r : runs_) {
            if (!from.empty()) from += ',', to += ',';
            from += Range(r.from, r.fromEnd);
            to += Range(r.to, r.toEnd);
        }
        return "COPYUID " + std::to_string(IMAPHelper::kUIDValidity) + " " + from + " " + to;
    }

private:
    struct Run {
        int from, fromEnd, to, toEnd;
    };
    static std::string Range(int first, int last) {
        return first == last ? std::to_string(first) : std::to_string(first) + ":" + std::to_string(last);
    }
    std::vector<Run> runs_;
};

std::string MailboxArgument(const std::string &name) {
    std::string decoded = IMAPHelper::StrDecode(name);
    if (!decoded.empty() && decoded.back() == '/') decoded.pop_back();
    return decoded;
}

}  // namespace

void IMAP::Copy(char *line, bool uid) {
    Log(1, "COPY");
    const std::vector<std::string> args = IMAPHelper::ParseLine(line, true);
    if (args.size() != 4) {
        BadSyntax("COPY", "[messageset] [destmailbox]");
        return;
    }
    const IMAPFolder *target = folders_ ? IMAPHelper::FindFolder(*folders_, MailboxArgument(args[3])) : nullptr;
    if (!target) {
        Log(1, "COPY: Folder does not exist");
        my_printf("%s NO [TRYCREATE] COPY failed: Invalid destination folder\r\n", tag_.c_str());
        return;
    }
    if (target->id == selectedFolder_ || (target->id == -1 && selectedFolder_ == 0)) {
        Log(1, "COPY: Source = target");
        my_printf("%s NO COPY failed: Cannot copy messages to myself\r\n", tag_.c_str());
        return;
    }
    if (target->readOnly) {
        Log(1, "COPY: Cannot copy to intelligent folders");
        my_printf("%s NO COPY failed: Cannot copy messages to intelligent folders\r\n", tag_.c_str());
        return;
    }

    UIDPairs uids;
    bool overQuota = false, failed = false;
    if (messages_) {
        const IMAPRange set = IMAPHelper::ParseMSGSet(args[2].c_str(), IMAPHelper::HighestInList(messages_.get(), uid));
        std::vector<Core::IndexedMessage> chosen;
        for (const IMAPMsg &m : *messages_)
            if (IMAPHelper::InMSGSet(set, uid ? m.uid : m.sequence)) chosen.push_back(IMAPHelper::Listed(m));
        if (!chosen.empty()) {
            const Core::MailStore::Copied copied = Mailbox().Copy(chosen, target->id, quota_);
            if (copied.failed) Log(2, "COPY: Cannot copy the source of a message");
            failed = copied.failed;
            overQuota = copied.overQuota;
            for (const auto &[from, to] : copied.uids) uids.Add(from, to);
            // A copy answers FETCH from its original's cache row.
            for (const auto &[from, to] : copied.ids)
                IMAPFetch::CopyCache(db, userId_, node_ != nullptr, from, to);
        }
    }

    if (failed)
        my_printf("%s NO COPY failed: Cannot store message\r\n", tag_.c_str());
    else if (overQuota)
        my_printf("%s NO [ALERT] COPY failed: Not enough space in mailbox left\r\n", tag_.c_str());
    else if (!uids.Empty())
        my_printf("%s OK [%s] COPY completed\r\n", tag_.c_str(), uids.ResponseCode().c_str());
    else if (uid)
        my_printf("%s OK COPY completed\r\n", tag_.c_str());
    else
        my_printf("%s NO COPY failed\r\n", tag_.c_str());
}

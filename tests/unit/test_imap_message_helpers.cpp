// The IMAP message helpers that need no database: message sets, flag
// names and flag lists, the list counts, the delta report a session sends
// after a reload, and the date conversions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "core/session_io.h"
#include "imap/imap_helper.h"

namespace {

// The numbers of 1..12 (and INT_MAX) the set holds, e.g. "2,3,4,7".
std::string Members(const IMAPRange &set) {
    std::string out;
    for (int n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 2147483647})
        if (IMAPHelper::InMSGSet(set, n)) out += (out.empty() ? "" : ",") + std::to_string(n);
    return out;
}

// A list of messages with these UIDs and flags, numbered from 1.
IMAPMsgList List(const std::vector<std::pair<int, int>> &uidsAndFlags) {
    IMAPMsgList list;
    for (const auto &[uid, flags] : uidsAndFlags) {
        IMAPMsg m;
        m.uid = uid;
        m.mailId = uid + 1000;
        m.flags = flags;
        m.sequence = static_cast<int>(list.size()) + 1;
        list.push_back(m);
    }
    return list;
}

// What `action` sends to the client (the session's standard output).
std::string ClientOutput(const std::function<void()> &action) {
    fflush(stdout);
    FILE *capture = tmpfile();
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(capture), STDOUT_FILENO);
    action();
    my_fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    rewind(capture);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), capture)) > 0) out.append(buffer, n);
    fclose(capture);
    return out;
}

constexpr int kSeenOld = 32;  // read, no longer recent

}  // namespace

TEST(IMAPMessageSet, RangesFollowTheIMAPRules) {
    struct {
        const char *text;
        int highest;
        const char *members;
    } cases[] = {
        {"2:4,7", 10, "2,3,4,7"},
        {"1:*", 10, "1,2,3,4,5,6,7,8,9,10"},
        {"*", 10, "10"},                 // the last message, not nothing
        {"*", 0, "0"},                   // an empty folder: no message has number 0
        {"4:2", 10, "2,3,4"},            // reversed ends
        {"*:8", 10, "8,9,10"},
        {"15:*", 10, "10,11,12"},        // beyond the last still holds the last
        {"3,3,x,", 10, "0,3"},           // what is no number reads as 0
        {"99999999999:99999999999", 10, "2147483647"},
        {"", 10, "0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Members(IMAPHelper::ParseMSGSet(c.text, c.highest)), c.members) << c.text << " / " << c.highest;

    // Without a list "*" reaches as far as any list can.
    const IMAPRange open = IMAPHelper::ParseMSGSet("5:*");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].start, 5);
    EXPECT_EQ(open[0].end, IMAPHelper::kMSGSetNoHighest);
    EXPECT_TRUE(IMAPHelper::ParseMSGSet(nullptr).empty());
}

TEST(IMAPMessageSet, StarIsTheLastSequenceNumberOrUID) {
    const IMAPMsgList list = List({{4, 0}, {9, 0}, {30, 0}});
    EXPECT_EQ(IMAPHelper::HighestInList(&list, false), 3);
    EXPECT_EQ(IMAPHelper::HighestInList(&list, true), 30);
    const IMAPMsgList empty;
    EXPECT_EQ(IMAPHelper::HighestInList(&empty, true), 0);
    EXPECT_EQ(IMAPHelper::HighestInList(nullptr, false), 0);
}

TEST(IMAPFlags, NamesOfTheBits) {
    struct {
        int flags;
        const char *names;
    } cases[] = {
        {0, "\\Seen \\Recent"},
        {kFlagUnread, "\\Recent"},
        {kFlagUnread | kFlagNotRecent, ""},
        {kFlagNotRecent | kFlagForwarded | 64 | 4096, "\\Seen"},  // no IMAP flag for these bits
        {kFlagUnread | kFlagAnswered | kFlagDeleted | kFlagDraft | kFlagFlagged,
         "\\Answered \\Deleted \\Draft \\Recent \\Flagged"},
    };
    for (const auto &c : cases) EXPECT_EQ(IMAPHelper::PrintFlags(c.flags), c.names) << c.flags;
}

TEST(IMAPFlags, FlagListsAsBits) {
    // The tokenizer has removed the backslashes before a list gets here.
    struct {
        const char *list;
        int flags;
    } cases[] = {
        {"()", kFlagUnread},
        {"(Seen)", 0},
        {"Seen", 0},  // a single flag without parentheses
        {"(SEEN flagged)", kFlagFlagged},
        {"(Answered Deleted Draft Flagged Bogus)",
         kFlagUnread | kFlagAnswered | kFlagDeleted | kFlagDraft | kFlagFlagged},
        {"(Recent)", kFlagUnread},
        {"(\\Seen)", 0},  // a backslash that came through quoting
    };
    for (const auto &c : cases) EXPECT_EQ(IMAPHelper::FlagMaskFromList(c.list), c.flags) << c.list;
}

TEST(IMAPMessageList, CountsAndPositions) {
    const IMAPMsgList list = List({{3, kSeenOld}, {5, kFlagUnread}, {8, kFlagUnread | kFlagFlagged}});
    EXPECT_EQ(IMAPHelper::FirstUnseen(&list), 2);
    EXPECT_EQ(IMAPHelper::GetLastUID(&list), 8);
    EXPECT_EQ(IMAPHelper::CountFlaggedMails(&list, kFlagUnread), 2);
    EXPECT_EQ(IMAPHelper::CountFlaggedMails(&list, kFlagUnread | kFlagFlagged), 1);
    EXPECT_EQ(IMAPHelper::CountFlaggedMails(&list, -1), 3);
    EXPECT_EQ(IMAPHelper::CountNotFlaggedMails(&list, kFlagNotRecent), 2);

    const IMAPMsgList empty;
    EXPECT_EQ(IMAPHelper::FirstUnseen(&empty), -1);
    EXPECT_EQ(IMAPHelper::GetLastUID(&empty), -1);
    EXPECT_EQ(IMAPHelper::FirstUnseen(nullptr), -1);
    EXPECT_EQ(IMAPHelper::GetLastUID(nullptr), -1);
    EXPECT_EQ(IMAPHelper::CountFlaggedMails(nullptr, -1), 0);
    EXPECT_EQ(IMAPHelper::CountNotFlaggedMails(nullptr, 1), 0);
}

TEST(IMAPDelta, ReportsWhatChangedSinceTheLastList) {
    struct {
        const char *what;
        std::vector<std::pair<int, int>> before, after;
        const char *report;
    } cases[] = {
        {"nothing", {{1, kSeenOld}, {2, kSeenOld}}, {{1, kSeenOld}, {2, kSeenOld}}, ""},
        {"expunge in the middle",
         {{1, kSeenOld}, {2, kSeenOld}, {3, kSeenOld}, {4, kSeenOld}, {5, kSeenOld}},
         {{1, kSeenOld}, {2, kSeenOld}, {4, kSeenOld}, {5, kSeenOld}},
         "* 3 EXPUNGE\r\n* 4 EXISTS\r\n"},
        {"appended", {{1, kSeenOld}, {2, kSeenOld}}, {{1, kSeenOld}, {2, kSeenOld}, {3, kFlagUnread}},
         "* 3 EXISTS\r\n* 1 RECENT\r\n"},
        {"flags changed", {{1, kSeenOld}, {2, kSeenOld}}, {{1, kSeenOld}, {2, kSeenOld | kFlagDeleted}},
         "* 2 FETCH (FLAGS (\\Seen \\Deleted))\r\n"},
        {"2 of 5 gone and one added",
         {{1, kSeenOld}, {2, kSeenOld}, {3, kSeenOld}, {4, kSeenOld}, {5, kSeenOld}},
         {{1, kSeenOld}, {3, kSeenOld}, {4, kSeenOld}, {5, kSeenOld}, {6, kSeenOld}},
         "* 2 EXPUNGE\r\n* 5 EXISTS\r\n"},
        {"a lower UID appears", {{1, kSeenOld}, {3, kSeenOld}, {5, kSeenOld}},
         {{1, kSeenOld}, {2, kSeenOld}, {3, kSeenOld}, {5, kSeenOld}},
         "* 2 EXPUNGE\r\n* 2 EXPUNGE\r\n* 4 EXISTS\r\n"},
        {"the end is gone", {{1, kSeenOld}, {2, kSeenOld}, {3, kSeenOld}}, {{1, kSeenOld}},
         "* 2 EXPUNGE\r\n* 2 EXPUNGE\r\n* 1 EXISTS\r\n"},
        {"the first is gone and flags changed", {{1, kSeenOld}, {2, kFlagUnread}, {3, kSeenOld}},
         {{2, kFlagUnread | kFlagNotRecent}, {3, kSeenOld}},
         "* 1 EXPUNGE\r\n* 1 FETCH (FLAGS ())\r\n* 2 EXISTS\r\n* 0 RECENT\r\n"},
        {"everything gone", {{1, kSeenOld}, {2, kSeenOld}}, {}, "* 1 EXPUNGE\r\n* 1 EXPUNGE\r\n* 0 EXISTS\r\n"},
    };
    for (const auto &c : cases) {
        IMAPMsgList old = List(c.before);
        const IMAPMsgList now = List(c.after);
        EXPECT_EQ(ClientOutput([&] { IMAPHelper::ReportDelta(nullptr, old, now); }), c.report) << c.what;
        // The old list is left as far as the client now knows it.
        const size_t kept = std::min(old.size(), now.size());
        for (size_t k = 0; k < kept; ++k) {
            EXPECT_EQ(old[k].uid, now[k].uid) << c.what;
            EXPECT_EQ(old[k].sequence, static_cast<int>(k) + 1) << c.what;
        }
    }
}

class IMAPDates : public ::testing::Test {
protected:
    void SetUp() override {
        const char *tz = getenv("TZ");
        savedTZ_ = tz ? tz : "";
        hadTZ_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (hadTZ_)
            setenv("TZ", savedTZ_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string savedTZ_;
    bool hadTZ_ = false;
};

TEST_F(IMAPDates, InternalDateIsUTC) {
    EXPECT_EQ(IMAPHelper::Date(0), "01-Jan-1970 00:00:00 +0000");
    EXPECT_EQ(IMAPHelper::Date(1700000000), "14-Nov-2023 22:13:20 +0000");
    EXPECT_EQ(IMAPHelper::Date(837571465), "17-Jul-1996 02:44:25 +0000");
}

TEST_F(IMAPDates, DateTimeAndHeaderDates) {
    // The zone is ignored: the fields are read as local time (here UTC).
    struct {
        const char *text;
        time_t when;
    } imapDates[] = {
        {"17-Jul-1996 02:44:25 -0700", 837571465},
        {" 1-Jan-2020 10:00:00 +0000", 1577872800},  // a one-digit day after a blank
        {"1-jan-96", 820454400},                     // two-digit year, month in any case
        {"1-Foo-1996", 820454400},                   // an unknown month is January
        {"Wed, 17 Jul 1996 02:44:25 -0700", 0},
        {"", 0},
    }, headerDates[] = {
        {"Wed, 17 Jul 1996 02:44:25 -0700", 837571465},
        {"17 Jul 1996 02:44:25 -0700", 837571465},  // the weekday is optional
        {"Wed,  17 jul 1996 02:44:25", 837571465},
        {"Wed, 17 Jul 1996", 0},
        {"", 0},
    };
    for (const auto &c : imapDates) EXPECT_EQ(IMAPHelper::ParseDate(c.text), c.when) << c.text;
    for (const auto &c : headerDates) EXPECT_EQ(IMAPHelper::ParseRFC822Date(c.text), c.when) << c.text;
    EXPECT_EQ(IMAPHelper::ParseDate(nullptr), 0);
    EXPECT_EQ(IMAPHelper::ParseRFC822Date(nullptr), 0);
}

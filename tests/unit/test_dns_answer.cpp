// The walk over DNS answer records, fed crafted answers: the records taken,
// and the malformed answers that must end the walk instead of being read
// past their end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/dns_query.h"

using Core::DNSInternal::Answer;
using Core::DNSInternal::Record;
using Core::DNSInternal::WalkAnswer;

namespace {

constexpr int kMX = 15, kTXT = 16;

std::string U16(int v) { return std::string{char(v >> 8), char(v & 0xff)}; }

// Header with the given question and answer counts, the question a.test MX.
std::string Head(int questions, int answers) {
    return U16(0x1234) + U16(0x8180) + U16(questions) + U16(answers) + U16(0) + U16(0) +
           std::string("\x01" "a\x04test\x00", 8) + U16(kMX) + U16(1);
}

// A record owned by the question name (a pointer to offset 12).
std::string RR(int type, int cls, const std::string &data) {
    return std::string("\xc0\x0c", 2) + U16(type) + U16(cls) + std::string(4, '\0') +
           U16(static_cast<int>(data.size())) + data;
}

// "mx.a.test" as MX data, preference 10, its tail compressed.
const std::string kMXData = U16(10) + std::string("\x02mx\xc0\x0c", 5);

Answer Make(const std::string &message) {
    Answer answer;
    answer.message.assign(message.begin(), message.end());
    return answer;
}

struct Walk {
    bool ok;
    std::vector<std::string> names;
};

Walk WalkMX(const std::string &message) {
    Walk walk;
    walk.ok = WalkAnswer(Make(message), kMX, [&](const Record &record) {
        std::string name;
        if (record.length < 2 ||
            !Core::DNSInternal::ExpandName(record, record.data + 2, name))
            return false;
        walk.names.push_back(name);
        return true;
    });
    return walk;
}

TEST(DNSAnswerWalk, TakesRecordsOfTheWantedTypeAndClassOnly) {
    const std::string message = Head(1, 4) + RR(kMX, 1, kMXData) + RR(kTXT, 1, "\x02hi") +
                                RR(kMX, 3, kMXData) + RR(kMX, 1, kMXData);
    const Walk walk = WalkMX(message);
    EXPECT_TRUE(walk.ok);
    EXPECT_EQ((std::vector<std::string>{"mx.a.test", "mx.a.test"}), walk.names);
}

TEST(DNSAnswerWalk, MalformedAnswersEndTheWalk) {
    const std::string good = Head(1, 1) + RR(kMX, 1, kMXData);
    const struct {
        const char *what;
        std::string message;
    } cases[] = {
        {"shorter than a header", good.substr(0, 11)},
        {"two questions", Head(2, 1) + RR(kMX, 1, kMXData)},
        {"no answer record", Head(1, 0)},
        {"more answers counted than present", Head(1, 2) + RR(kMX, 1, kMXData)},
        {"record header cut short", good.substr(0, Head(1, 1).size() + 8)},
        {"answer cut short in the data", good.substr(0, good.size() - 1)},
        // Well-formed data, but its length claims more than the answer holds.
        {"data length past the end", Head(1, 1) + std::string("\xc0\x0c", 2) + U16(kMX) + U16(1) +
                                         std::string(4, '\0') +
                                         U16(static_cast<int>(kMXData.size()) + 5) + kMXData},
        {"question name cut short", good.substr(0, 15)},
        {"name pointer loop", Head(1, 1) + std::string("\xc0\x28", 2) + U16(kMX) + U16(1) +
                                  std::string(6, '\0') + std::string("\xc0\x28", 2)},
        {"name pointer past the end", Head(1, 1) + RR(kMX, 1, U16(10) + "\xc0\xff")},
        {"MX data shorter than a preference", Head(1, 1) + RR(kMX, 1, "\x01")},
    };
    for (const auto &c : cases) EXPECT_FALSE(WalkMX(c.message).ok) << c.what;
    EXPECT_TRUE(WalkMX(good).ok);
}

// A name with a NUL in it is never looked up as the shorter name before it
// (no resolver is reached: none is needed for this test).
TEST(DNSNames, EmbeddedNulIsRefused) {
    const std::string name("localhost\0.evil.test", 20);
    std::vector<Core::MXServer> mx;
    Core::DNSStatus status = Core::DNSStatus::Records;
    EXPECT_EQ(0, Core::DNS::MXLookup(name, mx, true, false, &status));
    EXPECT_EQ(Core::DNSStatus::TempFail, status);
    std::vector<uint32_t> v4;
    EXPECT_EQ(0, Core::DNS::ALookup(name, v4));
    EXPECT_EQ(1, Core::DNS::ALookup("localhost", v4));
}

}  // namespace

// Unit tests for the SMTP DATA reader: where the data ends however the
// pieces fall, what the header list and body hold, and the bounds, driven
// piece by piece as the session's line reader hands the data out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp/smtp_data_reader.h"

namespace {

using Step = SMTPDataReader::Step;

// The index of the piece that ended the data, or -1.
int EndsAt(SMTPDataReader &reader, const std::vector<std::string> &pieces, int sizeLimit = 0) {
    reader.Start(sizeLimit);
    for (size_t i = 0; i < pieces.size(); ++i)
        if (reader.Take(pieces[i]) == Step::End) return static_cast<int>(i);
    return -1;
}

TEST(SMTPDataReader, OnlyADotLineAfterCRLFEndsTheData) {
    struct Case {
        const char *name;
        std::vector<std::string> pieces;
        int end;
    };
    const std::string longPart(SMTPDataReader::kPieceLimit, 'x');
    const Case cases[] = {
        {"at once", {".\r\n"}, 0},
        {"after headers and body", {"Subject: a\r\n", "\r\n", "text\r\n", ".\r\n", "MAIL\r\n"}, 3},
        {"CR LF split between pieces", {"Subject: a\r\n", "\r\n", longPart.substr(1) + "\r", "\n", ".\r\n"}, 4},
        {"after a bare LF", {"Subject: a\r\n", "\r\n", "text\n", ".\r\n", "\r\n", ".\r\n"}, 5},
        {"dot with a bare LF", {"\r\n", ".\n", "..\r\n", ".\r\n"}, 3},
        {"dot continuing an over-long line", {"\r\n", longPart, ".\r\n", ".\r\n"}, 3},
        {"never", {"\r\n", ". \r\n", " .\r\n", ".\r"}, -1},
    };
    SMTPDataReader reader;
    for (const Case &c : cases) EXPECT_EQ(EndsAt(reader, c.pieces, 0), c.end) << c.name;
}

TEST(SMTPDataReader, SplitsHeadersFromTheUnstuffedBody) {
    SMTPDataReader reader;
    // A header line one piece long, its line end in the next piece.
    const std::string longValue(SMTPDataReader::kPieceLimit - 8, 'v');
    ASSERT_EQ(EndsAt(reader, {"Received: from a.example\r\n", "\tby b.example\r\n", "From:  Alice <a@example.test> \r\n",
                              "Date: Mon, 1 Jan 2024\r\n", "X-Long: " + longValue, "\r\n", "Bad Name: dropped\r\n",
                              "\r\n", "..dot\r\n", ".\n", "bare\n", "\r\n", ".\r\n"}),
              12);
    const SMTPDataReader::Headers expected = {
        {"Received", "from a.example\r\n\tby b.example"},
        {"From", "Alice <a@example.test>"},
        {"Date", "Mon, 1 Jan 2024"},
        {"X-Long", longValue},
    };
    EXPECT_EQ(reader.headers(), expected);
    EXPECT_EQ(reader.body(), ".dot\r\n.\r\nbare\r\n\r\n");
    EXPECT_EQ(reader.ReceivedCount(), 1);
    EXPECT_TRUE(reader.SawDate());
    EXPECT_FALSE(reader.SawMessageId());
}

TEST(SMTPDataReader, ReportsFromFieldsAndBoundsAndStartForgetsThem) {
    SMTPDataReader reader;
    reader.Start(0);
    EXPECT_EQ(reader.Take("from: <a@example.test>\r\n"), Step::FromField);
    EXPECT_EQ(reader.Field(), "from: <a@example.test>");
    EXPECT_EQ(reader.Take("From:\r\n"), Step::More);  // too short to name anyone

    // The size limit counts header and body bytes as received.
    EXPECT_EQ(EndsAt(reader, {"Subject: 12345\r\n", "\r\n", "0123456789\r\n", "more\r\n", ".\r\n"}, 30), 4);
    EXPECT_TRUE(reader.TooBig());
    EXPECT_EQ(reader.body(), "0123456789\r\n");

    std::vector<std::string> many(SMTPDataReader::kMaxHeaderLines + 1, "X: y\r\n");
    many.push_back("\r\n");
    many.push_back(".\r\n");
    EXPECT_EQ(EndsAt(reader, many), static_cast<int>(many.size()) - 1);
    EXPECT_TRUE(reader.HeadersTooLarge());
    EXPECT_EQ(reader.headers().size(), static_cast<size_t>(SMTPDataReader::kMaxHeaderLines));

    reader.Start(0);
    EXPECT_FALSE(reader.TooBig() || reader.HeadersTooLarge());
    EXPECT_TRUE(reader.headers().empty() && reader.body().empty());
}

}  // namespace

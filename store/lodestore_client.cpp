// Core::LodestoreClient: the connection, the line commands and the query
// exchange with a storage node (see lodestore_client.h).
#include "lodestore_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/exception.h"
#include "core/format_walk.h"
#include "net/socket.h"

namespace Core {

namespace {

// kTitle heads exceptions from the connection and the command lines; kResultTitle heads exceptions
// raised while a query result is being read.
constexpr const char *kTitle = "LodestoreClient";
constexpr const char *kResultTitle = "LodestoreClient_Result";
// This is the buffer size for ReadLine: 512 characters plus the terminating NUL.
constexpr int kAnswerSize = 513;  // one answer line: at most 512 characters
// Text and blob values are read in pieces of this size, and sendAll hands the socket at most 16
// pieces (64 KiB) per Write.
constexpr size_t kPiece = 4096;

// These are the one-byte markers of the wire format. A parameter or result value starts with a
// type byte, and result rows and whole results end with an end marker.
enum : uint8_t {
    kNull = 0,
    kEndOfRow = 1,
    kEndOfResult = 2,
    kInteger = 10,
    kDouble = 11,
    kText = 12,
    kBlob = 13,
};

// Only the leading three characters are checked, so "200" and "200 42" both count as success.
bool Ok(const std::string &answer) { return answer.size() >= 3 && answer.compare(0, 3, "200") == 0; }

// The node's reason: the answer from its fifth character on.
std::string Reason(const std::string &answer, const char *shortText) {
    // For example, "500 No such user" gives "No such user". A bare "500" or "500 " has no text and
    // gives `shortText`.
    return answer.size() >= 5 ? answer.substr(4) : shortText;
}

// One typed query parameter, encoded as it goes on the wire.
void AppendParameter(std::string &wire, uint8_t type, const void *payload, size_t length) {
    // The layout is a type byte, then a 4-byte length in host byte order for text and blob only,
    // then the payload. An integer therefore takes 1+4 bytes, a double 1+8, and the text "abc"
    // 1+4+3.
    wire += static_cast<char>(type);
    if (type == kText || type == kBlob) {
        const int32_t n = static_cast<int32_t>(length);
        wire.append(reinterpret_cast<const char *>(&n), sizeof n);
    }
    wire.append(static_cast<const char *>(payload), length);
}

}  // namespace

LodestoreClient::LodestoreClient(const std::string &host, int port, const std::string &token)
    : host_(host), token_(token), port_(port) {}

LodestoreClient::~LodestoreClient() {
    try {
        Disconnect();
    } catch (const Exception &) {
        // The node went away first: nothing left to close politely.
    }
}

// This closes the socket without QUIT. Afterwards RequireConnection throws until Connect makes a
// new connection.
void LodestoreClient::Drop() { socket_.reset(); }

void LodestoreClient::RequireConnection(const char *operation) const {
    if (!socket_) throw Exception(kTitle, std::string(operation) + "(): Not connected");
}

// Returns "" when no line could be read, which callers treat as a lost connection. Trailing CR and
// LF are stripped.
std::string LodestoreClient::ReadAnswer() {
    char buffer[kAnswerSize];
    if (!socket_->ReadLine(buffer, sizeof buffer)) return "";
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// Does nothing when already connected. Otherwise the order is greeting (must be 200), then AUTH
// with the token, then its answer (must be 200). Any failure drops the socket and rethrows with
// the original title folded into the detail.
void LodestoreClient::Connect() {
    if (socket_) return;
    try {
        socket_ = std::make_unique<Socket>(host_, port_, kTimeout, false);
        socket_->SetNoDelay(true);
        std::string greeting = ReadAnswer();
        if (greeting.empty()) throw Exception(kTitle, "Failed to connect to storage node");
        if (!Ok(greeting)) throw Exception(kTitle, "Storage node not ready");
        socket_->MaskTranscript(true);
        const std::string auth = "AUTH " + token_ + "\n";
        const bool sent = socket_->Write(auth.data(), static_cast<int>(auth.size())) == static_cast<int>(auth.size());
        socket_->MaskTranscript(false);
        const std::string answer = sent ? ReadAnswer() : "";
        // A failed write and an unreadable answer both end up here as an empty string.
        if (answer.size() < 3) throw Exception(kTitle, "Failed to read response to AUTH command");
        if (!Ok(answer)) throw Exception(kTitle, "Authentication failed");
    } catch (const Exception &e) {
        Drop();
        throw Exception(kTitle, e.Title() + " " + e.Detail());
    }
}

// QUIT is best effort: its write and its answer may fail, and the socket is dropped in every case.
void LodestoreClient::Disconnect() {
    if (!socket_) return;
    try {
        socket_->Write("QUIT\n", 5);
        ReadAnswer();
    } catch (const Exception &) {
        // Closing anyway.
    }
    Drop();
}

// Sends one command line; its answer (at least three characters), or the
// exception "<operation>(): Failed to read response".
std::string LodestoreClient::Command(const char *operation, const std::string &line) {
    // Any write or read failure drops the connection, so the next call throws "Not connected"
    // until Connect runs again.
    RequireConnection(operation);
    try {
        if (socket_->Write(line.data(), static_cast<int>(line.size())) != static_cast<int>(line.size()))
            throw Exception(kTitle, "write failed");
        std::string answer = ReadAnswer();
        if (answer.size() < 3) throw Exception(kTitle, "short answer");
        return answer;
    } catch (const Exception &) {
        Drop();
        throw Exception(kTitle, std::string(operation) + "(): Failed to read response");
    }
}

// A non-200 answer is false; only a broken connection throws.
bool LodestoreClient::UserExists(int userId) {
    return Ok(Command("UserExists", "USER_EXISTS " + std::to_string(userId) + "\n"));
}

bool LodestoreClient::UserCreate(int userId) {
    return Ok(Command("UserCreate", "USER_CREATE " + std::to_string(userId) + "\n"));
}

bool LodestoreClient::DBOpen(int userId, int flag) {
    const std::string answer =
        Command("DBOpen", "DB_OPEN " + std::to_string(userId) + " " + std::to_string(flag) + "\n");
    // A refusal keeps the connection open and leaves the node's reason in lastError_.
    if (!Ok(answer)) lastError_ = Reason(answer, "Unexpected response");
    return Ok(answer);
}

void LodestoreClient::DBClose() {
    RequireConnection("DBClose");
    const std::string answer = Command("DBClose", "DB_CLOSE\n");
    // Command accepts a three-character answer, but here it counts as a lost response and drops
    // the connection. An answer of four or more characters is accepted whatever its code.
    if (answer.size() < 4) {
        Drop();
        throw Exception(kTitle, "DBClose(): Failed to read response");
    }
}

// The number is parsed from the fifth character on: "200 42" gives 42. A bare "200" leaves nothing
// to parse and throws `parseError`, as does an overflow reported through errno.
unsigned int LodestoreClient::Number(const char *operation, const char *command, const char *parseError) {
    const std::string answer = Command(operation, command);
    if (!Ok(answer)) {
        lastError_ = Reason(answer, "Unexpected response");
        throw Exception(kTitle, lastError_);
    }
    const char *digits = answer.c_str() + (answer.size() >= 4 ? 4 : answer.size());
    char *end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(digits, &end, 10);
    if (end == digits || errno != 0) throw Exception(kTitle, parseError);
    return static_cast<unsigned int>(value);
}

unsigned int LodestoreClient::AffectedRows() {
    return Number("AffectedRows", "DB_AFFECTEDROWS\n", "Failed to parse affected rows count");
}

unsigned int LodestoreClient::InsertId() { return Number("InsertId", "DB_INSERTID\n", "Failed to parse insert id"); }

unsigned int LodestoreClient::DBStructVer() {
    return Number("DBStructVer", "DB_STRUCTVER\n", "Failed to parse struct version");
}

// Every '%' is doubled, so "LIKE 'a%'" becomes "LIKE 'a%%'".
std::string LodestoreClient::StatementText(const std::string &sql) {
    std::string out;
    out.reserve(sql.size());
    for (const char c : sql) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// Each conversion in `format` becomes a '?' and a typed parameter. The exchange is "DB_QUERY
// <total>", an answer of 200, then a 4-byte statement length, the statement and the parameters,
// another 200, and finally the result. The caller owns the returned result.
LodestoreClient_Result *LodestoreClient::Query(const char *format, ...) {
    if (!format) throw Exception(kTitle, "Query(): szQuery == NULL");

    // The statement with "?" for each conversion, and the parameters.  The
    // bytes of a %r parameter (a message source) are sent from the caller's
    // string where they belong in `parameters`, never copied.
    std::string statement, parameters;
    struct Borrowed {
        size_t at;  // where in `parameters` the bytes go
        const char *data;
        size_t size;
    };
    std::vector<Borrowed> borrowed;
    size_t borrowedSize = 0;
    va_list args;
    va_start(args, format);
    // %d is sent as an int32 integer and %f as a double. %l and %u are sent as decimal text. %s
    // and %q are sent as blobs, where null becomes empty. %r takes a std::string pointer whose
    // bytes are borrowed.
    WalkFormat(format, statement, [&](char conversion, std::string &out) {
        switch (conversion) {
        case 'd': {
            const int32_t v = va_arg(args, int);
            AppendParameter(parameters, kInteger, &v, sizeof v);
            break;
        }
        case 'f': {
            const double v = va_arg(args, double);
            AppendParameter(parameters, kDouble, &v, sizeof v);
            break;
        }
        case 'l': {
            const std::string v = std::to_string(va_arg(args, int64_t));
            AppendParameter(parameters, kText, v.data(), v.size());
            break;
        }
        case 'u': {
            const std::string v = std::to_string(va_arg(args, uint64_t));
            AppendParameter(parameters, kText, v.data(), v.size());
            break;
        }
        case 's':
        case 'q': {
            const char *v = va_arg(args, const char *);
            AppendParameter(parameters, kBlob, v ? v : "", v ? strlen(v) : 0);
            break;
        }
        case 'r': {
            const std::string *v = va_arg(args, const std::string *);
            const size_t size = v ? v->size() : 0;
            // As AppendParameter writes a blob, without its bytes.
            const int32_t n = static_cast<int32_t>(size);
            parameters += static_cast<char>(kBlob);
            parameters.append(reinterpret_cast<const char *>(&n), sizeof n);
            // `at` is the offset just past this blob's length prefix, so the borrowed bytes belong
            // right after their header. An empty or null string records nothing.
            if (size > 0) borrowed.push_back({parameters.size(), v->data(), size});
            borrowedSize += size;
            break;
        }
        default:
            // An unknown conversion binds nothing and adds no '?'.
            return;  // not a conversion: nothing is bound
        }
        out += '?';
    });
    va_end(args);

    RequireConnection("Query");
    // The total counts the 4-byte length prefix, the statement, the encoded parameters and the
    // borrowed bytes. For example, "SELECT ?" with one %d gives 4+8+5 = 17.
    const size_t total = 4 + statement.size() + parameters.size() + borrowedSize;
    std::string answer = Command("Query", "DB_QUERY " + std::to_string(total) + "\n");
    if (answer.size() < 4 || !Ok(answer)) {
        lastError_ = Reason(answer, "Unexpected response");
        throw Exception(kTitle, lastError_);
    }

    // Keeps writing until every byte is out. A Write returning 0 or less throws, and the caller
    // then drops the connection.
    const auto sendAll = [this](const char *bytes, size_t size) {
        for (size_t sent = 0; sent < size;) {
            const int n = socket_->Write(bytes + sent, static_cast<int>(std::min(size - sent, kPiece * 16)));
            if (n <= 0) throw Exception(kTitle, "Failed to send query data");
            sent += static_cast<size_t>(n);
        }
    };
    std::string head;
    const int32_t length = static_cast<int32_t>(statement.size());
    head.append(reinterpret_cast<const char *>(&length), sizeof length);
    head += statement;
    try {
        // No-delay is switched off while the bulk goes out and switched back on before the answer
        // is read.
        socket_->SetNoDelay(false);
        sendAll(head.data(), head.size());
        // The parameters are sent up to each borrowed offset, then the borrowed bytes, then the
        // rest. This gives the node the same byte order one joined buffer would have. For example,
        // with at=5 the order is parameters[0,5), the string, then parameters[5,end).
        size_t from = 0;
        for (const Borrowed &b : borrowed) {
            sendAll(parameters.data() + from, b.at - from);
            sendAll(b.data, b.size);
            from = b.at;
        }
        sendAll(parameters.data() + from, parameters.size() - from);
        socket_->SetNoDelay(true);
        answer = ReadAnswer();
    } catch (const Exception &) {
        Drop();
        throw;
    }
    if (answer.size() < 4 || !Ok(answer)) {
        lastError_ = Reason(answer, "Unexpected response after sending query data");
        // Only an unreadable answer drops the connection; a refusal from the node keeps it usable.
        if (answer.empty()) Drop();
        throw Exception(kTitle, lastError_);
    }

    auto result = std::make_unique<LodestoreClient_Result>();
    try {
        ReadResult(*result);
    } catch (const Exception &) {
        Drop();  // the rest of the result is still on its way
        throw;
    }
    return result.release();
}

// Loops until exactly `length` bytes have arrived. Any read of 0 or less throws `error` under
// kResultTitle.
void LodestoreClient::ReadExactly(char *buffer, size_t length, const char *error) {
    for (size_t got = 0; got < length;) {
        const int n = socket_->Read(buffer + got, static_cast<int>(length - got));
        if (n <= 0) throw Exception(kResultTitle, error);
        got += static_cast<size_t>(n);
    }
}

// The first non-empty row holds the field names, and every later row is data. Integers arrive as
// decimal text and doubles as "%f" text (2.5 becomes "2.500000"). A null is flagged rather than
// given bytes, and reading stops at kEndOfResult.
void LodestoreClient::ReadResult(LodestoreClient_Result &result) {
    std::vector<LodestoreClient_Result::Value> row;
    bool haveFieldNames = false;
    std::vector<bool> rowIsText;
    for (;;) {
        char marker;
        // A result cut off before its end marker is no result: rows, or
        // the rest of a listing, would silently be missing.
        ReadExactly(&marker, 1, "Unexpected end of result");
        LodestoreClient_Result::Value value;
        bool isText = false;
        switch (static_cast<uint8_t>(marker)) {
        case kNull:
            value.null = true;
            break;
        case kInteger: {
            int32_t v;
            ReadExactly(reinterpret_cast<char *>(&v), sizeof v, "Failed to read integer value");
            value.bytes = std::to_string(v);
            break;
        }
        case kDouble: {
            double v;
            ReadExactly(reinterpret_cast<char *>(&v), sizeof v, "Failed to read double value");
            char text[512];
            snprintf(text, sizeof text, "%f", v);
            value.bytes = text;
            break;
        }
        case kText:
        case kBlob: {
            int32_t length;
            ReadExactly(reinterpret_cast<char *>(&length), sizeof length, "Failed to read field length value");
            // A negative length or one above kMaxValueLength is rejected before any byte is read.
            if (length < 0 || length > kMaxValueLength) throw Exception(kResultTitle, "Invalid value length");
            char piece[kPiece];
            // Reading in pieces makes the string grow only as bytes really arrive, however large
            // the announced length.
            for (int32_t left = length; left > 0;) {
                const size_t n = std::min(static_cast<size_t>(left), sizeof piece);
                ReadExactly(piece, n, "Failed to read text/blob value");
                value.bytes.append(piece, n);
                left -= static_cast<int32_t>(n);
            }
            isText = true;
            break;
        }
        case kEndOfRow:
        case kEndOfResult:
            // An end marker with no pending values adds nothing, so an empty row never becomes the
            // field names.
            if (!row.empty()) {
                if (!haveFieldNames) {
                    // Field names must all be text or blob values; an integer, double or null
                    // among them makes the whole result invalid.
                    for (bool t : rowIsText)
                        if (!t) throw Exception(kResultTitle, "Unexpected value type in field name row");
                    result.AddFieldNames(std::move(row));
                    haveFieldNames = true;
                } else {
                    result.AddRow(std::move(row));
                }
                row.clear();
                rowIsText.clear();
            }
            if (marker == kEndOfResult) return;
            continue;
        default:
            throw Exception(kResultTitle, "Unknown value type");
        }
        row.push_back(std::move(value));
        rowIsText.push_back(isText);
    }
}

}  // namespace Core

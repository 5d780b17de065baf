// Milter: the conversation with one filter - connecting, the option
// negotiation and the steps that replay the SMTP transaction - and the
// verdict it ends in.  Responses and modification requests are handled in
// milter_responses.cpp, packet I/O in milter_packet.cpp.
//
// process() turns every failure into the default action: Core::Exception
// (connect, I/O, protocol violations) and anything else are logged as
// warnings and never leave it, and the changes the filter asked for before
// it failed are undone.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "core/exception.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "milter.h"

namespace {

constexpr int kLogSMTP = 16;
constexpr int kLogWarning = 2;

constexpr uint32_t kVersion = 2;
constexpr uint32_t kAllActions = 0x3F;

// Protocol flags by which a filter declines a step.
constexpr int kNoConnect = 0x01;
constexpr int kNoHelo = 0x02;
constexpr int kNoMail = 0x04;
constexpr int kNoRcpt = 0x08;
constexpr int kNoBody = 0x10;
constexpr int kNoHeaders = 0x20;
constexpr int kNoEndOfHeaders = 0x40;

void AppendInt32(std::string &out, uint32_t value) {
    const uint32_t wire = htonl(value);
    out.append(reinterpret_cast<const char *>(&wire), sizeof wire);
}

uint32_t Int32At(const std::string &data, size_t pos) {
    uint32_t wire;
    memcpy(&wire, data.data() + pos, sizeof wire);
    return ntohl(wire);
}

// A warning in the SMTP log; logging never adds a failure of its own.
void LogWarning(const char *format, const std::string &a = "", const std::string &b = "") {
    if (!db || !utils) return;
    try {
        db->Log(kLogSMTP, kLogWarning, utils->PrintF(format, a.c_str(), b.c_str()));
    } catch (...) {
    }
}

}  // namespace

Milter::Milter(const std::string &host, int port, bool unixSocket, MilterResponse defaultAction)
    : host_(host), port_(port), unixSocket_(unixSocket), defaultAction_(defaultAction) {}

Milter::~Milter() = default;

void Milter::SetConnection(const MilterConnectionData &data) {
    connectHost_ = data.hostName;
    family_ = data.family;
    peerPort_ = static_cast<uint16_t>(data.port);
    peerAddress_ = data.address;
    helo_ = data.helo;
    authenticated_ = data.authenticated;
    authType_ = data.authMethod;
}

int Milter::process() {
    // A filter that fails half way leaves the message as it was given: a
    // body replaced by its first chunk only must not go on.
    const std::string returnPath = returnPath_;
    const std::vector<SMTPRecipient> recipients = recipients_;
    const std::vector<std::pair<std::string, std::string>> headers = headers_;
    const std::string body = body_;
    try {
        connect();
        negotiateOptions();
        if (!(protocolFlags_ & kNoConnect)) sendConnect();
        if (!(protocolFlags_ & kNoHelo)) sendHelo();
        if (!(protocolFlags_ & kNoMail)) sendMail();
        if (!(protocolFlags_ & kNoRcpt)) sendRcpt();
        if (!(protocolFlags_ & kNoHeaders)) sendHeaders();
        if (!(protocolFlags_ & kNoBody)) sendBody();
        // An answer to the last packet that was already a verdict ("c" to
        // the end of the body, say) leaves nothing to wait for.
        bool final = lastFinal_;
        while (!final) checkResponse(&final);
        return result_;
    } catch (const MilterRejected &) {
        return result_;
    } catch (const Core::Exception &e) {
        LogWarning("Exception while checking mail via milter: %s %s", e.Title(), e.Detail());
    } catch (...) {
        LogWarning("Unknown exception while checking mail via milter");
    }
    returnPath_ = returnPath;
    recipients_ = recipients;
    headers_ = headers;
    body_ = body;
    return defaultAction_;
}

void Milter::connect() {
    socket_ = std::make_unique<Core::Socket>(host_, port_, timeout_, unixSocket_);
    socket_->SetNoDelay(true);
}

void Milter::negotiateOptions() {
    std::string data;
    AppendInt32(data, kVersion);
    AppendInt32(data, kAllActions);
    AppendInt32(data, 0);
    MilterPacket('O', data).writeToSocket(socket_.get());
    MilterPacket answer;
    answer.readFromSocket(socket_.get());
    if (answer.data.size() != 12) throw Core::Exception("Invalid length of milter OptNeg package");
    if (Int32At(answer.data, 0) != kVersion) throw Core::Exception("Unsupported milter version!");
    actions_ = static_cast<int>(Int32At(answer.data, 4));
    protocolFlags_ = static_cast<int>(Int32At(answer.data, 8));
}

void Milter::exchange(char command, const std::string &data) {
    MilterPacket(command, data).writeToSocket(socket_.get());
    checkResponse(&lastFinal_);
}

void Milter::sendConnect() {
    std::string data = connectHost_;
    data.push_back('\0');
    data.push_back(family_);
    const uint16_t port = htons(peerPort_);
    data.append(reinterpret_cast<const char *>(&port), sizeof port);
    data.append(peerAddress_);
    data.push_back('\0');
    exchange('C', data);
}

void Milter::sendHelo() { exchange('H', helo_ + '\0'); }

void Milter::sendMail() {
    std::string macros("M{auth_type}", 12);
    macros.push_back('\0');
    if (authenticated_) macros.append(authType_);
    macros.push_back('\0');
    MilterPacket('D', macros).writeToSocket(socket_.get());
    exchange('M', returnPath_ + '\0');
}

void Milter::sendRcpt() {
    for (const SMTPRecipient &rcpt : std::vector<SMTPRecipient>(recipients_)) exchange('R', rcpt.address + '\0');
}

void Milter::sendHeaders() {
    for (const auto &[name, value] : std::vector<std::pair<std::string, std::string>>(headers_)) {
        std::string data = name;
        data.push_back('\0');
        data.append(value);
        data.push_back('\0');
        exchange('L', data);
    }
    if (!(protocolFlags_ & kNoEndOfHeaders)) exchange('N', std::string());
}

void Milter::sendBody() {
    const std::string body = body_;
    for (size_t pos = 0; pos < body.size(); pos += kBodyChunk) exchange('B', body.substr(pos, kBodyChunk));
    exchange('E', std::string());
}

// Milter - the client side of the content filter protocol (version 2): one
// filter asked about one message.
//
// A Milter connects to the filter over TCP or a Unix socket, negotiates
// options, replays the SMTP conversation (connect, HELO, MAIL with the
// {auth_type} macro, RCPT, headers, body) and applies the filter's
// modification requests to its own copy of the envelope and message, which
// the caller takes back when the verdict lets the message go on.  The
// verdict is a one-character result code ('c' continue, 'a' accept,
// 'd' discard, 'r' reject, 't' temporary failure, 'f' connection failure,
// '4' shutdown, 'y' reply code in ReplyCode()/ReplyText()).
//
// Ownership: a Milter owns its socket and its copies of the message; it
// lives for one message and one filter and belongs to one thread.
//
// Failures: process() never throws.  Every failure to reach or talk to the
// filter, and every protocol violation by it, is logged (SMTP, warning) and
// yields the configured default action.  MilterPacket's I/O raises
// Core::Exception.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/socket.h"
#include "smtp.h"

// One protocol packet: a command character and its data (may hold NUL).
// On the wire: 4-byte length (data + 1) in network order, command, data.
struct MilterPacket {
    char command = 0;
    std::string data;

    MilterPacket() = default;
    MilterPacket(char cmd, std::string payload) : command(cmd), data(std::move(payload)) {}

    // Reads the next packet, skipping progress ("p") packets; raises
    // Core::Exception on a short read or an invalid length.
    void readFromSocket(Core::Socket *socket);
    // Sends the packet in one write; raises Core::Exception on a short write.
    void writeToSocket(Core::Socket *socket) const;
};

// The default action of a filter: the character code of the result to use
// when the filter cannot be consulted (97 'a', 116 't', 114 'r', ...).
using MilterResponse = int;

// Ends the conversation once a final verdict has arrived.
struct MilterRejected {};

// What the caller tells every filter about the client.
struct MilterConnectionData {
    std::string hostName;
    char family = 'U';  // '4', '6' or 'U' (unknown)
    std::string address;
    int port = 0;
    std::string helo;
    bool authenticated = false;
    std::string authMethod;
};

class Milter {
public:
    // Every connect, read and write waits at most this long by default.
    static constexpr int kTimeout = 90;
    // Largest body chunk in one "B" packet.
    static constexpr size_t kBodyChunk = 65535;

    Milter(const std::string &host, int port, bool unixSocket, MilterResponse defaultAction);
    ~Milter();
    Milter(const Milter &) = delete;
    Milter &operator=(const Milter &) = delete;

    void SetConnection(const MilterConnectionData &data);
    void SetEnvelope(const std::string &returnPath, const std::vector<SMTPRecipient> &recipients) {
        returnPath_ = returnPath;
        recipients_ = recipients;
    }
    void SetMessage(const std::vector<std::pair<std::string, std::string>> &headers, const std::string &body) {
        headers_ = headers;
        body_ = body;
    }
    // A shorter wait than kTimeout, for callers that cannot afford it.
    void SetTimeout(int seconds) { timeout_ = seconds; }

    // Runs the whole conversation; returns the result code.  Never throws.
    int process();

    int ReplyCode() const { return replyCode_; }
    const std::string &ReplyText() const { return replyText_; }
    const std::string &ReturnPath() const { return returnPath_; }
    const std::vector<SMTPRecipient> &Recipients() const { return recipients_; }
    const std::vector<std::pair<std::string, std::string>> &Headers() const { return headers_; }
    const std::string &Body() const { return body_; }
    // What the filter announced in the option negotiation.
    int Actions() const { return actions_; }
    int ProtocolFlags() const { return protocolFlags_; }

private:
    std::string host_;
    int port_;
    bool unixSocket_;
    std::unique_ptr<Core::Socket> socket_;
    int actions_ = -1;
    int protocolFlags_ = 0;
    std::string connectHost_;
    char family_ = 'U';
    uint16_t peerPort_ = 0;
    std::string peerAddress_;
    std::string helo_;
    bool authenticated_ = false;
    std::string authType_;
    std::string returnPath_;
    std::vector<SMTPRecipient> recipients_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    char result_ = 'a';
    bool bodyReplaced_ = false;
    MilterResponse defaultAction_;
    int replyCode_ = 0;
    std::string replyText_;
    int timeout_ = kTimeout;
    // Whether the response to the last packet sent was a verdict.
    bool lastFinal_ = false;

    // The conversation's steps (milter_steps.cpp).
    void connect();
    void negotiateOptions();
    void sendConnect();
    void sendHelo();
    void sendMail();
    void sendRcpt();
    void sendHeaders();
    void sendBody();
    // Sends one packet and reads one response into lastFinal_.
    void exchange(char command, const std::string &data);

    // Responses and modification requests (milter_responses.cpp).
    // Reads one response and acts on it; *final tells whether it was a
    // verdict.  Raises MilterRejected when the verdict ends the
    // conversation, Core::Exception on a protocol violation.
    void checkResponse(bool *final);
    void addDelRcpt(const MilterPacket &packet);
    void insertHeader(const MilterPacket &packet);
    void replBody(const MilterPacket &packet);
    void chgFrom(const MilterPacket &packet);
    void processReplyCode(const MilterPacket &packet);
    void setResult(char code);
};

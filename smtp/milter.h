// Milter - one content filter connection for one message.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "smtp.h"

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
    Milter(const std::string &host, int port, bool unixSocket, int defaultAction);

    void SetConnection(const MilterConnectionData &data) { connection_ = data; }
    void SetEnvelope(const std::string &returnPath, const std::vector<SMTPRecipient> &recipients) {
        returnPath_ = returnPath;
        recipients_ = recipients;
    }
    void SetMessage(const std::vector<std::pair<std::string, std::string>> &headers, const std::string &body) {
        headers_ = headers;
        body_ = body;
    }
    // The filter's verdict: 'c' continue, 'a' accept, '4' shutdown,
    // 'f' connection failure, 'd' discard, 'r' reject, 't' temporary
    // failure, 'y' reply code (ReplyCode/ReplyText).
    char process();

    int ReplyCode() const { return replyCode_; }
    const std::string &ReplyText() const { return replyText_; }
    const std::string &ReturnPath() const { return returnPath_; }
    const std::vector<SMTPRecipient> &Recipients() const { return recipients_; }
    const std::vector<std::pair<std::string, std::string>> &Headers() const { return headers_; }
    const std::string &Body() const { return body_; }

private:
    std::string host_;
    int port_;
    bool unixSocket_;
    int defaultAction_;
    MilterConnectionData connection_;
    std::string returnPath_;
    std::vector<SMTPRecipient> recipients_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    int replyCode_ = 0;
    std::string replyText_;
};

// Milter: the filter's responses - verdicts and the modification requests
// applied to the Milter's copy of the envelope and message.
//
// A verdict that ends the conversation raises MilterRejected; malformed
// requests raise Core::Exception, which makes the whole answer the default
// action.  A new return path or recipient holding a line break is ignored
// and logged: nothing a filter says can add lines to the queue file's
// envelope.  Header values folded with bare LF get CR LF line ends.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/exception.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "milter.h"

namespace {

constexpr int kLogSMTP = 16;
constexpr int kLogWarning = 2;

// The data up to its first NUL.
std::string UpToNul(const std::string &data, size_t from = 0) {
    if (from >= data.size()) return std::string();
    const size_t end = data.find('\0', from);
    return data.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// An address as a filter sends it: up to the first NUL, without any "<"
// or ">".
std::string AddressOf(const std::string &data) {
    std::string address = UpToNul(data);
    std::erase_if(address, [](char c) { return c == '<' || c == '>'; });
    return address;
}

// Filters fold header values with bare LF, as the protocol's mail servers
// expect; the queue stores CR LF line ends only.
std::string WithCRLF(const std::string &value) {
    std::string out;
    out.reserve(value.size() + 8);
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\n' && (i == 0 || value[i - 1] != '\r')) out.push_back('\r');
        out.push_back(value[i]);
    }
    return out;
}

bool HasLineBreak(const std::string &s) { return s.find_first_of("\r\n") != std::string::npos; }

void LogRefused(const char *format, const std::string &host) {
    if (!db || !utils) return;
    try {
        db->Log(kLogSMTP, kLogWarning, utils->PrintF(format, host.c_str()));
    } catch (...) {
    }
}

}  // namespace

void Milter::setResult(char code) {
    if (code == 'a' && result_ == 'd') return;
    result_ = code;
}

void Milter::checkResponse(bool *final) {
    MilterPacket packet;
    packet.readFromSocket(socket_.get());
    *final = false;
    switch (packet.command) {
    case '+':
    case '-':
        addDelRcpt(packet);
        break;
    case 'b':
        replBody(packet);
        break;
    case 'e':
        chgFrom(packet);
        break;
    case 'h':
    case 'i':
    case 'm':
        insertHeader(packet);
        break;
    case 'c':
        setResult('c');
        *final = true;
        break;
    case 'a':
    case 'd':
    case 'r':
    case 't':
    case 'f':
    case '4':
        setResult(packet.command);
        *final = true;
        throw MilterRejected();
    case 'y':
        processReplyCode(packet);
        setResult('y');
        *final = true;
        throw MilterRejected();
    default:
        break;  // not for this client (quarantine among them)
    }
}

void Milter::addDelRcpt(const MilterPacket &packet) {
    const std::string address = AddressOf(packet.data);
    auto same = [&address](const SMTPRecipient &r) { return strcasecmp(r.address.c_str(), address.c_str()) == 0; };
    if (packet.command == '-') {
        std::erase_if(recipients_, same);
        return;
    }
    if (HasLineBreak(address)) {
        LogRefused("Milter %s asked to add a recipient address with a line break; request ignored", host_);
        return;
    }
    if (std::any_of(recipients_.begin(), recipients_.end(), same)) return;
    recipients_.push_back({address, utils->LookupUser(address.c_str(), false), 0});
}

void Milter::replBody(const MilterPacket &packet) {
    if (!bodyReplaced_) {
        body_.clear();
        bodyReplaced_ = true;
    }
    body_.append(packet.data);
}

void Milter::chgFrom(const MilterPacket &packet) {
    const std::string address = AddressOf(packet.data);
    if (HasLineBreak(address)) {
        LogRefused("Milter %s asked to change the return path to one with a line break; request ignored", host_);
        return;
    }
    returnPath_ = address;
}

void Milter::insertHeader(const MilterPacket &packet) {
    const bool indexed = packet.command != 'h';
    const size_t start = indexed ? 4 : 0;
    if (packet.data.size() < start + 3) throw Core::Exception("Invalid length of milter header package");
    size_t index;
    if (indexed) {
        uint32_t wire;
        memcpy(&wire, packet.data.data(), sizeof wire);
        index = ntohl(wire);
    } else {
        index = headers_.empty() ? 0 : headers_.size() - 1;
    }
    const std::string name = UpToNul(packet.data, start);
    const std::string value = WithCRLF(UpToNul(packet.data, start + name.size() + 1));

    if (packet.command == 'm') {
        // The index-th field of that name, counting from 1.
        size_t seen = 0;
        for (auto it = headers_.begin(); it != headers_.end(); ++it) {
            if (strcasecmp(it->first.c_str(), name.c_str()) != 0 || ++seen != index) continue;
            if (value.empty())
                headers_.erase(it);
            else
                it->second = value;
            return;
        }
        return;
    }
    const size_t position = headers_.empty() ? 0 : std::min(index, headers_.size() - 1);
    headers_.insert(headers_.begin() + static_cast<std::ptrdiff_t>(position), {name, value});
}

void Milter::processReplyCode(const MilterPacket &packet) {
    const std::string reply = UpToNul(packet.data);
    if (packet.data.size() <= 2) throw Core::Exception("Reply code received from milter is too short");
    replyCode_ = atoi(packet.data.substr(0, 3).c_str());
    replyText_ = reply.size() > 4 ? reply.substr(4) : std::string();
}

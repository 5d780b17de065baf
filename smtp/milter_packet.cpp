// MilterPacket: reading and writing one packet of the content filter
// protocol.  Failures raise Core::Exception with the texts below; a packet
// is either read or written whole, or the conversation is over.
#include <arpa/inet.h>

#include <cstring>

#include "core/exception.h"
#include "milter.h"

namespace {

// Longest packet a filter may send (length field, command included).
constexpr uint32_t kMaxPacketLength = 0x80000;

// Reads exactly `size` bytes; false at end of stream or on an error.  A
// socket timeout raises Core::Exception from Socket::Read.
bool ReadExactly(Core::Socket *socket, char *buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
        const size_t want = size - got;
        const int n = socket->Read(buffer + got, want > 65536 ? 65536 : static_cast<int>(want));
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

void MilterPacket::readFromSocket(Core::Socket *socket) {
    for (;;) {
        unsigned char lengthBytes[4];
        if (!ReadExactly(socket, reinterpret_cast<char *>(lengthBytes), sizeof lengthBytes))
            throw Core::Exception("Failed to read length from milter socket!");
        uint32_t length;
        memcpy(&length, lengthBytes, sizeof length);
        length = ntohl(length);
        if (length == 0) throw Core::Exception("Invalid milter packet length!");
        if (length > kMaxPacketLength) throw Core::Exception("Milter packet too long!");
        char cmd;
        if (!ReadExactly(socket, &cmd, 1)) throw Core::Exception("Failed to read command from milter socket!");
        data.clear();
        if (length > 1) {
            data.resize(length - 1);
            if (!ReadExactly(socket, data.data(), data.size()))
                throw Core::Exception("Failed to read data from milter socket!");
        }
        command = cmd;
        if (command != 'p') return;  // progress: the filter is still working
    }
}

void MilterPacket::writeToSocket(Core::Socket *socket) const {
    const uint32_t length = htonl(static_cast<uint32_t>(data.size() + 1));
    std::string wire;
    wire.reserve(5 + data.size());
    wire.append(reinterpret_cast<const char *>(&length), sizeof length);
    wire.push_back(command);
    wire.append(data);
    if (socket->Write(wire.data(), static_cast<int>(wire.size())) != static_cast<int>(wire.size()))
        throw Core::Exception("Failed to write data to milter socket!");
}

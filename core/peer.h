// Questions about the peer of the socket behind standard input.
#pragma once

namespace Core {

// True when the peer cannot be determined (not a socket, or a family other
// than IPv4/IPv6) or is the loopback address.  Such a peer may see the
// details of fatal errors.
bool PeerLocalOrUnknown();

}  // namespace Core

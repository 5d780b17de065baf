// Questions about the peer of the current session (the socket that was
// behind standard input when it began).
#pragma once

namespace Core {

class IPAddress;

// True when the peer cannot be determined (not a socket, or a family other
// than IPv4/IPv6) or is the loopback address.  Such a peer may see the
// details of fatal errors.
bool PeerLocalOrUnknown();

// The real address of the peer, whatever `disable_iplog` says: what
// failban and greylisting decide on.  An IPv4-mapped IPv6 peer is given
// as its IPv4 address.  False when the peer cannot be determined.
bool GetPeerIPAddress(IPAddress &out);

}  // namespace Core

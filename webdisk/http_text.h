// The text rules of the web disk's HTTP server that need no database or
// connection: host name to user address, request path to the names to look
// up, and the Content-Type a stored file may be sent with.
#pragma once

#include <string>
#include <vector>

namespace Webdisk {

// The user address a host name stands for: the first domain of `domains`
// (separated by ":") that the host ends with, ignoring case, after a dot
// and a non-empty local part, turns that dot into "@" ("demo.example.test"
// → "demo@example.test").  A host that matches no domain is returned
// unchanged (it is then no user's address).
std::string AddressForHost(const std::string &host, const std::string &domains);

// A request path split into the names to look up: percent-escapes decoded
// (a space arrives as %20), the query ("?..." onwards) dropped, empty parts
// skipped.  `directory` is true when the path ends with "/" (the folder's
// index page is meant).  False for a path that names nothing a web disk can
// hold: not beginning with "/", a bad or NUL escape, or a part "." or ".."
// (never taken as navigation).
bool SplitRequestPath(const std::string &path, std::vector<std::string> &parts, bool &directory);

// The Content-Type for a stored one: cut at the first control character
// (CR, LF, ...; a tab counts as a space) and trimmed, so that it stays one
// header line;
// "application/octet-stream" when nothing is left.
std::string ReplyContentType(const std::string &stored);

}  // namespace Webdisk

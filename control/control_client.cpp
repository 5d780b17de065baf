// `korvane --control COMMAND [ARGUMENT]`: the administrator's side of the
// control port.
//
// It reads the port and secret the running daemon wrote to vq60_krv_prefs,
// connects to the control address, authenticates and sends one command;
// the reply is printed as it comes (a queue file's dot-stuffing undone).
// QUEUE is answered from the database alone: one line per queue entry.
// Exit status 0 for "+OK", 1 for anything else or no daemon to talk to.
#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/session_io.h"
#include "net/socket.h"
#include "control/msgqueue_control.h"

namespace {

constexpr int kTimeoutSeconds = 10;

std::string TrimLineEnd(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// Reads the queue table directly, so it works without a running daemon; NULL columns print as
// empty text, and an entry whose active column is "1" is marked as being delivered.
int ShowQueue() {
    Core::ResultPtr result(db->Query(
        "SELECT id,active,attempts,FROM_UNIXTIME(`date`),`size`,`from`,`to`,last_status_info FROM vq60_krv_queue "
        "WHERE deleted=0 ORDER BY id"));
    int entries = 0;
    while (char **row = result ? result->FetchRow() : nullptr) {
        auto text = [row](int i) { return row[i] ? row[i] : ""; };
        my_printf("%-10s %-19s %8s bytes  %s -> %s\n", text(0), text(3), text(4), text(5), text(6));
        my_printf("           attempts %s%s%s%s\n", text(2), strcmp(text(1), "1") == 0 ? ", being delivered" : "",
                  *text(7) ? ": " : "", text(7));
        ++entries;
    }
    // Prints "1 entry" but "0 entries" or "2 entries".
    my_printf("%d entr%s in the queue\n", entries, entries == 1 ? "y" : "ies");
    return 0;
}

}  // namespace

int RunControlCommand(int argc, char **argv) {
    std::string command;
    // Everything after the first --control is joined with single spaces: "--control
    // DELETE_QUEUEITEM 42" gives "DELETE_QUEUEITEM 42".
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--control") != 0) continue;
        for (int j = i + 1; j < argc; ++j) command += (command.empty() ? "" : " ") + std::string(argv[j]);
        break;
    }
    // A CR or LF inside an argument would send more than one line to the control port, so such a
    // command gets the usage text instead.
    if (command.empty() || command.find_first_of("\r\n") != std::string::npos) {
        my_printf("Usage: %s --control COMMAND [ARGUMENT]\n"
                  "   QUEUE               list the queue entries\n"
                  "   FLUSH_MSGQUEUE      deliver every entry now\n"
                  "   DELETE_QUEUEITEM ID remove an entry that is not being delivered\n"
                  "   GET_QUEUEITEM ID    show an entry's queue file\n"
                  "   CLEAR_MSGQUEUE      remove every entry that is not being delivered\n"
                  "   GET_THREADCOUNT, PING, GET_TLSARECORD, RESTART_MSGQUEUE, APNS_NOTIFY ID\n",
                  argv[0]);
        return 1;
    }
    if (strcasecmp(command.c_str(), "QUEUE") == 0) return ShowQueue();

    Core::ResultPtr prefs(db->Query("SELECT control_port,control_secret FROM vq60_krv_prefs LIMIT 1"));
    char **row = prefs ? prefs->FetchRow() : nullptr;
    const int port = row && row[0] ? atoi(row[0]) : 0;
    const std::string secret = row && row[1] ? row[1] : "";
    // A missing row, a port of zero or less or an empty secret all mean no daemon has written its
    // port and secret.
    if (port <= 0 || secret.empty()) {
        my_printf("No control port is known: is the queue daemon running?\n");
        return 1;
    }
    std::string host = "127.0.0.1";
    const char *configured = cfg->Get("control_addr");
    in_addr address{};
    // As in the listener, control_addr is used only when it is a valid IPv4 address; otherwise the
    // loopback address is used.
    if (configured && *configured && inet_pton(AF_INET, configured, &address) == 1) host = configured;

    try {
        Core::Socket socket(host, port, kTimeoutSeconds, false);
        char line[4100];
        // The secret goes first; any answer not starting with +OK ends here with status 1.
        socket.Write(("AUTH " + secret + "\r\n").c_str());
        if (!socket.ReadLine(line, sizeof(line)) || strncmp(line, "+OK", 3) != 0) {
            my_printf("The control port refused the secret: is the queue daemon running?\n");
            return 1;
        }
        socket.Write((command + "\r\n").c_str());
        // A missing reply ends in the catch below like any other Core::Exception.
        if (!socket.ReadLine(line, sizeof(line))) throw Core::Exception("Control", "No reply");
        const std::string reply = TrimLineEnd(line);
        my_printf("%s\n", reply.c_str());
        const bool ok = reply.rfind("+OK", 0) == 0;
        // Only a successful GET_QUEUEITEM has a body after its status line, ended by a line
        // holding just a dot.
        if (ok && strncasecmp(command.c_str(), "GET_QUEUEITEM", 13) == 0) {
            bool lineStart = true;
            while (socket.ReadLine(line, sizeof(line))) {
                // lineStart tells whether the previous ReadLine ended a line, so a long line
                // arriving in pieces is neither taken for the end mark nor loses a dot in
                // mid-line; a dot that starts a line is removed.
                if (lineStart && strcmp(line, ".\r\n") == 0) break;
                const char *text = lineStart && line[0] == '.' ? line + 1 : line;
                my_printf("%s", text);
                const size_t length = strlen(line);
                lineStart = length > 0 && line[length - 1] == '\n';
            }
        }
        return ok ? 0 : 1;
    } catch (const Core::Exception &e) {
        my_printf("Cannot talk to the control port %s:%d: %s\n", host.c_str(), port, e.Text().c_str());
        return 1;
    }
}

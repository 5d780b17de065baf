// MSGQueue_Control - the queue daemon's control port, through which the
// webmail (and `korvane --control`) checks and steers the daemon.
//
// It runs on its own thread with its own database connection and serves
// up to kMaxConnections connections at once, one command at a time, from
// one poll loop: a slow client holds no other back.  Every line must be
// complete within 5 seconds of the previous answer (or the connect), and
// a connection must have authenticated within 10 seconds of its connect
// or be done; a line over 512 bytes is answered "-ERR Line too long" and
// dropped whole.  At each start it picks a port from 50000 on,
// makes a fresh 32-character secret from the system's random source and
// writes both to vq60_krv_prefs (control_port, control_secret), where
// clients read them.  It listens on 127.0.0.1 unless control_addr names
// another IPv4 address; then it logs that the secret crosses the network
// in the clear.  Commands that change or reveal anything need AUTH with the
// secret first (compared in constant time); a connection that fails AUTH
// three times is closed.  Setting `restart_msgqueue` ends the listener
// within a second; the daemon then shuts down.
//   listener, port, secret       msgqueue_control.cpp
//   one connection's commands    msgqueue_control_connection.cpp
//   one connection's lines, replies and deadlines
//                                msgqueue_control_io.cpp
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/thread_connection.h"
#include "net/socket.h"
#include "queue/msgqueue.h"

class APNSDispatcher;
class MSGQueue_Control_Connection;

class MSGQueue_Control : public QueueControlListener {
public:
    // To be made on the control thread: the connection is that thread's.
    explicit MSGQueue_Control(APNSDispatcher *dispatcher);
    ~MSGQueue_Control() override;
    MSGQueue_Control(const MSGQueue_Control &) = delete;
    MSGQueue_Control &operator=(const MSGQueue_Control &) = delete;

    // The first port from `port` to 65000 that binds on the listen address.
    // Throws Core::Exception("MSGQueue-Control", "No useable control port
    // found").
    void DeterminePort();
    // Listens and serves connections until `restart_msgqueue` is set or
    // accepting fails.  Throws Core::Exception for socket failures.
    void Run() override;
    // Sets `restart_msgqueue`.
    void End() override { restart_msgqueue = true; }
    // Takes an accepted connection into the set served.  When the set is
    // full, the oldest connection that has not authenticated makes room
    // (closed without a reply); when every one has, the newcomer is closed.
    void ProcessConnection(int socket, sockaddr_in *peer);
    // True when `port` can be bound on the listen address.
    bool CheckPortStatus(int port);

    std::atomic<bool> restart_msgqueue{false};
    int listenSocket = -1;
    int port = 50000;
    in_addr listenAddress{};
    int backlog = 5;
    std::string secret;

    static constexpr size_t kMaxConnections = 16;

private:
    // One round of the loop: waits up to a second for the listener and the
    // connections, serves what is ready and drops what is overdue.
    void Serve();

    Core::ThreadConnection connection_;
    APNSDispatcher *dispatcher_;
    std::vector<std::unique_ptr<MSGQueue_Control_Connection>> connections_;
};

// One client of the control port.  Its descriptor is only read and written
// without waiting: input is gathered until a line is whole, replies wait
// in an output buffer until the client takes them, and the poll loop asks
// Events() and Deadline() what to wait for.
class MSGQueue_Control_Connection {
public:
    using Clock = std::chrono::steady_clock;

    // Seconds for a whole line after the previous answer (or the connect),
    // and for the client to take a pending reply.
    static constexpr int kLineSeconds = 5;
    // Seconds from the connect to a successful AUTH.
    static constexpr int kAuthSeconds = 10;
    // Longest line, line end included.
    static constexpr size_t kLineBytes = 512;

    MSGQueue_Control_Connection(int socket, const std::string &secret, Core::MySQL_DB *db,
                                APNSDispatcher *dispatcher);
    ~MSGQueue_Control_Connection();
    MSGQueue_Control_Connection(const MSGQueue_Control_Connection &) = delete;
    MSGQueue_Control_Connection &operator=(const MSGQueue_Control_Connection &) = delete;

    // Serves this connection alone until it ends.
    void Process();
    // Answers one line; false when the connection must close.
    bool ProcessRequestLine(const char *line);

    // What to poll for: input while nothing waits to go out, output while
    // something does.
    int Descriptor() const { return socket_.Descriptor(); }
    short Events() const;
    // Acts on what poll reported; false when the connection is done.
    bool Serve(short revents);
    // When the connection is overdue (a line or a reply not done in time,
    // no AUTH in time); it is then closed without a reply.
    Clock::time_point Deadline() const;
    bool Authenticated() const { return authenticated_; }
    Clock::time_point Opened() const { return opened_; }
    // Sends what the output buffer still holds, without waiting.
    void FlushNow();

private:
    void Reply(const std::string &text);
    void Send(const std::string &bytes) { output_ += bytes; }
    // Reads what has arrived; false at the end of the stream or an error.
    bool Receive();
    // Answers the whole lines received; false when the connection must
    // close once its replies are out.
    bool AnswerLines();
    bool Auth(const std::string &given);
    void DeleteQueueItem(int id);
    void GetQueueItem(int id);
    void FlushQueue();
    void ClearQueue();
    void TLSARecord();
    void Notify(int subscription);

    Core::Socket socket_;
    // Set when the connection is to close once its replies are out.
    bool stop_ = false;
    std::string secret_;
    Core::MySQL_DB *db_;
    bool authenticated_ = false;
    int failedAuths_ = 0;
    APNSDispatcher *dispatcher_;
    std::string input_;
    std::string output_;
    // Inside a line over kLineBytes, whose rest is dropped up to its end.
    bool overlong_ = false;
    Clock::time_point opened_;
    // The last answer, or the last bytes the client took of a reply.
    Clock::time_point progress_;
};

extern MSGQueue_Control *cMSGQueue_Control_Instance;
extern MSGQueue_Control_Connection *cMSGQueue_Control_Connection_Instance;

// `korvane --control COMMAND [ARGUMENT]`: one command to the running
// daemon's control port, with the port and secret from vq60_krv_prefs.
// Prints the reply; the exit status is 0 for "+OK", 1 otherwise.
int RunControlCommand(int argc, char **argv);

// Makes the queue daemon run this control listener.
void InstallQueueControl();

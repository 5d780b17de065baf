// MSGQueue_Control - the queue daemon's control port, through which the
// webmail (and `korvane --control`) checks and steers the daemon.
//
// It runs on its own thread with its own database connection and serves
// one connection at a time.  At each start it picks a port from 50000 on,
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
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/thread_connection.h"
#include "net/socket.h"
#include "queue/msgqueue.h"

class APNSDispatcher;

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
    void ProcessConnection(int socket, sockaddr_in *peer);
    // True when `port` can be bound on the listen address.
    bool CheckPortStatus(int port);

    std::atomic<bool> restart_msgqueue{false};
    int listenSocket = -1;
    int port = 50000;
    in_addr listenAddress{};
    int backlog = 5;
    std::string secret;

private:
    Core::ThreadConnection connection_;
    APNSDispatcher *dispatcher_;
};

class MSGQueue_Control_Connection {
public:
    MSGQueue_Control_Connection(int socket, const std::string &secret, Core::MySQL_DB *db,
                                APNSDispatcher *dispatcher);
    ~MSGQueue_Control_Connection();
    MSGQueue_Control_Connection(const MSGQueue_Control_Connection &) = delete;
    MSGQueue_Control_Connection &operator=(const MSGQueue_Control_Connection &) = delete;

    // Reads and answers lines until the client quits, stays silent for 5
    // seconds, a read fails, or the stop flag is set.
    void Process();
    // Answers one line; false when the connection must close.
    bool ProcessRequestLine(const char *line);

private:
    void Reply(const std::string &text);
    bool Auth(const std::string &given);
    void DeleteQueueItem(int id);
    void GetQueueItem(int id);
    void FlushQueue();
    void ClearQueue();
    void TLSARecord();
    void Notify(int subscription);

    Core::Socket socket_;
    bool stop_ = false;
    std::string secret_;
    Core::MySQL_DB *db_;
    bool authenticated_ = false;
    int failedAuths_ = 0;
    APNSDispatcher *dispatcher_;
};

extern MSGQueue_Control *cMSGQueue_Control_Instance;
extern MSGQueue_Control_Connection *cMSGQueue_Control_Connection_Instance;

// `korvane --control COMMAND [ARGUMENT]`: one command to the running
// daemon's control port, with the port and secret from vq60_krv_prefs.
// Prints the reply; the exit status is 0 for "+OK", 1 otherwise.
int RunControlCommand(int argc, char **argv);

// Makes the queue daemon run this control listener.
void InstallQueueControl();

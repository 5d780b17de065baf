// Core::ThreadConnection - the database connection of one secondary thread.
//
// The start-up connection `db` belongs to the main thread.  Every other
// thread that may touch the database (the queue daemon's workers today; the
// control thread, the push dispatcher and the outbound session pool next)
// creates one ThreadConnection at its entry point and keeps it for its
// whole life: the scope registers the client library's per-thread state,
// makes `db` of this thread point at its own connection, and undoes both
// when it ends.  The connection connects at its first statement, so a
// database that is away costs the thread nothing until it has something to
// say (and creating the scope never throws for that reason).
//
// A thread without a scope has no `db`; Utils::Conn() and the plugin
// interface's GetMySQLConnection() refuse it with a Core::Exception instead
// of handing out the main thread's connection.
//
// The client library itself is initialised and ended once per process, by
// Utils::Init and Utils::UnInit.
#pragma once

#include <memory>

namespace Core {

class MySQL_DB;

class ThreadConnection {
public:
    // Uses the configuration's mysql_host, mysql_user, mysql_pass, mysql_db
    // and mysql_sock; `cfg` must exist.
    ThreadConnection();
    ~ThreadConnection();
    ThreadConnection(const ThreadConnection &) = delete;
    ThreadConnection &operator=(const ThreadConnection &) = delete;

    MySQL_DB &connection() { return *connection_; }

private:
    std::unique_ptr<MySQL_DB> connection_;
};

// True in the process's main thread (the one that owns the start-up
// connection).
bool IsMainThread();

}  // namespace Core

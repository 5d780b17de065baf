/*
 * Gives a secondary thread its own database connection for its scope: the client library's thread
 * state is registered first, then `db` points at the new connection, and the destructor undoes
 * both in reverse.
 */
#include "core/thread_connection.h"

#include <mysql.h>
#include <unistd.h>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"

namespace Core {

// The main thread is the one whose thread id equals the process id.
bool IsMainThread() { return gettid() == getpid(); }

ThreadConnection::ThreadConnection() {
    mysql_thread_init();
    connection_ = std::make_unique<MySQL_DB>(cfg->Get("mysql_host"), cfg->Get("mysql_user"), cfg->Get("mysql_pass"),
                                             cfg->Get("mysql_db"), cfg->Get("mysql_sock"), true, false);
    db = connection_.get();
}

ThreadConnection::~ThreadConnection() {
    db = nullptr;
    connection_.reset();
    mysql_thread_end();
}

}  // namespace Core

// Core::Utils: construction, the library set-up of the start sequence, the
// random lock, and the plugin-visible accessors and I/O wrappers.
#include "utils.h"

#include <mysql.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "config.h"
#include "exception.h"
#include "globals.h"
#include "mysql_db.h"
#include "session_io.h"
#include "thread_connection.h"

namespace Core {

namespace {
std::mutex g_randLock;
}

int ts_rand() {
    std::lock_guard<std::mutex> lock(g_randLock);
    return rand();
}

void SeedRandom() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    std::lock_guard<std::mutex> lock(g_randLock);
    srand(static_cast<unsigned>(tv.tv_sec * 1000 + tv.tv_usec / 1000) ^
          (static_cast<unsigned>(getpid()) << 16));
}

Utils::Utils() = default;

Utils::~Utils() {
    if (initialised_) UnInit();
}

void Utils::Init() {
    // No teardown of the library's tables at exit: it only gives memory
    // back that the process gives up anyway, and in a child forked by the
    // launcher it would copy every page of them first.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                         OPENSSL_INIT_NO_ATEXIT,
                     nullptr);
#ifdef KORVANE_STATIC_MARIADB
    // Without a default TCP port the client library looks "mysql" up in the
    // services database at its set-up, for connections that name no port.
    // The port it would find (3306, or MYSQL_TCP_PORT) is set here instead.
    if (mysql_port == 0) {
        const char *port = getenv("MYSQL_TCP_PORT");
        mysql_port = port ? static_cast<unsigned>(atoi(port)) : MYSQL_PORT;
    }
#endif
    if (mysql_library_init(0, nullptr, nullptr) != 0)
        throw Exception("Failed to initialize MySQL library");
    SeedRandom();
    CompilePatterns();
    initialised_ = true;
}

void Utils::UnInit() {
    mysql_library_end();
    FreePatterns();
    initialised_ = false;
}

namespace {
Korvane::MSGQueue *(*g_newMSGQueue)() = nullptr;
Korvane::Mail *(*g_newMail)() = nullptr;
}  // namespace

void Utils::SetObjectFactories(Korvane::MSGQueue *(*newMSGQueue)(), Korvane::Mail *(*newMail)()) {
    g_newMSGQueue = newMSGQueue;
    g_newMail = newMail;
}

Korvane::MSGQueue *Utils::CreateMSGQueueInstance() {
    if (!g_newMSGQueue) throw Exception("No queue in this build");
    return g_newMSGQueue();
}

Korvane::Mail *Utils::CreateMailInstance() {
    if (!g_newMail) throw Exception("No message parser in this build");
    return g_newMail();
}

MySQL_DB *Utils::Conn() const {
    if (::db) return ::db;
    // The process's start-up connection is never borrowed by another thread:
    // a thread that talks to the database holds a ThreadConnection.  (A
    // Utils object of the thread's own may carry the thread's connection.)
    if (this == ::utils && !IsMainThread())
        throw Exception("MySQL", "no database connection for this thread");
    return db_;
}

Korvane::MySQL_DB *Utils::GetMySQLConnection() { return Conn(); }
Korvane::Config *Utils::GetConfig() { return cfg; }

int Utils::IO_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = my_vprintf(format, args);
    va_end(args);
    return n;
}

size_t Utils::IO_fwrite(const void *data, size_t size, size_t count, FILE *file) {
    return my_fwrite(data, size, count, file);
}

char *Utils::IO_fgets(char *buffer, int length, FILE *file) { return my_fgets(buffer, length, file); }

size_t Utils::IO_fread(void *buffer, size_t size, size_t count, FILE *file) {
    return my_fread(buffer, size, count, file);
}

}  // namespace Core

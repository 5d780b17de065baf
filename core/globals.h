// Process-wide objects and session I/O state.
//
// `utils`, `cfg`, `db` and `PluginMgr` are created by the start sequence
// and live until shutdown; every subsystem reaches them through these
// pointers.  The session I/O state belongs to the single session thread of
// a protocol process and names the current session (core/session.h): it
// is cleared when a session begins and when it ends.
#pragma once

#include <cstdint>
#include <cstdio>

typedef struct ssl_st SSL;

namespace Core {
class Utils;
class Config;
class MySQL_DB;
class PluginManager;
}  // namespace Core

extern Core::Utils *utils;
extern Core::Config *cfg;
// The database connection of the calling thread: the process-wide one in
// the main thread; threads that talk to the database set their own.
extern thread_local Core::MySQL_DB *db;
extern Core::PluginManager *PluginMgr;

extern FILE *fpKRVLog;          // log file, or null: log to vq60_krv_logs
extern bool bIO_SSL;            // a TLS session is active on stdin/stdout
extern SSL *ssl;                // that session (owned by the server stream)
extern uint64_t iTrafficIn;     // bytes read from the client
extern uint64_t iTrafficOut;    // bytes written to the client

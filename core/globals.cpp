/*
 * Definitions of the shared pointers and session I/O state, each starting null, false or zero.
 */
#include "globals.h"

Core::Utils *utils = nullptr;
Core::Config *cfg = nullptr;
thread_local Core::MySQL_DB *db = nullptr;
Core::PluginManager *PluginMgr = nullptr;

FILE *fpKRVLog = nullptr;
bool bIO_SSL = false;
SSL *ssl = nullptr;
uint64_t iTrafficIn = 0;
uint64_t iTrafficOut = 0;

// Core::Utils - the program's utility object.
//
// One instance (`utils`) per process.  It implements the plugin-visible
// Korvane::Utils interface and gathers the shared helpers of the core:
// text and encoding utilities, formatting, session I/O wrappers, server
// TLS, peer queries, accounts, failban and abuse points.  Texts returned as
// `char *` are malloc'd and freed by the caller.  Operations that talk to
// the database use the connection handed over with SetMySQLConnection().
#pragma once

#include <cstdarg>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../plugin_api/utils.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct pcre2_real_code_8 pcre2_code_8;

namespace Core {

class MySQL_DB;
class IPAddress;

// Compiled once by CompilePatterns() at start-up, freed by FreePatterns().
extern pcre2_code_8 *pMailPattern;
extern pcre2_code_8 *pIPPattern;
extern pcre2_code_8 *pHeaderPattern;
extern pcre2_code_8 *pMsgIdPattern;

class Utils : public Korvane::Utils {
public:
    Utils();
    ~Utils() override;

    // Library and lock set-up of the start sequence, and its undoing.
    void Init();
    void UnInit();
    void SetMySQLConnection(MySQL_DB *connection) { db_ = connection; }

    // --- Korvane::Utils -----------------------------------------------
    char *Base64Encode(const char *data, bool modified, int length) override;
    char *Base64Decode(const char *text, bool modified, int *length) override;
    bool StrToBool(const char *text) override;
    char *StrToLower(char *text) override;
    char *StrToUpper(char *text) override;
    bool FileExists(const char *path) override;
    int64_t FileSize(const char *path) override;
    void MakeRandomKey(char *buffer, int length) override;
    char *PrintF(const char *format, ...) override;
    char *GetPeerAddress(bool ignoreIPLogSetting) override;
    char *MailPath(int id, const char *extension, bool create) override;
    int GetAlias(const char *address) override;
    int LookupUser(const char *address, bool includeDeleted) override;
    void MilliSleep(unsigned int milliseconds) override;
    bool Touch(const char *path) override;
    const char *GetHostByAddr(const char *address, bool *resolved) override;
    void PostEvent(int userId, int type, int param1, int param2) override;
    int GetTimeZone() override;
    Korvane::MySQL_DB *GetMySQLConnection() override;
    Korvane::Config *GetConfig() override;
    Korvane::MSGQueue *CreateMSGQueueInstance() override;
    Korvane::Mail *CreateMailInstance() override;
    const char *GetQueueStateFilePath() override;
    const char *GetQueueDir() override;
    int IO_printf(const char *format, ...) override;
    size_t IO_fwrite(const void *data, size_t size, size_t count, FILE *file) override;
    char *IO_fgets(char *buffer, int length, FILE *file) override;
    size_t IO_fread(void *buffer, size_t size, size_t count, FILE *file) override;

    // --- Formatting -----------------------------------------------------
    static char *VPrintF(const char *format, va_list args);
    // Allocates or ends the process with "Out of memory ..." and status 1.
    static void *SafeMalloc(size_t size);

    // --- Text and encoding ---------------------------------------------
    static std::string MD5(const std::string &data);
    static std::string Trim(std::string &text, const std::string &characters);
    static std::string RTrim(std::string &text, const std::string &characters);
    static void ExplodeOutsideOfQuotation(std::string text, std::vector<std::string> &parts,
                                          char separator, bool keepQuotes);
    static std::string PCREEscape(const std::string &text);
    static bool Match(std::string pattern, const std::string &subject, bool caseless);
    static bool DomainMatches(const std::string &a, const std::string &b);
    static bool IsNumeric(const std::string &text);
    static void CompilePatterns();
    static void FreePatterns();

    // --- Server TLS and peer -------------------------------------------
    bool TLSAvailable();
    bool BeginTLS(SSL_CTX *context, char *message, int timeout);
    static void SetTLSDHParams(SSL_CTX *ctx, const char *dhFile);
    static bool SetSocketRecvTimeout(int socket, int seconds);
    unsigned short GetPeerPort();

    // --- Accounts ---------------------------------------------------------
    void InitializeIMAPUIDs();

private:
    MySQL_DB *db_ = nullptr;
    bool initialised_ = false;
};

// rand() under the process-wide random lock.
int ts_rand();

}  // namespace Core

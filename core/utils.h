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
#include <string_view>
#include <vector>

#include "../plugin_api/utils.h"
#include "account.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct pcre2_real_code_8 pcre2_code_8;

namespace Core {

class MySQL_DB;
class IPAddress;
class LodestoreClient;
class BlobStorageProvider;

// The Base64 alphabets: standard, and the IMAP mailbox-name one.
extern const char base64_table[65];
extern const char base64_table_m[65];

// Failban types, one bit each.  A row belongs to one type; queries may ask
// for several (SMTP checks kFailbanSMTPAuth | kFailbanSMTPRecipient).
constexpr char kFailbanPOP3 = 1;           // also the FTP login
constexpr char kFailbanIMAP = 2;
constexpr char kFailbanSMTPAuth = 4;
constexpr char kFailbanSMTPRecipient = 8;  // rejected recipients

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
    // The factories behind CreateMSGQueueInstance and CreateMailInstance;
    // set once by the program (and by tests) before they are used.
    static void SetObjectFactories(Korvane::MSGQueue *(*newMSGQueue)(), Korvane::Mail *(*newMail)());
    // The connection of the calling thread: its own (`db`) where it has
    // one, else the one handed over at start-up.  Threads never share one.
    MySQL_DB *Conn() const;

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
    // Objects of the layers above core, made by the factories the program
    // registers before start-up (SetObjectFactories).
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
    // Byte-wise equality ignoring ASCII case.
    static bool EqualsIgnoringCase(std::string_view a, std::string_view b);
    static bool IsNumeric(const std::string &text);
    // A SASL PLAIN response (Base64 of "authzid NUL user NUL password"):
    // the user and the password; the authorisation identity and anything
    // after a third NUL are ignored.  A response without the NULs yields
    // empty values.
    void ParseIMAPAuthPlain(std::string token, std::string &user, std::string &password);
    static void CompilePatterns();
    static void FreePatterns();

    // --- Server TLS and peer -------------------------------------------
    bool TLSAvailable();
    // The SHA-256 digest of the server certificate's public key
    // (SubjectPublicKeyInfo, DER) in 64 upper-case hex digits: the data of
    // a "3 1 1" TLSA record.  Empty when the certificate cannot be read.
    std::string CertHash();
    // The handshake on the server stream with `context`, or when null the
    // context PrepareServerTLS kept, or else one built for this call.
    bool BeginTLS(SSL_CTX *context, char *message, int timeout);
    // Builds the server context once for every later BeginTLS of the process
    // (a second call replaces it); false, with `message` (56 bytes) and the
    // old context kept, when it cannot be built.
    bool PrepareServerTLS(char *message);
    static void SetTLSDHParams(SSL_CTX *ctx, const char *dhFile);
    static bool SetSocketRecvTimeout(int socket, int seconds);
    unsigned short GetPeerPort();

    // --- Push notifications ----------------------------------------------
    // The push topic: the "UID" attribute of the subject of the certificate
    // in `apns_certificate`; empty (and logged) when there is none.
    std::string GetAPNSTopic();

    // --- Accounts ---------------------------------------------------------
    // Account ids: > 0 a user, < 0 a negated workgroup id, 0 none.
    void InitializeIMAPUIDs();
    bool IsValidSenderAddressForUser(int userId, const char *address);
    // The configured or database domains plus the alias domains of groups
    // (and users, where the users table has them).
    void GetLocalDomains(std::set<std::string> &domains);
    // Trims `address` in place, then matches it against the `blocked`
    // patterns ("*" stands for one or more characters, case-insensitive).
    bool IsRecipientBlocked(std::string &address);
    // The sending limit: false when `recipients` more would exceed
    // `maxRecipients` within the last `timeFrameMinutes`.  *alreadySent
    // receives the recipients counted in the time frame.
    bool MaySendMail(int userId, int recipients, int maxRecipients, int timeFrameMinutes,
                     int *alreadySent);
    unsigned long AddSendStat(int userId, int recipients);
    std::string GetUserPref(int userId, const std::string &key, const std::string &defaultValue);
    // A "KorvaneAdmin" option of the user's group.
    std::string GetGroupOption(int userId, const std::string &key,
                               const std::string &defaultValue);
    // The password check of every login as a yes/no answer (Authenticate
    // in account.h has the account and the reason).  The account is named
    // by `userId` when it is above 0, otherwise by `email`; IMAP accepts
    // either.  Returns the user id, or 0.
    int CheckPassword(LoginService service, int userId, const char *email, const char *password);
    // "%a, %d %b %Y %H:%M:%S +0000" in UTC, with English names.
    static std::string TimeToString(long unixTime);

    // --- Failban and abuse points -------------------------------------------
    // True when `address` is banned for one of the `types` (bits).
    bool Failban_IsBanned(const IPAddress &address, char types);
    // Counts one failure of `type`; true when the address has now reached
    // the limit within the window.
    bool Failban_LoginFailed(const IPAddress &address, char type);
    // Records abuse points of `type` for the user; `commentFormat` follows
    // the printf rules.
    void AddAbusePoint(int userId, int type, const char *commentFormat, ...)
        __attribute__((format(printf, 4, 5)));
    // A setting of the abuse type's `prefs`; empty when there is none.
    std::string GetAbuseTypeConfig(int type, const std::string &key);
    // Empties the abuse caches, so that the next session of a process that
    // serves several reads them afresh.
    void ForgetAbuseCaches();

    // --- Message store ------------------------------------------------------
    // The raw message `mailId` (of `userId` when >= 1), positioned at its
    // start, or null; the caller closes it.  `node` is the user's storage
    // node client or null.
    FILE *GetMessageFP(int mailId, int userId, LodestoreClient *node);
    // A provider bound to `userId` (when >= 1), or null; the caller deletes it.
    BlobStorageProvider *CreateBlobStorageProvider(int provider, int userId);
    bool DeleteBlob(int provider, int type, int id, int userId);
    char *GetAlterMimePath();

private:
    bool AbuseProtectionEnabled(int userId);
    int AbusePointsOfType(int type);

    MySQL_DB *db_ = nullptr;
    bool initialised_ = false;

    // Abuse point caches, filled on first use, emptied between sessions.
    std::mutex abuseLock_;
    std::map<int, bool> abuseProtection_;
    std::map<int, int> abusePoints_;
    std::map<int, std::map<std::string, std::string>> abuseTypePrefs_;
};

// rand() under the process-wide random lock.
int ts_rand();
// Seeds ts_rand from the time and the process id: at start, and in every
// process forked from one that was seeded, which would repeat its numbers.
void SeedRandom();

}  // namespace Core

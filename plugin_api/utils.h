// Korvane::Utils - the program's utility object as plugins see it.
//
// Binary contract with plugins: the virtual slots below (after the two
// destructor slots) are fixed and must never be reordered.  Texts returned
// as `char *` are allocated with malloc and freed by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "config.h"
#include "mail.h"
#include "msgqueue.h"
#include "mysql.h"

namespace Korvane {

class Utils {
public:
    virtual ~Utils();

    virtual char *Base64Encode(const char *data, bool modified, int length) = 0;
    virtual char *Base64Decode(const char *text, bool modified, int *length) = 0;
    virtual bool StrToBool(const char *text) = 0;
    virtual char *StrToLower(char *text) = 0;
    virtual char *StrToUpper(char *text) = 0;
    virtual bool FileExists(const char *path) = 0;
    virtual int64_t FileSize(const char *path) = 0;
    virtual void MakeRandomKey(char *buffer, int length) = 0;
    virtual char *PrintF(const char *format, ...) = 0;
    virtual char *GetPeerAddress(bool ignoreIPLogSetting) = 0;
    virtual char *MailPath(int id, const char *extension, bool create) = 0;
    virtual int GetAlias(const char *address) = 0;
    virtual int LookupUser(const char *address, bool includeDeleted) = 0;
    virtual void MilliSleep(unsigned int milliseconds) = 0;
    virtual bool Touch(const char *path) = 0;
    virtual const char *GetHostByAddr(const char *address, bool *resolved) = 0;
    virtual void PostEvent(int userId, int type, int param1, int param2) = 0;
    virtual int GetTimeZone() = 0;
    virtual MySQL_DB *GetMySQLConnection() = 0;
    virtual Config *GetConfig() = 0;
    virtual MSGQueue *CreateMSGQueueInstance() = 0;
    virtual Mail *CreateMailInstance() = 0;
    virtual const char *GetQueueStateFilePath() = 0;
    virtual const char *GetQueueDir() = 0;
    virtual int IO_printf(const char *format, ...) = 0;
    virtual size_t IO_fwrite(const void *data, size_t size, size_t count, FILE *file) = 0;
    virtual char *IO_fgets(char *buffer, int length, FILE *file) = 0;
    virtual size_t IO_fread(void *buffer, size_t size, size_t count, FILE *file) = 0;
};

}  // namespace Korvane

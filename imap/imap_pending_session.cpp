// Placeholder for the session and its commands while they are written.
#include "core/session_io.h"
#include "imap.h"
#include "store/lodestore_client.h"

// No session instance is set up, and the command stamp and timeout both start at 0.
IMAP *cIMAP_Instance = nullptr;
time_t g_lastIMAPCommand = 0;
int g_imapTimeout = 0;
bool g_imapMySQLClose = false;
// Each folder-name buffer holds 128 chars, starting with its default name.
char _szIMAPFolderName_SENT[128] = "Sent";
char _szIMAPFolderName_SPAM[128] = "Spam";
char _szIMAPFolderName_DRAFTS[128] = "Drafts";
char _szIMAPFolderName_TRASH[128] = "Trash";

IMAP::IMAP() {}
IMAP::~IMAP() {}
// Only the untagged BYE is written; Run returns without reading any command.
void IMAP::Run() { my_printf("* BYE IMAP not available in this build\r\n"); }
// The answer is false for every line.
bool IMAP::ProcessLine(char *) { return false; }
void IMAP::OnSignal(int) {}
void IMAP::Login(char *) {}
void IMAP::Authenticate(char *) {}
void IMAP::StartTLS(char *) {}
void IMAP::Logout() {}
void IMAP::Check() {}
void IMAP::Capability() {}
void IMAP::Noop() {}
void IMAP::Log(int, const char *, ...) {}
void IMAP_SignalHandler(int) {}

namespace IMAPHelper {
// The parsers return no tokens, IsList says no, and both trims give back the text as it was.
std::vector<std::string> ParseLine(const char *, bool) { return {}; }
std::vector<std::string> ParseList(const char *) { return {}; }
bool IsList(const char *) { return false; }
std::string Trim(const std::string &text) { return text; }
std::string RTrim(const std::string &text) { return text; }
void PrintLiteralString(const std::string &) {}
}  // namespace IMAPHelper

namespace Core {
// The session is created through the IMAP constructor, and ownership passes to the caller as a
// SessionServer.
std::unique_ptr<SessionServer> CreateIMAPServer() { return std::make_unique<IMAP>(); }
}  // namespace Core

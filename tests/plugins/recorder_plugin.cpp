// A plugin for the plugin tests: it appends one line per event to the file
// named by KRV_PLUGIN_LOG, starting with the line "opened <name>" written
// when its library is opened.  Where a hook may change a result, it does
// so only when asked through the environment: KRV_PLUGIN_CLASS (the
// classification of every SMTP peer), KRV_PLUGIN_FILTER (a header put
// before every message read), KRV_PLUGIN_SIGNATURE (the signature text),
// KRV_PLUGIN_SESSION_STATE (at a login, record the process, the peer and
// what the database connection holds, then leave state behind: a session
// variable and a user lock; at the session's end a table lock over an
// open transaction with a row in `krv_probe`);
// "plugin-alias@example.test" always names user 1.  Built several times with different
// definitions: PLUGIN_NAME, PLUGIN_VERSION (the interface version it
// claims) and NO_DESTROY (leaves out DestroyPluginInstance).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvane.h"

namespace {

void Record(const std::string &line) {
    const char *path = getenv("KRV_PLUGIN_LOG");
    if (!path) return;
    if (FILE *f = fopen(path, "a")) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

const bool kOpened = (Record(std::string("opened ") + PLUGIN_NAME), true);

// The first field of the first row of `statement`, or "failed".
std::string Ask(Korvane::MySQL_DB *db, const char *statement) {
    try {
        Korvane::MySQL_Result *result = db->Query("%s", statement);
        char **row = result ? result->FetchRow() : nullptr;
        std::string value = row && row[0] ? row[0] : "NULL";
        delete result;
        return value;
    } catch (...) {
        return "failed";
    }
}

void Run(Korvane::MySQL_DB *db, const char *statement) {
    try {
        delete db->Query("%s", statement);
    } catch (...) {
        Record(std::string("statement failed: ") + statement);
    }
}

class Recorder : public Korvane::Plugin {
public:
    Recorder() {
        name = PLUGIN_NAME;
        title = "Recorder " PLUGIN_NAME;
        version = "1.0";
        author = "Test";
        author_website = "https://example.test/";
        update_url = "";
    }
    void OnLoad(const char *file) override {
        Korvane::Plugin::OnLoad(file);
        Record(std::string(PLUGIN_NAME " load ") + file + (utils ? " with utils" : " without utils"));
    }
    void OnStartup() override { Record(PLUGIN_NAME " startup"); }
    void OnShutdown() override { Record(PLUGIN_NAME " shutdown"); }
    void OnUserLogin(int userId, const char *login, const char *) override {
        Record(std::string(PLUGIN_NAME " login ") + std::to_string(userId) + " " + login);
        if (!getenv("KRV_PLUGIN_SESSION_STATE")) return;
        Korvane::MySQL_DB *db = utils->GetMySQLConnection();
        const char *peer = utils->GetPeerAddress(true);
        Record(std::string(PLUGIN_NAME " state pid=") + std::to_string(getpid()) + " peer=" + (peer ? peer : "-") +
               " variable=" + Ask(db, "SELECT IFNULL(@krv_leak,'-')") +
               " transaction=" + Ask(db, "SELECT @@in_transaction") +
               " userlock=" + Ask(db, "SELECT IFNULL(IS_USED_LOCK('krv_probe')=CONNECTION_ID(),0)") +
               " tables=" + (Ask(db, "SELECT COUNT(*) FROM vq60_users") == "failed" ? "locked" : "free"));
        Run(db, "SET @krv_leak='left behind'");
        Run(db, "DO GET_LOCK('krv_probe',0)");
    }
    void OnSessionEnd() override {
        Record(PLUGIN_NAME " session end");
        if (!getenv("KRV_PLUGIN_SESSION_STATE")) return;
        Korvane::MySQL_DB *db = utils->GetMySQLConnection();
        Run(db, "SET autocommit=0");
        Run(db, "LOCK TABLES krv_probe WRITE, vq60_krv_logs WRITE, vq60_krv_stats WRITE");
        Run(db, "INSERT INTO krv_probe VALUES(1)");
    }
    int ClassifyPeerIPv4(uint32_t address) override {
        const unsigned char *b = reinterpret_cast<const unsigned char *>(&address);
        Record(std::string(PLUGIN_NAME " classify ") + std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
               std::to_string(b[2]) + "." + std::to_string(b[3]));
        const char *forced = getenv("KRV_PLUGIN_CLASS");
        return forced ? atoi(forced) : 0;
    }
    bool AddOutboundSignature(int userId, const char *separator, FILE *file) override {
        Record(std::string(PLUGIN_NAME " signature ") + std::to_string(userId));
        const char *text = getenv("KRV_PLUGIN_SIGNATURE");
        if (!text) return false;
        fprintf(file, "%s\n%s\n", separator, text);
        return true;
    }
    FILE *FilterMessageFP(FILE *message) override {
        Record(PLUGIN_NAME " filter");
        const char *header = getenv("KRV_PLUGIN_FILTER");
        if (!header || !message) return nullptr;
        FILE *copy = tmpfile();
        if (!copy) return nullptr;
        fprintf(copy, "%s\r\n", header);
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), message)) > 0) fwrite(buffer, 1, n, copy);
        rewind(copy);
        return copy;
    }
    int LookupUserHook(const char *address) override {
        Record(std::string(PLUGIN_NAME " lookup ") + address);
        return strcmp(address, "plugin-alias@example.test") == 0 ? 1 : 0;
    }
    void PrintUsage() override { utils->IO_printf("   --recorder        Recorder test mode\n"); }
    bool HandleCommandLine(int argc, char **argv, int *exitStatus) override {
        for (int i = 1; i < argc; ++i)
            if (strcmp(argv[i], "--recorder") == 0) {
                *exitStatus = 7;
                return true;
            }
        return false;
    }
};

}  // namespace

extern "C" int GetPluginInterfaceVersion() { return PLUGIN_VERSION; }
extern "C" Korvane::Plugin *CreatePluginInstance() { return kOpened ? new Recorder() : nullptr; }
#ifndef NO_DESTROY
extern "C" void DestroyPluginInstance(Korvane::Plugin *plugin) {
    Record(plugin->name + " destroyed");
    delete plugin;
}
#endif

// A plugin for the plugin tests: it appends one line per event to the file
// named by KRV_PLUGIN_LOG, starting with the line "opened <name>" written
// when its library is opened.  Where a hook may change a result, it does
// so only when asked through the environment: KRV_PLUGIN_CLASS (the
// classification of every SMTP peer), KRV_PLUGIN_FILTER (a header put
// before every message read), KRV_PLUGIN_SIGNATURE (the signature text);
// "plugin-alias@example.test" always names user 1.  Built several times with different
// definitions: PLUGIN_NAME, PLUGIN_VERSION (the interface version it
// claims) and NO_DESTROY (leaves out DestroyPluginInstance).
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
    }
    void OnSessionEnd() override { Record(PLUGIN_NAME " session end"); }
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

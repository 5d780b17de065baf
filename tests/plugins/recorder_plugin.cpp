// A plugin for the plugin tests: it appends one line per event to the file
// named by KRV_PLUGIN_LOG, starting with the line "opened <name>" written
// when its library is opened.  Built several times with different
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
        return 0;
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

// Core::PluginManager - the loaded plugins and the walks over their hooks.
//
// Init() loads the shared objects of the plugins folder of the base
// directory and keeps the webmail's plugin table (vq60_krv_mods) in step
// with that folder; the administrator switches plugins on and off there.
// A plugin whose row is inactive is not opened at all, so none of its code
// runs; one that cannot be loaded is logged and skipped.  Every call site
// walks the active plugins in load order.  The destructor destroys every
// plugin object and closes its library.
//   loading and the table     plugin_loader.cpp
//   hook walks, the list      plugin_manager.cpp
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../plugin_api/plugin.h"

namespace Core {

struct PluginEntry {
    Korvane::Plugin *plugin = nullptr;
    GetPluginInterfaceVersion_t getVersion = nullptr;
    CreatePluginInstance_t create = nullptr;
    DestroyPluginInstance_t destroy = nullptr;
    bool active = false;
    void *library = nullptr;
};

// One row of vq60_krv_mods; `changed` marks rows to be written back.
struct PluginDBEntry {
    std::string filename, name, title, version, author, author_website, update_url;
    bool active = true;
    bool changed = false;
};

class PluginManager {
public:
    PluginManager() = default;
    ~PluginManager();
    PluginManager(const PluginManager &) = delete;
    PluginManager &operator=(const PluginManager &) = delete;

    void Init();
    void ShowPluginList();
    int ActiveCount() const;

    // Hook walks.
    void OnStartup();
    void OnShutdown();
    void PrintUsage();
    // True when at least one plugin handled the command line.
    bool HandleCommandLine(int argc, char **argv, int *exitStatus);
    void OnSessionEnd();
    void OnUserLogin(int userId, const char *login, const char *password);
    int ClassifyPeerIPv4(uint32_t address);
    int ClassifyPeerIPv6(const unsigned char *address);
    bool AddOutboundSignature(int userId, const char *separator, FILE *signatureFile);
    FILE *FilterMessageFP(FILE *message);
    int LookupUserHook(const char *address);

private:
    void LoadPlugin(const std::string &directory, const std::string &fileName);
    void SyncPluginDB(const std::string &directory);
    PluginDBEntry *FindRow(const std::string &fileName);

    std::vector<PluginEntry> plugins_;
    std::vector<PluginDBEntry> rows_;
};

}  // namespace Core

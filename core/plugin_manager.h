// Core::PluginManager - the loaded plugins and the walks over their hooks.
//
// Every call site walks the active plugins in load order.  This build loads
// no plugin yet (Init() finds none); the walks are in place so that the
// servers call them at every hook point.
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
    std::vector<PluginEntry> plugins_;
};

}  // namespace Core

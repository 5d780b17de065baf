// Core::PluginManager: hook walks over the active plugins, in load order.
#include "plugin_manager.h"

#include <dlfcn.h>

#include "session_io.h"

namespace Core {

// Each plugin object is handed to its own destroy function before its library is closed, because
// that function's code lives in the library. Entries whose pointers are null are skipped part by
// part.
PluginManager::~PluginManager() {
    for (PluginEntry &e : plugins_) {
        if (e.destroy && e.plugin) e.destroy(e.plugin);
        if (e.library) dlclose(e.library);
    }
}

// ShowPluginList prints this count as its header, so it matches the number of entries it lists.
int PluginManager::ActiveCount() const {
    int n = 0;
    for (const PluginEntry &e : plugins_) n += e.active ? 1 : 0;
    return n;
}

// Printed with my_printf, so the list goes to the current session's stream and is corked there
// with the rest of the output.
void PluginManager::ShowPluginList() {
    my_printf("%d plugin(s) loaded:\n\n", ActiveCount());
    for (const PluginEntry &e : plugins_) {
        if (!e.active) continue;
        const Korvane::Plugin &p = *e.plugin;
        my_printf(" +- %s\n", p.name.c_str());
        my_printf("     +- Title:   %s\n", p.title.c_str());
        my_printf("     +- Version: %s\n", p.version.c_str());
        my_printf("     +- Author:  %s (%s)\n", p.author.c_str(), p.author_website.c_str());
        my_printf("     \\- File:    %s\n", p.fileName.c_str());
        my_printf("\n");
    }
}

// This walk and the plain walks below call every active plugin, in the order of plugins_.
void PluginManager::OnStartup() {
    for (PluginEntry &e : plugins_)
        if (e.active) e.plugin->OnStartup();
}

void PluginManager::OnShutdown() {
    for (PluginEntry &e : plugins_)
        if (e.active) e.plugin->OnShutdown();
}

void PluginManager::PrintUsage() {
    for (PluginEntry &e : plugins_)
        if (e.active) e.plugin->PrintUsage();
}

// Every active plugin sees the command line, even after an earlier one handled it, so several may
// write exitStatus. The result is their OR.
bool PluginManager::HandleCommandLine(int argc, char **argv, int *exitStatus) {
    bool handled = false;
    for (PluginEntry &e : plugins_)
        if (e.active && e.plugin->HandleCommandLine(argc, argv, exitStatus)) handled = true;
    return handled;
}

void PluginManager::OnSessionEnd() {
    for (PluginEntry &e : plugins_)
        if (e.active) e.plugin->OnSessionEnd();
}

void PluginManager::OnUserLogin(int userId, const char *login, const char *password) {
    for (PluginEntry &e : plugins_)
        if (e.active) e.plugin->OnUserLogin(userId, login, password);
}

// The first non-zero answer wins, and later plugins are not asked. For example, answers of 0, 3
// and 5 give 3, and 0 means no plugin classified the address.
int PluginManager::ClassifyPeerIPv4(uint32_t address) {
    for (PluginEntry &e : plugins_)
        if (e.active)
            if (int c = e.plugin->ClassifyPeerIPv4(address)) return c;
    return 0;
}

int PluginManager::ClassifyPeerIPv6(const unsigned char *address) {
    for (PluginEntry &e : plugins_)
        if (e.active)
            if (int c = e.plugin->ClassifyPeerIPv6(address)) return c;
    return 0;
}

// The walk stops at the first plugin that reports success, so at most one plugin adds a signature.
bool PluginManager::AddOutboundSignature(int userId, const char *separator, FILE *signatureFile) {
    for (PluginEntry &e : plugins_)
        if (e.active && e.plugin->AddOutboundSignature(userId, separator, signatureFile))
            return true;
    return false;
}

// The first plugin that returns a stream takes over. The incoming stream is closed and the
// replacement is returned, and later plugins never see either. When no plugin replaces it, the
// caller gets its own stream back.
FILE *PluginManager::FilterMessageFP(FILE *message) {
    for (PluginEntry &e : plugins_) {
        if (!e.active) continue;
        if (FILE *replacement = e.plugin->FilterMessageFP(message)) {
            if (message) fclose(message);
            return replacement;
        }
    }
    return message;
}

// As in the classify walks, the first non-zero id is returned and 0 means no plugin knew the
// address.
int PluginManager::LookupUserHook(const char *address) {
    for (PluginEntry &e : plugins_)
        if (e.active)
            if (int id = e.plugin->LookupUserHook(address)) return id;
    return 0;
}

}  // namespace Core

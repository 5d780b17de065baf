// Korvane::Plugin - the base class of every plugin, and the entry points a
// plugin's shared object exports.
//
// Binary contract: the data members are read by the program in the order
// below, and the hook slots (after the two destructor slots) are fixed.
// A plugin exports, unmangled:
//   int GetPluginInterfaceVersion();          returns PLUGIN_INTERFACE_VERSION
//   Korvane::Plugin *CreatePluginInstance();  null on failure
//   void DestroyPluginInstance(Korvane::Plugin *);
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "utils.h"

#define PLUGIN_INTERFACE_VERSION 12

namespace Korvane {

class Plugin {
public:
    virtual ~Plugin();

    // Slot 2..14.  The defaults express "no opinion".
    virtual void OnStartup() {}
    virtual void OnShutdown() {}
    // Address in network byte order.  Non-zero: the peer's classification.
    virtual int ClassifyPeerIPv4(uint32_t address) { (void)address; return 0; }
    virtual int ClassifyPeerIPv6(const unsigned char *address) { (void)address; return 0; }
    // True: the plugin wrote the signature text into `signatureFile`.
    virtual bool AddOutboundSignature(int userId, const char *separator, FILE *signatureFile) {
        (void)userId; (void)separator; (void)signatureFile; return false;
    }
    virtual void OnUserLogin(int userId, const char *login, const char *password) {
        (void)userId; (void)login; (void)password;
    }
    virtual void OnSessionEnd() {}
    // A replacement stream for a message source just opened, or null.
    virtual FILE *FilterMessageFP(FILE *message) { (void)message; return nullptr; }
    virtual void Reserved10() {}
    virtual void PrintUsage() {}
    // True: the plugin handled the command line and set *exitStatus.
    virtual bool HandleCommandLine(int argc, char **argv, int *exitStatus) {
        (void)argc; (void)argv; (void)exitStatus; return false;
    }
    // Account id of `address` (user > 0, workgroup < 0), 0 if unknown.
    virtual int LookupUserHook(const char *address) { (void)address; return 0; }
    virtual void OnLoad(const char *fileName) { this->fileName = fileName ? fileName : ""; }

    std::string name;
    std::string title;
    std::string version;
    std::string author;
    std::string author_website;
    std::string update_url;
    std::string fileName;
    Utils *utils = nullptr;
};

}  // namespace Korvane

extern "C" {
typedef int (*GetPluginInterfaceVersion_t)();
typedef Korvane::Plugin *(*CreatePluginInstance_t)();
typedef void (*DestroyPluginInstance_t)(Korvane::Plugin *);
}

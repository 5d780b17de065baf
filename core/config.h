// Core::Config - the settings store.
//
// Filled from the local configuration file (constructor), then from the
// webmail's preference rows and facts about the database schema
// (ReadDBConfig).  Keys may repeat; the first match wins, so file keys
// shadow database keys.  Values handed out by Get() stay valid for the life
// of the store: a refresh of the database preferences (config_refresh.h)
// sets a changed value aside instead of overwriting or freeing it.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>

#include "../plugin_api/config.h"

namespace Core {

class MySQL_DB;

struct ConfigItem {
    std::string key;
    std::string value;
    // A database value a refresh replaced: kept for whoever holds it, no
    // longer found by Get().
    bool replaced = false;
};

class Config : public Korvane::Config {
public:
    // Reads the configuration file; throws Core::Exception.
    explicit Config(char *argv0);
    ~Config() override;

    const char *Get(const char *key) override;

    void CheckRequiredValues();
    void ReadDBConfig();
    void CheckDBRequiredValues();
    // Prints every item through the session printf; secrets are masked.
    void Dump();

    // Reads the preference rows again when one statement finds that they
    // changed since they were last read; changed values replace the old
    // ones for Get().  True when they had changed; false also before
    // ReadDBConfig.  Throws Core::Exception
    // for a database error, keeping every value (config_refresh.cpp).
    bool RefreshDBPreferences();
    // Seconds since the preference rows were last read or found unchanged.
    double PreferencesAge();

    // Appends one item (start-up and tests).
    void Add(const std::string &key, const std::string &value);
    // Parses one line of the configuration file format.
    void ParseLine(const std::string &line);
    // True for settings whose values are secrets (never shown in clear).
    static bool IsSecretKey(const std::string &key);

private:
    Config() = default;
    friend Config *MakeEmptyConfig();
    void ReadFile(const std::string &path);
    // Makes `fresh` the database value of its key; the mutex is held.
    void ApplyPreference(const ConfigItem &fresh);

    // A deque keeps element addresses stable as items are appended.
    std::deque<ConfigItem> items_;
    std::mutex mutex_;
    // Where the database's items begin, whether the webmail's row carries
    // the blob storage settings, and the digest of the preference rows as
    // they were read (preferencesReadAt_: or last found unchanged).
    bool preferencesRead_ = false;
    size_t dbBegin_ = 0;
    bool blobStorage_ = false;
    std::string preferencesDigest_;
    std::chrono::steady_clock::time_point preferencesReadAt_{};
};

// An empty store, for tests that fill it by hand.
Config *MakeEmptyConfig();

// A setting of the process-wide store as a decimal number (0 when it is an
// optional setting that is absent).
int ConfigInt(const char *key);
// True when the setting is exactly "1" (false when optional and absent).
bool ConfigOn(const char *key);

}  // namespace Core

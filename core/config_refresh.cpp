// RefreshPreferencesIfDue and Config::RefreshDBPreferences: the change
// check of the preference rows and the re-read that follows a change.
#include "config_refresh.h"

#include <cstdlib>

#include "config.h"
#include "config_preferences.h"
#include "exception.h"
#include "globals.h"
#include "log.h"
#include "mysql_db.h"

namespace Core {

namespace {

int RefreshInterval() {
    const char *setting = cfg->Get("prefs_refresh_interval");
    if (!setting || !*setting) return kDefaultPrefsRefreshInterval;
    char *end = nullptr;
    const long seconds = strtol(setting, &end, 10);
    return *end || seconds < 0 ? kDefaultPrefsRefreshInterval : static_cast<int>(seconds);
}

}  // namespace

bool Config::RefreshDBPreferences() {
    bool blobStorage;
    std::string known;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!preferencesRead_) return false;
        blobStorage = blobStorage_;
        known = preferencesDigest_;
    }
    const auto checked = std::chrono::steady_clock::now();
    if (ReadPreferencesDigest(*db, blobStorage) == known) {
        std::lock_guard<std::mutex> lock(mutex_);
        preferencesReadAt_ = checked;
        return false;
    }
    // The digest that counts is the one read with the rows: a change made
    // between the two statements is found at the next check.
    const PreferenceRows rows = ReadPreferenceRows(*db, blobStorage);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto *group : {&rows.webmail, &rows.server, &rows.blob})
        for (const ConfigItem &item : *group) ApplyPreference(item);
    preferencesDigest_ = rows.digest;
    preferencesReadAt_ = checked;
    return true;
}

double Config::PreferencesAge() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - preferencesReadAt_).count();
}

void Config::ApplyPreference(const ConfigItem &fresh) {
    // Of the database's items of this key, one is current; those replaced
    // before are kept, and one of them is taken again when its value comes
    // back, so a value that changes to and fro allocates nothing more.
    ConfigItem *current = nullptr, *earlier = nullptr;
    for (size_t i = dbBegin_; i < items_.size(); ++i) {
        ConfigItem &item = items_[i];
        if (item.key != fresh.key) continue;
        if (!item.replaced)
            current = &item;
        else if (item.value == fresh.value)
            earlier = &item;
    }
    if (current && current->value == fresh.value) return;
    if (current) current->replaced = true;
    if (earlier)
        earlier->replaced = false;
    else
        items_.push_back({fresh.key, fresh.value});
}

void RefreshPreferencesIfDue() {
    if (!cfg || !db || cfg->PreferencesAge() < RefreshInterval()) return;
    try {
        cfg->RefreshDBPreferences();
    } catch (const Exception &e) {
        LogF(1, 4, "Preferences not refreshed, the held ones stay: %s", e.Text().c_str());
    }
}

}  // namespace Core

// PluginManager::Init: loading the plugins of the plugins folder and
// keeping vq60_krv_mods in step with it.
//
// A file is opened only when its row does not say it is inactive; a new
// file gets an active row.  The entry points are looked up by name; a wrong
// interface version, a missing entry point or a failed creation is logged
// and the library closed again.  Rows of files that are gone are deleted;
// rows whose texts changed are written back.  Database errors throw (the
// process ends through its exception handler).
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "globals.h"
#include "mysql_db.h"
#include "paths.h"
#include "plugin_manager.h"
#include "utils.h"

namespace Core {

namespace {

// Every line goes out as component 1; PrintF gives the char * that Log takes, and lines made
// before db and utils exist are dropped.
void LogLine(int severity, const std::string &text) {
    if (db && utils) db->Log(1, severity, utils->PrintF("%s", text.c_str()));
}

bool IsFile(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The deleter lets every early return in LoadPlugin close a library that was opened but not kept.
struct LibraryCloser {
    void operator()(void *library) const {
        if (library) dlclose(library);
    }
};

}  // namespace

PluginDBEntry *PluginManager::FindRow(const std::string &fileName) {
    for (PluginDBEntry &row : rows_)
        if (row.filename == fileName) return &row;
    return nullptr;
}

void PluginManager::Init() {
    const std::string directory = BasePath("plugins");
    LogLine(8, "Plugin path: " + directory);
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(directory.c_str()), closedir);
    // A missing or unreadable plugins folder returns before the table is read, so no rows are
    // deleted or written.
    if (!dir) return;

    // All rows are read before any file is opened, so FindRow can tell inactive files apart from
    // new ones.
    ResultPtr result = db->Select(
        "SELECT filename,name,title,version,author,author_website,update_url,active FROM vq60_krv_mods");
    while (char **row = result->FetchRow()) {
        PluginDBEntry entry;
        entry.filename = row[0] ? row[0] : "";
        entry.name = row[1] ? row[1] : "";
        entry.title = row[2] ? row[2] : "";
        entry.version = row[3] ? row[3] : "";
        entry.author = row[4] ? row[4] : "";
        entry.author_website = row[5] ? row[5] : "";
        entry.update_url = row[6] ? row[6] : "";
        // Only a value beginning with '1' is active; NULL or any other value is inactive.
        entry.active = row[7] && row[7][0] == '1';
        rows_.push_back(std::move(entry));
    }

    while (const dirent *e = readdir(dir.get())) {
        // Every name starting with a dot is skipped, including "." and "..".
        if (e->d_name[0] == '.') continue;
        LoadPlugin(directory, e->d_name);
    }
    SyncPluginDB(directory);
}

void PluginManager::LoadPlugin(const std::string &directory, const std::string &fileName) {
    const std::string path = directory + "/" + fileName;
    if (!IsFile(path)) return;
    // An inactive plugin is not opened: opening runs its initialisers.
    if (const PluginDBEntry *row = FindRow(fileName); row && !row->active) {
        LogLine(8, "Plugin " + fileName + " is inactive and was not loaded");
        return;
    }

    std::unique_ptr<void, LibraryCloser> library(dlopen(path.c_str(), RTLD_LAZY));
    if (!library) {
        LogLine(1, "Cannot load plugin " + fileName + ": dlopen() failed");
        return;
    }
    PluginEntry entry;
    const char *const names[] = {"GetPluginInterfaceVersion", "CreatePluginInstance", "DestroyPluginInstance"};
    void *symbols[3] = {};
    for (int i = 0; i < 3; ++i) {
        // dlerror is cleared before each lookup so that the error read after a failed dlsym is
        // this lookup's; the first missing symbol ends the load.
        dlerror();
        symbols[i] = dlsym(library.get(), names[i]);
        if (!symbols[i]) {
            const char *error = dlerror();
            LogLine(1, "Cannot load plugin " + fileName + ": " + (error ? error : names[i]));
            return;
        }
    }
    entry.getVersion = reinterpret_cast<GetPluginInterfaceVersion_t>(symbols[0]);
    entry.create = reinterpret_cast<CreatePluginInstance_t>(symbols[1]);
    entry.destroy = reinterpret_cast<DestroyPluginInstance_t>(symbols[2]);

    // The version is checked before CreatePluginInstance, so an incompatible plugin never makes an
    // instance.
    const int version = entry.getVersion();
    if (version != PLUGIN_INTERFACE_VERSION) {
        LogLine(1, "Cannot load plugin " + fileName +
                       ": Incompatible plugin interface version (plugin version: " + std::to_string(version) +
                       ", required version: " + std::to_string(PLUGIN_INTERFACE_VERSION) + ")");
        return;
    }
    entry.plugin = entry.create();
    if (!entry.plugin) {
        LogLine(1, "Cannot load plugin " + fileName + ": CreatePluginInstance() failed");
        return;
    }
    // Ownership of the handle passes to the plugins_ entry only after a successful creation; each
    // earlier return closes it.
    entry.library = library.release();
    LogLine(8, "Plugin " + fileName + " (" + entry.plugin->name + ") loaded successfully (interface version: " +
                   std::to_string(version) + ")");
    // utils is set before OnLoad, so the plugin can use it from its first call.
    entry.plugin->utils = utils;
    entry.plugin->OnLoad(fileName.c_str());

    const Korvane::Plugin &p = *entry.plugin;
    // Looked up again rather than reusing the earlier pointer; a file without a row gets one
    // marked active and changed, so SyncPluginDB writes it.
    PluginDBEntry *row = FindRow(fileName);
    if (!row) {
        rows_.push_back({fileName, p.name, p.title, p.version, p.author, p.author_website, p.update_url, true, true});
        row = &rows_.back();
    } else if (row->name != p.name || row->title != p.title || row->version != p.version ||
               row->author != p.author || row->author_website != p.author_website ||
               row->update_url != p.update_url) {
        row->name = p.name;
        row->title = p.title;
        row->version = p.version;
        row->author = p.author;
        row->author_website = p.author_website;
        row->update_url = p.update_url;
        row->changed = true;
    }
    // Any row reaching this point is active, since inactive ones returned before dlopen.
    entry.active = row->active;
    plugins_.push_back(entry);
}

void PluginManager::SyncPluginDB(const std::string &directory) {
    // Rows whose file is gone are deleted and only changed rows are written; a failing statement
    // throws out of Init, and ResultPtr frees any result returned.
    for (const PluginDBEntry &row : rows_) {
        if (!IsFile(directory + "/" + row.filename)) {
            ResultPtr(db->Query("DELETE FROM vq60_krv_mods WHERE filename='%q'", row.filename.c_str()));
        } else if (row.changed) {
            ResultPtr(db->Query(
                "REPLACE INTO vq60_krv_mods(filename,name,title,version,author,author_website,update_url,active)"
                " VALUES('%q','%q','%q','%q','%q','%q','%q',%d)",
                row.filename.c_str(), row.name.c_str(), row.title.c_str(), row.version.c_str(),
                row.author.c_str(), row.author_website.c_str(), row.update_url.c_str(), row.active ? 1 : 0));
        }
    }
}

}  // namespace Core

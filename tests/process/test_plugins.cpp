// Plugins loaded from the base directory's plugins folder: the table of
// plugins kept in step with the folder, inactive rows not opened at all,
// refused libraries logged, and the hooks a plugin sees in a real run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dialog.h"
#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

std::string ReadText(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string SortedLines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string &line : lines) out += line + "\n";
    return out;
}

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<ServerEnv>("plugins");
        env_->db.Exec("UPDATE vq60_krv_prefs SET loglevel=15;"
                      "INSERT INTO vq60_krv_mods(filename,name,title,version,author,author_website,update_url,active)"
                      " VALUES ('b.so','B','Recorder B','1.0','Test','https://example.test/','','0'),"
                      " ('gone.so','Gone','Gone','1.0','Test','','','1'),"
                      " ('a.so','A','an old title','0.9','Test','','','1');");
        namespace fs = std::filesystem;
        const fs::path plugins = env_->base.File("plugins");
        fs::create_directories(plugins);
        for (const auto &[from, to] : {std::pair{"good", "a.so"}, {"second", "b.so"}, {"old", "v11.so"},
                                       {"nodestroy", "nodestroy.so"}, {"second", ".hidden.so"}})
            fs::copy_file(std::string(KRV_PLUGIN_DIR "/krv_plugin_") + from + ".so", plugins / to);
        log_ = env_->base.File("plugin.log");
    }
    RunResult Run(const std::vector<std::string> &args, const std::string &input = "") {
        return RunKorvane(args, env_->base.path(), input, {{"KRV_PLUGIN_LOG", log_}});
    }
    std::string Logged(const std::string &like) {
        return env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE '%" + like + "%'");
    }

    std::unique_ptr<ServerEnv> env_;
    std::string log_;
};

}  // namespace

TEST_F(PluginTest, TableFollowsTheFolderAndOnlyActivePluginsRun) {
    const RunResult r = Run({"--list-plugins"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "1 plugin(s) loaded:\n\n"
              " +- A\n"
              "     +- Title:   Recorder A\n"
              "     +- Version: 1.0\n"
              "     +- Author:  Test (https://example.test/)\n"
              "     \\- File:    a.so\n\n");
    // B's row is inactive: its library was never opened, nor was the
    // hidden file.  The refused libraries were opened to be checked, but
    // no plugin object of theirs was made.  (The folder is read in the
    // order the file system gives, so only the lines are compared.)
    EXPECT_EQ(SortedLines(ReadText(log_)),
              "A destroyed\nA load a.so with utils\nA shutdown\nA startup\nopened A\nopened NoDestroy\n"
              "opened Old\n");

    EXPECT_EQ(env_->db.Scalar("SELECT GROUP_CONCAT(CONCAT(filename,':',title,':',version,':',active) "
                              "ORDER BY filename) FROM vq60_krv_mods"),
              "a.so:Recorder A:1.0:1,b.so:Recorder B:1.0:0");
    EXPECT_EQ(Logged("Cannot load plugin v11.so: Incompatible plugin interface version (plugin version: 11, "
                     "required version: 12)"),
              "1");
    EXPECT_EQ(Logged("Cannot load plugin nodestroy.so: %DestroyPluginInstance%"), "1");
    EXPECT_EQ(Logged("Plugin a.so (A) loaded successfully (interface version: 12)"), "1");

    // The administrator switches B on: it is loaded at the next start.
    env_->db.Exec("UPDATE vq60_krv_mods SET active='1' WHERE filename='b.so'");
    std::filesystem::remove(log_);
    EXPECT_EQ(Run({"--list-plugins"}).out.rfind("2 plugin(s) loaded:\n\n", 0), 0u);
    const std::string log = ReadText(log_);
    EXPECT_NE(log.find("opened B\nB load b.so with utils\n"), std::string::npos) << log;
}

TEST_F(PluginTest, HooksOfACommandLineAndALogin) {
    const RunResult usage = Run({"--help"});
    EXPECT_NE(usage.out.find("   --recorder        Recorder test mode\n"), std::string::npos) << usage.out;
    EXPECT_EQ(Run({"--recorder"}).status, 7);

    std::filesystem::remove(log_);
    const RunResult pop3 = Run({"--pop3"}, "USER user@example.test\r\nPASS secret\r\nQUIT\r\n");
    EXPECT_NE(pop3.out.find("+OK"), std::string::npos) << pop3.out;
    const std::string log = ReadText(log_);
    EXPECT_NE(log.find("A login 1 user@example.test\n"), std::string::npos) << log;
    EXPECT_NE(log.find("A session end\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

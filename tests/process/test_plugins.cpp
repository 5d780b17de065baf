// Plugins loaded from the base directory's plugins folder: the table of
// plugins kept in step with the folder, inactive rows not opened at all,
// refused libraries logged, and the hooks a plugin sees in a real run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "dialog.h"
#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

std::string SortedLines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string &line : lines) out += line + "\n";
    return out;
}

int Count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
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
    EXPECT_EQ(SortedLines(FileText(log_)),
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
    const std::string log = FileText(log_);
    EXPECT_NE(log.find("opened B\nB load b.so with utils\n"), std::string::npos) << log;
}

TEST_F(PluginTest, HooksOfACommandLineAndALogin) {
    const RunResult usage = Run({"--help"});
    EXPECT_NE(usage.out.find("   --recorder        Recorder test mode\n"), std::string::npos) << usage.out;
    EXPECT_EQ(Run({"--recorder"}).status, 7);

    std::filesystem::remove(log_);
    const RunResult pop3 = Run({"--pop3"}, "USER user@example.test\r\nPASS secret\r\nQUIT\r\n");
    EXPECT_NE(pop3.out.find("+OK"), std::string::npos) << pop3.out;
    const std::string log = FileText(log_);
    EXPECT_NE(log.find("A login 1 user@example.test\n"), std::string::npos) << log;
    EXPECT_NE(log.find("A session end\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

// Each hook in a real session, changing the result where it may: the
// plugin makes 127.0.0.1 a trusted SMTP peer, names a user for an address
// the database does not know, writes the outbound signature, and puts a
// header before every message read by POP3 and IMAP.
TEST_F(PluginTest, HooksInRealSessions) {
    const std::string queue = env_->base.File("queue");
    Shell("mkdir -p '" + queue + "' '" + env_->base.File("data") + "' '" + env_->base.File("bin") + "' && cd '" +
          queue + "' && mkdir 0 1 2 3 4 5 6 7 8 9 A B C D E F && ln -s /usr/bin/altermime '" +
          env_->base.File("bin/altermime") + "'");
    env_->WriteConfig({"queue_dir=" + queue});
    const std::string message = "Subject: stored\r\n\r\nbody\r\n";
    env_->base.WriteFile("data/1.msg", message);
    env_->db.Exec("DROP TABLE vq60_blobstate; UPDATE vq60_prefs SET datafolder='" + env_->base.File("data/") +
                  "'; UPDATE vq60_krv_prefs SET outbound_add_signature=1, outbound_signature_sep='-- ';"
                  "INSERT INTO vq60_mails(id,userid,folder,body,size,flags,fetched,betreff) VALUES"
                  " (1,1,0,'file'," + std::to_string(message.size()) + ",33,1700000000,'stored')");
    setenv("KRV_PLUGIN_CLASS", "2", 1);
    setenv("KRV_PLUGIN_FILTER", "X-Plugin: filtered", 1);
    setenv("KRV_PLUGIN_SIGNATURE", "sent with the recorder", 1);
    setenv("KRV_PLUGIN_LOG", log_.c_str(), 1);
    struct Unset {
        ~Unset() {
            for (const char *name : {"KRV_PLUGIN_CLASS", "KRV_PLUGIN_FILTER", "KRV_PLUGIN_SIGNATURE", "KRV_PLUGIN_LOG"})
                unsetenv(name);
        }
    } unset;

    {
        // A trusted peer sees the version in the greeting.
        Dialog smtp({"--smtp"}, env_->base.path());
        EXPECT_NE(smtp.Line().find(" [KRV-"), std::string::npos);
        smtp.Send("EHLO client.test\r\n");
        smtp.Reply();
        EXPECT_EQ(smtp.Cmd("MAIL FROM:<a@remote.test>").substr(0, 3), "250");
        EXPECT_EQ(smtp.Cmd("RCPT TO:<plugin-alias@example.test>").substr(0, 3), "250");
        EXPECT_EQ(smtp.Cmd("QUIT").substr(0, 3), "221");
        smtp.Wait();
    }
    {
        Dialog submission({"--smtp", "--submission"}, env_->base.path());
        submission.Line();
        submission.Send("EHLO client.test\r\n");
        submission.Reply();
        EXPECT_EQ(submission.Cmd("AUTH PLAIN AHVzZXJAZXhhbXBsZS50ZXN0AHNlY3JldA==").substr(0, 3), "235");
        EXPECT_EQ(submission.Cmd("MAIL FROM:<user@example.test>").substr(0, 3), "250");
        EXPECT_EQ(submission.Cmd("RCPT TO:<someone@remote.test>").substr(0, 3), "250");
        EXPECT_EQ(submission.Cmd("DATA").substr(0, 3), "354");
        EXPECT_EQ(submission.Cmd("Subject: out\r\n\r\nHello\r\n.").substr(0, 3), "250");
        submission.Cmd("QUIT");
        submission.Wait();
    }
    EXPECT_NE(Capture("cat '" + queue + "'/*/*").find("sent with the recorder"), std::string::npos);

    const RunResult pop3 = Run({"--pop3"}, "USER user@example.test\r\nPASS secret\r\nRETR 1\r\nQUIT\r\n");
    EXPECT_NE(pop3.out.find("X-Plugin: filtered\r\nSubject: stored\r\n"), std::string::npos) << pop3.out;
    const RunResult imap = Run({"--imap"}, "a LOGIN user@example.test secret\r\nb SELECT INBOX\r\n"
                                           "c FETCH 1 BODY.PEEK[]<0.18>\r\nd LOGOUT\r\n");
    EXPECT_NE(imap.out.find("* 1 FETCH (BODY[]<0> {18}\r\nX-Plugin: filtered)"), std::string::npos) << imap.out;

    const std::string log = FileText(log_);
    for (const char *line : {"A classify 127.0.0.1\n", "A lookup plugin-alias@example.test\n", "A signature 1\n",
                             "A filter\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    // Logins by SMTP AUTH, POP3 and IMAP, and the end of each session.
    EXPECT_EQ(Count(log, "A login 1 user@example.test\n"), 3) << log;
    EXPECT_GE(Count(log, "A session end\n"), 3) << log;
}

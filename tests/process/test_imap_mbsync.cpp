// mbsync (isync) keeping a local Maildir and the server's mailbox in step
// through the inetd-style launcher: the first pull of several folders,
// new mail, flag changes and deletions in both directions, a folder the
// server renames, and runs that find nothing to do and change nothing.
//
// The server announces UIDPLUS, so mbsync learns the UID of a message it
// uploads from the APPENDUID of the APPEND reply.  Without it mbsync 1.4
// looks the message up by the X-TUID header it put into it and takes the
// answer for stray data ("IMAP error: received extraneous data in FETCH
// response", exit 1): the run that uploads must end with exit 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dialog.h"
#include "harness.h"
#include "server_env.h"

using namespace krvtest;
namespace fs = std::filesystem;

namespace {

// User 1: INBOX with a read, an unread and a flagged message; Work (10)
// with Work/Projects (11) below it; Lists (12).  Sources in the rows.
const char *const kMailbox = R"SQL(
DROP TABLE vq60_blobstate;
INSERT INTO vq60_folders(id,userid,titel,parent) VALUES (10,1,'Work',-1),(11,1,'Projects',10),(12,1,'Lists',-1);
INSERT INTO vq60_mails(id,userid,folder,body,size,flags,betreff) VALUES
  (1,1,0,'From: ann@example.test\r\nSubject: one\r\n\r\nfirst\r\n',0,32,'one'),
  (2,1,0,'From: ann@example.test\r\nSubject: two\r\n\r\nsecond\r\n',0,33,'two'),
  (3,1,0,'From: ann@example.test\r\nSubject: three\r\n\r\nthird\r\n',0,48,'three'),
  (4,1,10,'From: bob@example.test\r\nSubject: report\r\n\r\nnumbers\r\n',0,32,'report'),
  (5,1,11,'From: bob@example.test\r\nSubject: plan\r\n\r\nsteps\r\n',0,34,'plan'),
  (6,1,12,'From: list@example.test\r\nSubject: digest\r\n\r\nnews\r\n',0,32,'digest');
UPDATE vq60_mails SET size=LENGTH(body);
ALTER TABLE vq60_mails AUTO_INCREMENT=100;
)SQL";

std::string FileText(const fs::path &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A message as the server sent it: mbsync stores LF line ends and adds
// an X-TUID header line of its own.
std::string AsSent(std::string text) {
    const size_t tuid = text.find("\nX-TUID: ");
    if (tuid != std::string::npos) text.erase(tuid + 1, text.find('\n', tuid + 1) - tuid);
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

std::string Subject(const std::string &text) {
    const size_t at = text.find("Subject: ");
    return at == std::string::npos ? "?" : text.substr(at + 9, text.find('\n', at) - at - 9);
}

// A Maildir tree: per folder, "subject:flags" of each message in order of
// subject, and the messages themselves by subject.
struct Maildir {
    std::map<std::string, std::string> folders;  // "Work/Projects" -> "plan:RS new:"
    std::map<std::string, std::string> messages; // subject -> text as sent
    std::vector<std::string> files;              // every file name, for "nothing changed"

    explicit Maildir(const fs::path &root) {
        std::map<std::string, std::map<std::string, std::string>> byFolder;
        for (const auto &entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            const fs::path rel = fs::relative(entry.path(), root);
            files.push_back(rel.string() + " " + std::to_string(fs::file_size(entry.path())));
            const std::string dir = rel.parent_path().filename().string();
            if (dir != "cur" && dir != "new") continue;
            const std::string name = rel.filename().string();
            const size_t info = name.find(":2,");
            const std::string text = AsSent(FileText(entry.path()));
            const std::string subject = Subject(text);
            byFolder[rel.parent_path().parent_path().string()][subject] =
                info == std::string::npos ? "" : name.substr(info + 3);
            messages[subject] = text;
        }
        std::sort(files.begin(), files.end());
        for (const auto &[folder, list] : byFolder) {
            std::string line;
            for (const auto &[subject, flags] : list) line += (line.empty() ? "" : " ") + subject + ":" + flags;
            folders[folder] = line;
        }
    }
};

class IMAPMbsyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<ServerEnv>("imap_mbsync");
        env_->db.Exec(kMailbox);
        env_->db.Exec("UPDATE vq60_prefs SET datafolder='" + env_->base.File("data/") + "'");
        launcher_ = std::make_unique<Launcher>(std::vector<std::string>{"--imap"}, env_->base.path(), KRV_EXE,
                                               "127.0.15.1");
        WriteRc("near", launcher_->port());
    }

    void WriteRc(const std::string &near, int port) const {
        Shell("mkdir -p '" + home_.File(near) + "'");
        home_.WriteFile(near + ".rc",
                        "IMAPAccount korvane\n"
                        "Host 127.0.15.1\nPort " + std::to_string(port) + "\n"
                        "User user@example.test\nPass secret\nSSLType None\nAuthMechs LOGIN\nTimeout 30\n\n"
                        "IMAPStore server\nAccount korvane\n\n"
                        "MaildirStore local\nPath " + home_.File(near) + "/\nInbox " + home_.File(near) +
                        "/INBOX\nSubFolders Verbatim\n\n"
                        "Channel sync\nFar :server:\nNear :local:\nPatterns *\n"
                        "Create Both\nRemove Both\nExpunge Both\nSyncState *\n");
    }
    // One mbsync run of every folder: its output and "<exit N>".
    std::string Sync(const std::string &near = "near") const {
        return Capture("cd '" + home_.path() + "' && HOME='" + home_.path() + "' timeout 120 mbsync -c " + near +
                       ".rc -a 2>&1; echo \"<exit $?>\"");
    }
    Maildir Local(const std::string &near = "near") const { return Maildir(home_.File(near)); }
    // "folder:subject:flags" of every message, IMAP flag bits only.
    std::string Server() const {
        return env_->db.Scalar(
            "SELECT GROUP_CONCAT(CONCAT(folder,':',betreff,':',flags&(1|2|8|16|1024)) ORDER BY folder,betreff "
            "SEPARATOR ' ') FROM vq60_mails WHERE userid=1");
    }
    // The Maildir file of `subject`'s message in folder `dir`.
    fs::path LocalFile(const std::string &dir, const std::string &subject) const {
        for (const char *sub : {"cur", "new"})
            for (const auto &e : fs::directory_iterator(home_.File("near/" + dir + "/" + sub)))
                if (Subject(AsSent(FileText(e.path()))) == subject) return e.path();
        ADD_FAILURE() << "no local message " << subject << " in " << dir;
        return {};
    }
    // The webmail's way of changing a mailbox: rows, then the generation.
    void Webmail(const std::string &sql) const {
        env_->db.Exec(sql + "; UPDATE vq60_users SET mailbox_generation=mailbox_generation+1 WHERE id=1");
    }

    std::unique_ptr<ServerEnv> env_;
    std::unique_ptr<Launcher> launcher_;
    BaseDir home_;
};

}  // namespace

TEST_F(IMAPMbsyncTest, KeepsMaildirAndServerInStep) {
    // The first run pulls every folder with its flags, sources as stored.
    std::string out = Sync();
    ASSERT_NE(out.find("<exit 0>"), std::string::npos) << out;
    Maildir first = Local();
    EXPECT_EQ(first.folders, (std::map<std::string, std::string>{{"INBOX", "one:S three:FS two:"},
                                                                 {"Lists", "digest:S"},
                                                                 {"Work", "report:S"},
                                                                 {"Work/Projects", "plan:RS"}}))
        << out;
    for (const char *special : {"Sent", "Drafts", "Spam", "Trash"})
        EXPECT_TRUE(fs::is_directory(home_.File(std::string("near/") + special + "/cur"))) << special;
    EXPECT_EQ(first.messages["two"], "From: ann@example.test\nSubject: two\n\nsecond\n");

    // Both sides change: locally a new message in a subfolder, a message
    // read and flagged, one deleted; on the server new mail, a message
    // answered, one unflagged, one deleted.
    home_.WriteFile("near/Work/Projects/new/1700000000.local.host",
                    "From: me@example.test\nSubject: draft\n\nwritten offline\n");
    const fs::path two = LocalFile("INBOX", "two");
    const std::string unique = two.filename().string().substr(0, two.filename().string().find(":2,"));
    fs::rename(two, home_.File("near/INBOX/cur/" + unique + ":2,FS"));
    fs::remove(LocalFile("Work", "report"));
    Webmail("INSERT INTO vq60_mails(id,userid,folder,body,size,flags,betreff) VALUES "
            "(50,1,0,'From: cy@example.test\\r\\nSubject: fresh\\r\\n\\r\\nnew mail\\r\\n',0,1,'fresh'); "
            "UPDATE vq60_mails SET size=LENGTH(body) WHERE id=50; "
            "UPDATE vq60_mails SET flags=flags|2 WHERE id=1; UPDATE vq60_mails SET flags=flags&~16 WHERE id=3; "
            "DELETE FROM vq60_mails WHERE id=5");
    // The upload pairs up in the same run (see above).
    out = Sync();
    ASSERT_NE(out.find("<exit 0>"), std::string::npos) << out;
    EXPECT_EQ(Server(), "0:fresh:1 0:one:2 0:three:0 0:two:16 11:draft:1 12:digest:0") << out;
    Maildir synced = Local();
    EXPECT_EQ(synced.folders, (std::map<std::string, std::string>{{"INBOX", "fresh: one:RS three:S two:FS"},
                                                                  {"Lists", "digest:S"},
                                                                  {"Work/Projects", "draft:"}}))
        << out;
    EXPECT_EQ(synced.messages["fresh"], "From: cy@example.test\nSubject: fresh\n\nnew mail\n");

    // Nothing left to do: another run changes neither side.
    out = Sync();
    EXPECT_NE(out.find("<exit 0>"), std::string::npos) << out;
    EXPECT_EQ(Local().files, synced.files) << out;
    EXPECT_EQ(Server(), "0:fresh:1 0:one:2 0:three:0 0:two:16 11:draft:1 12:digest:0");

    // The server renames a folder: its messages arrive under the new name;
    // mbsync keeps the old local folder, which still holds them, and warns.
    {
        Dialog d({"--imap"}, env_->base.path());
        d.Line();
        EXPECT_EQ(d.Cmd("a LOGIN user@example.test secret"), "a OK LOGIN completed\r\n");
        EXPECT_EQ(d.Cmd("b RENAME Lists Newsletters"), "b OK RENAME completed\r\n");
    }
    out = Sync();
    EXPECT_NE(out.find("<exit 0>"), std::string::npos) << out;
    EXPECT_NE(out.find("far side box Lists cannot be opened and near side box Lists is not empty"),
              std::string::npos)
        << out;
    Maildir renamed = Local();
    EXPECT_EQ(renamed.folders["Newsletters"], "digest:S") << out;
    EXPECT_EQ(renamed.folders["Lists"], "digest:S");
    out = Sync();
    EXPECT_NE(out.find("<exit 0>"), std::string::npos) << out;
    EXPECT_EQ(Local().files, renamed.files) << out;
    EXPECT_EQ(Server(), "0:fresh:1 0:one:2 0:three:0 0:two:16 11:draft:1 12:digest:0");

    // A fresh copy of the server holds what the working copy holds: the
    // message written offline arrived as written.
    WriteRc("clone", launcher_->port());
    out = Sync("clone");
    EXPECT_NE(out.find("<exit 0>"), std::string::npos) << out;
    Maildir clone = Local("clone");
    renamed.folders.erase("Lists");
    EXPECT_EQ(clone.folders, renamed.folders) << out;
    EXPECT_EQ(clone.messages, renamed.messages);
    EXPECT_EQ(clone.messages["draft"], "From: me@example.test\nSubject: draft\n\nwritten offline\n");
}

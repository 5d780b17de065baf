// The queue daemon's control port, with a real daemon: the commands and
// their replies before and after AUTH, queue items shown, deleted and
// cleared, a flush that delivers at once, the TLSA record, the end of a
// connection that keeps guessing the secret, the administrator's
// `--control` command, RESTART_MSGQUEUE ending the daemon with every
// entry kept for the next start, clients that are slow or hog the port
// holding no one else back, and over-long lines dropped whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "net/socket.h"
#include "server_env.h"

using namespace krvtest;

namespace {

std::string Hex8(int id) {
    char hex[9];
    snprintf(hex, sizeof(hex), "%08X", id);
    return hex;
}

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// True when the server has closed the connection (read without waiting).
bool ClosedByServer(Core::Socket &s) {
    char c;
    const ssize_t n = recv(s.Descriptor(), &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool Ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    return all.empty() || all.find(") Z ") != std::string::npos;
}

class ControlPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<ServerEnv>("control");
        queue_ = env_->base.File("queue");
        Shell("mkdir -p '" + queue_ + "' '" + env_->base.File("data") + "' && cd '" + queue_ +
              "' && mkdir 0 1 2 3 4 5 6 7 8 9 A B C D E F");
        env_->WriteConfig({"queue_dir=" + queue_});
        env_->base.MakeTLSFiles();
        env_->db.Exec("DROP TABLE vq60_blobstate; "
                      "UPDATE vq60_prefs SET selffolder='" KRV_SOURCE_DIR "/webmail-standin/', datafolder='" +
                      env_->base.File("data/") +
                      "'; UPDATE vq60_krv_prefs SET php_path='/usr/bin/php', queue_interval=1, queue_retry=100000,"
                      " queue_threads=3, queue_maxthreads=3, loglevel=15, inbound_reuse_process=0, control_port=0");
        env_->base.WriteFile("pipe.ini", "db_host = localhost\ndb_socket = \"" + env_->db.socket +
                                             "\"\ndb_user = " + env_->db.user + "\ndb_password = \"" +
                                             env_->db.password + "\"\ndb_name = " + env_->db.name + "\n");
        // 5 and 7 wait for their next attempt, 6 is being delivered.
        for (int id : {5, 6, 7})
            env_->base.WriteFile("queue/" + Hex8(id).substr(7) + "/" + Hex8(id),
                                 "Subject: m" + std::to_string(id) + "\r\n\r\n.hidden dot\r\nend\r\n");
        env_->db.Exec("INSERT INTO vq60_krv_queue(id,active,type,date,size,`from`,`to`,to_domain,attempts,"
                      "last_attempt) VALUES (5,0,0,UNIX_TIMESTAMP(),10,'a@remote.test','user@example.test',"
                      "'example.test',1,UNIX_TIMESTAMP()),(6,0,0,UNIX_TIMESTAMP(),10,'a@remote.test',"
                      "'user@example.test','example.test',1,UNIX_TIMESTAMP()),(7,0,0,UNIX_TIMESTAMP(),10,"
                      "'a@remote.test','user@example.test','example.test',1,UNIX_TIMESTAMP())");
        daemon_ = std::make_unique<Daemon>(std::vector<std::string>{"--msgqueue"}, env_->base.path(),
                                           std::map<std::string, std::string>{
                                               {"KRV_PIPE_CONFIG", env_->base.File("pipe.ini")}});
        ASSERT_TRUE(WaitFor([&] { return Scalar("SELECT control_port FROM vq60_krv_prefs") != "0"; }));
        port_ = std::stoi(Scalar("SELECT control_port FROM vq60_krv_prefs"));
        secret_ = Scalar("SELECT control_secret FROM vq60_krv_prefs");
        // After the start-up recovery, which makes every entry ready again.
        env_->db.Exec("UPDATE vq60_krv_queue SET active=1 WHERE id=6");
    }
    std::string Scalar(const std::string &sql) { return env_->db.Scalar(sql); }
    std::unique_ptr<Core::Socket> Connect() {
        return std::make_unique<Core::Socket>("127.0.0.1", port_, 10, false);
    }
    // Sends one line; the reply's lines (one, or up to a line "." after
    // "+OK" when `multiLine`).
    static std::string Ask(Core::Socket &s, const std::string &line, bool multiLine = false) {
        s.Write((line + "\r\n").c_str());
        std::string reply;
        char buffer[5000];
        while (s.ReadLine(buffer, sizeof(buffer))) {
            reply += buffer;
            if (!multiLine || reply.rfind("-ERR", 0) == 0 || std::string(buffer) == ".\r\n") break;
        }
        return reply;
    }
    RunResult Control(const std::vector<std::string> &command) {
        std::vector<std::string> args{"--control"};
        args.insert(args.end(), command.begin(), command.end());
        return RunKorvane(args, env_->base.path());
    }

    std::unique_ptr<ServerEnv> env_;
    std::string queue_;
    std::unique_ptr<Daemon> daemon_;
    int port_ = 0;
    std::string secret_;
};

}  // namespace

TEST_F(ControlPortTest, CommandsBeforeAndAfterAuth) {
    EXPECT_EQ(secret_.size(), 32u);
    EXPECT_EQ(secret_.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);
    const std::string hash = Capture("openssl x509 -in '" + env_->base.File("tls/server.cert") +
                                     "' -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum | "
                                     "cut -c1-64 | tr a-f A-F");
    auto s = Connect();
    const struct {
        std::string line;
        std::string reply;
    } cases[] = {
        {"ping", "+OK\r\n"},
        {"", "-ERR Syntax error\r\n"},
        {"GET_THREADCOUNT", "+OK 3\r\n"},
        {"DELETE_QUEUEITEM 5", "-ERR Unknown command\r\n"},
        {"GET_QUEUEITEM 5", "-ERR Unknown command\r\n"},
        {"AUTH", "-ERR Usage: AUTH [secret]\r\n"},
        {"AUTH " + secret_, "+OK\r\n"},
        {"GET_QUEUEITEM 5", "+OK\r\nSubject: m5\r\n\r\n..hidden dot\r\nend\r\n\r\n.\r\n"},
        {"GET_QUEUEITEM 99", "-ERR Item not found\r\n"},
        {"GET_QUEUEITEM", "-ERR Usage: GET_QUEUEITEM [id]\r\n"},
        {"DELETE_QUEUEITEM x", "-ERR Usage: DELETE_QUEUEITEM [id]\r\n"},
        {"DELETE_QUEUEITEM 6", "-ERR Queue item not found or currently in use\r\n"},
        {"DELETE_QUEUEITEM 5", "+OK\r\n"},
        {"DELETE_QUEUEITEM 5", "-ERR Queue item not found or currently in use\r\n"},
        {"APNS_NOTIFY 1", "-ERR APNS not enabled\r\n"},
        {"GET_TLSARECORD", "+OK 3 1 1 " + hash.substr(0, 64) + "\r\n"},
        {"NONSENSE", "-ERR Unknown command\r\n"},
        // A wrong secret takes the authentication away again.
        {"AUTH wrong", "-ERR\r\n"},
        {"CLEAR_MSGQUEUE", "-ERR Unknown command\r\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(Ask(*s, c.line, c.line.rfind("GET_QUEUEITEM", 0) == 0), c.reply) << c.line;
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(id ORDER BY id) FROM vq60_krv_queue"), "6,7");
    EXPECT_NE(access((queue_ + "/6/" + Hex8(6)).c_str(), F_OK), -1);
    EXPECT_EQ(access((queue_ + "/5/" + Hex8(5)).c_str(), F_OK), -1);

    // Two more wrong guesses (three in all) and the connection is closed.
    EXPECT_EQ(Ask(*s, "AUTH guess"), "-ERR\r\n");
    EXPECT_EQ(Ask(*s, "AUTH guess"), "-ERR\r\n");
    EXPECT_EQ(Ask(*s, "PING"), "");

    // CLEAR removes every entry that is not being delivered.
    s = Connect();
    EXPECT_EQ(Ask(*s, "AUTH " + secret_), "+OK\r\n");
    EXPECT_EQ(Ask(*s, "CLEAR_MSGQUEUE"), "+OK\r\n");
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(id) FROM vq60_krv_queue"), "6");
    EXPECT_EQ(access((queue_ + "/7/" + Hex8(7)).c_str(), F_OK), -1);
    EXPECT_EQ(Ask(*s, "QUIT"), "+OK\r\n");
    EXPECT_EQ(Ask(*s, "PING"), "");
}

TEST_F(ControlPortTest, AdministratorCommandFlushesAndRestartEndsTheDaemon) {
    RunResult r = Control({"QUEUE"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("a@remote.test -> user@example.test"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("attempts 1, being delivered"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 entries in the queue\n"), std::string::npos) << r.out;

    r = Control({"GET_QUEUEITEM", "7"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "+OK\nSubject: m7\r\n\r\n.hidden dot\r\nend\r\n\r\n");

    // A restart ends the daemon; the service manager starts it again and
    // every entry is still there, delivered by a flush at once.
    r = Control({"RESTART_MSGQUEUE"});
    EXPECT_EQ(r.out, "+OK\n");
    EXPECT_TRUE(WaitFor([&] { return Ended(daemon_->pid()); }, 10000));
    EXPECT_EQ(daemon_->Stop(), 0);
    EXPECT_EQ(Control({"PING"}).status, 1);  // nothing to talk to
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vq60_krv_queue"), "3");

    env_->db.Exec("UPDATE vq60_krv_prefs SET control_port=0");
    daemon_ = std::make_unique<Daemon>(std::vector<std::string>{"--msgqueue"}, env_->base.path(),
                                       std::map<std::string, std::string>{
                                           {"KRV_PIPE_CONFIG", env_->base.File("pipe.ini")}});
    ASSERT_TRUE(WaitFor([&] { return Scalar("SELECT control_port FROM vq60_krv_prefs") != "0"; }));
    EXPECT_NE(Scalar("SELECT control_secret FROM vq60_krv_prefs"), secret_);  // a new secret at each start
    r = Control({"FLUSH_MSGQUEUE"});
    EXPECT_EQ(r.out, "+OK\n");
    EXPECT_TRUE(WaitFor([&] { return Scalar("SELECT COUNT(*) FROM vq60_krv_queue") == "0"; }, 30000));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vq60_mails WHERE userid=1 AND betreff IN ('m5','m6','m7')"), "3");
    EXPECT_EQ(Control({"DELETE_QUEUEITEM", "7"}).status, 1);
}

// A client that sends a byte every second never completes a line, nor
// does one that sends without a pause; another that answers only PING
// never authenticates; all are closed, and no one waits for them
// meanwhile.  An authenticated client stays.
TEST_F(ControlPortTest, SlowClientsHoldNoOneBack) {
    const Clock::time_point start = Clock::now();
    auto dribbler = Connect();
    dribbler->Write("P");
    auto flooder = Connect();
    std::atomic<double> flooderClosed{0};
    std::thread flood([&] {
        while (SecondsSince(start) < 12) {
            if (send(flooder->Descriptor(), "xxxxxxxxxx", 10, MSG_NOSIGNAL) < 0 || ClosedByServer(*flooder)) {
                flooderClosed = SecondsSince(start);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto pinger = Connect();
    auto admin = Connect();
    EXPECT_EQ(Ask(*admin, "AUTH " + secret_), "+OK\r\n");

    const Clock::time_point asked = Clock::now();
    auto other = Connect();
    EXPECT_EQ(Ask(*other, "PING"), "+OK\r\n");
    EXPECT_LT(SecondsSince(asked), 1.5);

    double dribblerClosed = 0, pingerClosed = 0;
    for (int second = 1; second <= 13; ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (!dribblerClosed) {
            if (ClosedByServer(*dribbler))
                dribblerClosed = SecondsSince(start);
            else
                dribbler->Write("I");
        }
        if (!pingerClosed && second % 3 == 0 && Ask(*pinger, "PING") != "+OK\r\n") pingerClosed = SecondsSince(start);
        if (second % 3 == 0) {
            EXPECT_EQ(Ask(*admin, "GET_THREADCOUNT"), "+OK 3\r\n") << second;
        }
    }
    flood.join();
    // A whole line within 5 seconds; AUTH within 10 (the PING at 9 s was
    // answered, the one at 12 s was not).
    EXPECT_GT(dribblerClosed, 4.5);
    EXPECT_LT(dribblerClosed, 7.5);
    EXPECT_GT(flooderClosed, 4.5);
    EXPECT_LT(flooderClosed, 6.5);
    EXPECT_GT(pingerClosed, 11.0);
    EXPECT_LT(pingerClosed, 13.0);
}

// Connections beyond the limit: the oldest that has not authenticated
// makes room, and the newcomer is served at once.
TEST_F(ControlPortTest, AFullHouseMakesRoomForANewcomer) {
    std::vector<std::unique_ptr<Core::Socket>> silent;
    auto admin = Connect();
    EXPECT_EQ(Ask(*admin, "AUTH " + secret_), "+OK\r\n");
    for (int i = 1; i < 16; ++i) {
        silent.push_back(Connect());
        // One at a time through the listener's short backlog.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const Clock::time_point asked = Clock::now();
    auto newcomer = Connect();
    EXPECT_EQ(Ask(*newcomer, "PING"), "+OK\r\n");
    EXPECT_LT(SecondsSince(asked), 1.5);
    EXPECT_TRUE(WaitFor([&] { return ClosedByServer(*silent.front()); }, 2000));
    EXPECT_FALSE(ClosedByServer(*silent.back()));
    EXPECT_EQ(Ask(*admin, "PING"), "+OK\r\n");
}

// A line over 512 bytes (line end included) is answered once and dropped
// whole: no part of it runs as a command.
TEST_F(ControlPortTest, OverlongLinesAreDroppedWhole) {
    auto s = Connect();
    const struct {
        std::string line;
        std::string reply;
    } cases[] = {
        {std::string(512, 'X') + "AUTH " + secret_, "-ERR Line too long\r\n"},
        {"GET_QUEUEITEM 5", "-ERR Unknown command\r\n"},
        {std::string(510, 'Y') + " PING", "-ERR Line too long\r\n"},
        {"PING" + std::string(506, ' '), "+OK\r\n"},   // 512 bytes with CR LF
        {"PING" + std::string(507, ' '), "-ERR Line too long\r\n"},
        {std::string(5000, 'Z') + "AUTH " + secret_, "-ERR Line too long\r\n"},
        {"GET_QUEUEITEM 5", "-ERR Unknown command\r\n"},
        {"AUTH " + secret_, "+OK\r\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(Ask(*s, c.line), c.reply) << c.line.size();
    // Lines sent together are answered in turn.
    s->Write("PING\r\nGET_THREADCOUNT\r\n");
    EXPECT_EQ(Ask(*s, "QUIT"), "+OK\r\n");
    char line[512];
    std::string rest;
    while (s->ReadLine(line, sizeof(line))) rest += line;
    EXPECT_EQ(rest, "+OK 3\r\n+OK\r\n");
}

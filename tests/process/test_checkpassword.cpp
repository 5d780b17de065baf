// The checkpassword helper as its callers start it: korvane under a name
// containing "checkpw", the credentials on descriptor 3, the verdict in the
// exit status; alternative checkers that accept, refuse, cannot be run or
// end without reading their input.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/checkpassword.h"
#include "core/config.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

std::string Credentials(const std::string &user, const std::string &password) {
    return user + std::string(1, '\0') + password + std::string(1, '\0') + "1700000000" + std::string(1, '\0');
}

class CheckPasswordTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        env_ = new ServerEnv("checkpw");
        env_->WriteConfig();
        env_->db.Exec(
            "UPDATE vq60_krv_prefs SET loglevel=15;"
            "INSERT INTO vq60_gruppen (id, pop3, imap, smtp) VALUES (2, 'yes', 'yes', 'no');"
            "INSERT INTO vq60_users (id, email, passwort, passwort_salt, locked, gesperrt, gruppe) VALUES "
            "(2, 'locked@example.test', MD5(CONCAT(MD5('secret'), 's2')), 's2', 'yes', 'no', 1),"
            "(3, 'nosmtp@example.test', MD5(CONCAT(MD5('secret'), 's3')), 's3', 'no', 'no', 2),"
            "(4, 'blank@example.test', MD5(CONCAT(MD5('two words'), 's4')), 's4', 'no', 'no', 1)");
        const std::string &base = env_->base.path();
        if (symlink(KRV_EXE, (base + "/korvane-checkpw").c_str()) != 0) throw std::runtime_error("symlink");
        // Alternative checkers: each notes that it was asked and what it
        // read on descriptor 3.
        env_->base.WriteFile("accept.sh", "#!/bin/sh\necho \"$1\" >>\"$0.asked\"\ncat <&3 >\"$0.input\"\nexit 0\n");
        env_->base.WriteFile("refuse.sh", "#!/bin/sh\necho \"$1\" >>\"$0.asked\"\ncat <&3 >/dev/null\nexit 1\n");
        env_->base.WriteFile("early.sh", "#!/bin/sh\necho \"$1\" >>\"$0.asked\"\nexit 7\n");
        // The program after an accepted login: notes its arguments, its
        // environment, the descriptors it was handed beyond 0 to 2 (none:
        // descriptor 3 is used up, the database connection and the log
        // file are closed) and whether SIGPIPE reached it ignored.
        env_->base.WriteFile("next.sh",
                             "#!/bin/sh\n"
                             "{ for a in \"$@\"; do echo \"arg=$a\"; done\n"
                             "  echo \"USER=${USER-unset} HOME=${HOME-unset} SHELL=${SHELL-unset}\"\n"
                             "  for n in 3 4 5 6 7 8 9; do\n"  // (10 and up: the shell's own)
                             "    [ -e /proc/$$/fd/$n ] && echo \"fd $n open\"; done\n"
                             "  ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
                             "  echo \"SIGPIPE ignored: $(( (0x$ign >> 12) & 1 ))\"; } >\"$0.ran\"\n"
                             "exit 42\n");
        for (const char *script : {"accept.sh", "refuse.sh", "early.sh", "next.sh"})
            chmod(env_->base.File(script).c_str(), 0755);
    }
    static void TearDownTestSuite() {
        delete env_;
        env_ = nullptr;
    }
    void SetUp() override {
        for (const char *script : {"accept.sh", "refuse.sh", "early.sh", "next.sh"}) {
            for (const char *suffix : {".asked", ".input", ".ran"})
                unlink(env_->base.File(std::string(script) + suffix).c_str());
        }
        env_->db.Exec("DELETE FROM vq60_krv_logs");
    }

    // Runs the helper with `input` on descriptor 3, the way qmail-style
    // callers start it.
    static RunResult Check(const std::string &input, const std::vector<std::string> &args = {}) {
        return RunWithEnv(input, args, {});
    }
    static RunResult RunWithEnv(const std::string &input, const std::vector<std::string> &args,
                                std::map<std::string, std::string> env) {
        env_->base.WriteFile("fd3.input", input);
        std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 3<\"$KRV_FD3\"",
                                          env_->base.File("korvane-checkpw")};
        shell.insert(shell.end(), args.begin(), args.end());
        env["KRV_FD3"] = env_->base.File("fd3.input");
        return RunKorvane(shell, env_->base.path(), "", env, "/bin/sh");
    }
    static std::string Asked(const std::string &script) {
        return ReadFile(env_->base.File(script + ".asked"));
    }
    static std::string ReadFile(const std::string &path) {
        FILE *f = fopen(path.c_str(), "rb");
        if (!f) return "(none)";
        std::string text;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        fclose(f);
        return text;
    }
    static std::string Logs() {
        return env_->db.Scalar("SET SESSION group_concat_max_len = 1000000; SELECT GROUP_CONCAT(SUBSTRING(szEntry, LOCATE('[checkpassword]', szEntry)) "
                               "ORDER BY id SEPARATOR '\\n') FROM vq60_krv_logs");
    }
    static ServerEnv *env_;
};
ServerEnv *CheckPasswordTest::env_ = nullptr;

TEST_F(CheckPasswordTest, VerdictsWithoutAlternatives) {
    struct Case {
        std::string input;
        int status;
        const char *log;  // a line the run must have logged
    } cases[] = {
        {Credentials("user@example.test", "secret"), 0, "[checkpassword] user@example.test logged in"},
        {Credentials("blank@example.test", "two words"), 0, "[checkpassword] blank@example.test logged in"},
        {Credentials("user@example.test", "wrong"), 1, "[checkpassword] Login of user@example.test failed"},
        {Credentials("user@example.test", "secre"), 1, "[checkpassword] Login of user@example.test failed"},
        {Credentials("nobody@example.test", "secret"), 1, "[checkpassword] Login of nobody@example.test failed"},
        {Credentials("locked@example.test", "secret"), 1, "[checkpassword] Login of locked@example.test failed"},
        {Credentials("nosmtp@example.test", "secret"), 1, "[checkpassword] Login of nosmtp@example.test failed"},
        {Credentials("user@example.test' OR '1'='1", "x' OR '1'='1"), 1, "failed"},
        {Credentials("user@example.test", ""), 2, "[checkpassword] Misused"},
        {Credentials("", "secret"), 2, "[checkpassword] Misused"},
        {"user@example.test", 2, "[checkpassword] Misused"},
        {"", 2, "[checkpassword] Misused"},
        // No terminator after the password: it ends where the input does.
        {std::string("user@example.test") + '\0' + "secret", 0, "logged in"},
        // More than 512 bytes: only the first 512 count.
        {std::string("user@example.test") + '\0' + std::string(600, 'p'), 1, "failed"},
    };
    for (const Case &c : cases) {
        SetUp();
        RunResult r = Check(c.input);
        const std::string logs = Logs();
        EXPECT_EQ(r.status, c.status) << c.log << "\n" << r.err;
        EXPECT_NE(logs.find(c.log), std::string::npos) << logs;
        EXPECT_NE(logs.find("[checkpassword] Called with 1 arguments"), std::string::npos) << logs;
        EXPECT_EQ(logs.find("secret"), std::string::npos) << "no password in the log: " << logs;
        if (c.status == 2) {
            EXPECT_NE(logs.find("[checkpassword] Param " + env_->base.File("korvane-checkpw")), std::string::npos)
                << logs;
        }
    }
}

TEST_F(CheckPasswordTest, AlternativeCheckersInOrder) {
    const std::string accept = env_->base.File("accept.sh"), refuse = env_->base.File("refuse.sh"),
                      early = env_->base.File("early.sh");
    const std::string wrong = Credentials("user@example.test", "wrong");
    struct Case {
        std::string list;
        int status;
        std::string acceptAsked, refuseAsked, earlyAsked;
    } cases[] = {
        // The first accepting checker ends the search.
        {refuse + "#r1#" + accept + "#a1#" + early + "#e1", 0, "a1\n", "r1\n", "(none)"},
        {accept + "#a1#" + refuse + "#r1", 0, "a1\n", "(none)", "(none)"},
        {refuse + "#r1#" + refuse + "#r2", 1, "(none)", "r1\nr2\n", "(none)"},
        // Ends without reading its input: its status counts (7, so no).
        {early + "#e1#" + accept + "#a2", 0, "a2\n", "(none)", "e1\n"},
        // Cannot be executed (11); a program without argument is left out.
        {"/nonexistent/checker#x#" + accept + "#a3", 0, "a3\n", "(none)", "(none)"},
        {refuse + "#r1#" + accept, 1, "(none)", "r1\n", "(none)"},
    };
    for (const Case &c : cases) {
        SetUp();
        RunResult r = Check(wrong, {c.list});
        EXPECT_EQ(r.status, c.status) << c.list << "\n" << r.err;
        EXPECT_EQ(Asked("accept.sh"), c.acceptAsked) << c.list;
        EXPECT_EQ(Asked("refuse.sh"), c.refuseAsked) << c.list;
        EXPECT_EQ(Asked("early.sh"), c.earlyAsked) << c.list;
        const std::string logs = Logs();
        EXPECT_NE(logs.find(c.status == 0
                                ? "[checkpassword] Login of user@example.test succeeded (through alternative interface)"
                                : "[checkpassword] Login of user@example.test failed"),
                  std::string::npos)
            << logs;
    }
    // The checker gets the caller's input as it came, and the log names it.
    SetUp();
    ASSERT_EQ(Check(wrong, {accept + "#arg"}).status, 0);
    EXPECT_EQ(ReadFile(accept + ".input"), wrong);
    const std::string logs = Logs();
    EXPECT_NE(logs.find("[checkpassword] Using binary " + accept + " with argument arg"), std::string::npos) << logs;
    EXPECT_NE(logs.find("[checkpassword] Returned 0"), std::string::npos) << logs;
    SetUp();
    Check(wrong, {"/nonexistent/checker#x"});
    EXPECT_NE(Logs().find("[checkpassword] Returned 11"), std::string::npos) << Logs();
    // Two arguments are no list of checkers.
    SetUp();
    EXPECT_EQ(Check(wrong, {accept + "#a", "extra"}).status, 1);
    EXPECT_EQ(Asked("accept.sh"), "(none)");
}

// The checkpassword interface: "korvane-checkpw prog args..." runs prog
// with its arguments after an accepted login, as the login's user, and only
// then; its exit status is the caller's answer.  (Dovecot's checkpassword
// backend passes its reply program this way.)
TEST_F(CheckPasswordTest, AcceptedLoginRunsTheNextProgram) {
    const std::string next = env_->base.File("next.sh"), accept = env_->base.File("accept.sh");
    const std::string good = Credentials("user@example.test", "secret");
    const std::string ran =
        "arg=two words\narg=#x\nUSER=user@example.test HOME=unset SHELL=unset\nSIGPIPE ignored: 0\n";
    struct Case {
        std::string input;
        std::vector<std::string> args;
        int status;
        std::string nextRan, acceptAsked;
    } cases[] = {
        {good, {next, "two words", "#x"}, 42, ran, "(none)"},
        // Refused: the next program is not run.
        {Credentials("user@example.test", "wrong"), {next, "two words"}, 1, "(none)", "(none)"},
        {Credentials("user@example.test", ""), {next}, 2, "(none)", "(none)"},
        // Accepted by an alternative checker in the list form: that
        // checker runs its own next program (its argument), not korvane.
        {Credentials("user@example.test", "wrong"), {accept + "#" + next}, 0, "(none)", next + "\n"},
        // The list form with an account korvane accepts itself: nothing runs.
        {good, {accept + "#" + next}, 0, "(none)", "(none)"},
        // A next program that cannot be run is a temporary failure.
        {good, {"/nonexistent/next"}, 111, "(none)", "(none)"},
    };
    for (const Case &c : cases) {
        SetUp();
        RunResult r = RunWithEnv(c.input, c.args, {{"HOME", "/root"}, {"SHELL", "/bin/sh"}});
        EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.err;
        EXPECT_EQ(ReadFile(next + ".ran"), c.nextRan) << c.args[0];
        EXPECT_EQ(Asked("accept.sh"), c.acceptAsked) << c.args[0];
        if (c.status == 111) {
            EXPECT_NE(r.err.find("cannot run /nonexistent/next"), std::string::npos) << r.err;
        }
    }
}

// A real caller: Dovecot's checkpassword backend, which passes its reply
// program as the next program and learns the verdict from it.
TEST_F(CheckPasswordTest, DovecotChecksLoginsThroughTheHelper) {
    const std::string dir = env_->base.File("dovecot");
    ASSERT_EQ(Shell("mkdir -p '" + dir + "/run' '" + dir + "/state'"), 0);
    // Dovecot starts its checker with a clean environment.
    env_->base.WriteFile("dovecot/checkpw.sh", "#!/bin/sh\nKORVANE_BASEDIR='" + env_->base.path() +
                                                   "' exec '" + env_->base.File("korvane-checkpw") + "' \"$@\"\n");
    chmod((dir + "/checkpw.sh").c_str(), 0755);
    const std::string conf = dir + "/dovecot.conf";
    // Dovecot caps the address space of its processes (vsz_limit), and
    // the helper inherits the cap; a sanitizer build of the helper
    // reserves far more address space than it uses and cannot start under
    // it, so the auth service runs without one here.
    env_->base.WriteFile("dovecot/dovecot.conf",
                         "base_dir = " + dir + "/run\nstate_dir = " + dir + "/state\n"
                         "instance_name = krv-checkpw-test\nlog_path = " + dir + "/dovecot.log\n"
                         "protocols = imap\nlisten = 127.0.0.1\nssl = no\n"
                         "default_login_user = dovenull\ndefault_internal_user = dovecot\n"
                         "passdb {\n  driver = checkpassword\n  args = " + dir + "/checkpw.sh\n}\n"
                         "userdb {\n  driver = static\n  args = uid=dovecot gid=dovecot home=" + dir + "/mail/%n\n}\n"
                         "service auth {\n  vsz_limit = 0\n}\n"
                         "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n"
                         "  inet_listener imaps {\n    port = 0\n  }\n}\n");
    ASSERT_EQ(Shell("dovecot -c '" + conf + "'"), 0) << FileText(dir + "/dovecot.log");
    auto authTest = [&](const std::string &user, const std::string &password) {
        std::string out;
        for (int i = 0; i < 50; ++i) {  // until its auth service answers
            out = Capture("doveadm -c '" + conf + "' auth test '" + user + "' '" + password + "' 2>&1");
            if (out.find("passdb: ") != std::string::npos) break;
            usleep(100000);
        }
        return out;
    };
    struct Case {
        const char *user, *password, *verdict;
    } cases[] = {
        {"user@example.test", "secret", "passdb: user@example.test auth succeeded"},
        {"user@example.test", "wrong", "passdb: user@example.test auth failed"},
        {"locked@example.test", "secret", "passdb: locked@example.test auth failed"},
    };
    for (const Case &c : cases) {
        const std::string out = authTest(c.user, c.password);
        EXPECT_NE(out.find(c.verdict), std::string::npos) << out;
        EXPECT_EQ(out.find("temp_fail"), std::string::npos) << out;
    }
    Shell("dovecot -c '" + conf + "' stop");
    const std::string log = FileText(dir + "/dovecot.log");
    EXPECT_EQ(log.find("Received no input"), std::string::npos) << log;
    EXPECT_NE(Logs().find("[checkpassword] user@example.test logged in"), std::string::npos) << Logs();
}

// A checker that ends before it took the input: the write fails, which is a
// temporary failure (111), not the end of the caller by SIGPIPE.  The input
// is larger than a pipe holds, so the write cannot finish before the
// checker has gone.
TEST_F(CheckPasswordTest, CheckerEndingBeforeItsInputIsATemporaryFailure) {
    // In a child of its own with SIGPIPE's default action.
    auto run = [](const std::string &checker, size_t length) {
        const pid_t pid = fork();
        if (pid == 0) try {
            Core::MySQL_DB conn("localhost", env_->db.user.c_str(), env_->db.password.c_str(),
                                env_->db.name.c_str(), env_->db.socket.c_str(), true);
            // (after the client library, which ignores SIGPIPE itself)
            signal(SIGPIPE, SIG_DFL);
            sigset_t pipeOnly;
            sigemptyset(&pipeOnly);
            sigaddset(&pipeOnly, SIGPIPE);
            sigprocmask(SIG_UNBLOCK, &pipeOnly, nullptr);
            std::unique_ptr<Core::Config> config(Core::MakeEmptyConfig());
            config->Add("loglevel", "15");
            Core::Utils u;
            u.SetMySQLConnection(&conn);
            cfg = config.get();
            db = &conn;
            utils = &u;
            const std::string input(length, 'x');
            _exit(Core::checkPassword(input.data(), input.size(), env_->base.File(checker).c_str(), "arg"));
        } catch (const Core::Exception &e) {
            fprintf(stderr, "%s\n", e.Text().c_str());
            _exit(99);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };
    EXPECT_EQ(run("early.sh", 1 << 20), 111);
    EXPECT_EQ(run("refuse.sh", 16), 1);
}

}  // namespace

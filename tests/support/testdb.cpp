// Throw-away test databases: drives scripts/testdb.sh (createdb, env,
// dropdb) and the mariadb client as child processes, without a shell in
// between.
#include "testdb.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

extern char **environ;

namespace krvtest {

namespace {

struct ChildResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// Each temporary file is closed when its File goes away, also when Run throws.
struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File TempFile() {
    File f(std::tmpfile());
    if (!f) throw std::runtime_error(std::string("tmpfile: ") + std::strerror(errno));
    return f;
}

std::string ReadBack(FILE *f) {
    std::string s;
    // The child wrote through the same open file, so the offset sits at the end. Rewinding lets
    // fread start from the first byte.
    std::rewind(f);
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

std::string TestDbDir() {
    const char *env = std::getenv("KRV_TESTDB_DIR");
    // An empty variable counts as unset and falls back to the build-time default.
    return env && *env ? env : KRV_TESTDB_DIR;
}

// Runs `argv` (argv[0] looked up in PATH) with `input` on stdin and
// KRV_TESTDB_DIR set.  The files are unlinked temporaries, so large input
// and output cannot dead-lock on pipes.
ChildResult Run(std::vector<std::string> argStore, const std::string &input = "") {
    File in = TempFile(), out = TempFile(), err = TempFile();
    // Empty input writes nothing, and the child then reads end of file at once.
    if (!input.empty() && std::fwrite(input.data(), 1, input.size(), in.get()) != input.size())
        throw std::runtime_error("cannot write SQL to temporary file");
    // Flush and rewind, so the child, which shares this file's offset, reads the input from its
    // start.
    std::fflush(in.get());
    std::rewind(in.get());

    // Everything the child needs is built before fork().
    std::vector<char *> argv;
    // argStore is taken by value, so these pointers into its strings stay valid until execvpe.
    for (std::string &a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::string dirVar = "KRV_TESTDB_DIR=" + TestDbDir();
    std::vector<char *> envp;
    // The parent's environment is copied minus any KRV_TESTDB_DIR entry (15 is the length of
    // "KRV_TESTDB_DIR="). The resolved value is then added, so exactly one definition reaches the
    // child.
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "KRV_TESTDB_DIR=", 15) != 0) envp.push_back(*e);
    envp.push_back(dirVar.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // Status 126 marks a failed redirection, apart from 127 for a failed exec.
        if (dup2(fileno(in.get()), 0) < 0 || dup2(fileno(out.get()), 1) < 0 ||
            dup2(fileno(err.get()), 2) < 0)
            _exit(126);
        close_range(3, ~0U, 0);  // a server started from here must not inherit test sockets
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    // Retries only when a signal interrupts the wait; any other waitpid error throws.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }

    ChildResult r;
    // Worked example: a normal exit with 1 gives 1, and a child killed by SIGKILL (9) gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadBack(out.get());
    r.err = ReadBack(err.get());
    // A program can exit with 127 itself. The message is added only when stderr is empty, which is
    // the case after a silent exec failure.
    if (r.status == 127 && r.err.empty()) r.err = "cannot execute " + argStore[0];
    return r;
}

ChildResult RunScript(const std::vector<std::string> &args) {
    // The script path is argv[0], so args become the script's own arguments, as in "testdb.sh
    // createdb <name>".
    std::vector<std::string> argv{std::string(KRV_SOURCE_DIR) + "/scripts/testdb.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(std::move(argv));
}

// The client is started directly (not through testdb.sh sql): tests issue
// many small statements.  my.cnf points it at the server's socket and sets
// the latin1 connection.
ChildResult RunSQL(const std::string &db, const std::string &sql, bool batch) {
    std::vector<std::string> argv{"mariadb", "--defaults-file=" + TestDbDir() + "/my.cnf",
                                  "-uroot"};
    if (batch) {
        // -N and -B give tab-separated rows without a header line, which is the form Scalar
        // parses.
        argv.push_back("-N");
        argv.push_back("-B");
    }
    // The database name is the last argument; the SQL goes in on stdin.
    argv.push_back(db);
    return Run(std::move(argv), sql);
}

std::string Describe(const std::vector<std::string> &args, const ChildResult &r) {
    std::string what = "testdb.sh";
    for (const std::string &a : args) what += " " + a;
    // Both streams go into the message, stderr first.
    return what + " failed (status " + std::to_string(r.status) + "): " + r.err + r.out;
}

std::string DatabaseName(const std::string &suite) {
    std::string name = "krvt_";
    for (char c : suite) {
        // Every byte outside [A-Za-z0-9] becomes '_', so "my-suite" gives "krvt_my_suite".
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        name += ok ? c : '_';
    }
    std::string pid = "_" + std::to_string(getpid());
    // Cuts only the suite part, so the name stays at most 64 characters and the pid suffix stays
    // whole. Example: a 70-character prefix with "_12345" is cut to 58 characters before the
    // suffix is added.
    if (name.size() + pid.size() > 64) name.resize(64 - pid.size());
    return name + pid;
}

// Undoes the escaping of mariadb's batch mode (\n, \t, \\, \0).
std::string Unescape(const std::string &s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as is.
        if (s[i] != '\\' || i + 1 == s.size()) {
            r += s[i];
            continue;
        }
        switch (char c = s[++i]) {
            case 'n': r += '\n'; break;
            case 't': r += '\t'; break;
            case '0': r += '\0'; break;
            // Any other escaped character, a backslash included, stands for itself.
            default: r += c; break;
        }
    }
    return r;
}

}  // namespace

TestDatabase::TestDatabase(const std::string &suite) : name(DatabaseName(suite)) {
    std::vector<std::string> create{"createdb", name};
    // A createdb failure aborts construction before env is asked.
    ChildResult r = RunScript(create);
    if (r.status != 0) throw std::runtime_error(Describe(create, r));

    r = RunScript({"env"});
    if (r.status != 0) throw std::runtime_error(Describe({"env"}, r));
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t end = r.out.find('\n', pos);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(pos, end - pos);
        pos = end + 1;
        // Prefix matches: 18 and 16 are the lengths of "KRV_TESTDB_SOCKET=" and
        // "KRV_TESTDB_PORT=". A later line with the same key overwrites an earlier one.
        if (line.rfind("KRV_TESTDB_SOCKET=", 0) == 0) socket = line.substr(18);
        if (line.rfind("KRV_TESTDB_PORT=", 0) == 0) port = std::atoi(line.c_str() + 16);
    }
    // A missing socket line, or a port that atoi reads as 0 or less, fails construction.
    if (socket.empty() || port <= 0) throw std::runtime_error("testdb.sh env: unexpected output: " + r.out);
}

TestDatabase::~TestDatabase() {
    const char *keep = std::getenv("KRV_TESTDB_KEEP");
    // An empty KRV_TESTDB_KEEP counts as unset.
    if (keep && *keep) {
        std::fprintf(stderr, "KRV_TESTDB_KEEP: keeping database %s\n", name.c_str());
        return;
    }
    // Failures, whether thrown or reported by status, only go to stderr, which keeps the
    // destructor from throwing.
    try {
        ChildResult r = RunScript({"dropdb", name});
        if (r.status != 0) std::fprintf(stderr, "%s\n", Describe({"dropdb", name}, r).c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "dropping %s: %s\n", name.c_str(), e.what());
    }
}

void TestDatabase::Exec(const std::string &sql) const {
    ChildResult r = RunSQL(name, sql, false);
    if (r.status != 0) throw std::runtime_error("SQL failed: " + r.err + "\nstatement: " + sql);
}

std::string TestDatabase::Scalar(const std::string &sql) const {
    ChildResult r = RunSQL(name, sql, true);
    if (r.status != 0) throw std::runtime_error("SQL failed: " + r.err + "\nstatement: " + sql);
    // With no row the output is empty, find returns npos and first is empty, so "" comes back.
    // Otherwise only the first line's first tab-separated field is kept, and its batch escapes are
    // undone.
    std::string first = r.out.substr(0, r.out.find('\n'));
    return Unescape(first.substr(0, first.find('\t')));
}

}  // namespace krvtest

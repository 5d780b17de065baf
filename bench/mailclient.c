// Load and latency client of the benchmarks: runs COUNT sessions, SMTP
// (EHLO or HELO, one message each), POP3 (USER/PASS, RETR, QUIT; plain
// or implicit TLS) or IMAP (LOGIN, optionally SELECT and one command,
// LOGOUT; plain), over PARALLEL worker processes, each session on a new
// connection.  Every reply is checked; a session with any unexpected reply
// counts as an error.  Prints one line:
//
//   sessions N errors E seconds S rate R median_ms M min_ms m
//
// where the times are per session, from connect to close.  Exits 1 when
// any session failed.  With MAILCLIENT_TIMES=FILE, every successful
// session's time in milliseconds is appended to FILE, one a line.  The
// server is on 127.0.0.1, or on the IPv4 address in MAILCLIENT_HOST.
//
//   mailclient smtp PORT COUNT PARALLEL ehlo|helo SIZE FROM TO
//   mailclient pop3 PORT COUNT PARALLEL plain|tls USER PASSWORD MSGNO SIZE
//   mailclient imap PORT COUNT PARALLEL USER PASSWORD MAILBOX|- COMMAND|- RESULTS
//
// SMTP with EHLO pipelines MAIL, RCPT and DATA in one write when the server
// announces PIPELINING, as sending MTAs do.  For POP3, SIZE is the expected
// size of the retrieved message (0: not checked).  For IMAP, the results
// of COMMAND are its "* n FETCH" responses plus the numbers of its
// "* SEARCH" responses; RESULTS is how many each session must get (0: not
// checked).  A tagged NO to COMMAND is no error: such sessions are counted
// as refused, and the line ends in "refused R results U" (U: the last
// answered session's results).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kBufSize = 65536, kMaxErrorsShown = 5 };

typedef struct {
    int fd;
    SSL *ssl;
    char buf[kBufSize];
    size_t len, pos;
} Conn;

typedef struct {
    const char *proto;  // "smtp", "pop3" or "imap"
    int port, count, parallel;
    int ehlo;           // smtp
    int tls;            // pop3
    long size;
    const char *from, *to;  // smtp
    const char *user, *password;
    int msgno;
    const char *mailbox, *command;  // imap; NULL: none
    long results;                   // imap
} Options;

static SSL_CTX *g_ctx;
static int *g_errorsShown;  // shared between the workers
static char g_error[512];   // the current session's failure
static int *g_refused;      // imap: sessions whose command got NO (shared)
static long *g_results;     // imap: results of the last answered command (shared)

static void Fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_error, sizeof g_error, fmt, ap);
    va_end(ap);
}

static double Now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int Connect(Conn *c, int port, int tls) {
    c->ssl = NULL;
    c->len = c->pos = 0;
    c->fd = socket(AF_INET, SOCK_STREAM, 0);
    if (c->fd < 0) {
        Fail("socket: %s", strerror(errno));
        return 0;
    }
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char *host = getenv("MAILCLIENT_HOST");
    if (host && *host && inet_pton(AF_INET, host, &sa.sin_addr) != 1) {
        Fail("MAILCLIENT_HOST: not an IPv4 address: %s", host);
        return 0;
    }
    if (connect(c->fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        Fail("connect: %s", strerror(errno));
        return 0;
    }
    if (tls) {
        c->ssl = SSL_new(g_ctx);
        SSL_set_fd(c->ssl, c->fd);
        if (SSL_connect(c->ssl) != 1) {
            Fail("TLS handshake failed: %s", ERR_reason_error_string(ERR_get_error()));
            return 0;
        }
    }
    return 1;
}

static void Close(Conn *c) {
    if (c->ssl) {
        SSL_shutdown(c->ssl);
        SSL_free(c->ssl);
        c->ssl = NULL;
    }
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
}

static int Send(Conn *c, const char *data, size_t n) {
    while (n > 0) {
        ssize_t w = c->ssl ? SSL_write(c->ssl, data, (int)n) : write(c->fd, data, n);
        if (w <= 0) {
            if (w < 0 && !c->ssl && errno == EINTR) continue;
            Fail("write failed");
            return 0;
        }
        data += w;
        n -= (size_t)w;
    }
    return 1;
}

static int SendStr(Conn *c, const char *s) { return Send(c, s, strlen(s)); }

// One line without its CRLF into `line`; 0 at end of stream.
static int ReadLine(Conn *c, char *line, size_t cap) {
    size_t n = 0;
    for (;;) {
        if (c->pos == c->len) {
            ssize_t r = c->ssl ? SSL_read(c->ssl, c->buf, kBufSize) : read(c->fd, c->buf, kBufSize);
            if (r < 0 && !c->ssl && errno == EINTR) continue;
            if (r <= 0) {
                Fail("connection closed while waiting for a reply");
                return 0;
            }
            c->len = (size_t)r;
            c->pos = 0;
        }
        char ch = c->buf[c->pos++];
        if (ch == '\n') {
            if (n > 0 && line[n - 1] == '\r') n--;
            line[n] = '\0';
            return 1;
        }
        if (n + 1 < cap) line[n++] = ch;
    }
}

// An SMTP reply (all its lines); checks the code.  `text` gets every line.
static int SmtpReply(Conn *c, int want, const char *what, char *text, size_t cap) {
    char line[1024];
    size_t used = 0;
    if (text) text[0] = '\0';
    for (;;) {
        if (!ReadLine(c, line, sizeof line)) return 0;
        if (text && used + strlen(line) + 2 < cap) {
            used += (size_t)snprintf(text + used, cap - used, "%s\n", line);
        }
        if (strlen(line) < 3 || atoi(line) != want) {
            Fail("%s: expected %d, got \"%s\"", what, want, line);
            return 0;
        }
        if (line[3] != '-') return 1;
    }
}

static int SmtpSession(const Options *o, int index, const char *message) {
    Conn c;
    char cmd[1200], ehlo[4096];
    int ok = 0;
    if (!Connect(&c, o->port, 0)) goto out;
    if (!SmtpReply(&c, 220, "greeting", NULL, 0)) goto out;
    snprintf(cmd, sizeof cmd, "%s client.example.test\r\n", o->ehlo ? "EHLO" : "HELO");
    if (!SendStr(&c, cmd) || !SmtpReply(&c, 250, o->ehlo ? "EHLO" : "HELO", ehlo, sizeof ehlo)) goto out;
    int pipelining = o->ehlo && strstr(ehlo, "PIPELINING") != NULL;
    char mail[512], rcpt[512];
    snprintf(mail, sizeof mail, "MAIL FROM:<%s>\r\n", o->from);
    snprintf(rcpt, sizeof rcpt, "RCPT TO:<%s>\r\n", o->to);
    if (pipelining) {
        snprintf(cmd, sizeof cmd, "%s%sDATA\r\n", mail, rcpt);
        if (!SendStr(&c, cmd) || !SmtpReply(&c, 250, "MAIL", NULL, 0) ||
            !SmtpReply(&c, 250, "RCPT", NULL, 0) || !SmtpReply(&c, 354, "DATA", NULL, 0))
            goto out;
    } else {
        if (!SendStr(&c, mail) || !SmtpReply(&c, 250, "MAIL", NULL, 0)) goto out;
        if (!SendStr(&c, rcpt) || !SmtpReply(&c, 250, "RCPT", NULL, 0)) goto out;
        if (!SendStr(&c, "DATA\r\n") || !SmtpReply(&c, 354, "DATA", NULL, 0)) goto out;
    }
    // The message carries its session number, so that each one is distinct,
    // and goes out in one write (a second small write would wait for the
    // server's delayed ACK).
    size_t bodyLen = strlen(message), cap = bodyLen + 512;
    char *text = malloc(cap);
    int hn = snprintf(text, cap,
                      "From: <%s>\r\nTo: <%s>\r\nSubject: bench %d\r\nMessage-ID: <bench.%d.%ld@client.example.test>\r\n\r\n",
                      o->from, o->to, index, index, (long)getpid());
    memcpy(text + hn, message, bodyLen);
    int sent = Send(&c, text, (size_t)hn + bodyLen);
    free(text);
    if (!sent || !SmtpReply(&c, 250, "end of DATA", NULL, 0)) goto out;
    if (!SendStr(&c, "QUIT\r\n") || !SmtpReply(&c, 221, "QUIT", NULL, 0)) goto out;
    ok = 1;
out:
    Close(&c);
    return ok;
}

static int Pop3Ok(Conn *c, const char *what) {
    char line[1024];
    if (!ReadLine(c, line, sizeof line)) return 0;
    if (strncmp(line, "+OK", 3) != 0) {
        Fail("%s: got \"%s\"", what, line);
        return 0;
    }
    return 1;
}

static int Pop3Session(const Options *o) {
    Conn c;
    char cmd[512], line[kBufSize];
    int ok = 0;
    if (!Connect(&c, o->port, o->tls)) goto out;
    if (!Pop3Ok(&c, "greeting")) goto out;
    snprintf(cmd, sizeof cmd, "USER %s\r\n", o->user);
    if (!SendStr(&c, cmd) || !Pop3Ok(&c, "USER")) goto out;
    snprintf(cmd, sizeof cmd, "PASS %s\r\n", o->password);
    if (!SendStr(&c, cmd) || !Pop3Ok(&c, "PASS")) goto out;
    snprintf(cmd, sizeof cmd, "RETR %d\r\n", o->msgno);
    if (!SendStr(&c, cmd) || !Pop3Ok(&c, "RETR")) goto out;
    long got = 0;
    for (;;) {
        if (!ReadLine(&c, line, sizeof line)) goto out;
        if (strcmp(line, ".") == 0) break;
        got += (long)strlen(line[0] == '.' ? line + 1 : line) + 2;
    }
    if (o->size > 0 && got != o->size) {
        Fail("RETR: %ld bytes, expected %ld", got, o->size);
        goto out;
    }
    if (!SendStr(&c, "QUIT\r\n") || !Pop3Ok(&c, "QUIT")) goto out;
    ok = 1;
out:
    Close(&c);
    return ok;
}

// IMAP: reads one response through its end, skipping the data of any
// literals, into `line` (its first line, cut to `cap`); 0 at end of stream.
static int ImapResponse(Conn *c, char *line, size_t cap) {
    static char more[kBufSize];
    char *cur = line;
    size_t curCap = cap;
    for (;;) {
        if (!ReadLine(c, cur, curCap)) return 0;
        // A literal announced at the end of the line: its data, then the
        // rest of the response on a further line.
        size_t n = strlen(cur);
        if (n < 3 || cur[n - 1] != '}') return 1;
        size_t open = n - 1;
        while (open > 0 && cur[open - 1] >= '0' && cur[open - 1] <= '9') open--;
        if (open == 0 || cur[open - 1] != '{' || open == n - 1) return 1;
        long size = atol(cur + open);
        while (size > 0) {
            if (c->pos == c->len) {
                ssize_t r = read(c->fd, c->buf, kBufSize);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) {
                    Fail("connection closed inside a literal");
                    return 0;
                }
                c->len = (size_t)r;
                c->pos = 0;
            }
            size_t take = c->len - c->pos < (size_t)size ? c->len - c->pos : (size_t)size;
            c->pos += take;
            size -= (long)take;
        }
        cur = more;
        curCap = sizeof more;
    }
}

// IMAP: sends "TAG COMMAND" and reads the responses through the tagged
// one.  Returns 1 for OK, 2 for NO, 0 for anything else; `results` (when
// given) gets the FETCH responses plus the SEARCH numbers.
static int ImapCommand(Conn *c, const char *tag, const char *command, long *results) {
    static char line[1 << 20];
    char cmd[1024];
    snprintf(cmd, sizeof cmd, "%s %s\r\n", tag, command);
    if (!SendStr(c, cmd)) return 0;
    size_t tagLen = strlen(tag);
    if (results) *results = 0;
    for (;;) {
        if (!ImapResponse(c, line, sizeof line)) return 0;
        if (strncmp(line, tag, tagLen) == 0 && line[tagLen] == ' ') {
            const char *status = line + tagLen + 1;
            if (strncmp(status, "OK", 2) == 0) return 1;
            if (strncmp(status, "NO", 2) == 0) return 2;
            Fail("%s: got \"%.200s\"", command, line);
            return 0;
        }
        if (!results || strncmp(line, "* ", 2) != 0) continue;
        char *p = line + 2;
        if (strncmp(p, "SEARCH", 6) == 0) {
            for (p += 6; *p; p++) {
                if (*p >= '0' && *p <= '9' && (p[-1] == ' ')) (*results)++;
            }
        } else {
            while (*p >= '0' && *p <= '9') p++;
            if (p > line + 2 && strncmp(p, " FETCH ", 7) == 0) (*results)++;
        }
    }
}

static int ImapSession(const Options *o) {
    Conn c;
    char cmd[1024], line[1024];
    int ok = 0;
    if (!Connect(&c, o->port, 0)) goto out;
    if (!ReadLine(&c, line, sizeof line)) goto out;
    if (strncmp(line, "* OK", 4) != 0) {
        Fail("greeting: got \"%s\"", line);
        goto out;
    }
    snprintf(cmd, sizeof cmd, "LOGIN \"%s\" \"%s\"", o->user, o->password);
    if (ImapCommand(&c, "a", cmd, NULL) != 1) {
        if (!g_error[0]) Fail("LOGIN refused");
        goto out;
    }
    if (o->mailbox) {
        snprintf(cmd, sizeof cmd, "SELECT \"%s\"", o->mailbox);
        if (ImapCommand(&c, "b", cmd, NULL) != 1) {
            if (!g_error[0]) Fail("SELECT refused");
            goto out;
        }
    }
    if (o->command) {
        long results = 0;
        int r = ImapCommand(&c, "c", o->command, &results);
        if (r == 0) goto out;
        if (r == 2) {
            __sync_fetch_and_add(g_refused, 1);
        } else {
            if (o->results > 0 && results != o->results) {
                Fail("%s: %ld results, expected %ld", o->command, results, o->results);
                goto out;
            }
            *g_results = results;
        }
    }
    if (ImapCommand(&c, "z", "LOGOUT", NULL) != 1) {
        if (!g_error[0]) Fail("LOGOUT refused");
        goto out;
    }
    ok = 1;
out:
    Close(&c);
    return ok;
}

static int CompareDouble(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static void Usage(void) {
    fprintf(stderr,
            "usage: mailclient smtp PORT COUNT PARALLEL ehlo|helo SIZE FROM TO\n"
            "       mailclient pop3 PORT COUNT PARALLEL plain|tls USER PASSWORD MSGNO SIZE\n"
            "       mailclient imap PORT COUNT PARALLEL USER PASSWORD MAILBOX|- COMMAND|- RESULTS\n");
    exit(2);
}

int main(int argc, char **argv) {
    Options o = {0};
    if (argc < 6) Usage();
    o.proto = argv[1];
    o.port = atoi(argv[2]);
    o.count = atoi(argv[3]);
    o.parallel = atoi(argv[4]);
    if (o.port <= 0 || o.count <= 0 || o.parallel <= 0) Usage();
    if (strcmp(o.proto, "smtp") == 0 && argc == 9) {
        o.ehlo = strcmp(argv[5], "ehlo") == 0;
        o.size = atol(argv[6]);
        o.from = argv[7];
        o.to = argv[8];
    } else if (strcmp(o.proto, "pop3") == 0 && argc == 10) {
        o.tls = strcmp(argv[5], "tls") == 0;
        o.user = argv[6];
        o.password = argv[7];
        o.msgno = atoi(argv[8]);
        o.size = atol(argv[9]);
    } else if (strcmp(o.proto, "imap") == 0 && argc == 10) {
        o.user = argv[5];
        o.password = argv[6];
        o.mailbox = strcmp(argv[7], "-") == 0 ? NULL : argv[7];
        o.command = strcmp(argv[8], "-") == 0 ? NULL : argv[8];
        o.results = atol(argv[9]);
    } else {
        Usage();
    }

    signal(SIGPIPE, SIG_IGN);
    // Full handshakes every time: no session resumption, as a new client
    // process would do.
    g_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(g_ctx, SSL_VERIFY_NONE, NULL);
    SSL_CTX_set_session_cache_mode(g_ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(g_ctx, SSL_OP_NO_TICKET);

    // The message body: SIZE bytes of 78-character lines ending in the
    // terminating dot.
    char *message = NULL;
    if (strcmp(o.proto, "smtp") == 0) {
        message = malloc((size_t)o.size + 128);
        size_t n = 0;
        while ((long)n + 80 <= o.size) {
            memset(message + n, 'x', 78);
            message[n + 78] = '\r';
            message[n + 79] = '\n';
            n += 80;
        }
        strcpy(message + n, ".\r\n");
    }

    double *times = mmap(NULL, sizeof(double) * (size_t)o.count + sizeof(long) * 4, PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (times == MAP_FAILED) {
        perror("mmap");
        return 2;
    }
    g_results = (long *)(times + o.count);
    g_errorsShown = (int *)(g_results + 1);
    g_refused = g_errorsShown + 1;
    for (int i = 0; i < o.count; i++) times[i] = -1;

    double start = Now();
    for (int w = 0; w < o.parallel; w++) {
        pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            return 2;
        }
        if (pid == 0) {
            for (int i = w; i < o.count; i += o.parallel) {
                double t0 = Now();
                g_error[0] = '\0';
                int ok = strcmp(o.proto, "smtp") == 0   ? SmtpSession(&o, i, message)
                         : strcmp(o.proto, "pop3") == 0 ? Pop3Session(&o)
                                                        : ImapSession(&o);
                if (ok) {
                    times[i] = Now() - t0;
                } else if (__sync_fetch_and_add(g_errorsShown, 1) < kMaxErrorsShown) {
                    fprintf(stderr, "mailclient: session %d: %s\n", i, g_error);
                }
            }
            _exit(0);
        }
    }
    int status, crashed = 0;
    while (wait(&status) > 0) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) crashed = 1;
    }
    double elapsed = Now() - start;

    double *ok = malloc(sizeof(double) * (size_t)o.count);
    int n = 0;
    for (int i = 0; i < o.count; i++) {
        if (times[i] >= 0) ok[n++] = times[i];
    }
    int errors = o.count - n;
    double median = 0, min = 0;
    if (n > 0) {
        qsort(ok, (size_t)n, sizeof(double), CompareDouble);
        median = n % 2 ? ok[n / 2] : (ok[n / 2 - 1] + ok[n / 2]) / 2;
        min = ok[0];
    }
    const char *timesFile = getenv("MAILCLIENT_TIMES");
    if (timesFile && *timesFile) {
        FILE *f = fopen(timesFile, "a");
        if (!f) {
            perror(timesFile);
            return 2;
        }
        for (int i = 0; i < o.count; i++) {
            if (times[i] >= 0) fprintf(f, "%.3f\n", times[i] * 1000);
        }
        fclose(f);
    }
    printf("sessions %d errors %d seconds %.3f rate %.1f median_ms %.2f min_ms %.2f", o.count, errors, elapsed,
           n / elapsed, median * 1000, min * 1000);
    if (strcmp(o.proto, "imap") == 0) printf(" refused %d results %ld", *g_refused, *g_results);
    printf("\n");
    return errors > 0 || crashed ? 1 : 0;
}

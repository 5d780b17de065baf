// The least a server that starts one process per connection can cost on
// this machine: a bench peer that does nothing but that.  With a port, the
// parent accepts and forks; with "-" for the port, the process serves the
// one connection on its standard input and output, started inetd-style.
// The session speaks just enough SMTP or POP3 for the bench clients (no
// log, no checks), then the process exits.  Its rate is the ceiling for
// any one-process-per-session design, Korvane's included, next to peers
// that reuse their processes.
//
//   fork_floor smtp PORT DIR              each message is written to a file
//                                         in DIR, fsynced and removed, as a
//                                         queue would keep it
//   fork_floor pop3 PORT MESSAGE          USER, PASS, RETR of MESSAGE, QUIT
//   fork_floor pop3s PORT MESSAGE KEY CERT the same over implicit TLS, with
//                                         the context built and warmed up
//                                         by one handshake before any fork
//
// With FORK_FLOOR_DB="SOCKET USER PASSWORD DATABASE N", each session first
// connects to that MariaDB server over its socket and runs N one-row
// SELECTs on the user table, as a server that keeps its state in the
// database does at least.  Listens on 127.0.0.1, or on the IPv4 address in
// FORK_FLOOR_HOST.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

typedef struct {
    int fd;
    SSL *ssl;
    char buf[16384];
    size_t len, pos;
} Conn;

static void Send(Conn *c, const char *data, size_t n) {
    while (n > 0) {
        ssize_t w = c->ssl ? SSL_write(c->ssl, data, (int)n) : write(c->fd, data, n);
        if (w <= 0) _exit(1);
        data += w;
        n -= (size_t)w;
    }
}

static void Say(Conn *c, const char *text) { Send(c, text, strlen(text)); }

// One line into `line` (CR LF kept); 0 at the end of the connection.
static int ReadLine(Conn *c, char *line, size_t size) {
    size_t n = 0;
    for (;;) {
        if (c->pos == c->len) {
            ssize_t r = c->ssl ? SSL_read(c->ssl, c->buf, sizeof(c->buf)) : read(c->fd, c->buf, sizeof(c->buf));
            if (r <= 0) return 0;
            c->len = (size_t)r;
            c->pos = 0;
        }
        char ch = c->buf[c->pos++];
        if (n + 1 < size) line[n++] = ch;
        if (ch == '\n') break;
    }
    line[n] = '\0';
    return 1;
}

static void Smtp(Conn *c, const char *dir) {
    char line[1024], path[4096];
    Say(c, "220 floor ESMTP\r\n");
    while (ReadLine(c, line, sizeof(line))) {
        if (!strncasecmp(line, "EHLO", 4)) {
            Say(c, "250-floor\r\n250-PIPELINING\r\n250 8BITMIME\r\n");
        } else if (!strncasecmp(line, "DATA", 4)) {
            Say(c, "354 go ahead\r\n");
            snprintf(path, sizeof(path), "%s/%d", dir, (int)getpid());
            int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0) _exit(1);
            while (ReadLine(c, line, sizeof(line)) && strcmp(line, ".\r\n") != 0)
                if (write(out, line, strlen(line)) < 0) _exit(1);
            fsync(out);
            close(out);
            unlink(path);
            Say(c, "250 queued\r\n");
        } else if (!strncasecmp(line, "QUIT", 4)) {
            Say(c, "221 bye\r\n");
            return;
        } else {
            Say(c, "250 ok\r\n");
        }
    }
}

static void Pop3(Conn *c, const char *message, size_t size) {
    char line[1024];
    Say(c, "+OK floor\r\n");
    while (ReadLine(c, line, sizeof(line))) {
        if (!strncasecmp(line, "RETR", 4)) {
            char head[64];
            snprintf(head, sizeof(head), "+OK %zu octets\r\n", size);
            Say(c, head);
            Send(c, message, strlen(message));
        } else if (!strncasecmp(line, "QUIT", 4)) {
            Say(c, "+OK bye\r\n");
            return;
        } else {
            Say(c, "+OK\r\n");
        }
    }
}

// MESSAGE as it goes on the wire: dot-stuffed, with the closing line.
static char *Retrieval(const char *file, size_t *size) {
    FILE *in = fopen(file, "rb");
    if (!in) return NULL;
    struct stat st;
    fstat(fileno(in), &st);
    *size = (size_t)st.st_size;
    char *out = malloc(2 * (size_t)st.st_size + 8), *p = out;
    if (!out) {
        fclose(in);
        return NULL;
    }
    int atLineStart = 1, ch;
    while ((ch = fgetc(in)) != EOF) {
        if (atLineStart && ch == '.') *p++ = '.';
        *p++ = (char)ch;
        atLineStart = ch == '\n';
    }
    fclose(in);
    strcpy(p, atLineStart ? ".\r\n" : "\r\n.\r\n");
    return out;
}

// One handshake in memory before any fork, so that what the library sets
// up on first use (the key's precomputed forms, the fetched algorithms) is
// inherited by every child instead of being redone in each.
static void WarmUp(SSL_CTX *serverContext) {
    SSL_CTX *clientContext = SSL_CTX_new(TLS_client_method());
    SSL *server = SSL_new(serverContext), *client = SSL_new(clientContext);
    BIO *serverSide, *clientSide;
    BIO_new_bio_pair(&serverSide, 0, &clientSide, 0);
    SSL_set_bio(server, serverSide, serverSide);
    SSL_set_bio(client, clientSide, clientSide);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    int serverDone = 0, clientDone = 0;
    for (int round = 0; round < 16 && !(serverDone && clientDone); ++round) {
        if (!clientDone) clientDone = SSL_do_handshake(client) == 1;
        if (!serverDone) serverDone = SSL_do_handshake(server) == 1;
    }
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(clientContext);
}

// What FORK_FLOOR_DB asks each session to do first.
static void DatabaseWork(const char *setting) {
    char sock[1024], user[128], password[128], database[128];
    int statements = 0;
    if (sscanf(setting, "%1023s %127s %127s %127s %d", sock, user, password, database, &statements) != 5) _exit(2);
    MYSQL *m = mysql_init(NULL);
    if (!m || !mysql_real_connect(m, NULL, user, password, database, 0, sock, 0)) _exit(3);
    for (int i = 0; i < statements; ++i) {
        if (mysql_query(m, "SELECT `id`,`gesperrt` FROM `vq60_users` ORDER BY `id` LIMIT 1") != 0) _exit(3);
        mysql_free_result(mysql_store_result(m));
    }
    mysql_close(m);
}

static void Serve(int fd, SSL_CTX *ctx, const char *mode, const char *arg, const char *message, size_t size) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const char *db = getenv("FORK_FLOOR_DB");
    if (db && *db) DatabaseWork(db);
    static Conn c;
    c.fd = fd;
    if (ctx) {
        c.ssl = SSL_new(ctx);
        SSL_set_fd(c.ssl, fd);
        if (SSL_accept(c.ssl) != 1) _exit(1);
    }
    if (!strcmp(mode, "smtp"))
        Smtp(&c, arg);
    else
        Pop3(&c, message, size);
    if (c.ssl) SSL_shutdown(c.ssl);
    _exit(0);
}

int main(int argc, char **argv) {
    if (argc < 4 || (strcmp(argv[1], "smtp") && strcmp(argv[1], "pop3") && strcmp(argv[1], "pop3s")) ||
        (!strcmp(argv[1], "pop3s") && argc < 6)) {
        fprintf(stderr, "usage: fork_floor smtp PORT|- DIR | pop3 PORT|- MESSAGE | pop3s PORT|- MESSAGE KEY CERT\n");
        return 2;
    }
    const int smtp = !strcmp(argv[1], "smtp");
    size_t size = 0;
    char *message = NULL;
    if (!smtp && !(message = Retrieval(argv[3], &size))) {
        perror(argv[3]);
        return 1;
    }
    SSL_CTX *ctx = NULL;
    if (!strcmp(argv[1], "pop3s")) {
        ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_PrivateKey_file(ctx, argv[4], SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_certificate_chain_file(ctx, argv[5]) != 1) {
            fprintf(stderr, "fork_floor: cannot use %s and %s\n", argv[4], argv[5]);
            return 1;
        }
        WarmUp(ctx);
    }
    const char *db = getenv("FORK_FLOOR_DB");
    if (db && *db) mysql_library_init(0, NULL, NULL);
    if (!strcmp(argv[2], "-")) Serve(STDIN_FILENO, ctx, argv[1], argv[3], message, size);
    signal(SIGCHLD, SIG_IGN);  // children are reaped by the kernel
    int listener = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[2]))};
    const char *host = getenv("FORK_FLOOR_HOST");
    inet_pton(AF_INET, host ? host : "127.0.0.1", &addr.sin_addr);
    if (bind(listener, (struct sockaddr *)&addr, sizeof(addr)) != 0 || listen(listener, 128) != 0) {
        perror("fork_floor: listen");
        return 1;
    }
    for (;;) {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0) continue;
        if (fork() == 0) {
            close(listener);
            Serve(fd, ctx, argv[1], argv[3], message, size);
        }
        close(fd);
    }
}

// The storage node client: the exact bytes of a query and the decoding of
// a result (against a scripted peer), the connection failures in their
// words, results whose lengths are out of bounds, and a user's session on
// the node stand-in: create, open, query, sources through GetMessageFP, and
// the node that refuses to open the user's database.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "harness.h"
#include "storage_node.h"
#include "store/lodestore_client.h"
#include "testdb.h"

using namespace krvtest;

namespace {

// Int32 copies the four bytes of v in host byte order.
std::string Int32(int32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
// Text and Blob put a one-byte tag and a four-byte length before the bytes, so NULs inside the
// value survive.
std::string Text(const std::string &s) { return std::string(1, '\x0c') + Int32(static_cast<int32_t>(s.size())) + s; }
std::string Blob(const std::string &s) { return std::string(1, '\x0d') + Int32(static_cast<int32_t>(s.size())) + s; }

// A peer that accepts one connection on 127.0.16.1 and runs `script` on it.
class ScriptedNode {
public:
    explicit ScriptedNode(std::function<void(int)> script) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.16.1", &a.sin_addr);
        port_ = FreePort();
        a.sin_port = htons(static_cast<uint16_t>(port_));
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 1) != 0) ADD_FAILURE();
        // script is captured by copy, so the caller's temporary may go away; the destructor joins
        // before the object ends, which keeps `this` valid for the thread.
        thread_ = std::thread([this, script] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            script(c);
            close(c);
        });
    }
    // Shutting down the listening socket makes a still-waiting accept fail, and the thread then
    // returns at c < 0, so join does not wait forever when a test never connects.
    ~ScriptedNode() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

    // Reads until n bytes have arrived or read reports end or error, so the result can be shorter
    // than n; scripts use it to consume a query body of known size.
    static std::string Exactly(int fd, size_t n) {
        std::string s;
        char buf[4096];
        while (s.size() < n) {
            ssize_t got = read(fd, buf, std::min(sizeof buf, n - s.size()));
            if (got <= 0) break;
            s.append(buf, static_cast<size_t>(got));
        }
        return s;
    }

private:
    int fd_ = -1, port_ = 0;
    std::thread thread_;
};

// Greeting and AUTH answered "200".
void Greet(int fd) {
    WriteAll(fd, "200 ready\n");
    ReadLine(fd);
    WriteAll(fd, "200 welcome\n");
}

// Turns a Core::Exception into "Title: Detail" so a failure compares as one string; other
// exception types are not caught here.
std::string Failure(const std::function<void()> &f) {
    try {
        f();
    } catch (const Core::Exception &e) {
        return e.Title() + ": " + e.Detail();
    }
    return "(no exception)";
}

}  // namespace

// The query goes out as "DB_QUERY <n>" and then n bytes: a four-byte text length, the text with %d
// replaced by ?, then the tagged argument. Here the text is 55 bytes long and 4 + 55 + 1 + 4 = 64.
TEST(LodestoreWire, QueryBytesAndResultDecoding) {
    std::string received;
    ScriptedNode peer([&](int fd) {
        WriteAll(fd, "200 ready\n");
        received = ReadLine(fd);
        WriteAll(fd, "200 welcome\n");
        received += ReadLine(fd);
        WriteAll(fd, "200 go ahead\n");
        received += ScriptedNode::Exactly(fd, 64);
        WriteAll(fd, "200 done\n");
        // The reply is the status line, the two field names, then rows each begun by a \x01 byte,
        // and a closing \x02. Row one holds a three-byte blob with a NUL inside and an integer.
        // Row two starts with a single zero byte, which must come back as NULL.
        WriteAll(fd, Text("data") + Text("LENGTH(data)") + "\x01" + Blob(std::string("a\0b", 3)) +
                         std::string(1, '\x0a') + Int32(3) + "\x01" + std::string(1, '\0') + std::string(1, '\x0b') +
                         std::string("\0\0\0\0\0\0\xf8\x3f", 8) + std::string(1, '\x02'));
        ReadLine(fd);  // QUIT
        WriteAll(fd, "200 bye\n");
    });
    Core::LodestoreClient node("127.0.16.1", peer.port(), "s3cret");
    node.Connect();
    std::unique_ptr<Core::LodestoreClient_Result> res(
        node.Query("SELECT data,LENGTH(data) FROM [maildata] WHERE mailid=%d", 42));
    node.Disconnect();
    EXPECT_EQ(received, "AUTH s3cret\nDB_QUERY 64\n" + Int32(55) +
                            "SELECT data,LENGTH(data) FROM [maildata] WHERE mailid=?" + "\x0a" + Int32(42));
    ASSERT_EQ(res->NumRows(), 2u);
    EXPECT_EQ(res->NumFields(), 2u);
    char **row = res->FetchRow();
    // FetchLengths gives the blob's full three bytes, so the NUL inside is kept; the integer comes
    // back as text, and the other number comes back with six decimals.
    EXPECT_EQ(std::string(row[0], res->FetchLengths()[0]), std::string("a\0b", 3));
    EXPECT_STREQ(row[1], "3");
    row = res->FetchRow();
    // NULL is a null pointer, not an empty string.
    EXPECT_EQ(row[0], nullptr);
    EXPECT_STREQ(row[1], "1.500000");
    EXPECT_EQ(res->FetchRow(), nullptr);
    // FetchFields is not offered on these results and throws.
    EXPECT_EQ(Failure([&] { res->FetchFields(); }),
              "LodestoreClient_Result: FetchFields() not supported for Lodestore");
}

// Each case pairs a scripted peer with one exact "Title: Detail" text. A peer that closes without
// a greeting counts as a failed connection, not as "not ready".
TEST(LodestoreWire, FailuresInTheirWords) {
    struct {
        const char *name;
        std::function<void(int)> script;
        std::function<void(Core::LodestoreClient &)> call;
        const char *want;
    } cases[] = {
        {"greeting", [](int fd) { WriteAll(fd, "421 busy\n"); }, [](auto &) {},
         "LodestoreClient: LodestoreClient Storage node not ready"},
        {"silent", [](int) {}, [](auto &) {}, "LodestoreClient: LodestoreClient Failed to connect to storage node"},
        {"auth",
         [](int fd) {
             WriteAll(fd, "200 ready\n");
             ReadLine(fd);
             WriteAll(fd, "401 no\n");
         },
         [](auto &) {}, "LodestoreClient: LodestoreClient Authentication failed"},
        {"query refused",
         [](int fd) {
             Greet(fd);
             ReadLine(fd);
             WriteAll(fd, "500 no such table\n");
         },
         [](auto &n) { delete n.Query("SELECT 1"); }, "LodestoreClient: no such table"},
        // Lengths out of bounds are protocol errors, never allocations.
        {"negative length",
         [](int fd) {
             Greet(fd);
             ReadLine(fd);
             WriteAll(fd, "200 go\n");
             // Consumes the "SELECT 1" query body: four length bytes and eight bytes of text, with
             // no arguments.
             ScriptedNode::Exactly(fd, 12);
             WriteAll(fd, "200 ok\n" + Text("a") + "\x01\x0c" + Int32(-1));
         },
         [](auto &n) { delete n.Query("SELECT 1"); }, "LodestoreClient_Result: Invalid value length"},
        {"huge length",
         [](int fd) {
             Greet(fd);
             ReadLine(fd);
             WriteAll(fd, "200 go\n");
             ScriptedNode::Exactly(fd, 12);
             // 0x7fffffff, the largest int32, is claimed as a blob length in a reply only a few
             // bytes long.
             WriteAll(fd, "200 ok\n" + Text("a") + "\x01\x0d" + Int32(0x7fffffff));
         },
         [](auto &n) { delete n.Query("SELECT 1"); }, "LodestoreClient_Result: Invalid value length"},
        // A result cut off before its end marker is an error, not fewer rows.
        {"cut short",
         [](int fd) {
             Greet(fd);
             ReadLine(fd);
             WriteAll(fd, "200 go\n");
             ScriptedNode::Exactly(fd, 12);
             // The reply stops after a second row marker with no closing byte, and the peer then
             // closes.
             WriteAll(fd, "200 ok\n" + Text("id") + "\x01" + Text("1") + "\x01");
         },
         [](auto &n) { delete n.Query("SELECT 1"); }, "LodestoreClient_Result: Unexpected end of result"},
        {"open refused",
         [](int fd) {
             Greet(fd);
             ReadLine(fd);
             WriteAll(fd, "500 busy\n");
         },
         [](auto &n) {
             // DBOpen reports refusal by returning false; LastError then holds the node's text
             // after the status code, "busy" from "500 busy".
             if (!n.DBOpen(5, 0)) throw Core::Exception("refused", n.LastError());
         },
         "refused: busy"},
    };
    for (const auto &c : cases) {
        ScriptedNode peer(c.script);
        Core::LodestoreClient node("127.0.16.1", peer.port(), "t");
        EXPECT_EQ(Failure([&] {
                      node.Connect();
                      c.call(node);
                  }),
                  c.want)
            << c.name;
        // A malformed result must leave the client disconnected, so AffectedRows then throws Not
        // connected.
        if (std::string(c.want).find("Result") != std::string::npos) {
            EXPECT_FALSE(node.Connected()) << c.name;
            EXPECT_EQ(Failure([&] { node.AffectedRows(); }), "LodestoreClient: AffectedRows(): Not connected");
        }
    }
}

class LodestoreUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        tdb_ = std::make_unique<TestDatabase>("lodestore");
        node_ = std::make_unique<StorageNode>("127.0.16.2", "node-token");
        tdb_->Exec(node_->Registration(4) + "; UPDATE vq60_users SET storage_node=4 WHERE id=1");
        conn_ = std::make_unique<Core::MySQL_DB>("localhost", tdb_->user.c_str(), tdb_->password.c_str(),
                                                 tdb_->name.c_str(), tdb_->socket.c_str(), true);
        Nodes("1");
        db = conn_.get();
        u_.SetMySQLConnection(conn_.get());
        utils = &u_;
    }
    // The globals are cleared here, before the members they point to are destroyed.
    void TearDown() override {
        cfg = nullptr;
        db = nullptr;
        utils = nullptr;
    }
    // Replaces the whole config, so only enable_lodestore and loglevel stay set; cfg is repointed
    // right after the old config is freed.
    void Nodes(const char *enabled) {
        config_.reset(Core::MakeEmptyConfig());
        config_->Add("enable_lodestore", enabled);
        config_->Add("loglevel", "0");
        cfg = config_.get();
    }
    Core::Utils u_;
    std::unique_ptr<TestDatabase> tdb_;
    std::unique_ptr<StorageNode> node_;
    std::unique_ptr<Core::MySQL_DB> conn_;
    std::unique_ptr<Core::Config> config_;
};

// ConnectToUserStorageNode reads the user's node from the database. The refusals in the next test
// show that it also authenticates and opens the user's database.
TEST_F(LodestoreUserTest, UserIsCreatedOpenedAndServed) {
    std::unique_ptr<Core::LodestoreClient> node = Core::LodestoreClient::ConnectToUserStorageNode(1);
    ASSERT_TRUE(node);
    // The pointer-and-length constructor keeps the NUL and 0xff bytes inside the message.
    const std::string source = std::string("Subject: x\r\n\r\nbinary \0\xff end\r\n", 30);
    // Values are passed by placeholder: %s text, %d int, %l a 64-bit int, and %r a pointer to a
    // std::string blob.
    delete node->Query("INSERT INTO [mailindex](betreff,folder,size,datum) VALUES(%s,%d,%d,%l)", "it's 100%",
                       5, static_cast<int>(source.size()), int64_t{1700000000});
    // InsertId gives the id of the mailindex row just inserted, which keys the maildata row.
    const unsigned id = node->InsertId();
    EXPECT_GT(id, 0u);
    delete node->Query("INSERT INTO [maildata](mailid,data) VALUES(%d,%r)", static_cast<int>(id), &source);

    // Values are bound: quotes and percent signs arrive as they are, and
    // a numeric text compares as a number.
    std::unique_ptr<Core::LodestoreClient_Result> res(
        node->Query("SELECT id,betreff,(size+5) FROM [mailindex] WHERE folder=%s", "5"));
    ASSERT_EQ(res->NumRows(), 1u);
    char **row = res->FetchRow();
    EXPECT_EQ(std::string(row[1]), "it's 100%");
    // size was stored as source.size(), 30, so size+5 reads back as 35.
    EXPECT_EQ(atoi(row[2]), 35);

    // GetMessageFP gives a FILE* over the source stored for that id; an id with no maildata row
    // gives nullptr.
    FILE *fp = u_.GetMessageFP(static_cast<int>(id), 1, node.get());
    ASSERT_TRUE(fp);
    // 100 bytes is more than the source, so fread's count is the whole message length.
    std::string got(100, '\0');
    got.resize(fread(got.data(), 1, got.size(), fp));
    fclose(fp);
    EXPECT_EQ(got, source);
    EXPECT_EQ(u_.GetMessageFP(static_cast<int>(id) + 1, 1, node.get()), nullptr);

    delete node->Query("UPDATE [mailindex] SET flags=%d WHERE id=%d", 3, static_cast<int>(id));
    EXPECT_EQ(node->AffectedRows(), 1u);
    EXPECT_EQ(node->DBStructVer(), 1u);
}

TEST_F(LodestoreUserTest, WhoGetsAClientAndWhatARefusalDoes) {
    // Not on a node, or nodes switched off: no client.
    tdb_->Exec("UPDATE vq60_users SET storage_node=0 WHERE id=1");
    EXPECT_EQ(Core::LodestoreClient::ConnectToUserStorageNode(1), nullptr);
    tdb_->Exec("UPDATE vq60_users SET storage_node=4 WHERE id=1");
    Nodes("0");
    EXPECT_EQ(Core::LodestoreClient::ConnectToUserStorageNode(1), nullptr);
    Nodes("1");

    // A node that will not open the user's database gives no client.
    node_->SetFault("refuse-open");
    // A refused open is thrown as an exception carrying the node's text, not returned as nullptr.
    EXPECT_EQ(Failure([] { Core::LodestoreClient::ConnectToUserStorageNode(1); }),
              "LodestoreClient: DBOpen(): database temporarily unavailable");
    // Clearing the fault lets the same user connect again.
    node_->SetFault("");
    EXPECT_TRUE(Core::LodestoreClient::ConnectToUserStorageNode(1));

    // A wrong token.
    tdb_->Exec("UPDATE vq60_storage_nodes SET auth_token='wrong'");
    // The UPDATE has no WHERE, so it changes the stored token of every registered node; the node
    // keeps expecting node-token, and connecting fails at authentication.
    EXPECT_EQ(Failure([] { Core::LodestoreClient::ConnectToUserStorageNode(1); }),
              "LodestoreClient: LodestoreClient Authentication failed");
}

// TLS connections against private servers that refuse TCP connections without it
// (--require-secure-transport), with certificates made here with openssl: the throw-away CA
// and the server's certificate for 127.0.0.1/localhost that scripts/server.sh --tls makes,
// a second CA that signed nothing of the servers', and a certificate for another name (on a
// second server). The modes, the reports of the checks that fail, the local socket, the
// reconnect, the loader's connect.ini keys and vardane_dump's options.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loader/loader.h"
#include "server/private_server.h"
#include "support/testdb.h"
#include "vardane/codes.h"

using namespace vardane;
using namespace vardane::test;
namespace fs = std::filesystem;

namespace {

constexpr long kTlsFailure = 2026;  // the client library's TLS/SSL error

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The servers and certificates of this file, made once.
class TlsServers : public testing::Environment {
public:
    void SetUp() override {
        certs_ = fs::temp_directory_path() / ("vardane-tls-certs-" + std::to_string(::getpid()));
        fs::remove_all(certs_);
        // The client library takes its default socket from the environment when it starts:
        // the socket of the server below, so that "localhost" reaches it.
        socket_ = (fs::temp_directory_path() / ("vardane-tls-" + std::to_string(::getpid())) / "mysqld.sock").string();
        ::setenv("MYSQL_UNIX_PORT", socket_.c_str(), 1);
        server_ = std::make_unique<PrivateServer>(
            "tls", std::vector<std::string>{"--tls=" + certs_.string(), "--server-option=--require-secure-transport=ON"});
        // Signed by the servers' CA: a certificate for another name; and a CA of its own.
        const fs::path other = certs_ / "other-name";
        fs::create_directories(other);
        const std::string cmd =
            "cd " + quoted(certs_.string()) +
            " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=another CA' -keyout other-ca-key.pem"
            " -out other-ca.pem"
            " && openssl req -newkey rsa:2048 -nodes -subj '/CN=db.other.test' -keyout other-name/server-key.pem"
            " -out other.csr"
            " && printf 'subjectAltName=DNS:db.other.test\\n' >other.ext"
            " && openssl x509 -req -in other.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2"
            " -extfile other.ext -out other-name/server-cert.pem"
            " && cp ca.pem other-name/ca.pem";
        if (std::system(("(" + cmd + ") >" + quoted((certs_ / "openssl-test.log").string()) + " 2>&1 </dev/null").c_str()) != 0)
            FAIL() << "openssl could not make the test certificates: " << ReadWholeFile(certs_ / "openssl-test.log");
    }
    void TearDown() override {
        otherName_.reset();
        server_.reset();
        std::error_code ec;
        fs::remove_all(certs_, ec);
    }

    static TlsServers* instance;
    const PrivateServer& server() const { return *server_; }
    // The server whose certificate names db.other.test, started when first asked for.
    const PrivateServer& otherName() {
        if (!otherName_)
            otherName_ = std::make_unique<PrivateServer>(
                "tls-name", std::vector<std::string>{"--tls=" + (certs_ / "other-name").string(),
                                                     "--server-option=--require-secure-transport=ON"});
        return *otherName_;
    }
    std::string ca() const { return server_->tlsCa(); }
    std::string otherCa() const { return (certs_ / "other-ca.pem").string(); }
    const std::string& socket() const { return socket_; }

private:
    fs::path certs_;
    std::string socket_;
    std::unique_ptr<PrivateServer> server_;
    std::unique_ptr<PrivateServer> otherName_;
};

TlsServers* TlsServers::instance = static_cast<TlsServers*>(testing::AddGlobalTestEnvironment(new TlsServers));
TlsServers& Servers() { return *TlsServers::instance; }

// What the error callback got: the last report.
struct Report {
    int calls = 0;
    long number = 0;
    bool internal = false;
    std::string text;
};

TVardaneSrv::ErrorCallback keep(Report& r) {
    return [&r](TVardaneSrv& s, long n, bool internal, const Value&) {
        ++r.calls;
        r.number = n;
        r.internal = internal;
        r.text = s.ErrorTxt();
    };
}

std::unique_ptr<TVardaneSrv> open(const ServerAddress& a, const ConnectOptions& o, Report& r,
                                  const std::string& host = "") {
    return TVardaneSrv::New(host.empty() ? a.host : host, a.user, a.password, a.port, 0, "", keep(r), o);
}

ConnectOptions tls(SslMode mode, std::string ca = "") {
    ConnectOptions o;
    o.sslMode = mode;
    o.sslCa = std::move(ca);
    return o;
}

// The TLS version of the object's connection ("" without TLS); nullopt when it cannot be read.
std::optional<std::string> sslVersion(TVardaneSrv& s) {
    if (!s.SqlQuery("SHOW SESSION STATUS LIKE 'Ssl_version'")) return std::nullopt;
    const StoredResult rows(MYSQLSTORERESULT(s.hMysql()));
    RowCursor row(rows.get());
    if (!row.seek(1)) return std::nullopt;
    return std::string(row.value(1));
}

}  // namespace

TEST(TlsModes, NamesReadAsTheMariadbClientWritesThem) {
    const struct {
        const char* text;
        std::optional<SslMode> mode;
    } cases[] = {
        {"disabled", SslMode::Disabled},   {"preferred", SslMode::Preferred},
        {"required", SslMode::Required},   {"verify-ca", SslMode::VerifyCa},
        {"VERIFY_IDENTITY", SslMode::VerifyIdentity}, {"Verify-Ca", SslMode::VerifyCa},
        {"", std::nullopt},                {"verify", std::nullopt},
        {"requird", std::nullopt},         {" required", std::nullopt},
        {"verify-identity2", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SslModeFromText(c.text), c.mode) << "'" << c.text << "'";
        if (c.mode) {
            EXPECT_EQ(SslModeFromText(SslModeName(*c.mode)), c.mode);
        }
    }
    EXPECT_EQ(ConnectOptions{}.sslMode, SslMode::Preferred);
}

// Each mode against the server that requires TLS: what connects (over TLS) and what is refused,
// with the client library's number and text and what the mode checks.
TEST(Tls, EachModeAgainstAServerThatRequiresTls) {
    FailOnRaise failOnRaise;
    const std::string ca = Servers().ca(), other = Servers().otherCa();
    const struct {
        const char* what;
        ConnectOptions options;
        long number;  // 0: connects
        std::vector<std::string> textHas;
    } cases[] = {
        {"the default (preferred)", ConnectOptions{}, 0, {}},
        {"required without a CA", tls(SslMode::Required), 0, {}},
        {"verify-ca with the CA", tls(SslMode::VerifyCa, ca), 0, {}},
        {"verify-identity with the CA", tls(SslMode::VerifyIdentity, ca), 0, {}},
        {"verify-ca with a CA that signed nothing of the server's", tls(SslMode::VerifyCa, other), kTlsFailure,
         {"TLS/SSL error: ", "certificate", "ssl-mode verify-ca", "signed by a trusted CA", other}},
        {"verify-identity with that CA", tls(SslMode::VerifyIdentity, other), kTlsFailure,
         {"TLS/SSL error: ", "ssl-mode verify-identity", "naming the host '127.0.0.1'", other}},
        {"verify-identity with the system's CAs only", tls(SslMode::VerifyIdentity), kTlsFailure,
         {"TLS/SSL error: ", "trusted: /etc/ssl/certs"}},
        {"preferred with that CA (a CA given is checked)", tls(SslMode::Preferred, other), kTlsFailure,
         {"TLS/SSL error: ", "ssl-mode preferred", other}},
        {"disabled: the server's own refusal", tls(SslMode::Disabled), 1045, {"Access denied"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Report r;
        auto s = open(Servers().server().address(), c.options, r);
        if (c.number == 0) {
            EXPECT_EQ(r.calls, 0) << r.number << " " << r.text;
            ASSERT_TRUE(s->hMysql());
            const auto version = sslVersion(*s);
            ASSERT_TRUE(version);
            EXPECT_NE(*version, "");
            EXPECT_EQ(s->nSslMode, c.options.sslMode);
            continue;
        }
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.number, c.number) << r.text;
        EXPECT_FALSE(r.internal);
        EXPECT_TRUE(s->lError);
        EXPECT_FALSE(s->hMysql());
        for (const std::string& part : c.textHas) EXPECT_NE(r.text.find(part), std::string::npos) << r.text;
        // The object's later reports keep saying why.
        EXPECT_EQ(s->ErrorNo(), c.number);
        EXPECT_EQ(s->ErrorTxt(), r.text);
    }
}

// The second server shows a certificate that the trusted CA signed for db.other.test: the
// name check refuses it, the CA check alone takes it.
TEST(Tls, CertificateForAnotherNameIsRefusedWhereTheNameIsChecked) {
    FailOnRaise failOnRaise;
    const ServerAddress& a = Servers().otherName().address();
    {
        Report r;
        auto s = open(a, tls(SslMode::VerifyIdentity, Servers().ca()), r);
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.number, kTlsFailure);
        EXPECT_FALSE(s->hMysql());
        EXPECT_NE(r.text.find("TLS/SSL error: "), std::string::npos) << r.text;
        EXPECT_NE(r.text.find("naming the host '127.0.0.1'"), std::string::npos) << r.text;
    }
    {
        Report r;
        auto s = open(a, tls(SslMode::VerifyCa, Servers().ca()), r);
        EXPECT_EQ(r.calls, 0) << r.text;
        ASSERT_TRUE(s->hMysql());
        EXPECT_NE(sslVersion(*s).value_or(""), "");
    }
}

// The shared test server offers no TLS: the modes that require it refuse the connection (the
// client library alone would have gone on without TLS under required and verify-ca).
TEST(Tls, ModesThatRequireTlsRefuseAServerWithoutIt) {
    FailOnRaise failOnRaise;
    for (SslMode mode : {SslMode::Required, SslMode::VerifyCa, SslMode::VerifyIdentity}) {
        SCOPED_TRACE(std::string(SslModeName(mode)));
        Report r;
        auto s = open(Address(), tls(mode, Servers().ca()), r);
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.number, kTlsFailure) << r.text;
        EXPECT_FALSE(s->hMysql());
        EXPECT_NE(r.text.find("SSL is required, but the server does not support it"), std::string::npos) << r.text;
    }
    Report r;
    auto s = open(Address(), ConnectOptions{}, r);
    EXPECT_EQ(r.calls, 0) << r.text;
    ASSERT_TRUE(s->hMysql());
    EXPECT_EQ(sslVersion(*s), std::optional<std::string>(""));
}

// "localhost" goes over the local socket, which the server counts as secure: no TLS, and no
// certificate checked, whatever the mode.
TEST(Tls, LocalSocketGoesWithoutTls) {
    FailOnRaise failOnRaise;
    ASSERT_EQ(Servers().server().address().socket, Servers().socket());
    for (SslMode mode : {SslMode::Required, SslMode::VerifyIdentity}) {
        SCOPED_TRACE(std::string(SslModeName(mode)));
        Report r;
        auto s = open(Servers().server().address(), tls(mode, Servers().otherCa()), r, "localhost");
        EXPECT_EQ(r.calls, 0) << r.number << " " << r.text;
        ASSERT_TRUE(s->hMysql());
        EXPECT_EQ(sslVersion(*s), std::optional<std::string>(""));
    }
}

// A connection killed from outside is opened again with the same TLS; the settings are the
// object's members, which a reconnect reads as they are then.
TEST(Tls, ReconnectKeepsTheTlsSettings) {
    FailOnRaise failOnRaise;
    const PrivateServer& server = Servers().server();
    Report r;
    auto s = open(server.address(), tls(SslMode::VerifyIdentity, Servers().ca()), r);
    ASSERT_TRUE(s->hMysql()) << r.text;
    const unsigned long first = ThreadIdOf(s->hMysql());
    server.exec("KILL CONNECTION " + std::to_string(first));
    // Lost: over TLS the cut shows as a TLS error (2026, "unexpected eof"), which counts as a
    // loss like 2013, so that the next statement opens a new connection first.
    EXPECT_FALSE(s->SqlQuery("SELECT 1"));
    EXPECT_EQ(r.calls, 1);
    const auto version = sslVersion(*s);
    ASSERT_TRUE(version) << r.number << " " << r.text;
    EXPECT_EQ(r.calls, 1) << r.number << " " << r.text;
    EXPECT_NE(*version, "");
    EXPECT_NE(ThreadIdOf(s->hMysql()), first);
    EXPECT_EQ(s->nSslMode, SslMode::VerifyIdentity);

    s->cSslCa = Servers().otherCa();
    r = {};
    EXPECT_FALSE(s->ReConnect());
    EXPECT_EQ(r.number, kTlsFailure) << r.text;
    EXPECT_NE(r.text.find(Servers().otherCa()), std::string::npos) << r.text;
    s->cSslCa = Servers().ca();
    EXPECT_TRUE(s->ReConnect());
    EXPECT_NE(sslVersion(*s).value_or(""), "");
}

// The loader reads the TLS keys of connect.ini: it loads over a verified connection, ends
// silently when the check fails or TLS is switched off, and connects nowhere for a mode it
// does not know.
TEST(TlsLoader, ConnectIniSslKeys) {
    FailOnRaise failOnRaise;
    const PrivateServer& server = Servers().server();
    const ServerAddress& a = server.address();
    const fs::path dir = fs::temp_directory_path() / ("vardane-tls-loader-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const char* f : {"insert_member.txt", "insert_president.txt"})
        fs::copy_file(fs::path(VARDANE_SAMPLE_DIR) / f, dir / f);
    {
        auto s = TVardaneSrv::New(a.host, a.user, a.password, a.port, 65536 /* multi statements */, "", {},
                                  tls(SslMode::VerifyIdentity, Servers().ca()));
        ASSERT_TRUE(s->hMysql());
        ASSERT_TRUE(s->Execute(ReadWholeFile(fs::path(VARDANE_SAMPLE_DIR) / "schema.sql")));
    }
    const struct {
        const char* what;
        std::string keys;
        bool loads;
        std::string err;
    } cases[] = {
        {"verify-identity with the CA", "ssl-mode = verify-identity\nssl-ca = " + Servers().ca() + "\n", true, ""},
        {"underscores and upper case", "ssl_mode = VERIFY_CA\nssl_ca = " + Servers().ca() + "\n", true, ""},
        {"no TLS keys: the default uses TLS", "", true, ""},
        {"a CA that signed nothing of the server's",
         "ssl-mode = verify-identity\nssl-ca = " + Servers().otherCa() + "\n", false, ""},
        {"disabled", "ssl-mode = disabled\n", false, ""},
        {"an unknown mode", "ssl-mode = requird\n", false,
         "connect.ini: unknown ssl-mode 'requird' (disabled, preferred, required, verify-ca, verify-identity); "
         "nothing was connected\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.exec("DELETE FROM school.student");
        {
            std::ofstream ini(dir / "connect.ini");
            ini << "[mysql]\nhost = " << a.host << "\nuser = " << a.user << "\npsw = " << a.password
                << "\nport = " << a.port << "\ndbname = school\nflags = 0\n"
                << c.keys;
        }
        fs::permissions(dir / "connect.ini", fs::perms::owner_read | fs::perms::owner_write);
        const std::string cmd =
            "cd " + quoted(dir.string()) + " && " + quoted(VARDANE_LOADER_PATH) + " </dev/null >out.txt 2>err.txt";
        const int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        const std::string out = ReadWholeFile(dir / "out.txt");
        EXPECT_EQ(ReadWholeFile(dir / "err.txt"), c.err);
        if (c.loads) {
            EXPECT_NE(out.find("all tables was created successful"), std::string::npos) << out;
            EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM school.student"), "31");
        } else {
            EXPECT_EQ(out, "");
            EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM school.student"), "0");
        }
    }
    fs::remove_all(dir);
}

#ifdef VARDANE_DUMP_TOOL
// vardane_dump takes the same keys from its settings file, and --ssl-* options over them.
TEST(TlsDump, SettingsFileAndOptions) {
    FailOnRaise failOnRaise;
    const PrivateServer& server = Servers().server();
    const ServerAddress& a = server.address();
    server.exec("CREATE DATABASE IF NOT EXISTS tlsdump");
    server.exec("CREATE TABLE IF NOT EXISTS tlsdump.t (id INT PRIMARY KEY)");
    const fs::path dir = fs::temp_directory_path() / ("vardane-tls-dump-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string ca = Servers().ca(), other = Servers().otherCa();
    const struct {
        const char* what;
        std::string keys;
        std::string options;
        int code;
        std::string outHas;
    } cases[] = {
        {"the file's keys", "ssl-mode = verify-identity\nssl-ca = " + ca + "\n", "", 0, "dump of tlsdump written"},
        {"the file's CA refused", "ssl-mode = verify-identity\nssl-ca = " + other + "\n", "", 1, "error 2026: TLS/SSL error"},
        {"an option over the file's key", "ssl-mode = verify-identity\nssl-ca = " + other + "\n",
         "--ssl-ca " + quoted(ca), 0, "dump of tlsdump written"},
        {"options alone", "", "--ssl-mode verify-ca --ssl-ca " + quoted(other), 1, "ssl-mode verify-ca"},
        {"an unknown mode", "", "--ssl-mode sometimes", 2, "unknown ssl-mode 'sometimes'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream ini(dir / "connect.ini");
            ini << "[mysql]\nhost = " << a.host << "\nuser = " << a.user << "\npsw = " << a.password
                << "\nport = " << a.port << "\n"
                << c.keys;
        }
        const std::string cmd = "cd " + quoted(dir.string()) + " && " + quoted(VARDANE_DUMP_TOOL) + " " + c.options +
                                " --force dump tlsdump out.sql </dev/null >out.txt 2>&1";
        const int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        const std::string out = ReadWholeFile(dir / "out.txt");
        EXPECT_EQ(WEXITSTATUS(status), c.code) << out;
        EXPECT_NE(out.find(c.outHas), std::string::npos) << out;
    }
    server.exec("DROP DATABASE tlsdump");
    fs::remove_all(dir);
}
#endif

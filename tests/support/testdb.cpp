// The private test server's address and a plain client connection beside the library.
#include "support/testdb.h"

#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "loader/loader.h"
#include "vardane/text.h"

namespace vardane {

// GoogleTest finds this by argument-dependent lookup when an assertion on a Value fails, so it has
// to stay in the namespace of Value.
void PrintTo(const Value& v, std::ostream* os) {
    *os << v.letter() << ":";
    switch (v.type()) {
        case Type::Text:
        case Type::Memo: *os << '"' << v.asText() << '"'; break;
        case Type::Number: *os << NumberPlainText(v) << " (width " << v.width() << ", decimals " << v.decimals() << ")"; break;
        case Type::Date: *os << (v.asDate().empty() ? std::string("empty") : DTOC(v.asDate())); break;
        case Type::Logical: *os << (v.asBool() ? "true" : "false"); break;
        case Type::Array: *os << v.size() << " elements"; break;
        // Types without a case print just their letter and the colon.
        default: break;
    }
}

}  // namespace vardane

namespace vardane::test {

namespace {

std::string env(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    // The fallback applies only to an unset variable; one that is set but empty yields "".
    return v ? v : fallback;
}

// The header keeps the handle as void* so that it need not include mysql.h; this casts it back.
MYSQL* my(void* p) { return static_cast<MYSQL*>(p); }

}  // namespace

const ServerAddress& Address() {
    // Built on the first call and kept, so a later change to the environment is not seen.
    static const ServerAddress a = [] {
        ServerAddress r;
        r.host = env("VARDANE_HOST", "127.0.0.1");
        r.user = env("VARDANE_USER", "vardane");
        r.password = env("VARDANE_PASSWORD");
        r.socket = env("VARDANE_SOCKET");
        // Text that is not a number gives port 0.
        r.port = std::atol(env("VARDANE_PORT", "3306").c_str());
        return r;
    }();
    return a;
}

std::unique_ptr<TVardaneSrv> Connect(const std::string& db, TVardaneSrv::ErrorCallback onError) {
    const ServerAddress& a = Address();
    return TVardaneSrv::New(a.host, a.user, a.password, a.port, 0, db, std::move(onError));
}

RawConnection::RawConnection(const std::string& db) : mysql_(mysql_init(nullptr)) {
    const ServerAddress& a = Address();
    // CLIENT_MULTI_STATEMENTS lets exec() send a whole script, such as the school schema, in one
    // call.
    if (!mysql_real_connect(my(mysql_), a.host.c_str(), a.user.c_str(), a.password.c_str(),
                            db.empty() ? nullptr : db.c_str(), static_cast<unsigned>(a.port), nullptr, CLIENT_MULTI_STATEMENTS)) {
        // The message belongs to the handle, so it is copied before the close. The destructor does
        // not run when a constructor throws, so the handle must be closed here.
        std::string e = mysql_error(my(mysql_));
        mysql_close(my(mysql_));
        mysql_ = nullptr;
        throw std::runtime_error("test server not reachable: " + e);
    }
}

RawConnection::~RawConnection() {
    if (mysql_) mysql_close(my(mysql_));
}

void RawConnection::exec(const std::string& sql) {
    if (mysql_real_query(my(mysql_), sql.data(), sql.size()) != 0) {
        ADD_FAILURE() << "statement failed: " << sql.substr(0, 200) << ": " << mysql_error(my(mysql_));
        return;
    }
    // Every result has to be fetched and freed, or the next command on this connection fails as
    // out of sync.
    do {
        if (MYSQL_RES* r = mysql_store_result(my(mysql_))) mysql_free_result(r);
    } while (mysql_more_results(my(mysql_)) && mysql_next_result(my(mysql_)) == 0);
}

std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::vector<std::string>> StoredRowsOf(void* mysql) {
    std::vector<std::vector<std::string>> out;
    // Null for a statement that returns no result set, such as an INSERT.
    MYSQL_RES* r = mysql_store_result(my(mysql));
    if (!r) return out;
    const unsigned n = mysql_num_fields(r);
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
        // The lengths hold for the current row only and must be fetched again after each
        // mysql_fetch_row. They keep values with embedded zero bytes whole.
        unsigned long* len = mysql_fetch_lengths(r);
        std::vector<std::string> v;
        for (unsigned i = 0; i < n; ++i) v.emplace_back(row[i] ? std::string(row[i], len[i]) : std::string("NULL"));
        out.push_back(std::move(v));
    }
    mysql_free_result(r);
    return out;
}

// Reads one result only, so pass a single statement, unlike exec().
std::vector<std::vector<std::string>> RawConnection::rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    if (mysql_real_query(my(mysql_), sql.data(), sql.size()) != 0) {
        ADD_FAILURE() << "query failed: " << sql << ": " << mysql_error(my(mysql_));
        return out;
    }
    return StoredRowsOf(mysql_);
}

std::string RawConnection::scalar(const std::string& sql) {
    auto r = rows(sql);
    // No rows and an empty first value both give "", while SQL NULL gives "NULL".
    return r.empty() || r[0].empty() ? std::string() : r[0][0];
}

void LoadSchoolDatabase() {
    namespace fs = std::filesystem;
    const fs::path sample = VARDANE_SAMPLE_DIR;
    std::ifstream in(sample / "schema.sql");
    std::stringstream schema;
    schema << in.rdbuf();
    RawConnection raw;
    // Runs before Connect("school") below, which needs the database to exist.
    raw.exec(schema.str());
    // The process id keeps test programs running at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("vardane-school-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const char* f : {"insert_member.txt", "insert_president.txt"})
        fs::copy_file(sample / f, dir / f, fs::copy_options::overwrite_existing);
    const fs::path back = fs::current_path();
    // The working directory is shared by the whole process, so no other thread may rely on
    // relative paths meanwhile.
    fs::current_path(dir);
    {
        auto server = Connect("school");
        // Keeps the script's output out of the test log; the captured text is dropped.
        testing::internal::CaptureStdout();
        loader::RunLoadingScript(*server);
        testing::internal::GetCapturedStdout();
    }
    // Leave the folder before deleting it, since some platforms refuse to remove the current
    // directory.
    fs::current_path(back);
    fs::remove_all(dir);
}

unsigned long ThreadIdOf(ConnectionHandle hMysql) { return mysql_thread_id(reinterpret_cast<MYSQL*>(hMysql.value())); }

unsigned long RawConnection::threadId() const { return mysql_thread_id(my(mysql_)); }

}  // namespace vardane::test

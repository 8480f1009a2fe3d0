// Access to the private test server that the test command starts: its address comes from
// the VARDANE_* environment variables. Tests fail, not skip, when it cannot be reached.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "vardane/server.h"

namespace vardane {
// Readable Values in test failure messages.
void PrintTo(const Value& v, std::ostream* os);
}  // namespace vardane

namespace vardane::test {

struct ServerAddress {
    std::string host, user, password, socket;
    long port = 0;
};

// The address of the private test server, from the environment.
const ServerAddress& Address();
// A server object on the test server (database `db`, "" for none), with an optional callback.
std::unique_ptr<TVardaneSrv> Connect(const std::string& db = "", TVardaneSrv::ErrorCallback onError = {});

// A plain client connection for checks made beside the library.
class RawConnection {
public:
    explicit RawConnection(const std::string& db = "");
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    // Runs a statement; fails the test when the server refuses it.
    void exec(const std::string& sql);
    // Rows of a SELECT, each value as text ("NULL" for SQL NULL); binary-safe.
    std::vector<std::vector<std::string>> rows(const std::string& sql);
    // The first value of the first row.
    std::string scalar(const std::string& sql);
    unsigned long threadId() const;

private:
    void* mysql_;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadWholeFile(const std::filesystem::path& path);
// The rows of the result that the last statement on a client connection (a MYSQL*) left, each
// value as text ("NULL" for SQL NULL), binary-safe; empty when there is none.
std::vector<std::vector<std::string>> StoredRowsOf(void* mysql);

// Creates the school database from the sample schema and fills it with the loading script,
// run in a scratch folder that holds the sample's two text files.
void LoadSchoolDatabase();

// The server's id of the library's connection behind a handle.
unsigned long ThreadIdOf(ConnectionHandle hMysql);

// An error record or callback call, recorded for checks.
struct Reported {
    long number;
    bool internal;
    std::string extra;
};

}  // namespace vardane::test

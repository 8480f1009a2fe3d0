// A private server that a test starts for itself (scripts/server.sh), so that it may kill it
// (SIGKILL), stop it (SIGSTOP) and continue it, by its own PID, without touching the server that
// the other tests share.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/testdb.h"
#include "vardane/error.h"

namespace vardane::test {

class PrivateServer {
public:
    // Starts a server in a fresh folder of its own; `options` go to server.sh as they are
    // (--strict, --server-option=...). Throws when it cannot start.
    explicit PrivateServer(const std::string& name, std::vector<std::string> options = {});
    // Continues a stopped server, stops it and removes its folder.
    ~PrivateServer();
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    [[nodiscard]] const ServerAddress& address() const noexcept { return address_; }
    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    [[nodiscard]] const std::filesystem::path& folder() const noexcept { return dir_; }
    // The CA of a server started with --tls=DIR ("" without); exec and scalar then go over the
    // socket.
    [[nodiscard]] const std::string& tlsCa() const noexcept { return tlsCa_; }

    // SIGKILL, and waits until the process is gone.
    void kill();
    // SIGSTOP and SIGCONT.
    void pause();
    void resume();
    // Starts it again, on the same port (after kill).
    void restart();
    // Starts it again when it has ended.
    void ensureRunning();

    // A server object on it (database `db`, "" for none).
    [[nodiscard]] std::unique_ptr<TVardaneSrv> connect(const std::string& db = "",
                                                       TVardaneSrv::ErrorCallback onError = {},
                                                       const ConnectOptions& options = {}) const;
    // Plain client calls beside the library, each on a connection of its own: a statement (fails
    // the test when refused) and the first value of the first row ("NULL" for SQL NULL).
    void exec(const std::string& sql) const;
    [[nodiscard]] std::string scalar(const std::string& sql) const;

private:
    void start(const std::vector<std::string>& options);

    std::filesystem::path dir_;
    std::vector<std::string> options_;
    ServerAddress address_;
    std::string tlsCa_;
    pid_t pid_ = 0;
    bool paused_ = false;
};

// For its life, an error record raised without a handler of the test's own is a test failure,
// not the end of the process (which would leave a private server running).
class FailOnRaise {
public:
    FailOnRaise();

private:
    ScopedErrorBlock guard_;
};

// The path of scripts/server.sh (VARDANE_SERVER_SH); throws when it is not set.
std::string ServerScript();

}  // namespace vardane::test

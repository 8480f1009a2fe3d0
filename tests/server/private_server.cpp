// A private server for one test: started with scripts/server.sh in a folder of its own, killed,
// stopped and continued by its own PID.
#include "server/private_server.h"

#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include "core/nowarn.h"

namespace vardane::test {

namespace fs = std::filesystem;

// The handler records a non-fatal test failure and returns an empty Value, so the test's remaining
// steps and its teardown still run.
FailOnRaise::FailOnRaise()
    : guard_([](const ErrorRecord& r) {
          ADD_FAILURE() << "error raised: " << ErrorMessage(r);
          return Value();
      }) {}

// An empty variable counts as unset. The throw also reaches callers through start.
std::string ServerScript() {
    const char* sh = std::getenv("VARDANE_SERVER_SH");
    if (!sh || !*sh) throw std::runtime_error("VARDANE_SERVER_SH names the script that starts a private server");
    return sh;
}

namespace {

// Makes one shell word of any text. Within single quotes only the quote itself is special, so it
// is written as close, escaped quote, reopen: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The state letter of a thread's stat line ('R', 'S', 'T' ...), '?' when it cannot be read.
char stateOf(const fs::path& stat) {
    std::ifstream in(stat);
    std::string line;
    if (!std::getline(in, line)) return '?';
    // The command name stands in parentheses and may itself hold blanks or ')', so the last ')' is
    // the one that ends it. In "12 (a) b) S 1" the state is the S two characters after it.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

// Every thread of the process is stopped.
bool stopped(pid_t pid) {
    std::error_code ec;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& t : fs::directory_iterator(tasks, ec))
        if (stateOf(t.path() / "stat") != 'T') return false;
    // A process without a task folder sets ec and skips the loop, so it does not count as stopped.
    return !ec;
}

// A process that has ended (a zombie that nobody reaps counts as ended).
bool gone(pid_t pid) {
    // Signal 0 delivers nothing and only tests whether the PID exists. Other errors, such as
    // EPERM, leave the decision to the stat file.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    const char state = stateOf("/proc/" + std::to_string(pid) + "/stat");
    return state == '?' || state == 'Z';
}

// Over TCP, or over the socket (a server that refuses TCP without TLS takes it without).
struct RawMysql {
    MYSQL* m = mysql_init(nullptr);
    RawMysql(const ServerAddress& a, bool socket) {
        // The client library takes the host name "localhost" as a request for the Unix socket,
        // where the port plays no part.
        if (!mysql_real_connect(m, socket ? "localhost" : a.host.c_str(), a.user.c_str(), a.password.c_str(), nullptr,
                                static_cast<unsigned>(a.port), socket ? a.socket.c_str() : nullptr, 0)) {
            // The message is copied before mysql_close frees the handle it belongs to. The close
            // has to happen here, since a constructor that throws gets no destructor call.
            const std::string e = mysql_error(m);
            mysql_close(m);
            m = nullptr;
            throw std::runtime_error("private server not reachable: " + e);
        }
    }
    ~RawMysql() {
        if (m) mysql_close(m);
    }
    RawMysql(const RawMysql&) = delete;
    RawMysql& operator=(const RawMysql&) = delete;
};

}  // namespace

// The test process's own PID in the folder name keeps test programs running at the same time
// apart. Within one process each live server needs its own name, because the folder is emptied
// first.
PrivateServer::PrivateServer(const std::string& name, std::vector<std::string> options)
    : dir_(fs::temp_directory_path() / ("vardane-" + name + "-" + std::to_string(::getpid()))),
      options_(std::move(options)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    start(options_);
}

PrivateServer::~PrivateServer() {
    if (paused_) resume();
    const std::string cmd = "bash " + quoted(ServerScript()) + " stop " + quoted(dir_.string()) + " >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// Shared by the constructor and restart: runs the script, then reads address, CA and PID back from
// the env file it leaves in the folder, replacing the values of an earlier run.
void PrivateServer::start(const std::vector<std::string>& options) {
    std::string cmd = "bash " + quoted(ServerScript()) + " start " + quoted(dir_.string());
    VARDANE_RESTRICT_FALSE_POSITIVE_BEGIN
    for (const std::string& o : options) cmd += " " + quoted(o);
    VARDANE_RESTRICT_FALSE_POSITIVE_END
    cmd += " >" + quoted((dir_ / "start.log").string()) +
           " 2>&1 </dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("private server did not start: " + cmd);
    std::map<std::string, std::string> env;
    std::ifstream in(dir_ / "env");
    // Splits at the first '=', so a value may contain more of them: A=b=c gives b=c. Lines without
    // one are skipped.
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    address_.host = env["VARDANE_HOST"];
    address_.user = env["VARDANE_USER"];
    address_.password = env["VARDANE_PASSWORD"];
    address_.socket = env["VARDANE_SOCKET"];
    address_.port = std::atol(env["VARDANE_PORT"].c_str());
    tlsCa_ = env["VARDANE_SSL_CA"];
    pid_ = static_cast<pid_t>(std::atol(env["VARDANE_SERVER_PID"].c_str()));
    // A missing or non-numeric entry becomes 0 through atol. A PID of 0 or below must not get
    // through, as kill would then signal a whole group of processes.
    if (pid_ <= 0 || address_.port <= 0) throw std::runtime_error("private server: no pid or port in " + dir_.string());
}

void PrivateServer::kill() {
    // SIGKILL would end a stopped process too, but this also clears paused_, so no later SIGCONT
    // goes to the dead PID.
    if (paused_) resume();
    ::kill(pid_, SIGKILL);
    // Polls for up to about 5 seconds (200 times 25 ms).
    for (int i = 0; i < 200 && !gone(pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!gone(pid_)) throw std::runtime_error("private server did not end after SIGKILL");
}

void PrivateServer::pause() {
    ::kill(pid_, SIGSTOP);
    // Set before the wait, so that the destructor still continues the process if the wait below
    // throws.
    paused_ = true;
    // The signal takes a moment to stop every thread: wait until none runs any more.
    for (int i = 0; i < 400 && !stopped(pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!stopped(pid_)) throw std::runtime_error("private server did not stop after SIGSTOP");
}

void PrivateServer::resume() {
    ::kill(pid_, SIGCONT);
    paused_ = false;
}

void PrivateServer::restart() {
    // The port goes into a copy, so repeated restarts do not pile up --port options in options_.
    // Keeping the port leaves addresses already handed out valid, though the PID changes.
    std::vector<std::string> options = options_;
    options.push_back("--port=" + std::to_string(address_.port));
    start(options);
}

void PrivateServer::ensureRunning() {
    if (paused_) resume();
    if (gone(pid_)) restart();
}

std::unique_ptr<TVardaneSrv> PrivateServer::connect(const std::string& db, TVardaneSrv::ErrorCallback onError,
                                                    const ConnectOptions& options) const {
    return TVardaneSrv::New(address_.host, address_.user, address_.password, address_.port, 0, db, std::move(onError),
                            options);
}

void PrivateServer::exec(const std::string& sql) const {
    // A CA means the server was started with TLS, and this plain connection then takes the socket.
    RawMysql raw(address_, !tlsCa_.empty());
    if (mysql_real_query(raw.m, sql.data(), sql.size()) != 0) {
        ADD_FAILURE() << "statement failed: " << sql.substr(0, 200) << ": " << mysql_error(raw.m);
        return;
    }
    // A statement without a result set gives null here, and there is nothing to free.
    if (MYSQL_RES* r = mysql_store_result(raw.m)) mysql_free_result(r);
}

std::string PrivateServer::scalar(const std::string& sql) const {
    RawMysql raw(address_, !tlsCa_.empty());
    if (mysql_real_query(raw.m, sql.data(), sql.size()) != 0) {
        ADD_FAILURE() << "query failed: " << sql << ": " << mysql_error(raw.m);
        return {};
    }
    MYSQL_RES* r = mysql_store_result(raw.m);
    if (!r) return {};
    std::string v;
    // The length from the library keeps zero bytes within a value. Without a row the result stays
    // "", while SQL NULL arrives as a null pointer and reads the same as the text "NULL".
    if (MYSQL_ROW row = mysql_fetch_row(r)) v = row[0] ? std::string(row[0], mysql_fetch_lengths(r)[0]) : "NULL";
    mysql_free_result(r);
    return v;
}

}  // namespace vardane::test

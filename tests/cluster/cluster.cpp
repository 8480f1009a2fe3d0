// The cluster tests' view of the private Galera cluster: its env file, connections to the
// proxy and to single nodes, and signals to a node by its own PID.
#include "cluster/cluster.h"
#include "support/testdb.h"

#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "vardane/codes.h"
#include "vardane/query.h"

namespace vardane::test::cluster {

namespace fs = std::filesystem;

namespace {

std::string envOr(const char* name, const std::string& fallback = "") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

// KEY=value lines of the env file that scripts/cluster.sh writes.
std::map<std::string, std::string> settings() {
    std::map<std::string, std::string> m;
    const std::string dir = envOr("VARDANE_CLUSTER_DIR");
    if (!dir.empty()) {
        std::ifstream in(fs::path(dir) / "env");
        for (std::string line; std::getline(in, line);)
            if (auto eq = line.find('='); eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (m.empty()) {
        // No file to read: the variables as they were exported.
        for (const char* k : {"HOST", "PORT", "USER", "PASSWORD", "NODES", "DIR", "HAPROXY_PID", "HAPROXY_SOCKET"})
            m[std::string("VARDANE_CLUSTER_") + k] = envOr((std::string("VARDANE_CLUSTER_") + k).c_str());
        for (int n = 1; n <= 3; ++n)
            for (const char* k : {"NAME", "PORT", "SOCKET", "PID"}) {
                const std::string key = "VARDANE_CLUSTER_NODE" + std::to_string(n) + "_" + k;
                m[key] = envOr(key.c_str());
            }
    }
    return m;
}

long number(const std::string& text) { return std::atol(text.c_str()); }

MYSQL* my(void* p) { return static_cast<MYSQL*>(p); }

std::string commandLine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : s)
        if (c == '\0') c = ' ';
    return s;
}

// The process state letter of /proc/PID/stat ('T': stopped), 0 when there is no process.
char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(in, s);
    const auto close = s.rfind(')');
    if (close == std::string::npos || close + 2 >= s.size()) return 0;
    return s[close + 2];
}

// Lines "name status" of the proxy's servers, from its stats socket; empty when unreadable.
std::map<std::string, std::string> proxyStates() {
    std::map<std::string, std::string> states;
    const std::string path = settings()["VARDANE_CLUSTER_HAPROXY_SOCKET"];
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return states;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return states;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const char cmd[] = "show stat\n";
        if (::write(fd, cmd, sizeof cmd - 1) == static_cast<ssize_t>(sizeof cmd - 1)) {
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) f.push_back(cell);
        if (f.size() > 17 && f[0] == "galera" && f[1] != "BACKEND") states[f[1]] = f[17];
    }
    return states;
}

}  // namespace

std::string SkipReason() {
    if (!envOr("VARDANE_CLUSTER_SKIP").empty()) return envOr("VARDANE_CLUSTER_SKIP");
    if (envOr("VARDANE_CLUSTER_PORT").empty() && envOr("VARDANE_CLUSTER_DIR").empty())
        return "no cluster is running for them (VARDANE_CLUSTER_* not set); scripts/test.sh starts one with "
               "scripts/cluster.sh start DIR when galera-4, haproxy and mariadb-backup are installed";
    return "";
}

Cluster Current() {
    auto m = settings();
    Cluster c;
    c.host = m["VARDANE_CLUSTER_HOST"].empty() ? "127.0.0.1" : m["VARDANE_CLUSTER_HOST"];
    c.port = number(m["VARDANE_CLUSTER_PORT"]);
    c.user = m["VARDANE_CLUSTER_USER"];
    c.password = m["VARDANE_CLUSTER_PASSWORD"];
    c.dir = m["VARDANE_CLUSTER_DIR"];
    c.haproxy = static_cast<pid_t>(number(m["VARDANE_CLUSTER_HAPROXY_PID"]));
    for (int n = 1; n <= 3; ++n) {
        const std::string p = "VARDANE_CLUSTER_NODE" + std::to_string(n) + "_";
        c.nodes.push_back({n, m[p + "NAME"], number(m[p + "PORT"]), m[p + "SOCKET"],
                           static_cast<pid_t>(number(m[p + "PID"]))});
    }
    return c;
}

const Node* NodeByPort(const Cluster& c, long port) {
    for (const Node& n : c.nodes)
        if (n.port == port) return &n;
    return nullptr;
}

TVardaneSrv::ErrorCallback Recorder(std::vector<Report>& into) {
    return [&into](TVardaneSrv& s, long n, bool internal, const Value& extra) {
        std::string text = extra.isText() ? extra.asText() : std::string();
        if (!internal) text = s.ErrorTxt() + (text.empty() ? "" : " " + text);
        into.push_back({n, internal, text});
    };
}

bool IsConnectionLoss(long n) { return n == kServerGone || n == kServerLost || n == kConnectionLost; }

std::unique_ptr<TVardaneSrv> ConnectProxy(const std::string& db, TVardaneSrv::ErrorCallback onError,
                                          const ConnectOptions& options) {
    const Cluster c = Current();
    return TVardaneSrv::New(c.host, c.user, c.password, c.port, 0, db, std::move(onError), options);
}

std::unique_ptr<TVardaneSrv> ConnectNode(const Node& node, const std::string& db, TVardaneSrv::ErrorCallback onError,
                                         const ConnectOptions& options) {
    const Cluster c = Current();
    return TVardaneSrv::New(c.host, c.user, c.password, node.port, 0, db, std::move(onError), options);
}

long ServingPort(TVardaneSrv& server) {
    auto q = server.Query("SELECT @@port AS port");
    if (!q || q->RecCount() != 1) return 0;
    const Value v = q->FieldGet("port");
    return v.isNumber() ? static_cast<long>(v.asInt()) : 0;
}

Client::Client(long port, const std::string& db) : mysql_(mysql_init(nullptr)) {
    const Cluster c = Current();
    // Bounded waits: a stopped node must not hang a check.
    const unsigned connectTimeout = 5, ioTimeout = 60;
    mysql_options(my(mysql_), MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_options(my(mysql_), MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
    mysql_options(my(mysql_), MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
    if (!mysql_real_connect(my(mysql_), c.host.c_str(), c.user.c_str(), c.password.c_str(),
                            db.empty() ? nullptr : db.c_str(), static_cast<unsigned>(port), nullptr,
                            CLIENT_MULTI_STATEMENTS)) {
        errno_ = mysql_errno(my(mysql_));
        error_ = mysql_error(my(mysql_));
        mysql_close(my(mysql_));
        mysql_ = nullptr;
        return;
    }
    // Causal reads: what the cluster committed before is applied here before a read answers.
    exec("SET SESSION wsrep_sync_wait = 1");
}

Client::~Client() {
    if (mysql_) mysql_close(my(mysql_));
}

bool Client::exec(const std::string& sql) {
    if (!mysql_) return false;
    errno_ = 0;
    error_.clear();
    int rc = mysql_real_query(my(mysql_), sql.data(), sql.size());
    for (;;) {
        if (rc != 0) {
            errno_ = mysql_errno(my(mysql_));
            error_ = mysql_error(my(mysql_));
            return false;
        }
        if (MYSQL_RES* r = mysql_store_result(my(mysql_))) mysql_free_result(r);
        if (!mysql_more_results(my(mysql_))) return true;
        rc = mysql_next_result(my(mysql_));
    }
}

std::vector<std::vector<std::string>> Client::rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    if (!mysql_) {
        ADD_FAILURE() << "no connection for: " << sql << " (" << error_ << ")";
        return out;
    }
    if (mysql_real_query(my(mysql_), sql.data(), sql.size()) != 0) {
        errno_ = mysql_errno(my(mysql_));
        error_ = mysql_error(my(mysql_));
        ADD_FAILURE() << "query failed: " << sql << ": " << error_;
        return out;
    }
    return StoredRowsOf(mysql_);
}

std::string Client::scalar(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? std::string() : r[0][0];
}

namespace {
// When a stopped node was last continued (ticks of Clock, 0: not since the last Restore): the
// others may still drop it from their view. A test's guard thread may continue a node too.
std::atomic<Clock::rep> lastContinued{0};
// Galera's evs.inactive_timeout in scripts/cluster.sh, and a second more.
constexpr auto kViewSettles = std::chrono::seconds(7);
}  // namespace

bool SignalNode(const Node& node, int signal) {
    if (node.pid <= 0) return false;
    const Cluster c = Current();
    const std::string cmd = commandLine(node.pid);
    const std::string ownCnf = "--defaults-file=" + c.dir + "/node" + std::to_string(node.number) + "/my.cnf ";
    if (cmd.find("mariadbd") == std::string::npos || cmd.find(ownCnf) == std::string::npos) return false;
    const bool stopped = processState(node.pid) == 'T';
    if (::kill(node.pid, signal) != 0) return false;
    if (signal == SIGCONT && stopped) lastContinued = Clock::now().time_since_epoch().count();
    return true;
}

bool WaitGone(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        const char st = processState(pid);
        if (st == 0 || st == 'Z' || st == 'X') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool Whole() {
    const Cluster c = Current();
    for (const Node& n : c.nodes) {
        if (processState(n.pid) == 0 || processState(n.pid) == 'T') return false;
        Client node(n.port);
        if (!node.connected()) return false;
        node.exec("SET SESSION wsrep_sync_wait = 0");
        auto rows = node.rows("SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                              "WHERE VARIABLE_NAME IN ('WSREP_CLUSTER_SIZE', 'WSREP_LOCAL_STATE_COMMENT') "
                              "ORDER BY VARIABLE_NAME");
        if (rows.size() != 2 || rows[0][1] != "3" || rows[1][1] != "Synced") return false;
    }
    const auto states = proxyStates();
    if (states.size() != c.nodes.size()) return false;
    for (const auto& [name, status] : states)
        if (status != "UP") return false;
    return Client(c.port).connected();
}

void Restore() {
    Cluster c = Current();
    for (const Node& n : c.nodes)
        if (processState(n.pid) == 'T') SignalNode(n, SIGCONT);
    // A node that was stopped may look whole until the others drop it: wait for their verdict.
    if (const Clock::rep at = lastContinued.exchange(0); at != 0)
        std::this_thread::sleep_until(Clock::time_point(Clock::duration(at)) + kViewSettles);
    if (Whole()) return;
    std::string script = envOr("VARDANE_CLUSTER_SH");
    if (script.empty() && !envOr("VARDANE_SOURCE_DIR").empty()) script = envOr("VARDANE_SOURCE_DIR") + "/scripts/cluster.sh";
    ASSERT_FALSE(script.empty()) << "VARDANE_CLUSTER_SH names scripts/cluster.sh";
    ASSERT_FALSE(c.dir.empty()) << "VARDANE_CLUSTER_DIR names the cluster's folder";
    const fs::path log = fs::path(c.dir) / "restore.log";
    const std::string cmd = "bash '" + script + "' start '" + c.dir + "' >'" + log.string() + "' 2>&1 </dev/null";
    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (std::system(cmd.c_str()) == 0 && Whole()) return;
        // A node that came back but cannot rejoin (a long stop, say) is killed and started anew.
        c = Current();
        for (const Node& n : c.nodes) {
            Client node(n.port);
            bool synced = false;
            if (node.connected()) {
                node.exec("SET SESSION wsrep_sync_wait = 0");
                auto rows = node.rows("SHOW GLOBAL STATUS LIKE 'wsrep_local_state_comment'");
                synced = rows.size() == 1 && rows[0][1] == "Synced";
            }
            if (!synced && SignalNode(n, SIGKILL)) WaitGone(n.pid, std::chrono::seconds(10));
        }
    }
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    ADD_FAILURE() << "the cluster could not be brought back to three synced nodes:\n" << text.str();
}

}  // namespace vardane::test::cluster

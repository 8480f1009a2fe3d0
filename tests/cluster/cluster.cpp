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

// A variable that is set but empty returns "", not the fallback: only an unset one falls back.
std::string envOr(const char* name, const std::string& fallback = "") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

// KEY=value lines of the env file that scripts/cluster.sh writes.
std::map<std::string, std::string> settings() {
    std::map<std::string, std::string> m;
    const std::string dir = envOr("VARDANE_CLUSTER_DIR");
    // The env file wins over exported variables. They are looked at only when the file gave no
    // KEY=value line, so the two sources are not mixed.
    if (!dir.empty()) {
        std::ifstream in(fs::path(dir) / "env");
        // The split is at the first '=', so a value may hold more of them: "A=b=c" becomes key "A"
        // with value "b=c". Lines without '=' are skipped.
        for (std::string line; std::getline(in, line);)
            if (auto eq = line.find('='); eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (m.empty()) {
        // No file to read: the variables as they were exported.
        for (const char* k : {"HOST", "PORT", "USER", "PASSWORD", "NODES", "DIR", "HAPROXY_PID", "HAPROXY_SOCKET"})
            m[std::string("VARDANE_CLUSTER_") + k] = envOr((std::string("VARDANE_CLUSTER_") + k).c_str());
        // The same keys as Current() reads, for nodes 1 to 3, such as VARDANE_CLUSTER_NODE2_PID.
        // An unset variable is stored as "".
        for (int n = 1; n <= 3; ++n)
            for (const char* k : {"NAME", "PORT", "SOCKET", "PID"}) {
                const std::string key = "VARDANE_CLUSTER_NODE" + std::to_string(n) + "_" + k;
                m[key] = envOr(key.c_str());
            }
    }
    return m;
}

// Empty or non-numeric text gives 0. A missing PID setting therefore becomes pid 0, which
// SignalNode() refuses.
long number(const std::string& text) { return std::atol(text.c_str()); }

// The header keeps the handle as void*, so including cluster.h does not pull in mysql.h.
MYSQL* my(void* p) { return static_cast<MYSQL*>(p); }

// The kernel ends arguments with a NUL byte. Each becomes a blank, the one after the last argument
// too, and SignalNode() relies on that blank to match a whole argument. A process that is gone
// gives "".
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
    // The line reads "PID (name) state ...", and the name may itself hold blanks and parentheses,
    // so the search runs from the end. In "42 (a) b) S 1" the last ')' is the one before " S", and
    // the letter sits two characters after it.
    const auto close = s.rfind(')');
    if (close == std::string::npos || close + 2 >= s.size()) return 0;
    return s[close + 2];
}

// Lines "name status" of the proxy's servers, from its stats socket; empty when unreadable.
std::map<std::string, std::string> proxyStates() {
    std::map<std::string, std::string> states;
    const std::string path = settings()["VARDANE_CLUSTER_HAPROXY_SOCKET"];
    // The path must leave room for the closing NUL in sun_path. A longer one would be cut by the
    // copy below and name another socket.
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return states;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return states;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // Bounds each read at two seconds, so a proxy that does not answer cannot hang a check.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // The proxy acts on the command at its newline; the literal's closing NUL is not sent.
        const char cmd[] = "show stat\n";
        if (::write(fd, cmd, sizeof cmd - 1) == static_cast<ssize_t>(sizeof cmd - 1)) {
            char buf[4096];
            // The proxy closes the connection after answering one command, which ends the loop
            // with 0. A timeout or error gives -1 and ends it too, leaving what has arrived so
            // far.
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream cells(line);
        // Empty cells between commas are kept as empty strings, so the column numbers used below
        // hold.
        for (std::string cell; std::getline(cells, cell, ',');) f.push_back(cell);
        // Columns of the proxy's CSV, counted from 0: 0 is the proxy name, 1 the server name, 17
        // the status. The BACKEND row sums up the servers and is not one itself.
        if (f.size() > 17 && f[0] == "galera" && f[1] != "BACKEND") states[f[1]] = f[17];
    }
    return states;
}

}  // namespace

std::string SkipReason() {
    // A reason given from outside comes first, even when a cluster is running.
    if (!envOr("VARDANE_CLUSTER_SKIP").empty()) return envOr("VARDANE_CLUSTER_SKIP");
    // Either variable is enough: the folder leads to the env file, the port to the exported
    // variables.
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
    // There are three entries in node order, whatever the settings hold: nodes[0] is node 1. A
    // node without settings has port 0 and pid 0.
    for (int n = 1; n <= 3; ++n) {
        const std::string p = "VARDANE_CLUSTER_NODE" + std::to_string(n) + "_";
        c.nodes.push_back({n, m[p + "NAME"], number(m[p + "PORT"]), m[p + "SOCKET"],
                           static_cast<pid_t>(number(m[p + "PID"]))});
    }
    return c;
}

// The result points into c.nodes, so the Cluster must outlive it. Do not pass the temporary that
// Current() returns and keep the pointer.
const Node* NodeByPort(const Cluster& c, long port) {
    for (const Node& n : c.nodes)
        if (n.port == port) return &n;
    return nullptr;
}

TVardaneSrv::ErrorCallback Recorder(std::vector<Report>& into) {
    // The vector is captured by reference and must outlive the server object that holds this
    // callback.
    return [&into](TVardaneSrv& s, long n, bool internal, const Value& extra) {
        std::string text = extra.isText() ? extra.asText() : std::string();
        // A server error gets the server's text first, then a blank and the extra text if there is
        // some. An internal report keeps just its extra text.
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

// The port comes from the caller's Node, while host and login are read anew from the settings.
std::unique_ptr<TVardaneSrv> ConnectNode(const Node& node, const std::string& db, TVardaneSrv::ErrorCallback onError,
                                         const ConnectOptions& options) {
    const Cluster c = Current();
    return TVardaneSrv::New(c.host, c.user, c.password, node.port, 0, db, std::move(onError), options);
}

long ServingPort(TVardaneSrv& server) {
    // The server evaluates @@port itself, so through the proxy this tells which node answers;
    // NodeByPort() turns the number into that node.
    auto q = server.Query("SELECT @@port AS port");
    if (!q || q->RecCount() != 1) return 0;
    const Value v = q->FieldGet("port");
    return v.isNumber() ? static_cast<long>(v.asInt()) : 0;
}

Client::Client(long port, const std::string& db) : mysql_(mysql_init(nullptr)) {
    const Cluster c = Current();
    // Bounded waits: a stopped node must not hang a check. Wide enough for a busy machine.
    const unsigned connectTimeout = 20, ioTimeout = 120;
    // These options take effect only when set before mysql_real_connect().
    mysql_options(my(mysql_), MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_options(my(mysql_), MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
    mysql_options(my(mysql_), MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
    if (!mysql_real_connect(my(mysql_), c.host.c_str(), c.user.c_str(), c.password.c_str(),
                            db.empty() ? nullptr : db.c_str(), static_cast<unsigned>(port), nullptr,
                            CLIENT_MULTI_STATEMENTS)) {
        // The number and text are copied before mysql_close(), which frees the handle they are
        // read from. The null handle then makes connected() false and the other methods refuse.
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
    // Every result must be taken before the connection accepts another statement, so the loop
    // drains them all. For "A; B; C" with B refused, A has already run, C does not run, and the
    // answer is false with B's error.
    for (;;) {
        if (rc != 0) {
            errno_ = mysql_errno(my(mysql_));
            error_ = mysql_error(my(mysql_));
            return false;
        }
        // A statement without rows, such as an INSERT, has no result to free.
        if (MYSQL_RES* r = mysql_store_result(my(mysql_))) mysql_free_result(r);
        if (!mysql_more_results(my(mysql_))) return true;
        rc = mysql_next_result(my(mysql_));
    }
}

// The error fields are not cleared here, so after a success error() may still hold an older text:
// read it only after false. Without a connection it still holds the reason the login failed.
bool Client::tryRows(const std::string& sql, std::vector<std::vector<std::string>>& out) {
    out.clear();
    if (!mysql_) return false;
    if (mysql_real_query(my(mysql_), sql.data(), sql.size()) != 0) {
        errno_ = mysql_errno(my(mysql_));
        error_ = mysql_error(my(mysql_));
        return false;
    }
    out = StoredRowsOf(mysql_);
    return true;
}

std::vector<std::vector<std::string>> Client::rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    // Checked apart from tryRows() so that the message tells a missing connection from a refused
    // query. The failure is not fatal: the test goes on with no rows.
    if (!mysql_) {
        ADD_FAILURE() << "no connection for: " << sql << " (" << error_ << ")";
        return out;
    }
    if (!tryRows(sql, out)) ADD_FAILURE() << "query failed: " << sql << ": " << error_;
    return out;
}

// The first column of the first row. No rows also gives "", so an empty answer alone does not tell
// an empty table from a failed query.
std::string Client::scalar(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? std::string() : r[0][0];
}

namespace {

// True when every thread of the process is stopped (state T, or t under a tracer).
bool allThreadsStopped(pid_t pid) {
    std::error_code ec;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    // Guards against an empty answer: when no thread could be read, the process is gone, not
    // stopped.
    bool any = false;
    for (const auto& entry : fs::directory_iterator(tasks, ec)) {
        std::ifstream in(entry.path() / "stat");
        std::string s;
        std::getline(in, s);
        const auto close = s.rfind(')');
        if (close == std::string::npos || close + 2 >= s.size()) continue;  // the thread has ended
        // One thread still running settles it, since that thread could answer a statement.
        if (s[close + 2] != 'T' && s[close + 2] != 't') return false;
        any = true;
    }
    return !ec && any;
}

// False for a process that is gone (0), stopped (T), a zombie (Z) or dead (X); sleeping and
// waiting states count as running.
bool runningUnstopped(pid_t pid) {
    const char st = processState(pid);
    return st != 0 && st != 'T' && st != 'Z' && st != 'X';
}

// wsrep status values of one node, by their upper-case names, read without a causal wait (a
// node outside a primary view would make the read wait); empty when the node does not answer.
std::map<std::string, std::string> wsrepStatus(const Node& n) {
    std::map<std::string, std::string> values;
    Client node(n.port);
    if (!node.connected()) return values;
    // Undoes the causal wait that the constructor switched on.
    node.exec("SET SESSION wsrep_sync_wait = 0");
    std::vector<std::vector<std::string>> rows;
    // A node on its way down or up may refuse the read: that is an answer too (not whole).
    (void)node.tryRows("SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                       "WHERE VARIABLE_NAME IN ('WSREP_CLUSTER_SIZE', 'WSREP_LOCAL_STATE_COMMENT', "
                       "'WSREP_READY', 'WSREP_CLUSTER_STATUS', 'WSREP_INCOMING_ADDRESSES')",
                       rows);
    // Names that were not read stay out of the map. Callers look them up with [], get "", and so
    // count the node as not in the wanted state.
    for (const auto& row : rows)
        if (row.size() == 2) values[row[0]] = row[1];
    return values;
}

// Looks at the node alone, not at the cluster size or the proxy. Restore() uses it to choose which
// nodes to kill.
bool synced(const Node& n) {
    auto v = wsrepStatus(n);
    return v["WSREP_LOCAL_STATE_COMMENT"] == "Synced" && v["WSREP_READY"] == "ON";
}

}  // namespace

bool SignalNode(const Node& node, int signal) {
    // kill() with pid 0 signals the caller's own process group and with -1 every process it may
    // reach, so these must not get through.
    if (node.pid <= 0) return false;
    const Cluster c = Current();
    const std::string cmd = commandLine(node.pid);
    // The closing blank makes the option match as a whole argument, up to its end.
    const std::string ownCnf = "--defaults-file=" + c.dir + "/node" + std::to_string(node.number) + "/my.cnf ";
    // After a node ends, its PID may belong to some other process, which must not be signalled.
    if (cmd.find("mariadbd") == std::string::npos || cmd.find(ownCnf) == std::string::npos) return false;
    return ::kill(node.pid, signal) == 0;
}

bool StopNode(const Node& node, Clock::duration limit) {
    if (!SignalNode(node, SIGSTOP)) return false;
    return WaitUntil([&] { return allThreadsStopped(node.pid); }, limit);
}

// The condition is tested before the time, so it runs at least once even with a limit of zero, and
// once more after the last sleep. The limit does not interrupt a call: a slow condition can
// overrun it.
bool WaitUntil(const std::function<bool()>& done, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string ProxyStatus(const std::string& server) {
    const auto states = proxyStates();
    const auto it = states.find(server);
    return it == states.end() ? std::string() : it->second;
}

// A test of the beginning, so "DOWN 1/2" (on its way up) counts as down, while "UP 1/2" and an
// unreadable "" do not.
bool ProxyMarkedDown(const std::string& server) { return ProxyStatus(server).rfind("DOWN", 0) == 0; }

bool DroppedFromView(const Node& node) {
    const std::string address = "127.0.0.1:" + std::to_string(node.port);
    int asked = 0;
    for (const Node& m : Current().nodes) {
        // A stopped node would hold the query until its timeout, and its view would be out of date
        // anyway.
        if (m.number == node.number || !runningUnstopped(m.pid)) continue;
        auto v = wsrepStatus(m);
        // A node that gave no answer has "" here and so also counts as not having dropped the
        // other.
        if (v["WSREP_CLUSTER_STATUS"] != "Primary") return false;
        std::istringstream list(v["WSREP_INCOMING_ADDRESSES"]);
        // Addresses are compared whole, so port 3301 is not found inside 33010.
        for (std::string a; std::getline(list, a, ',');)
            if (a == address) return false;
        ++asked;
    }
    // With no other node to ask, nothing has confirmed the drop, so the answer is false.
    return asked > 0;
}

bool WaitGone(pid_t pid, std::chrono::milliseconds limit) {
    return WaitUntil(
        [pid] {
            // A zombie counts as gone: it no longer runs and just waits for its parent to collect
            // it.
            const char st = processState(pid);
            return st == 0 || st == 'Z' || st == 'X';
        },
        limit);
}

bool Whole() {
    const Cluster c = Current();
    for (const Node& n : c.nodes) {
        // Comes before the status query, because a login to a stopped node would block until the
        // client's timeout.
        if (!runningUnstopped(n.pid)) return false;
        auto v = wsrepStatus(n);
        if (v["WSREP_CLUSTER_SIZE"] != "3" || v["WSREP_LOCAL_STATE_COMMENT"] != "Synced" || v["WSREP_READY"] != "ON")
            return false;
    }
    const auto states = proxyStates();
    // An unreadable stats socket gives an empty map, which fails here instead of passing the loop
    // below unchecked.
    if (states.size() != c.nodes.size()) return false;
    // The status must be exactly "UP": "UP 1/2" means that the proxy is already counting failed
    // checks.
    for (const auto& [name, status] : states)
        if (status != "UP") return false;
    return Client(c.port).connected();
}

// Must stay void, since the ASSERT_ macros return from the function without a value. Stopped nodes
// are continued first; the script runs only when that does not make the cluster whole.
void Restore() {
    Cluster c = Current();
    bool continued = false;
    for (const Node& n : c.nodes) {
        // Killed nodes are passed over here and left to the script.
        if (processState(n.pid) != 'T') continue;
        // Continued before the others have dropped it, a node looks whole until they do, a
        // moment later: let their view settle first (it does within Galera's inactive timeout;
        // the bound is only for a cluster that has lost its primary view).
        WaitUntil([&] { return DroppedFromView(n); }, std::chrono::minutes(2));
        SignalNode(n, SIGCONT);
        continued = true;
    }
    // A continued node finds that it was dropped and joins again by itself.
    if (continued ? WaitUntil(Whole, std::chrono::minutes(3)) : Whole()) return;
    // VARDANE_CLUSTER_SH wins; otherwise the path is built from VARDANE_SOURCE_DIR.
    std::string script = envOr("VARDANE_CLUSTER_SH");
    if (script.empty() && !envOr("VARDANE_SOURCE_DIR").empty()) script = envOr("VARDANE_SOURCE_DIR") + "/scripts/cluster.sh";
    ASSERT_FALSE(script.empty()) << "VARDANE_CLUSTER_SH names scripts/cluster.sh";
    ASSERT_FALSE(c.dir.empty()) << "VARDANE_CLUSTER_DIR names the cluster's folder";
    const fs::path log = fs::path(c.dir) / "restore.log";
    // The quotes keep paths with blanks in one piece. Each run overwrites the log, so the failure
    // message at the end shows the last attempt.
    const std::string cmd = "bash '" + script + "' start '" + c.dir + "' >'" + log.string() + "' 2>&1 </dev/null";
    for (int attempt = 1; attempt <= 2; ++attempt) {
        // The script's success is not enough by itself: the nodes and the proxy must also pass
        // Whole() within a minute.
        if (std::system(cmd.c_str()) == 0 && WaitUntil(Whole, std::chrono::minutes(1))) return;
        // A node that came back but cannot rejoin (a long stop, say) is killed and started anew.
        c = Current();
        // The settings were just read again because the script may have started nodes under new
        // PIDs.
        for (const Node& n : c.nodes) {
            // Continued before synced() asks it, as a stopped node would not answer.
            if (processState(n.pid) == 'T') SignalNode(n, SIGCONT);
            // Synced nodes are left running. The wait for the end of a killed one keeps the next
            // start from meeting the old process; for a node already gone SignalNode() is false
            // and there is no wait.
            if (!synced(n) && SignalNode(n, SIGKILL)) WaitGone(n.pid, std::chrono::seconds(60));
        }
    }
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    ADD_FAILURE() << "the cluster could not be brought back to three synced nodes:\n" << text.str();
}

}  // namespace vardane::test::cluster

// Fault campaign on the private Galera cluster (scripts/faults.sh): each operation of the
// library, through the proxy, meets a fault of the node that serves its connection, and its
// outcome is checked and put in a table: what the call returned, what was reported, what the
// cluster holds afterwards on each of its three nodes (rolled back or whole, the same on every
// node; never a part of a statement list, of a row, of a table's rows, no dump file left
// behind) and how the node came back.
//
// Operations: MultiQuery (200 inserts in one transaction), a query load (a SELECT that is
// running), Save (a row with two changed columns), Backup (three tables), Restore (three
// tables). Faults of the serving node:
//   killed       SIGKILL; after the call, once the other two have dropped it from their view,
//                `scripts/cluster.sh start DIR` starts it again (it takes what it missed).
//   stopped      SIGSTOP until the call has given up (its read timeout of 5 s, or the proxy
//                closing the session of a node it marked down) and the other two nodes have
//                dropped it from their view, then SIGCONT: it rejoins by itself.
//   partitioned  its traffic on 127.0.0.1 dropped with nftables (a table of its own, `inet
//                vardane_faults`, removed afterwards) until the call has given up and the
//                other two have dropped it, then the table is removed: it rejoins by itself.
//   restarted    SIGKILL and, as soon as the other two have dropped it, `scripts/cluster.sh
//                start DIR`, in the call's middle: the call goes on against a whole cluster.
//
// Runs on the cluster that VARDANE_CLUSTER_DIR names (its env file); without one it says why
// and exits with 77. Exits 1 when any outcome is not the one expected.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster.h"
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/query.h"

using namespace vardane;
namespace vc = vardane::test::cluster;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vc::Clock;
using vc::Node;

namespace {

enum class Fault { Killed, Stopped, Partitioned, Restarted };
const char* Name(Fault f) {
    switch (f) {
        case Fault::Killed: return "killed";
        case Fault::Stopped: return "stopped";
        case Fault::Partitioned: return "partitioned";
        case Fault::Restarted: return "restarted";
    }
    return "?";
}
constexpr Fault kFaults[] = {Fault::Killed, Fault::Stopped, Fault::Partitioned, Fault::Restarted};

constexpr const char* kDb = "vardane_cluster_faults";
// The bound of every wait for a state of the cluster: only there so that the run ends.
constexpr auto kLimit = 3min;
// The call's own timeouts: a stopped or cut-off node makes the call give up after these.
const ConnectOptions kCallOptions{3s, 5s, 5s, "utf8mb4"};

struct Row {
    std::string operation, fault, node, result, reported, afterwards, repair;
    bool ok;
};
std::vector<Row> g_rows;

std::string Codes(const std::vector<vc::Report>& seen) {
    if (seen.empty()) return "nothing";
    std::string out;
    for (const vc::Report& r : seen) {
        if (!out.empty()) out += ", ";
        out += std::to_string(r.number);
        if (out.size() > 40) return out + ", ...";
    }
    return out;
}

// ---- The cut-off node: nftables on 127.0.0.1 ----

constexpr const char* kNftTable = "vardane_faults";

// NODEn_PORT, _GALERA, _IST and _SST of DIR/layout (the ports scripts/cluster.sh chose).
std::map<std::string, long> Layout() {
    std::map<std::string, long> ports;
    std::ifstream in(fs::path(vc::Current().dir) / "layout");
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos && line.rfind("NODE", 0) == 0)
            ports[line.substr(0, eq)] = std::atol(line.c_str() + eq + 1);
    return ports;
}

// Node n's MariaDB, Galera, IST and state-transfer ports, or without the first its ports for the
// other nodes alone.
std::vector<long> NodePorts(const std::map<std::string, long>& layout, int node, bool withSql = true) {
    std::vector<long> out;
    for (const char* kind : {"PORT", "GALERA", "IST", "SST"}) {
        if (!withSql && std::string(kind) == "PORT") continue;
        const auto it = layout.find("NODE" + std::to_string(node) + "_" + kind);
        if (it != layout.end() && it->second > 0) out.push_back(it->second);
    }
    return out;
}

// The local TCP ports of the sockets that a process holds: its listening ports and its own end
// of each connection, the ones that it opened to the other nodes among them.
std::set<long> SocketPorts(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<long> ports;
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (colon != std::string::npos && inodes.count(inode))
                ports.insert(std::stol(local.substr(colon + 1), nullptr, 16));
        }
    }
    return ports;
}

std::string PortList(const std::vector<long>& ports) {
    std::string s;
    for (long p : ports) s += (s.empty() ? "" : ", ") + std::to_string(p);
    return s;
}

// Removes the campaign's nftables table when it is there; touches nothing else.
void Heal() {
    const std::string t = std::string("inet ") + kNftTable;
    const std::string cmd = "nft list table " + t + " >/dev/null 2>&1 && nft delete table " + t + " >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
}

// Drops the node's traffic on 127.0.0.1, in a table of the campaign's own: everything to or
// from its four ports (MariaDB, Galera, IST, state transfer), the connections that it opened to
// the other nodes' Galera, IST and state-transfer ports (its own end of them is a port of the
// moment), and every new connection to those ports of the other nodes, so that it cannot open
// one again from a port not known now. The connections that the other two hold between them
// stay as they are, and their MariaDB ports stay open to the proxy and to clients.
bool Cut(const Node& node) {
    const auto layout = Layout();
    const std::vector<long> own = NodePorts(layout, node.number);
    std::vector<long> peers;
    for (int n = 1; n <= 3; ++n)
        if (n != node.number)
            for (long p : NodePorts(layout, n, false)) peers.push_back(p);
    if (own.size() != 4 || peers.size() != 6) {
        ADD_FAILURE() << "the ports of the cluster are not in " << vc::Current().dir << "/layout";
        return false;
    }
    std::vector<long> opened;
    for (long p : SocketPorts(node.pid))
        if (std::find(own.begin(), own.end(), p) == own.end()) opened.push_back(p);
    const std::string lo = "oifname \"lo\" ip saddr 127.0.0.1 ip daddr 127.0.0.1 tcp ";
    std::string rules = std::string("table inet ") + kNftTable + " {\n" +
                        "  set node { type inet_service; elements = { " + PortList(own) + " } }\n" +
                        "  set peers { type inet_service; elements = { " + PortList(peers) + " } }\n" +
                        "  set opened { type inet_service; " +
                        (opened.empty() ? std::string() : "elements = { " + PortList(opened) + " } ") + "}\n" +
                        "  chain output {\n" +
                        "    type filter hook output priority filter; policy accept;\n" +
                        "    " + lo + "dport @node drop\n" +
                        "    " + lo + "sport @node drop\n" +
                        "    " + lo + "sport @opened tcp dport @peers drop\n" +
                        "    " + lo + "sport @peers tcp dport @opened drop\n" +
                        "    " + lo + "dport @peers tcp flags & (syn | ack) == syn drop\n" +
                        "  }\n}\n";
    Heal();
    FILE* nft = ::popen("nft -f -", "w");
    if (!nft) return false;
    std::fputs(rules.c_str(), nft);
    const int rc = ::pclose(nft);
    EXPECT_EQ(rc, 0) << "nft refused the table:\n" << rules;
    return rc == 0;
}

// Runs `release` after `limit` unless the scope ended first: a call that hangs in a stopped or
// cut-off node ends all the same.
class ReleaseLater {
public:
    ReleaseLater(std::function<void()> release, Clock::duration limit)
        : guard_([release = std::move(release), limit, finished = done_.get_future()] {
              if (finished.wait_for(limit) == std::future_status::timeout) release();
          }) {}
    ~ReleaseLater() {
        done_.set_value();
        guard_.join();
    }
    ReleaseLater(const ReleaseLater&) = delete;
    ReleaseLater& operator=(const ReleaseLater&) = delete;

private:
    std::promise<void> done_;
    std::thread guard_;
};

// ---- The repair ----

// wsrep status values of a node by their upper-case names, read without a causal wait (a node
// outside a primary view would make the read wait); empty when it does not answer.
std::map<std::string, std::string> WsrepStatus(const Node& n) {
    std::map<std::string, std::string> values;
    vc::Client c(n.port);
    std::vector<std::vector<std::string>> rows;
    if (c.exec("SET SESSION wsrep_sync_wait = 0") &&
        c.tryRows("SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN "
                  "('WSREP_CLUSTER_STATUS', 'WSREP_LAST_COMMITTED')",
                  rows))
        for (const auto& row : rows)
            if (row.size() == 2) values[row[0]] = row[1];
    return values;
}

// When the nodes that run are all outside a primary view (the cluster lost its quorum), the
// one that has committed the most is made the primary view again (pc.bootstrap), as an
// operator would; the others then join it. True when that was needed.
bool BootstrapLostPrimary() {
    const Node* best = nullptr;
    long most = -1;
    const vc::Cluster c = vc::Current();
    for (const Node& n : c.nodes) {
        auto v = WsrepStatus(n);
        if (v.empty()) continue;
        if (v["WSREP_CLUSTER_STATUS"] == "Primary") return false;
        if (std::atol(v["WSREP_LAST_COMMITTED"].c_str()) > most) most = std::atol(v["WSREP_LAST_COMMITTED"].c_str()), best = &n;
    }
    if (!best) return false;
    vc::Client(best->port).exec("SET GLOBAL wsrep_provider_options = 'pc.bootstrap=YES'");
    return true;
}

// The repair, `scripts/cluster.sh start DIR`: it starts every node that is not running (a
// killed one takes what it missed from the others) and the proxy should it be gone, and waits
// until the proxy sees all three up. Its output is added to DIR/faults-repair.log. Tried twice;
// false, with a failure that shows the log's end, when the cluster is not whole after that.
bool StartAgain() {
    const char* sh = std::getenv("VARDANE_CLUSTER_SH");
    const char* src = std::getenv("VARDANE_SOURCE_DIR");
    const std::string script = sh && *sh ? sh : src && *src ? std::string(src) + "/scripts/cluster.sh" : "";
    const std::string dir = vc::Current().dir;
    if (script.empty() || dir.empty()) {
        ADD_FAILURE() << "VARDANE_CLUSTER_SH (or VARDANE_SOURCE_DIR) and VARDANE_CLUSTER_DIR name the cluster";
        return false;
    }
    const std::string log = dir + "/faults-repair.log";
    if (BootstrapLostPrimary()) {
        ADD_FAILURE() << "the nodes that ran had lost their primary view; it was bootstrapped again";
        std::ofstream(log, std::ios::app) << "---- no node in a primary view: pc.bootstrap\n";
    }
    for (int attempt = 1; attempt <= 2; ++attempt) {
        for (const Node& n : vc::Current().nodes) vc::SignalNode(n, SIGCONT);
        {
            std::ofstream(log, std::ios::app) << "---- " << ::testing::UnitTest::GetInstance()->current_test_info()->name()
                                              << ", attempt " << attempt << "\n";
        }
        const std::string cmd = "bash '" + script + "' start '" + dir + "' >>'" + log + "' 2>&1 </dev/null";
        if (std::system(cmd.c_str()) == 0 && vc::WaitUntil(vc::Whole, 1min)) return true;
    }
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string tail;
    for (std::size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i) tail += lines[i] + "\n";
    ADD_FAILURE() << "the cluster is not whole again after scripts/cluster.sh start; the end of " << log << ":\n" << tail;
    return false;
}

// ---- The faults ----

class Campaign : public testing::TestWithParam<Fault> {
protected:
    void SetUp() override {
        Heal();
        if (!vc::Whole()) StartAgain();
        ASSERT_TRUE(vc::Whole()) << "the cluster is not whole (three synced nodes behind the proxy)";
        vc::Client admin(vc::Current().port);
        ASSERT_TRUE(admin.connected()) << admin.error();
        std::string sql = std::string("DROP DATABASE IF EXISTS ") + kDb + "; CREATE DATABASE " + kDb + "; USE " + kDb + ";";
        for (const char* t : {"a", "b", "c"})
            sql += std::string(" CREATE TABLE ") + t +
                   " (id INT PRIMARY KEY, n INT NOT NULL, s VARCHAR(20) NOT NULL) ENGINE=InnoDB;"
                   " INSERT INTO " + t + " (id, n, s) SELECT seq, seq * 2, CONCAT('v', seq) FROM seq_1_to_300;";
        ASSERT_TRUE(admin.exec(sql)) << admin.error();
        dumps_ = fs::temp_directory_path() / ("vardane-cluster-faults-" + std::to_string(::getpid()));
        fs::remove_all(dumps_);
        fs::create_directories(dumps_);
    }
    void TearDown() override {
        Heal();
        fs::remove_all(dumps_);
        if (!vc::Whole()) StartAgain();
    }

    // A server object on the proxy with the call's timeouts; `victim_` is the node it is on.
    std::unique_ptr<TVardaneSrv> connect() {
        auto s = vc::ConnectProxy(kDb, vc::Recorder(seen_), kCallOptions);
        if (!s || !s->hMysql()) return nullptr;
        const vc::Cluster c = vc::Current();
        const Node* n = vc::NodeByPort(c, vc::ServingPort(*s));
        if (!n || n->pid <= 0) return nullptr;
        victim_ = *n;
        return s;
    }

    // The fault, on the node that serves the call, as a call's callback or a watching thread
    // applies it.
    void apply() {
        faultAt_ = Clock::now();
        switch (GetParam()) {
            case Fault::Killed:
                EXPECT_TRUE(vc::SignalNode(victim_, SIGKILL) && vc::WaitGone(victim_.pid, kLimit));
                break;
            case Fault::Stopped:
                EXPECT_TRUE(vc::StopNode(victim_, kLimit)) << "could not stop " << victim_.name;
                break;
            case Fault::Partitioned: EXPECT_TRUE(Cut(victim_)); break;
            case Fault::Restarted:
                EXPECT_TRUE(vc::SignalNode(victim_, SIGKILL) && vc::WaitGone(victim_.pid, kLimit));
                awaitDrop();
                EXPECT_TRUE(StartAgain());
                break;
        }
    }
    // The guard of a call: should it hang in a stopped or cut-off node, the node is released.
    std::unique_ptr<ReleaseLater> guard() {
        const Node v = victim_;
        return std::make_unique<ReleaseLater>(
            [v] {
                vc::SignalNode(v, SIGCONT);
                Heal();
            },
            kLimit);
    }
    // Waits (bounded) until the other nodes have dropped the victim from their view. A killed
    // node is started again only then: a new instance of it that joins while the others still
    // count the old one can leave the two of them without a majority of their last primary view.
    void awaitDrop() { dropped_ = vc::WaitUntil([&] { return vc::DroppedFromView(victim_); }, kLimit); }

    // After the call: the node back in a whole cluster, and how it came back.
    void recover() {
        const Fault f = GetParam();
        std::string how;
        if (f == Fault::Stopped || f == Fault::Partitioned) {
            // What it received while it was gone meets a node outside the primary view.
            awaitDrop();
            if (f == Fault::Stopped)
                vc::SignalNode(victim_, SIGCONT);
            else
                Heal();
            if (vc::WaitUntil(vc::Whole, kLimit))
                how = dropped_ ? "dropped from the view, rejoined by itself" : "never dropped from the view";
        } else if (f == Fault::Restarted) {
            how = "dropped from the view, cluster.sh start in the call";
        }
        if (how.empty()) {
            if (f == Fault::Killed) awaitDrop();
            StartAgain();
            how = std::string(dropped_ ? "dropped from the view, " : "") + "cluster.sh start";
        }
        whole_ = vc::Whole();
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - faultAt_).count();
        repair_ = whole_ ? how + " (whole " + std::to_string(secs) + " s after the fault)" : "NOT WHOLE";
    }

    // A value read on each node ("-" when it could not be read); text and whether all agree.
    struct OnNodes {
        std::vector<std::string> values;
        [[nodiscard]] bool same() const {
            for (const auto& v : values)
                if (v != values.front() || v == "-") return false;
            return !values.empty();
        }
        [[nodiscard]] std::string text() const {
            if (same()) return values.front() + " on each node";
            std::string s;
            for (std::size_t i = 0; i < values.size(); ++i) s += (i ? ", node" : "node") + std::to_string(i + 1) + " " + values[i];
            return s;
        }
    };
    // The one value of `sql` on each node; with `table`, "dropped" where that table is not there.
    static OnNodes onNodes(const std::string& sql, const std::string& table = "") {
        OnNodes r;
        for (const Node& n : vc::Current().nodes) {
            vc::Client c(n.port, kDb);
            std::vector<std::vector<std::string>> rows;
            const auto one = [&](const std::string& q) {
                return c.tryRows(q, rows) && rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : std::string("-");
            };
            if (!table.empty() && one("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                                      "AND TABLE_NAME = '" + table + "'") == "0")
                r.values.push_back("dropped");
            else
                r.values.push_back(one(sql));
        }
        return r;
    }
    // The table's rows on each node.
    static OnNodes count(const std::string& table) { return onNodes("SELECT COUNT(*) FROM " + table, table); }

    void record(const std::string& op, const std::string& result, const std::string& afterwards, bool ok) {
        // A node that the others never dropped from their view was not gone for the cluster.
        const bool gone = dropped_;
        g_rows.push_back({op, Name(GetParam()), victim_.name, result, Codes(seen_), afterwards, repair_,
                          ok && whole_ && gone && !seen_.empty()});
        EXPECT_TRUE(gone) << op << " / " << Name(GetParam()) << ": the other nodes never dropped " << victim_.name;
        EXPECT_TRUE(ok) << op << " / " << Name(GetParam()) << ": " << afterwards;
        EXPECT_TRUE(whole_) << op << " / " << Name(GetParam()) << ": the cluster is not whole again";
        EXPECT_FALSE(seen_.empty()) << op << " / " << Name(GetParam()) << ": the fault was not reported";
    }

    // A node that was stopped or cut off when a write reached it may run the write when it is
    // back, after the call has given up: the write is then whole, and the call said false.
    [[nodiscard]] bool mayRunLater() const { return GetParam() == Fault::Stopped || GetParam() == Fault::Partitioned; }

    std::vector<vc::Report> seen_;
    Node victim_;
    Clock::time_point faultAt_ = Clock::now();
    bool whole_ = false, dropped_ = false;
    std::string repair_;
    fs::path dumps_;
};

// 200 inserts in one transaction, the fault at the 100th.
TEST_P(Campaign, MultiQuery) {
    ASSERT_TRUE(vc::Client(vc::Current().port, kDb).exec("TRUNCATE TABLE a"));
    auto s = connect();
    ASSERT_TRUE(s) << "no connection through the proxy";
    Value list = Value::array();
    for (int i = 1; i <= 200; ++i) list.asArray().push_back(Value("INSERT INTO a (id, n, s) VALUES (" + std::to_string(i) + ", 1, 'x')"));
    bool applied = false;
    bool result = false;
    {
        auto g = guard();
        result = s->MultiQuery(list, true, [&](long step) {
            if (step == 100 && !applied) {
                applied = true;
                apply();
            }
        });
    }
    ASSERT_TRUE(applied) << "the list never reached its 100th statement";
    recover();
    const OnNodes rows = count("a");
    const bool none = rows.same() && rows.values[0] == "0", all = rows.same() && rows.values[0] == "200";
    record("MultiQuery, 200 inserts", result ? "true" : "false",
           "rows of 200: " + rows.text() + (none ? ": rolled back" : all ? ": committed whole" : ""),
           (!result && none) || (result && all));
}

// A SELECT that is running on the node when the fault comes.
TEST_P(Campaign, QueryLoad) {
    auto s = connect();
    ASSERT_TRUE(s) << "no connection through the proxy";
    bool applied = false;
    std::thread watcher([&] {
        bool running = false;
        {
            vc::Client node(victim_.port);
            node.exec("SET SESSION wsrep_sync_wait = 0");
            std::vector<std::vector<std::string>> rows;
            running = vc::WaitUntil(
                [&] {
                    return node.tryRows("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(2)%'",
                                        rows) &&
                           !rows.empty() && rows[0][0] != "0";
                },
                30s);
        }  // closed before the node is cut off
        if (running) {
            applied = true;
            apply();
        }
    });
    std::unique_ptr<TVardaneQry> q;
    {
        auto g = guard();
        q = s->Query(Value("SELECT SLEEP(2) AS z, id, n FROM a WHERE id = 1"));
        watcher.join();
    }
    ASSERT_TRUE(applied) << "the SELECT was never seen running on " << victim_.name;
    const std::uint64_t rows = q ? q->LastRec() : 0;
    recover();
    // The call that finds the connection closed may open a new one and be refused (its
    // statement not sent); one after it works.
    bool works = false;
    for (int attempt = 0; attempt < 3 && !works; ++attempt) {
        auto again = s->Query(Value("SELECT COUNT(*) AS c FROM a"));
        works = again && again->LastRec() == 1 && again->FieldGet(Value("c")).tryInt() == 300;
    }
    record("query load (SELECT running)", std::to_string(rows) + " rows held",
           std::string(works ? "no rows held; the query after it works" : "the queries after it FAIL"), rows == 0 && works);
}

// A row read, two columns changed, the fault before Save.
TEST_P(Campaign, Save) {
    auto s = connect();
    ASSERT_TRUE(s) << "no connection through the proxy";
    auto q = s->Query(Value("SELECT id, n, s FROM a WHERE id = 7"));
    ASSERT_TRUE(q && q->LastRec() == 1);
    q->FieldPut(Value("n"), Value(9999));
    q->FieldPut(Value("s"), Value("changed"));
    bool result = false;
    {
        auto g = guard();
        apply();
        result = q->Save();
    }
    recover();
    const OnNodes row = onNodes("SELECT CONCAT(n, '/', s) FROM a WHERE id = 7");
    const bool unchanged = row.same() && row.values[0] == "14/v7", changed = row.same() && row.values[0] == "9999/changed";
    record("Save, 2 columns", result ? "true" : "false",
           unchanged ? "row unchanged on each node"
           : changed ? "row changed whole on each node"
                     : "row " + row.text() + " (a part, or not the same)",
           (unchanged && !result) || (changed && (result || mayRunLater())));
}

// Three tables backed up, the fault before the second is read.
TEST_P(Campaign, Backup) {
    const std::string file = (dumps_ / "b.dump").string();
    auto s = connect();
    ASSERT_TRUE(s) << "no connection through the proxy";
    bool applied = false;
    s->bOnBackUp = [&](long step, Args more) {
        if (step == 2 && !applied && more.size() >= 3 && more[2].tryInt() == 2) {
            applied = true;
            apply();
        }
    };
    bool result = false;
    {
        auto g = guard();
        result = s->Backup(Value{"a", "b", "c"}, Value(file), true, true);
    }
    ASSERT_TRUE(applied) << "Backup never reached its second table";
    recover();
    std::size_t left = 0;
    for (const auto& e : fs::directory_iterator(dumps_)) (void)e, ++left;
    record("Backup, 3 tables", result ? "true" : "false",
           left == 0 ? "no file written, no temporary file left" : std::to_string(left) + " files left", left == 0 && !result);
}

// A dump of three tables restored over changed tables, the fault at the second table's rows.
TEST_P(Campaign, Restore) {
    const std::string file = (dumps_ / "r.dump").string();
    {
        auto s = connect();
        ASSERT_TRUE(s && s->Backup(Value{"a", "b", "c"}, Value(file), true, true));
    }
    ASSERT_TRUE(vc::Client(vc::Current().port, kDb).exec("DELETE FROM a WHERE id > 100; DELETE FROM b WHERE id > 100; "
                                                         "DELETE FROM c WHERE id > 100"));
    seen_.clear();
    auto s = connect();
    ASSERT_TRUE(s) << "no connection through the proxy";
    bool applied = false;
    s->bOnRestore = [&](long step, Args more) {
        if (step == 3 && !applied && more.size() >= 1 && more[0].isText() && more[0].asText() == "b") {
            applied = true;
            apply();
        }
    };
    bool result = false;
    {
        auto g = guard();
        result = s->Restore(Value(file));
    }
    ASSERT_TRUE(applied) << "Restore never reached the second table";
    recover();
    std::string counts;
    bool whole = true, dropped = false;
    for (const char* t : {"a", "b", "c"}) {
        const OnNodes n = count(t);
        counts += std::string(counts.empty() ? "" : "; ") + t + " " + n.text();
        const std::string v = n.same() ? n.values[0] : "";
        // A node that is back runs the DROP TABLE it had received when the call gave up, and
        // not the rest; every other table is whole: all its rows or as before.
        if (v == "dropped" && mayRunLater())
            dropped = true;
        else
            whole = whole && (v == "300" || v == "100");
    }
    record("Restore, 3 tables", result ? "true" : "false",
           "rows " + counts +
               (!whole     ? " (a table in part, or not the same)"
                : dropped ? " (the table cut at its DROP is gone: restore again)"
                          : " (each table all or as before)"),
           whole && !result);
}

INSTANTIATE_TEST_SUITE_P(Faults, Campaign, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault>& i) { return std::string(Name(i.param)); });

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const std::string why = vc::SkipReason();
    if (!why.empty()) {
        std::printf("cluster fault campaign skipped: %s\n", why.c_str());
        return 77;
    }
    // An error raised where the campaign expects a report is a failure, not the end of the run.
    ErrorBlock([](const ErrorRecord& r) -> Value {
        ADD_FAILURE() << "unexpected error raised: " << ErrorMessage(r);
        return {};
    });
    const int rc = RUN_ALL_TESTS();
    Heal();
    std::printf("\n| Operation | Fault | Node | Result | Reported | Afterwards | Node back | Outcome |\n"
                "|---|---|---|---|---|---|---|---|\n");
    for (const Row& r : g_rows)
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", r.operation.c_str(), r.fault.c_str(), r.node.c_str(),
                    r.result.c_str(), r.reported.c_str(), r.afterwards.c_str(), r.repair.c_str(),
                    r.ok ? "as expected" : "NOT AS EXPECTED");
    return rc;
}

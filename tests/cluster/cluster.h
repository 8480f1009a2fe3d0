// The private Galera cluster of the cluster tests: its proxy and nodes as scripts/cluster.sh
// wrote them into its env file, server objects and plain client connections on the proxy or
// on one node, and the fixture's tools to kill, stop and bring back a node.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vardane/server.h"

namespace vardane::test::cluster {

using Clock = std::chrono::steady_clock;

struct Node {
    int number = 0;
    std::string name;  // wsrep_node_name
    long port = 0;
    std::string socket;
    pid_t pid = 0;
};

struct Cluster {
    std::string host, user, password, dir;
    long port = 0;            // the proxy's
    std::vector<Node> nodes;  // node1, node2, node3
    pid_t haproxy = 0;
};

// Why the cluster tests cannot run here; "" when a cluster is there to run them on.
std::string SkipReason();
// The cluster as its env file says now (read again on every call: a restart changes PIDs).
Cluster Current();
// The node listening on a port; nullptr when none of them does.
const Node* NodeByPort(const Cluster& c, long port);

// A report that reached an error callback or the error handler.
struct Report {
    long number;
    bool internal;
    std::string extra;
};
// An error callback that records each report (with the server's text) into `into`.
TVardaneSrv::ErrorCallback Recorder(std::vector<Report>& into);
// True when the number says the connection to the server was lost (2006, 2013, or the
// library's own "connection lost" code).
bool IsConnectionLoss(long number);

// A server object on the proxy, or on one node directly (database `db`, "" for none).
std::unique_ptr<TVardaneSrv> ConnectProxy(const std::string& db, TVardaneSrv::ErrorCallback onError,
                                          const ConnectOptions& options = {});
std::unique_ptr<TVardaneSrv> ConnectNode(const Node& node, const std::string& db, TVardaneSrv::ErrorCallback onError,
                                         const ConnectOptions& options = {});
// The port of the server that answers on the object's connection (SELECT @@port, through a
// query object); 0 when it could not be read.
long ServingPort(TVardaneSrv& server);

// A plain client connection beside the library, to the proxy (port of the proxy) or a node.
// Reads wait until the node has applied what the cluster committed before (wsrep_sync_wait).
class Client {
public:
    explicit Client(long port, const std::string& db = "");
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Runs a statement (several are allowed); false when refused, the reason in error().
    bool exec(const std::string& sql);
    // Rows of a SELECT, each value as text ("NULL" for SQL NULL); a failure adds a test failure.
    std::vector<std::vector<std::string>> rows(const std::string& sql);
    // The same without a test failure: false when the SELECT was refused (the reason in error()).
    bool tryRows(const std::string& sql, std::vector<std::vector<std::string>>& out);
    std::string scalar(const std::string& sql);
    [[nodiscard]] unsigned errorNumber() const { return errno_; }
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] bool connected() const { return mysql_ != nullptr; }

private:
    void* mysql_ = nullptr;
    unsigned errno_ = 0;
    std::string error_;
};

// Sends a signal to a node by its own PID once the PID is checked to be that node's server
// (its command line names the node's own option file). False when it is not, or is gone.
bool SignalNode(const Node& node, int signal);
// Stops a node (SIGSTOP) and waits until every thread of it has stopped: kill() only queues
// the signal, and on a busy machine a thread of the node may answer a statement first. False
// when the signal could not be sent or the node did not stop within `limit`.
bool StopNode(const Node& node, Clock::duration limit = std::chrono::seconds(60));
// Calls `done` until it answers true, a tenth of a second apart; false when `limit` passed first.
bool WaitUntil(const std::function<bool()>& done, Clock::duration limit);
// The proxy's status of one of its servers ("UP", "DOWN", "UP 1/2" while it is being marked
// down, ...), read from its stats socket; "" when it cannot be read.
std::string ProxyStatus(const std::string& server);
// True when the proxy has marked the server down (its status is DOWN, not UP on the way down).
bool ProxyMarkedDown(const std::string& server);
// True when every other node that runs (and is not stopped) is in a primary view that leaves
// the node out (its address is not among wsrep_incoming_addresses).
bool DroppedFromView(const Node& node);
// Waits (bounded) until the process has ended; false when it still runs after `limit`.
bool WaitGone(pid_t pid, std::chrono::milliseconds limit);
// Brings the cluster back to three synced nodes behind the proxy: continues stopped nodes
// once the others have dropped them from their view, starts killed ones again (they rejoin),
// and waits until the proxy sees every node up. A failure is a test failure with the script's
// output.
void Restore();
// True when every node answers, is Synced and ready in a cluster of three, and the proxy sees
// every node up and takes a login.
bool Whole();

}  // namespace vardane::test::cluster

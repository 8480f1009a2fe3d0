// Backup on one node, Restore through the proxy: afterwards every table is the same on all
// three nodes (CHECKSUM TABLE per node), and holds the rows it had.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cluster/cluster.h"
#include "vardane/codes.h"
#include "core/nowarn.h"

using namespace vardane;
using namespace vardane::test::cluster;
namespace fs = std::filesystem;

namespace {

const char* const kTables[] = {"bk_plain", "bk_texts", "bk_empty"};

// CHECKSUM TABLE of each table on one node, joined ("?" for a table it does not have).
std::string checksums(const Node& n) {
    Client c(n.port, "vardane_cluster_bk");
    // A SELECT first: its causal wait (CHECKSUM TABLE has none) lets the node apply what the
    // cluster committed before.
    (void)c.scalar("SELECT COUNT(*) FROM bk_plain");
    std::string s;
    for (const char* t : kTables) {
        auto rows = c.rows(std::string("CHECKSUM TABLE ") + t);
        s += (rows.size() == 1 ? rows[0][1] : std::string("?")) + " ";
    }
    return s;
}

}  // namespace

// On a cluster Restore leaves out the dump's LOCK TABLES / UNLOCK TABLES lines (explicit table
// locks are not replicated) and reports tables of engines other than InnoDB, which Galera does
// not replicate.
TEST(BackupRestoreOnCluster, BackupOnOneNodeRestoreThroughTheProxyIsEqualOnAllNodes) {
    if (!Whole()) Restore();
    ASSERT_TRUE(Whole()) << "the cluster is not whole (three synced nodes behind the proxy)";
    const Cluster c = Current();
    {
        Client proxy(c.port);
        std::string many;
        VARDANE_RESTRICT_FALSE_POSITIVE_BEGIN
        for (int i = 1; i <= 1200; ++i)  // more than two of Backup's pages of 500 rows
            many += (i > 1 ? "," : "") + std::string("(") + std::to_string(i) + ", " + std::to_string(i * 7 % 1000) +
                    ".25, '2024-01-" + std::to_string(1 + i % 28) + "')";
        VARDANE_RESTRICT_FALSE_POSITIVE_END
        ASSERT_TRUE(proxy.exec(
            "DROP DATABASE IF EXISTS vardane_cluster_bk; CREATE DATABASE vardane_cluster_bk; USE vardane_cluster_bk; "
            "CREATE TABLE bk_plain (id INT PRIMARY KEY, amount DECIMAL(8,2) NOT NULL, day DATE NOT NULL) ENGINE = InnoDB; "
            "CREATE TABLE bk_texts (id INT PRIMARY KEY, t VARCHAR(40) NOT NULL, m TEXT NOT NULL) ENGINE = InnoDB; "
            "CREATE TABLE bk_empty (id INT PRIMARY KEY) ENGINE = InnoDB; "
            "INSERT INTO bk_plain VALUES " + many + "; "
            "INSERT INTO bk_texts VALUES (1, 'O''Brien', 'line one\\nline two'), (2, 'back\\\\slash', 'tab\\there'), "
            "(3, 'Zoë', 'ünïcödé ✓')"))
            << proxy.error();
    }
    const std::string before = checksums(c.nodes[0]);
    // Backup reads what its node has applied: node3 has applied the rows first (checksums()
    // waits for that), else the dump would hold what it had at the moment.
    ASSERT_EQ(checksums(c.nodes[2]), before);

    const fs::path dump = fs::temp_directory_path() / ("vardane-cluster-" + std::to_string(::getpid()) + ".dump");
    fs::remove(dump);
    std::vector<Report> reports;
    {
        auto node = ConnectNode(c.nodes[2], "vardane_cluster_bk", Recorder(reports));
        ASSERT_TRUE(node->hMysql());
        ASSERT_TRUE(node->Backup(Value{"bk_plain", "bk_texts", "bk_empty"}, dump.string(), true));
    }
    {
        Client proxy(c.port);
        ASSERT_TRUE(proxy.exec("DROP DATABASE vardane_cluster_bk")) << proxy.error();
    }
    {
        auto srv = ConnectProxy("", Recorder(reports));
        ASSERT_TRUE(srv->hMysql());
        srv->cDBName = "vardane_cluster_bk";
        EXPECT_TRUE(srv->Restore(dump.string()));
    }
    fs::remove(dump);
    EXPECT_TRUE(reports.empty()) << reports.size() << " reports, the first: " << reports[0].number << " " << reports[0].extra;

    for (const Node& n : c.nodes) {
        SCOPED_TRACE(n.name);
        Client node(n.port, "vardane_cluster_bk");
        EXPECT_EQ(node.scalar("SELECT COUNT(*) FROM bk_plain"), "1200");
        EXPECT_EQ(node.scalar("SELECT COUNT(*) FROM bk_texts"), "3");
        EXPECT_EQ(node.scalar("SELECT COUNT(*) FROM bk_empty"), "0");
        EXPECT_EQ(checksums(n), before);
    }
}

// A table of another engine than InnoDB comes back on the node that restores it, but the
// cluster does not replicate its rows: Restore reports it by name and returns false.
TEST(BackupRestoreOnCluster, TableOfAnotherEngineIsReported) {
    if (!Whole()) Restore();
    ASSERT_TRUE(Whole()) << "the cluster is not whole (three synced nodes behind the proxy)";
    const Cluster c = Current();
    {
        Client proxy(c.port);
        ASSERT_TRUE(proxy.exec("DROP DATABASE IF EXISTS vardane_cluster_my; CREATE DATABASE vardane_cluster_my; "
                               "USE vardane_cluster_my; CREATE TABLE kept (id INT PRIMARY KEY) ENGINE = InnoDB; "
                               "CREATE TABLE local_rows (id INT PRIMARY KEY) ENGINE = Aria; "
                               "INSERT INTO kept VALUES (1); INSERT INTO local_rows VALUES (1)"))
            << proxy.error();
    }
    const fs::path dump = fs::temp_directory_path() / ("vardane-cluster-my-" + std::to_string(::getpid()) + ".dump");
    fs::remove(dump);
    // node1 has applied the replicated row before it is backed up.
    ASSERT_EQ(Client(c.nodes[0].port, "vardane_cluster_my").scalar("SELECT COUNT(*) FROM kept"), "1");
    std::vector<Report> reports;
    {
        auto node = ConnectNode(c.nodes[0], "vardane_cluster_my", Recorder(reports));
        ASSERT_TRUE(node->Backup(Value{"kept", "local_rows"}, dump.string(), true));
    }
    ASSERT_TRUE(reports.empty());
    {
        auto srv = ConnectProxy("", Recorder(reports));
        EXPECT_FALSE(srv->Restore(dump.string()));
    }
    fs::remove(dump);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].number, kNotReplicated);
    EXPECT_NE(reports[0].extra.find("local_rows"), std::string::npos) << reports[0].extra;
    Client proxy(c.port);
    EXPECT_TRUE(proxy.exec("DROP DATABASE vardane_cluster_my")) << proxy.error();
}

// The loader's whole job on the cluster: its connect.ini names the proxy, and afterwards every
// node, read directly, holds the same rows.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cluster/cluster.h"
#include "support/testdb.h"

using namespace vardane::test::cluster;
using vardane::test::ReadWholeFile;
namespace fs = std::filesystem;

namespace {

// Builds the exact standard output of a clean run. The zero is padded in by hand: 9 gives "Query
// 09 OK" and 10 gives "Query 10 OK". Each piece starts with its newline, so the text opens with an
// empty line.
std::string fullOutput() {
    std::string s;
    for (int i = 1; i <= 12; ++i) s += (i < 10 ? "\nQuery 0" : "\nQuery ") + std::to_string(i) + " OK";
    return s + "\nall tables was created successful\n";
}

// Paired by index with the row counts below: "score" at index 2 goes with "173". The loop over the
// nodes is bounded by this array alone, so both must change together.
const char* const kTables[] = {"student", "grade_event", "score", "absence", "member", "president"};
// The rows the loader leaves in each table, as on a single server.
const char* const kCounts[] = {"31", "6", "173", "6", "45", "28"};

}  // namespace

TEST(LoaderOnCluster, FullRunThroughTheProxyLeavesTheSameRowsOnEveryNode) {
    if (!Whole()) Restore();
    ASSERT_TRUE(Whole()) << "the cluster is not whole (three synced nodes behind the proxy)";
    const Cluster c = Current();
    {
        Client proxy(c.port);
        ASSERT_TRUE(proxy.connected()) << proxy.error();
        ASSERT_TRUE(proxy.exec(ReadWholeFile(fs::path(VARDANE_SAMPLE_DIR) / "schema.sql"))) << proxy.error();
        // Rows from before go: the loader empties the tables first.
        ASSERT_TRUE(proxy.exec("INSERT INTO school.student (name, sex) VALUES ('Old', 'M')")) << proxy.error();
    }

    // The process id keeps parallel runs apart; a directory left by an earlier process with the
    // same id is removed first.
    const fs::path dir = fs::temp_directory_path() / ("vardane-cluster-loader-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const char* f : {"insert_member.txt", "insert_president.txt"})
        fs::copy_file(fs::path(VARDANE_SAMPLE_DIR) / f, dir / f);
    {
        // The inner block closes the stream, so the settings are on disk before the loader starts.
        std::ofstream ini(dir / "connect.ini");
        ini << "; the cluster's proxy\n[mysql]\nhost = " << c.host << "\nuser = " << c.user << "\npsw = " << c.password
            << "\nport = " << c.port << "\ndbname = school\nflags = 0\n";
    }
    // The file holds the cluster's password, so only its owner may read it.
    fs::permissions(dir / "connect.ini", fs::perms::owner_read | fs::perms::owner_write);
    // The cd comes first, so both output files land in the scratch directory. Input from /dev/null
    // means that a read gets end of file instead of waiting.
    const std::string cmd = "cd '" + dir.string() + "' && '" VARDANE_LOADER_PATH "' </dev/null >out.txt 2>err.txt";
    const int status = std::system(cmd.c_str());
    // Both outputs are read before the directory goes, and it goes before the first check on them,
    // since a failing ASSERT would return and leave it behind.
    const std::string out = ReadWholeFile(dir / "out.txt"), err = ReadWholeFile(dir / "err.txt");
    fs::remove_all(dir);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    EXPECT_EQ(out, fullOutput());
    EXPECT_EQ(err, "");

    std::vector<std::string> checksums;
    for (const Node& n : c.nodes) {
        SCOPED_TRACE(n.name);
        Client node(n.port, "school");
        ASSERT_TRUE(node.connected()) << node.error();
        std::string sums;
        for (std::size_t t = 0; t < std::size(kTables); ++t) {
            EXPECT_EQ(node.scalar(std::string("SELECT COUNT(*) FROM ") + kTables[t]), kCounts[t]) << kTables[t];
            // CHECKSUM TABLE answers with the table's name and its checksum, hence column 1.
            // Without exactly one row a "?" keeps the place.
            auto rows = node.rows(std::string("CHECKSUM TABLE ") + kTables[t]);
            sums += rows.size() == 1 ? rows[0][1] + " " : "? ";
        }
        checksums.push_back(sums);
        // The numbers that the scores and absences refer to, as on a single server.
        EXPECT_EQ(node.scalar("SELECT CONCAT(MIN(student_id), '-', MAX(student_id)) FROM student"), "1-31");
        EXPECT_EQ(node.scalar("SELECT CONCAT(MIN(event_id), '-', MAX(event_id)) FROM grade_event"), "1-6");
        // The inner joins drop a score whose student or event is missing, so such a score would
        // lower the count below the 173 rows of the table.
        EXPECT_EQ(node.scalar("SELECT COUNT(*) FROM score s JOIN student USING (student_id) "
                              "JOIN grade_event USING (event_id)"),
                  "173");
        EXPECT_EQ(node.scalar("SELECT CONCAT(name, ',', category, ',', score) FROM score JOIN student USING (student_id) "
                              "JOIN grade_event USING (event_id) WHERE student_id = 30 AND event_id = 6"),
                  "Grace,T,68");
    }
    EXPECT_EQ(checksums[1], checksums[0]);
    EXPECT_EQ(checksums[2], checksums[0]);
}

// BulkInsert of 100,000 rows in one transaction, beside LOAD DATA LOCAL INFILE of the same
// rows from a CSV file through the plain client library (and Insert row by row, once, for
// reference), in interleaved rounds on the same table. Each load runs in a process of its
// own, which times only the load and measures the memory it adds on top of the rows it was
// given. Prints the median times, the ratio and its goal with "met" or "NOT MET", and the
// peak memory.
//
// Usage: bulk_load [rows] [--rounds N]   (default 100000 rows, 5 rounds; the server address
// comes from the VARDANE_* variables)
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server_address.h"
#include "vardane/server.h"

using namespace vardane;
namespace fs = std::filesystem;

namespace {

using bench::Address;
using bench::env;

const char* kDb = "vardane_bench_bulk";
const char* kTable = "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(40), amount DECIMAL(12,2), day DATE,"
                     " flag TINYINT, note VARCHAR(100)) ENGINE=InnoDB";

std::unique_ptr<TVardaneSrv> connect(const Address& a, const std::string& db) {
    return TVardaneSrv::New(a.host, a.user, a.password, a.port, 0, db, [](TVardaneSrv& srv, long n, bool, const Value& x) {
        std::fprintf(stderr, "error %ld: %s %s\n", n, srv.ErrorTxt().c_str(), x.isText() ? x.asText().c_str() : "");
        std::exit(2);
    });
}

// Row r (1-based) of the table, as Values and as a CSV line with the same content.
Value rowValues(long r) {
    char amount[32];
    std::snprintf(amount, sizeof amount, "%ld.%02ld", r / 4, (r % 4) * 25);
    return Value{Value(r), Value("name-" + std::to_string(r) + " 'q'"), Value::numberFromText(amount),
                 Value(Date(2000 + static_cast<int>(r % 20), static_cast<unsigned>(1 + r % 12), static_cast<unsigned>(1 + r % 28))),
                 Value(r % 3 == 0), Value(std::string(static_cast<std::size_t>(20 + r % 60), static_cast<char>('a' + r % 26)))};
}

std::string csvLine(long r) {
    char line[256];
    std::snprintf(line, sizeof line, "%ld,\"name-%ld 'q'\",%ld.%02ld,%04d-%02d-%02d,%d,", r, r, r / 4, (r % 4) * 25,
                  2000 + static_cast<int>(r % 20), static_cast<int>(1 + r % 12), static_cast<int>(1 + r % 28),
                  r % 3 == 0 ? 1 : 0);
    return line + std::string(static_cast<std::size_t>(20 + r % 60), static_cast<char>('a' + r % 26)) + "\n";
}

// The process's resident memory now and at its peak (kB), from /proc/self/status.
long statusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
    return -1;
}

// Lets the peak start again from the memory in use now (Linux: 5 to clear_refs).
void resetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

using Clock = std::chrono::steady_clock;

// One load in this process: prints "seconds addedKb peakKb", where addedKb is the peak memory
// during the load above the memory in use before it (the rows given included there).
int child(const std::string& mode, long rows, const std::string& csv) {
    const Address a;
    double seconds = 0;
    long before = 0;
    if (mode == "load-data") {
        MYSQL* m = mysql_init(nullptr);
        unsigned int on = 1;
        mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &on);
        if (!mysql_real_connect(m, a.host.c_str(), a.user.c_str(), a.password.c_str(), kDb,
                                static_cast<unsigned>(a.port), nullptr, 0)) {
            std::fprintf(stderr, "connect: %s\n", mysql_error(m));
            return 2;
        }
        resetPeak();
        before = statusKb("VmRSS:");
        const std::string sql = "LOAD DATA LOCAL INFILE '" + csv +
                                "' INTO TABLE t FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"'"
                                " (id, name, amount, day, flag, note)";
        const auto t0 = Clock::now();
        if (mysql_query(m, "BEGIN") || mysql_real_query(m, sql.data(), sql.size()) || mysql_commit(m)) {
            std::fprintf(stderr, "LOAD DATA: %s\n", mysql_error(m));
            return 2;
        }
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        mysql_close(m);
    } else {
        auto s = connect(a, kDb);
        Value list = Value::array();
        for (long r = 1; r <= rows; ++r) list.asArray().push_back(rowValues(r));
        const ValueList columns{"id", "name", "amount", "day", "flag", "note"};
        resetPeak();
        before = statusKb("VmRSS:");
        const auto t0 = Clock::now();
        if (mode == "bulk") {
            if (!s->BulkInsert("t", columns, list)) return 2;
        } else {
            if (!s->BeginTransaction()) return 2;
            for (const Value& row : list.asArray())
                if (!s->Insert("t", columns, row)) return 2;
            if (!s->SqlQuery("COMMIT")) return 2;
        }
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const long peak = statusKb("VmHWM:");
    std::printf("%.6f %ld %ld\n", seconds, peak - before, peak);
    return 0;
}

struct Run {
    double seconds = 0;
    long addedKb = 0;
    long peakKb = 0;
};

// Empties the table, then runs one load in a process of its own and checks the row count.
Run run(const std::string& self, const std::string& mode, long rows, const std::string& csv) {
    {
        auto s = connect(Address(), kDb);
        s->Execute("TRUNCATE TABLE t");
    }
    const std::string cmd = "'" + self + "' --child " + mode + " " + std::to_string(rows) + " '" + csv + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    Run r;
    if (!p || std::fscanf(p, "%lf %ld %ld", &r.seconds, &r.addedKb, &r.peakKb) != 3 || ::pclose(p) != 0) {
        std::fprintf(stderr, "%s failed\n", mode.c_str());
        std::exit(1);
    }
    auto s = connect(Address(), kDb);
    const Value n = s->GetRowsFromTable("t");
    if (!n.isNumber() || n.asInt() != rows) {
        std::fprintf(stderr, "%s: the table does not hold %ld rows\n", mode.c_str(), rows);
        std::exit(1);
    }
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child") return child(argv[2], std::atol(argv[3]), argv[4]);
    long rows = 100000;
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else
            rows = std::atol(argv[i]);
    }
    const Address a;
    {
        auto s = connect(a, "");
        s->Execute(std::string("CREATE DATABASE IF NOT EXISTS ") + kDb);
        s->SelectDB(kDb);
        s->Execute("DROP TABLE IF EXISTS t");
        s->Execute(kTable);
    }
    const fs::path dir = fs::temp_directory_path() / ("vardane-bench-bulk-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string csv = (dir / "rows.csv").string();
    {
        std::ofstream out(csv, std::ios::binary);
        for (long r = 1; r <= rows; ++r) out << csvLine(r);
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    std::vector<double> bulk, loadData;
    Run bulkPeak, loadPeak;
    for (int round = 0; round < rounds; ++round) {
        // Interleaved, and the order swapped every round.
        for (int k = 0; k < 2; ++k) {
            const bool ours = (k == 0) == (round % 2 == 0);
            const Run r = run(self, ours ? "bulk" : "load-data", rows, csv);
            (ours ? bulk : loadData).push_back(r.seconds);
            Run& keep = ours ? bulkPeak : loadPeak;
            keep.addedKb = std::max(keep.addedKb, r.addedKb);
            keep.peakKb = std::max(keep.peakKb, r.peakKb);
        }
    }
    const Run insert = run(self, "insert", rows, csv);

    const double ours = median(bulk), theirs = median(loadData);
    std::printf("load: %ld rows of 6 columns (INT key, VARCHAR, DECIMAL, DATE, TINYINT, VARCHAR) into %s.t, one "
                "transaction each; %d interleaved rounds, medians\n", rows, kDb, rounds);
    std::printf("%-34s %9s %16s %14s\n", "", "time (s)", "added memory", "peak memory");
    auto line = [](const char* what, double s, const Run& r) {
        std::printf("%-34s %9.3f %13.1f MB %11.1f MB\n", what, s, static_cast<double>(r.addedKb) / 1024.0,
                    static_cast<double>(r.peakKb) / 1024.0);
    };
    line("BulkInsert", ours, bulkPeak);
    line("LOAD DATA LOCAL INFILE (CSV)", theirs, loadPeak);
    line("Insert per row (one round)", insert.seconds, insert);
    const double ratio = ours / theirs;
    std::printf("ratio BulkInsert / LOAD DATA LOCAL INFILE: %.2f (goal: within 1.2x of LOAD DATA LOCAL INFILE: %s)\n",
                ratio, ratio <= 1.2 ? "met" : "NOT MET");
    std::printf("ratio Insert per row / LOAD DATA LOCAL INFILE: %.2f\n", insert.seconds / theirs);
    std::printf("(added memory: the peak during the load above the memory in use before it, the rows given"
                " included there)\n");
    fs::remove_all(dir);
    return 0;
}

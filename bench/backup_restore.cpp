// Backup and Restore of a large table, side by side with mariadb-dump and the mariadb client
// on the same table in the same run: rounds that take the four in turn (interleaved, so that a
// change of the machine's load meets all of them), the median of each, the machine's load
// before and after, the peak memory of each run (each is a process of its own), and the goals
// with "met" or "NOT MET". Then, when its path is given, the example tool vardane_dump once.
//
// Usage: backup_restore [ROWS[,ROWS...]] [path of vardane_dump] [--rounds N]
//   ROWS: the table sizes to measure, in turn (default 1000000,3000000); --rounds: default 3.
// The server address comes from the VARDANE_* variables.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server_address.h"
#include "vardane/server.h"

using namespace vardane;
namespace fs = std::filesystem;

namespace {

using bench::Address;
using bench::env;

const char* kDb = "vardane_bench_dump";

std::unique_ptr<TVardaneSrv> connect(const Address& a, const std::string& db) {
    return TVardaneSrv::New(a.host, a.user, a.password, a.port, 0, db, [](TVardaneSrv& srv, long n, bool, const Value& x) {
        std::fprintf(stderr, "error %ld: %s %s\n", n, srv.ErrorTxt().c_str(), x.isText() ? x.asText().c_str() : "");
        std::exit(2);
    });
}

long long countRows(TVardaneSrv& s) {
    const Value n = s.GetRowsFromTable("t");
    return n.isNumber() ? n.asInt() : -1;
}

// Creates and fills the table unless it already holds the rows.
void prepare(const Address& a, long rows) {
    auto s = connect(a, "");
    s->Execute(std::string("CREATE DATABASE IF NOT EXISTS ") + kDb);
    s->SelectDB(kDb);
    if (s->SqlQuery("SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'vardane_bench_dump' AND "
                    "TABLE_NAME = 't'")) {
        const StoredResult r(MYSQLSTORERESULT(s->hMysql()));
        if (MYSQLNUMROWS(r.get()) == 1 && countRows(*s) == rows) return;
    }
    std::fprintf(stderr, "filling %s.t with %ld rows...\n", kDb, rows);
    s->Execute("DROP TABLE IF EXISTS t");
    s->Execute("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(30), amount DECIMAL(12,2), day DATE, flag TINYINT,"
               " note TEXT, data VARBINARY(16)) ENGINE=InnoDB");
    for (long from = 1; from <= rows; from += 100000) {
        const long to = std::min(rows, from + 99999);
        s->Execute("INSERT INTO t SELECT seq, CONCAT('name-', seq, ' ''q'''), seq * 1.25, DATE '2000-01-01' + INTERVAL"
                   " (seq % 9000) DAY, seq % 3, REPEAT(CHAR(97 + seq % 26), 20 + seq % 60), UNHEX(LPAD(HEX(seq), 8, '0'))"
                   " FROM seq_" + std::to_string(from) + "_to_" + std::to_string(to));
    }
}

struct Run {
    double seconds = 0;
    long peakKb = 0;
    int code = -1;
};

// Runs a program (argv) with optional standard input and output files; its time and peak memory.
Run spawn(const std::vector<std::string>& argv, const std::string& in = {}, const std::string& out = {}) {
    std::fflush(stdout);  // the child's freopen would write out what is buffered
    std::fflush(stderr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!in.empty() && !std::freopen(in.c_str(), "rb", stdin)) ::_exit(126);
        if (!out.empty() && !std::freopen(out.c_str(), "wb", stdout)) ::_exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    rusage use{};
    ::wait4(pid, &status, 0, &use);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.peakKb = use.ru_maxrss;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The child modes of this program: one Backup or one Restore with the library.
int child(const std::string& mode, const std::string& file) {
    const Address a;
    auto s = connect(a, kDb);
    if (mode == "--backup") return s->Backup(Value{"t"}, file, true, true) ? 0 : 1;
    if (mode == "--restore") return s->Restore(file) ? 0 : 1;
    return 2;
}

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen + " (" + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores)";
}

// The runs of one program over the rounds: median time, highest peak memory.
struct Series {
    std::vector<Run> runs;
    [[nodiscard]] double median() const {
        std::vector<double> t;
        for (const Run& r : runs) t.push_back(r.seconds);
        std::sort(t.begin(), t.end());
        if (t.empty()) return 0;
        return t.size() % 2 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
    }
    [[nodiscard]] double peakMb() const {
        long kb = 0;
        for (const Run& r : runs) kb = std::max(kb, r.peakKb);
        return static_cast<double>(kb) / 1024.0;
    }
};

struct Measured {
    long rows = 0;
    Series backup, dump, restore, client;
};

const char* verdict(bool met) { return met ? "met" : "NOT MET"; }

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]).rfind("--", 0) == 0 && std::string(argv[1]) != "--rounds")
        return child(argv[1], argv[2]);
    std::vector<long> sizes;
    std::string tool;
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (!arg.empty() && arg[0] >= '0' && arg[0] <= '9') {
            std::stringstream list(arg);
            for (std::string item; std::getline(list, item, ',');)
                if (std::atol(item.c_str()) > 0) sizes.push_back(std::atol(item.c_str()));
        } else {
            tool = arg;
        }
    }
    if (sizes.empty()) sizes = {1000000, 3000000};
    const Address a;
    ::setenv("MYSQL_PWD", a.password.c_str(), 1);  // the clients read the password here, not from argv
    const fs::path dir = fs::temp_directory_path() / ("vardane-bench-dump-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string ours = (dir / "vardane.dump").string(), theirs = (dir / "mariadb.sql").string();
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::vector<std::string> client{"--no-defaults", "-h", a.host, "-P", std::to_string(a.port), "-u", a.user};
    auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), client.begin(), client.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };

    std::vector<Measured> all;
    for (const long rows : sizes) {
        prepare(a, rows);
        auto check = [&](const Run& r, const char* what) {
            if (r.code != 0) {
                std::fprintf(stderr, "%s failed (exit %d)\n", what, r.code);
                std::exit(1);
            }
            auto s = connect(a, kDb);
            if (countRows(*s) != rows) {
                std::fprintf(stderr, "%s: the table does not hold %ld rows\n", what, rows);
                std::exit(1);
            }
        };
        std::printf("\n%ld rows, %d rounds; load before: %s\n", rows, rounds, load().c_str());
        std::fflush(stdout);
        Measured m;
        m.rows = rows;
        // Each round takes the four in turn; the restores replace the table from their own dump.
        for (int round = 0; round < rounds; ++round) {
            const bool flip = round % 2 == 1;  // who goes first alternates
            auto backup = [&] {
                const Run r = spawn({self, "--backup", ours});
                check(r, "Backup");
                m.backup.runs.push_back(r);
            };
            auto dump = [&] {
                const Run r = spawn(with({"mariadb-dump"}, {"--single-transaction", kDb, "t"}), {}, theirs);
                check(r, "mariadb-dump");
                m.dump.runs.push_back(r);
            };
            if (flip) {
                dump();
                backup();
            } else {
                backup();
                dump();
            }
            auto restore = [&] {
                const Run r = spawn({self, "--restore", ours});
                check(r, "Restore");
                m.restore.runs.push_back(r);
            };
            auto feed = [&] {
                const Run r = spawn(with({"mariadb"}, {kDb}), theirs);
                check(r, "mariadb client");
                m.client.runs.push_back(r);
            };
            if (flip) {
                feed();
                restore();
            } else {
                restore();
                feed();
            }
        }
        const auto size = [](const std::string& f) { return static_cast<double>(fs::file_size(f)) / (1024.0 * 1024.0); };
        std::printf("dump files: Backup %.1f MB, mariadb-dump %.1f MB; load after: %s\n", size(ours), size(theirs),
                    load().c_str());
        std::printf("%-22s %14s %12s\n", "", "median time (s)", "peak memory");
        auto line = [](const char* what, const Series& s) {
            std::printf("%-22s %14.2f %9.1f MB\n", what, s.median(), s.peakMb());
        };
        line("Backup (page size 500)", m.backup);
        line("mariadb-dump", m.dump);
        line("Restore", m.restore);
        line("mariadb client", m.client);
        std::fflush(stdout);
        all.push_back(std::move(m));
    }

    std::printf("\ngoals\n");
    for (const Measured& m : all) {
        const double b = m.backup.median() / m.dump.median(), r = m.restore.median() / m.client.median();
        std::printf("  %9ld rows  Backup / mariadb-dump   %.2f (at most 1.0)  %s\n", m.rows, b, verdict(b <= 1.0));
        std::printf("  %9ld rows  Restore / mariadb client %.2f (at most 0.9)  %s\n", m.rows, r, verdict(r <= 0.9));
        const double peak = std::max(m.backup.peakMb(), m.restore.peakMb());
        std::printf("  %9ld rows  peak memory of Backup and Restore %.1f MB (under 64 MB)  %s\n", m.rows, peak,
                    verdict(peak < 64));
    }
    // Linear: the time per row of the largest table within a quarter of that of the smallest.
    if (all.size() >= 2) {
        const Measured& small = all.front();
        const Measured& large = all.back();
        auto perRow = [](const Series& s, long rows) { return s.median() / static_cast<double>(rows); };
        const double b = perRow(large.backup, large.rows) / perRow(small.backup, small.rows);
        const double r = perRow(large.restore, large.rows) / perRow(small.restore, small.rows);
        std::printf("  time per row, %ld rows against %ld: Backup %.2f, Restore %.2f (at most 1.25: linear)  %s\n",
                    large.rows, small.rows, b, r, verdict(b <= 1.25 && r <= 1.25));
    }

    if (!tool.empty()) {
        // The tool reads its settings from connect.ini; the server's address goes there.
        const std::string ini = (dir / "connect.ini").string();
        {
            std::ofstream out(ini);
            out << "[mysql]\nhost=" << a.host << "\nuser=" << a.user << "\npsw=" << a.password << "\nport=" << a.port
                << "\n";
        }
        fs::permissions(ini, fs::perms::owner_read | fs::perms::owner_write);
        const Run d = spawn({tool, "--ini", ini, "--force", "dump", kDb, (dir / "tool.dump").string(), "t"}, {},
                            "/dev/null");
        const Run r = d.code == 0 ? spawn({tool, "--ini", ini, "restore", (dir / "tool.dump").string()}, {}, "/dev/null")
                                  : Run{};
        std::printf("\nvardane_dump dump    %s\n",
                    d.code == 0 ? (std::to_string(d.seconds).substr(0, 5) + " s").c_str() : "failed");
        std::printf("vardane_dump restore %s\n",
                    r.code == 0 ? (std::to_string(r.seconds).substr(0, 5) + " s").c_str() : "failed");
    }
    fs::remove_all(dir);
    return 0;
}

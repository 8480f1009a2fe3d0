// Walks one large result four ways, side by side in one run, each walk in a child process of
// its own and the four taken in interleaved rounds:
//   raw         plain Connector/C: store, fetch, touch every byte, no conversion;
//   typed       plain Connector/C: store, fetch, convert every field to a typed C++ value;
//   position    the query object: load, then Skip to the end reading every field with
//               FieldGet by position;
//   name        the same with FieldGet by column name.
// Prints, per walk, the median and best wall time (query sent to last row read), the ratios to
// the raw loop, the client CPU time of the walk phase (from the end of mysql_store_result to
// the last row read) and the peak resident memory, then the goals.
//
// Usage: query_walk [rows] [--rounds N]          the rounds (default 1000000 rows, 9 rounds, at
//                                               least 5)
//        query_walk --once WALK [--limit N]      one walk in this process, for callgrind: it
//                                               counts only the walk phase when run with
//                                               valgrind --tool=callgrind --instr-atstart=no
// The server address comes from the VARDANE_* variables.
#include <mysql.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "vardane/query.h"
#include "vardane/server.h"

using namespace vardane;

// --- the end of the store, seen from every walk alike ---
// The program links with --wrap=mysql_store_result: every store, the query object's included,
// ends here, and the walk phase starts when the last one returns.
namespace {
double storeEndWall = 0;
double storeEndCpu = 0;

double wallNow() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
double cpuNow() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

extern "C" MYSQL_RES* __real_mysql_store_result(MYSQL* m);
extern "C" MYSQL_RES* __wrap_mysql_store_result(MYSQL* m) {
    MYSQL_RES* r = __real_mysql_store_result(m);
    storeEndWall = wallNow();
    storeEndCpu = cpuNow();
    // Under callgrind: the counts start afresh here.
    CALLGRIND_ZERO_STATS;
    CALLGRIND_START_INSTRUMENTATION;
    return r;
}

namespace {

struct Address {
    std::string host = getenv("VARDANE_HOST") ? getenv("VARDANE_HOST") : "127.0.0.1";
    std::string user = getenv("VARDANE_USER") ? getenv("VARDANE_USER") : "vardane";
    std::string password = getenv("VARDANE_PASSWORD") ? getenv("VARDANE_PASSWORD") : "";
    unsigned port = getenv("VARDANE_PORT") ? static_cast<unsigned>(std::atoi(getenv("VARDANE_PORT"))) : 3306;
};

const char* const kColumns[] = {"id", "name", "amount", "day", "flag", "note", "big", "ratio"};
constexpr int kColumnCount = 8;
// The table as it must be; an older one is filled again.
const char* const kLayout =
    "id int(11),name varchar(30),amount decimal(12,2),day date,flag tinyint(4),note text,big bigint(20),ratio double";

std::string selectText(long limit) {
    std::string s = "SELECT id, name, amount, day, flag, note, big, ratio FROM walk";
    if (limit > 0) s += " LIMIT " + std::to_string(limit);
    return s;
}

[[noreturn]] void fail(const char* what, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", what, why.c_str());
    std::exit(2);
}

// Creates and fills the table unless it already holds the rows in this layout.
void prepare(const Address& a, long rows) {
    auto s = TVardaneSrv::New(a.host, a.user, a.password, static_cast<long>(a.port), 0, "",
                              [](TVardaneSrv& srv, long n, bool, const Value&) {
                                  fail("prepare", "error " + std::to_string(n) + ": " + srv.ErrorTxt());
                              });
    s->Execute("CREATE DATABASE IF NOT EXISTS vardane_bench");
    s->Execute("USE vardane_bench");
    auto layout = s->Query("SELECT GROUP_CONCAT(column_name, ' ', column_type ORDER BY ordinal_position)"
                           " FROM information_schema.columns WHERE table_schema = 'vardane_bench'"
                           " AND table_name = 'walk'");
    const Value have = layout->FieldGet(1);
    if (have.isText() && have.asText().rfind(kLayout, 0) == 0 && have.asText().size() == std::strlen(kLayout)) {
        auto c = s->Query("SELECT COUNT(*) FROM walk");
        if (c->FieldGet(1).asInt() == rows) return;
    }
    std::fprintf(stderr, "filling vardane_bench.walk with %ld rows...\n", rows);
    s->Execute("DROP TABLE IF EXISTS walk");
    s->Execute("CREATE TABLE walk (id INT PRIMARY KEY, name VARCHAR(30), amount DECIMAL(12,2), day DATE,"
               " flag TINYINT, note TEXT, big BIGINT, ratio DOUBLE) ENGINE=InnoDB");
    // Some NULLs in every nullable column; half the doubles need all 16 or 17 digits, half are
    // short; the big integers reach 17 digits, every second one negative.
    for (long from = 1; from <= rows; from += 100000) {
        const long to = std::min(rows, from + 99999);
        s->Execute(
            "INSERT INTO walk SELECT seq,"
            " IF(seq % 10 = 0, NULL, CONCAT('name-', seq)),"
            " IF(seq % 13 = 0, NULL, seq * 1.25),"
            " IF(seq % 11 = 0, NULL, DATE '2000-01-01' + INTERVAL (seq % 9000) DAY),"
            " IF(seq % 17 = 0, NULL, seq % 2),"
            " IF(seq % 7 = 0, NULL, REPEAT(CHAR(97 + seq % 26), 20 + seq % 60)),"
            " IF(seq % 19 = 0, NULL, CAST(seq AS SIGNED) * 68719476736 * IF(seq % 2, 1, -1)),"
            " IF(seq % 23 = 0, NULL, IF(seq % 2, seq / 7e0, seq * 0.25e0))"
            " FROM seq_" +
            std::to_string(from) + "_to_" + std::to_string(to));
    }
}

// What every walk hands back, so that nothing is optimised away: a sum over the numbers (the
// typed loop and the query walks read the same ones) and one over the text bytes.
struct Sums {
    long long numbers = 0;
    long long bytes = 0;
    long long rows = 0;
};

MYSQL* connectPlain(const Address& a) {
    MYSQL* m = mysql_init(nullptr);
    if (!mysql_real_connect(m, a.host.c_str(), a.user.c_str(), a.password.c_str(), "vardane_bench", a.port, nullptr, 0))
        fail("plain loop", mysql_error(m));
    return m;
}

MYSQL_RES* storePlain(MYSQL* m, const std::string& select) {
    if (mysql_real_query(m, select.data(), select.size())) fail("plain loop", mysql_error(m));
    MYSQL_RES* r = mysql_store_result(m);
    if (!r) fail("plain loop", mysql_error(m));
    return r;
}

// The raw loop: every byte of every field read once, nothing converted.
Sums walkRaw(MYSQL* m, const std::string& select) {
    MYSQL_RES* r = storePlain(m, select);
    const unsigned n = mysql_num_fields(r);
    Sums sums;
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
        const unsigned long* len = mysql_fetch_lengths(r);
        unsigned char acc = 0;
        for (unsigned i = 0; i < n; ++i) {
            if (!row[i]) continue;
            const auto* p = reinterpret_cast<const unsigned char*>(row[i]);
            for (unsigned long k = 0; k < len[i]; ++k) acc = static_cast<unsigned char>(acc + p[k]);
        }
        sums.bytes += acc;
        ++sums.rows;
    }
    mysql_free_result(r);
    return sums;
}

// One row as typed C++ values; SQL NULL as nothing.
struct TypedRow {
    long long id = 0;
    std::optional<std::string> name;
    std::optional<double> amount;
    std::optional<std::chrono::year_month_day> day;
    std::optional<bool> flag;
    std::optional<std::string> note;
    std::optional<long long> big;
    std::optional<double> ratio;
};

template <class T>
std::optional<T> numberField(const char* s, unsigned long len) {
    if (!s) return std::nullopt;
    T v{};
    std::from_chars(s, s + len, v);
    return v;
}

// The typed plain loop: every field converted to its C++ type.
Sums walkTyped(MYSQL* m, const std::string& select) {
    MYSQL_RES* r = storePlain(m, select);
    Sums sums;
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
        const unsigned long* len = mysql_fetch_lengths(r);
        TypedRow t;
        t.id = numberField<long long>(row[0], len[0]).value_or(0);
        if (row[1]) t.name.emplace(row[1], len[1]);
        t.amount = numberField<double>(row[2], len[2]);
        if (row[3] && len[3] == 10) {
            int y = 0;
            unsigned mo = 0, d = 0;
            std::from_chars(row[3], row[3] + 4, y);
            std::from_chars(row[3] + 5, row[3] + 7, mo);
            std::from_chars(row[3] + 8, row[3] + 10, d);
            t.day = std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{mo}, std::chrono::day{d}};
        }
        if (row[4]) t.flag = row[4][0] != '0';
        if (row[5]) t.note.emplace(row[5], len[5]);
        t.big = numberField<long long>(row[6], len[6]);
        t.ratio = numberField<double>(row[7], len[7]);
        const long long days = t.day ? std::chrono::sys_days(*t.day).time_since_epoch().count() : 0;
        sums.numbers += t.id + static_cast<long long>(t.amount.value_or(0)) + days + t.flag.value_or(false) +
                        t.big.value_or(0) + static_cast<long long>(t.ratio.value_or(0));
        sums.bytes += static_cast<long long>((t.name ? t.name->size() : 0) + (t.note ? t.note->size() : 0));
        ++sums.rows;
    }
    mysql_free_result(r);
    return sums;
}

void addValue(Sums& sums, const Value& v) {
    switch (v.type()) {
        case Type::Number:
            sums.numbers += v.numKind() == Value::NumKind::Int ? v.asInt() : static_cast<long long>(v.asDouble());
            break;
        case Type::Text: sums.bytes += static_cast<long long>(v.asText().size()); break;
        case Type::Date: {
            const Date d = v.asDate();
            sums.numbers += d.empty() ? 0 : d.days().time_since_epoch().count();
            break;
        }
        case Type::Logical: sums.numbers += v.asBool(); break;
        default: break;
    }
}

enum Walk { kRaw, kTyped, kPosition, kName, kWalks };
const char* const kWalkNames[kWalks] = {"raw", "typed", "position", "name"};
const char* const kWalkTitles[kWalks] = {"raw Connector/C loop", "typed Connector/C loop", "query walk, by position",
                                         "query walk, by name"};

struct Measured {
    double seconds = 0;   // query sent to last row read
    double walkCpu = 0;   // client CPU from the end of the store to the last row read
    double walkWall = 0;  // the same in wall time
    long peakKb = 0;
    Sums sums;
};

// One walk in this process: connected first, timed from the query on.
Measured runWalk(const Address& a, Walk w, long limit) {
    const std::string select = selectText(limit);
    Measured m;
    if (w == kRaw || w == kTyped) {
        MYSQL* conn = connectPlain(a);
        const double t0 = wallNow();
        m.sums = w == kRaw ? walkRaw(conn, select) : walkTyped(conn, select);
        CALLGRIND_STOP_INSTRUMENTATION;
        const double t1 = wallNow(), c1 = cpuNow();
        m.seconds = t1 - t0;
        m.walkWall = t1 - storeEndWall;
        m.walkCpu = c1 - storeEndCpu;
        mysql_close(conn);
    } else {
        auto s = TVardaneSrv::New(a.host, a.user, a.password, static_cast<long>(a.port), 0, "vardane_bench",
                                  [](TVardaneSrv& srv, long n, bool, const Value&) {
                                      fail("query walk", "error " + std::to_string(n) + ": " + srv.ErrorTxt());
                                  });
        const double t0 = wallNow();
        // The walk's end is taken before the query object releases its rows.
        struct End {
            double wall = 0, cpu = 0;
        } end;
        {
            auto q = s->Query(select);
            std::vector<Value> refs;
            for (int i = 0; i < kColumnCount; ++i) refs.push_back(w == kName ? Value(kColumns[i]) : Value(i + 1));
            if (q->RecCount() > 0) {
                do {
                    for (const Value& ref : refs) addValue(m.sums, q->FieldGet(ref));
                    ++m.sums.rows;
                } while (q->Skip() == 1);
            }
            CALLGRIND_STOP_INSTRUMENTATION;
            end.wall = wallNow();
            end.cpu = cpuNow();
        }
        m.seconds = end.wall - t0;
        m.walkWall = end.wall - storeEndWall;
        m.walkCpu = end.cpu - storeEndCpu;
    }
    return m;
}

// One walk in a child process of its own: its figures, and its peak resident memory.
Measured inChild(const Address& a, Walk w, long limit) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(2);
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const Measured m = runWalk(a, w, limit);
        if (write(fds[1], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    Measured m{};
    const bool got = read(fds[0], &m, sizeof m) == static_cast<ssize_t>(sizeof m);
    close(fds[0]);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(kWalkNames[w], "the walk failed");
    m.peakKb = ru.ru_maxrss;
    return m;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The machine's load averages (1, 5 and 15 minutes), as uptime shows them.
std::string loadAverage() {
    char buf[128] = {};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(buf, sizeof buf, f)) buf[0] = '\0';
        std::fclose(f);
    }
    std::string s(buf);
    std::size_t cut = 0;
    for (int spaces = 0; cut < s.size() && spaces < 3; ++cut)
        if (s[cut] == ' ') ++spaces;
    return s.substr(0, cut > 0 ? cut - 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
    long rows = 1000000;
    int rounds = 9;
    long limit = 0;
    int once = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(5, std::atoi(argv[++i]));
        } else if (arg == "--limit" && i + 1 < argc) {
            limit = std::atol(argv[++i]);
        } else if (arg == "--once" && i + 1 < argc) {
            const std::string w = argv[++i];
            for (int k = 0; k < kWalks; ++k)
                if (w == kWalkNames[k]) once = k;
            if (once < 0) fail("query_walk", "no walk " + w + " (raw, typed, position, name)");
        } else if (!arg.empty() && arg[0] != '-') {
            rows = std::atol(arg.c_str());
        } else {
            fail("query_walk", "usage: query_walk [rows] [--rounds N] | --once WALK [--limit N]");
        }
    }
    const Address a;
    if (once >= 0) {
        const Measured m = runWalk(a, static_cast<Walk>(once), limit);
        std::printf("%s: %lld rows, %.3f s (store %.3f s, walk %.3f s), walk cpu %.3f s, sums %lld %lld\n",
                    kWalkNames[once], m.sums.rows, m.seconds, m.seconds - m.walkWall, m.walkWall, m.walkCpu,
                    m.sums.numbers, m.sums.bytes);
        return 0;
    }
    prepare(a, rows);
    const std::string loadBefore = loadAverage();
    // One warm-up walk, so that no walk pays for the server's first read; then the rounds, each
    // starting with another walk.
    (void)inChild(a, kRaw, 0);
    std::vector<Measured> runs[kWalks];
    for (int r = 0; r < rounds; ++r)
        for (int k = 0; k < kWalks; ++k) {
            const int w = (r + k) % kWalks;
            runs[w].push_back(inChild(a, static_cast<Walk>(w), 0));
        }

    struct Figures {
        double medianSec, bestSec, walkCpu, walkWall, peakMb;
    } f[kWalks];
    for (int w = 0; w < kWalks; ++w) {
        std::vector<double> sec, cpu, wall, peak;
        for (const Measured& m : runs[w]) {
            sec.push_back(m.seconds);
            cpu.push_back(m.walkCpu);
            wall.push_back(m.walkWall);
            peak.push_back(static_cast<double>(m.peakKb) / 1024.0);
        }
        f[w] = {median(sec), best(sec), median(cpu), median(wall), median(peak)};
    }
    const Sums& typed = runs[kTyped].front().sums;
    for (int w = kPosition; w <= kName; ++w) {
        const Sums& q = runs[w].front().sums;
        if (q.rows != typed.rows || q.numbers != typed.numbers)
            fail(kWalkNames[w], "read other numbers than the typed loop");
    }

    std::printf("rows %ld, %d rounds, each walk in its own process; times from the query to the last row read\n",
                rows, rounds);
    std::printf("load average before %s, after %s\n", loadBefore.c_str(), loadAverage().c_str());
    std::printf("walk-phase cpu: client CPU from the end of mysql_store_result to the last row read\n\n");
    std::printf("%-24s %9s %9s %7s %7s %10s %9s %9s %8s\n", "", "median s", "best s", "x raw", "x raw", "walk cpu",
                "x typed", "peak MB", "x raw");
    std::printf("%-24s %9s %9s %7s %7s %10s %9s %9s %8s\n", "", "", "", "median", "best", "median s", "", "median",
                "");
    for (int w = 0; w < kWalks; ++w)
        std::printf("%-24s %9.3f %9.3f %7.3f %7.3f %10.4f %9.2f %9.1f %8.3f\n", kWalkTitles[w], f[w].medianSec,
                    f[w].bestSec, f[w].medianSec / f[kRaw].medianSec, f[w].bestSec / f[kRaw].bestSec, f[w].walkCpu,
                    f[w].walkCpu / f[kTyped].walkCpu, f[w].peakMb, f[w].peakMb / f[kRaw].peakMb);

    std::printf("\ngoals\n");
    bool all = true;
    auto goal = [&all](const char* what, double got, double limitValue) {
        const bool met = got <= limitValue;
        all = all && met;
        std::printf("  %-52s %6.3f <= %4.2f  %s\n", what, got, limitValue, met ? "met" : "NOT MET");
    };
    for (int w = kPosition; w <= kName; ++w) {
        const std::string by = w == kPosition ? " (by position)" : " (by name)";
        goal(("query walk median / raw median" + by).c_str(), f[w].medianSec / f[kRaw].medianSec, 1.10);
        goal(("walk-phase cpu / typed loop's" + by).c_str(), f[w].walkCpu / f[kTyped].walkCpu, 1.5);
        goal(("peak memory / raw loop's" + by).c_str(), f[w].peakMb / f[kRaw].peakMb, 1.05);
    }
    std::printf("%s\n", all ? "all goals met" : "some goals not met");
    return 0;
}

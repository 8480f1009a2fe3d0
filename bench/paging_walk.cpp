// Pages through a large table, side by side: the query object (SetPages, then NextPage to the
// last page, reading every field of every row of each page) and a plain Connector/C loop that
// sends the same two statements per page (the count and the LIMIT page), stores the rows and
// converts every field to a typed C++ value. The two run in turns, page by page, on two
// connections, so that both meet the server in the same state at each offset.
//
// Prints the time per page at the start and at the end of the walk (the mean of fifty pages
// there): wall time, the client's processor time, and what is left (the server and the wire),
// with the ratios of the query object to the plain loop. The query object's time is shown for
// the page move alone (count and load) and with every field read.
//
// Usage: paging_walk [rows [page size]]   (default 1000000 and 1000; the server address comes
// from the VARDANE_* variables)
#include <mysql.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "vardane/query.h"
#include "vardane/server.h"
#include "vardane/text.h"

using namespace vardane;

namespace {

struct Address {
    std::string host = getenv("VARDANE_HOST") ? getenv("VARDANE_HOST") : "127.0.0.1";
    std::string user = getenv("VARDANE_USER") ? getenv("VARDANE_USER") : "vardane";
    std::string password = getenv("VARDANE_PASSWORD") ? getenv("VARDANE_PASSWORD") : "";
    unsigned port = getenv("VARDANE_PORT") ? static_cast<unsigned>(std::atoi(getenv("VARDANE_PORT"))) : 3306;
};

const char* kColumns = "SELECT id, name, amount, day, flag FROM page_walk ORDER BY id";

[[noreturn]] void fail(const char* what, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", what, why.c_str());
    std::exit(2);
}

TVardaneSrv::ErrorCallback failOnError() {
    return [](TVardaneSrv& srv, long n, bool, const Value& extra) {
        fail("error", std::to_string(n) + " " + srv.ErrorTxt() + (extra.isText() ? " " + extra.asText() : ""));
    };
}

// Creates and fills the table unless it already holds the rows.
void prepare(const Address& a, long rows) {
    auto s = TVardaneSrv::New(a.host, a.user, a.password, static_cast<long>(a.port), 0, "", failOnError());
    s->Execute("CREATE DATABASE IF NOT EXISTS vardane_bench");
    s->Execute("USE vardane_bench");
    auto q = s->Query("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'vardane_bench'"
                      " AND table_name = 'page_walk'");
    if (q->FieldGet(1).asInt() == 1) {
        auto c = s->Query("SELECT COUNT(*) FROM page_walk");
        if (c->FieldGet(1).asInt() == rows) return;
    }
    std::fprintf(stderr, "filling vardane_bench.page_walk with %ld rows...\n", rows);
    s->Execute("DROP TABLE IF EXISTS page_walk");
    s->Execute("CREATE TABLE page_walk (id INT PRIMARY KEY, name VARCHAR(30), amount DECIMAL(12,2), day DATE,"
               " flag TINYINT) ENGINE=InnoDB");
    for (long from = 1; from <= rows; from += 100000) {
        const long to = std::min(rows, from + 99999);
        s->Execute("INSERT INTO page_walk SELECT seq, CONCAT('name-', seq), seq * 1.25, DATE '2000-01-01' + INTERVAL"
                   " (seq % 9000) DAY, seq % 2 FROM seq_" +
                   std::to_string(from) + "_to_" + std::to_string(to));
    }
}

double cpuNow() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double wallNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Cost {
    double wall = 0, cpu = 0;
};

// The plain loop's page: the count, then the page, every field converted.
class Plain {
public:
    explicit Plain(const Address& a) : m_(mysql_init(nullptr)) {
        if (!mysql_real_connect(m_, a.host.c_str(), a.user.c_str(), a.password.c_str(), "vardane_bench", a.port,
                                nullptr, 0))
            fail("plain loop", mysql_error(m_));
    }
    ~Plain() { mysql_close(m_); }
    Plain(const Plain&) = delete;
    Plain& operator=(const Plain&) = delete;

    long long count() {
        MYSQL_RES* r = run("SELECT COUNT(*) FROM page_walk");
        MYSQL_ROW row = mysql_fetch_row(r);
        long long n = 0;
        if (row && row[0]) std::from_chars(row[0], row[0] + std::char_traits<char>::length(row[0]), n);
        mysql_free_result(r);
        return n;
    }

    // Loads the page at the offset and reads every field; a checksum.
    long long page(long long offset, long long size) {
        MYSQL_RES* r = run(std::string(kColumns) + " LIMIT " + std::to_string(offset) + "," + std::to_string(size));
        long long sum = 0;
        while (MYSQL_ROW row = mysql_fetch_row(r)) {
            const unsigned long* len = mysql_fetch_lengths(r);
            long long id = 0;
            std::from_chars(row[0], row[0] + len[0], id);
            std::string name(row[1], len[1]);
            const double amount = std::strtod(row[2], nullptr);
            int y = 0;
            unsigned mo = 0, d = 0;
            std::from_chars(row[3], row[3] + 4, y);
            std::from_chars(row[3] + 5, row[3] + 7, mo);
            std::from_chars(row[3] + 8, row[3] + 10, d);
            const std::chrono::year_month_day day{std::chrono::year{y}, std::chrono::month{mo}, std::chrono::day{d}};
            const bool flag = row[4][0] != '0';
            sum += id + static_cast<long long>(name.size()) + static_cast<long long>(amount) +
                   static_cast<unsigned>(day.day()) + flag;
        }
        mysql_free_result(r);
        return sum;
    }

private:
    MYSQL_RES* run(const std::string& sql) {
        if (mysql_real_query(m_, sql.data(), sql.size()) != 0) fail("plain loop", mysql_error(m_));
        MYSQL_RES* r = mysql_store_result(m_);
        if (!r) fail("plain loop", mysql_error(m_));
        return r;
    }
    MYSQL* m_;
};

// Every field of every row of the query object's page; a checksum.
long long readPage(TVardaneQry& q) {
    long long sum = 0;
    const long n = q.FCount();
    if (q.RecCount() == 0) return 0;
    do {
        for (long i = 1; i <= n; ++i) {
            const Value v = q.FieldGet(Value(i));
            switch (v.type()) {
                case Type::Number: sum += v.asInt(); break;
                case Type::Text: sum += static_cast<long long>(TrimRight(v.asText()).size()); break;  // padded to the width
                case Type::Date: sum += v.asDate().day(); break;
                case Type::Logical: sum += v.asBool(); break;
                default: break;
            }
        }
    } while (q.Skip() == 1);
    return sum;
}

template <class F>
Cost measure(F&& step) {
    const double w0 = wallNow(), c0 = cpuNow();
    step();
    const double c1 = cpuNow(), w1 = wallNow();
    return {w1 - w0, c1 - c0};
}

Cost mean(const std::vector<Cost>& costs, std::size_t from, std::size_t n) {
    Cost m;
    for (std::size_t i = from; i < from + n; ++i) {
        m.wall += costs[i].wall;
        m.cpu += costs[i].cpu;
    }
    m.wall /= static_cast<double>(n);
    m.cpu /= static_cast<double>(n);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
    const long long size = argc > 2 ? std::atoll(argv[2]) : 1000;
    if (rows < 1 || size < 1) fail("usage", "paging_walk [rows [page size]]");
    const Address a;
    prepare(a, rows);

    Plain plain(a);
    auto server = TVardaneSrv::New(a.host, a.user, a.password, static_cast<long>(a.port), 0, "vardane_bench",
                                   failOnError());
    auto q = server->Query(std::string(kColumns) + " LIMIT " + std::to_string(size));
    plain.count();  // one warm-up read of the table

    const long long pages = (rows + size - 1) / size;
    std::vector<Cost> plainCost, queryCost, queryMove, plainPageOnly;
    long long plainSum = 0, querySum = 0;
    for (long long p = 1; p <= pages; ++p) {
        const long long offset = std::min((p - 1) * size, std::max<long long>(rows - size, 0));
        // The plain page alone, the plain pair (count and page) and the query object, in an
        // order that turns with each page, so that none of them always meets a warmed server.
        const std::function<void()> steps[3] = {
            [&] { plainPageOnly.push_back(measure([&] { plainSum += plain.page(offset, size); })); },
            [&] {
                plainCost.push_back(measure([&] {
                    plain.count();
                    plainSum += plain.page(offset, size);
                }));
            },
            [&] {
                const Cost move = measure([&] {
                    if (p == 1)
                        q->SetPages(size);
                    else
                        q->NextPage();
                });
                const Cost read = measure([&] { querySum += readPage(*q); });
                queryMove.push_back(move);
                queryCost.push_back({move.wall + read.wall, move.cpu + read.cpu});
            }};
        for (int i = 0; i < 3; ++i) steps[(p + i) % 3]();
        if (q->nCurrentLimit() != offset) fail("walk", "the query object is at offset " + std::to_string(q->nCurrentLimit()));
    }
    if (2 * querySum != plainSum) fail("walk", "the two walks read different rows");

    const std::size_t n = static_cast<std::size_t>(std::max<long long>(1, std::min<long long>(50, pages / 2)));
    std::printf("rows %ld, pages of %lld: %lld pages; two statements per page (count, page)\n", rows, size, pages);
    std::printf("time per page (mean of %zu pages)       wall ms   client cpu ms   server+wire ms\n", n);
    auto line = [](const char* what, const Cost& c) {
        std::printf("  %-36s %8.3f   %13.3f   %14.3f\n", what, c.wall * 1e3, c.cpu * 1e3, (c.wall - c.cpu) * 1e3);
    };
    const std::size_t last = static_cast<std::size_t>(pages) - n;
    for (const auto& [label, from] : {std::pair<const char*, std::size_t>{"start", 0}, {"end", last}}) {
        const Cost po = mean(plainPageOnly, from, n), pl = mean(plainCost, from, n), qu = mean(queryCost, from, n);
        std::printf(" %s of the walk (offset %lld)\n", label, static_cast<long long>(from) * size);
        line("plain Connector/C, page only", po);
        line("plain Connector/C, count + page", pl);
        line("TVardaneQry NextPage (count + page)", mean(queryMove, from, n));
        line("TVardaneQry NextPage + read", qu);
        std::printf("  ratio query/plain(count + page)      wall %.2f   client cpu %.2f\n", qu.wall / pl.wall,
                    qu.cpu / pl.cpu);
    }
    const Cost qs = mean(queryCost, 0, n), qe = mean(queryCost, last, n);
    const Cost ps = mean(plainCost, 0, n), pe = mean(plainCost, last, n);
    std::printf("end/start: query client cpu %.2f (plain %.2f); query wall %.2f (plain %.2f)\n", qe.cpu / qs.cpu,
                pe.cpu / ps.cpu, qe.wall / qs.wall, pe.wall / ps.wall);
    return 0;
}

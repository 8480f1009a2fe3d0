// Paging, filters and seek of the query object against the real private server: page walks
// with their counts and callbacks, row counts that change between moves, refused page sizes,
// clause changes with and without reload, the row count of grouped and distinct SELECTs, and
// the search of a column in the loaded rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>

#include "support/testdb.h"
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/query.h"
#include "vardane/text.h"
#include "core/nowarn.h"

using namespace vardane;
using namespace vardane::test;

namespace {

class Paging : public testing::Test {
protected:
    void SetUp() override {
        raw_.exec("CREATE DATABASE IF NOT EXISTS vardane_paging");
        server_ = vardane::test::Connect("vardane_paging", [this](TVardaneSrv&, long n, bool internal, const Value& extra) {
            seen_.push_back({n, internal, extra.isText() ? extra.asText() : ""});
        });
        ASSERT_TRUE(server_ && server_->hMysql());
    }

    // A table of `rows` rows with ids 1 to rows.
    void rowsTable(long rows) {
        raw_.exec("DROP TABLE IF EXISTS vardane_paging.pages");
        raw_.exec("CREATE TABLE vardane_paging.pages (id INT PRIMARY KEY, name VARCHAR(20))");
        if (rows > 0)
            raw_.exec("INSERT INTO vardane_paging.pages SELECT seq, CONCAT('row ', seq) FROM vardane_paging.seq_1_to_" +
                      std::to_string(rows));
    }

    std::vector<long> codes() const {
        std::vector<long> c;
        for (auto& r : seen_) c.push_back(r.number);
        return c;
    }

    RawConnection raw_;
    std::unique_ptr<TVardaneSrv> server_;
    std::vector<Reported> seen_;
};

VARDANE_RESTRICT_FALSE_POSITIVE_BEGIN
std::string textOf(const Value& v) { return v.isText() ? v.asText() : "<" + std::string(1, v.letter()) + ">"; }
VARDANE_RESTRICT_FALSE_POSITIVE_END

// The ids of the first and the last row loaded (0 when none); the current row stays.
std::pair<long long, long long> loadedIds(TVardaneQry& q) {
    if (q.RecCount() == 0) return {0, 0};
    const std::uint64_t at = q.RecNo();
    q.GoTop();
    const long long first = q.FieldGet("id").asInt();
    q.GoBottom();
    const long long last = q.FieldGet("id").asInt();
    q.GoTo(static_cast<std::int64_t>(at));
    return {first, last};
}

}  // namespace

TEST_F(Paging, PageWalks) {
    enum Op { Set, Next, Prev, NextNoLoad, PrevNoLoad };
    struct Step {
        Op op;
        long long pages;  // page size for Set, page count for the moves
        long long page, offset;
        const char* limit;
        std::uint64_t loaded;          // rows of the loaded result
        long long firstId, lastId;     // of the loaded result
        std::vector<bool> callbacks;   // bOnChangePage calls of this step
    };
    struct Case {
        long rows;
        long long total, maxPages;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {250, 250, 3,
         {{Set, 100, 1, 0, "0,100", 100, 1, 100, {}},
          {Next, 1, 2, 100, "100,100", 100, 101, 200, {false}},
          {Next, 1, 3, 150, "150,100", 100, 151, 250, {false}},
          {Next, 1, 3, 150, "150,100", 100, 151, 250, {false}},
          {Prev, 1, 2, 50, "50,100", 100, 51, 150, {true}},
          {Prev, 1, 1, 0, "0,100", 100, 1, 100, {true}},
          {Prev, 1, 1, 0, "0,100", 100, 1, 100, {true}},
          // Without reload only the LIMIT and the text change: the rows stay, nothing is run.
          {NextNoLoad, 1, 2, 100, "100,100", 100, 1, 100, {}},
          {PrevNoLoad, 1, 1, 0, "0,100", 100, 1, 100, {}},
          // Far moves land on the last and the first page; negative counts stay in the rows.
          {Next, LLONG_MAX, 3, 150, "150,100", 100, 151, 250, {false}},
          {Prev, LLONG_MAX, 1, 0, "0,100", 100, 1, 100, {true}},
          {Prev, -1, 2, 100, "100,100", 100, 101, 200, {true}},
          {Next, -5, 1, 0, "0,100", 100, 1, 100, {false}}}},
        {200, 200, 2,
         {{Set, 100, 1, 0, "0,100", 100, 1, 100, {}},
          {Next, 1, 2, 100, "100,100", 100, 101, 200, {false}},
          {Next, 1, 2, 100, "100,100", 100, 101, 200, {false}}}},
        {50, 50, 1,
         {{Set, 100, 1, 0, "0,100", 50, 1, 50, {}},
          {Next, 1, 1, 0, "0,100", 50, 1, 50, {false}}}},
        {0, 0, 0,
         {{Set, 100, 1, 0, "0,100", 0, 0, 0, {}},
          {Next, 1, 0, 0, "0,100", 0, 0, 0, {false}},
          {Prev, 1, 1, 0, "0,100", 0, 0, 0, {true}},
          {Prev, -5, 0, 0, "0,100", 0, 0, 0, {true}}}},
        // A last page whose offset is no whole number of pages: a step back stops at offset 0.
        {150, 150, 2,
         {{Set, 100, 1, 0, "0,100", 100, 1, 100, {}},
          {Next, 1, 2, 50, "50,100", 100, 51, 150, {false}},
          {Prev, 1, 1, 0, "0,100", 100, 1, 100, {true}}}},
        // Pages of one row: a LIMIT of "0,1" or "1,1" survives the reload, which does not parse.
        {3, 3, 3,
         {{Set, 1, 1, 0, "0,1", 1, 1, 1, {}},
          {Next, 1, 2, 1, "1,1", 1, 2, 2, {false}},
          {Next, 1, 3, 2, "2,1", 1, 3, 3, {false}},
          {Prev, 2, 1, 0, "0,1", 1, 1, 1, {true}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("rows " + std::to_string(c.rows));
        rowsTable(c.rows);
        auto q = server_->Query("SELECT id, name FROM pages ORDER BY id");
        std::vector<bool> calls;
        q->bOnChangePage = [&](bool backwards) { calls.push_back(backwards); };
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            calls.clear();
            switch (s.op) {
                case Set: q->SetPages(s.pages); break;
                case Next: q->NextPage(s.pages); break;
                case Prev: q->PrevPage(s.pages); break;
                case NextNoLoad: q->NextPage(s.pages, false); break;
                case PrevNoLoad: q->PrevPage(s.pages, false); break;
            }
            EXPECT_TRUE(q->lPagination());
            EXPECT_EQ(q->nTotalRows(), c.total);
            EXPECT_EQ(q->nMaxPages(), c.maxPages);
            EXPECT_EQ(q->nCurrentPage(), s.page);
            EXPECT_EQ(q->nCurrentLimit(), s.offset);
            EXPECT_EQ(textOf(q->cLimit), s.limit);
            EXPECT_EQ(textOf(q->cQuery), std::string("SELECT id, name FROM pages ORDER BY id LIMIT ") + s.limit);
            EXPECT_EQ(q->RecCount(), s.loaded);
            EXPECT_EQ(loadedIds(*q), std::make_pair(s.firstId, s.lastId));
            EXPECT_EQ(calls, s.callbacks);
        }
    }
    EXPECT_TRUE(seen_.empty()) << codes().size();
}

// A walk over every page of an unchanged table shows each row once, in the caller's order, also
// where that order has ties: the table's key comes after it (quoted where it must be), through
// an alias of the table or of a column, a key that is not primary, and no order at all.
TEST_F(Paging, WalkOverTiedOrderShowsEveryRowOnce) {
    raw_.exec("DROP TABLE IF EXISTS vardane_paging.walk");
    raw_.exec("DROP TABLE IF EXISTS vardane_paging.walku");
    raw_.exec("DROP TABLE IF EXISTS vardane_paging.`my order`");
    raw_.exec("CREATE TABLE vardane_paging.walk (id INT PRIMARY KEY, grp INT, name VARCHAR(20))");
    raw_.exec("INSERT INTO vardane_paging.walk SELECT seq, seq % 7, CONCAT('n', seq % 37) FROM vardane_paging.seq_1_to_1000");
    // No primary key: a unique key that may hold NULL cannot order the rows, the NOT NULL one can.
    raw_.exec("CREATE TABLE vardane_paging.walku (maybe INT NULL UNIQUE, code INT NOT NULL, grp INT, UNIQUE KEY (code))");
    raw_.exec("INSERT INTO vardane_paging.walku SELECT seq, 5000 - seq, seq % 7 FROM vardane_paging.seq_1_to_1000");
    raw_.exec("CREATE TABLE vardane_paging.`my order` (`key` INT PRIMARY KEY, `order` INT)");
    raw_.exec("INSERT INTO vardane_paging.`my order` SELECT seq, seq % 7 FROM vardane_paging.seq_1_to_1000");
    struct Case {
        const char* select;
        const char* idColumn;  // the column that tells the rows apart
        const char* order;     // the ORDER BY of the page texts
    };
    const Case cases[] = {
        {"SELECT id, grp FROM walk ORDER BY grp", "id", "grp, walk.id"},
        {"SELECT * FROM walk ORDER BY name DESC", "id", "name DESC, walk.id"},
        {"SELECT w.id, w.grp FROM walk as w ORDER BY w.grp", "id", "w.grp, w.id"},
        {"SELECT id, name FROM walk w ORDER BY grp", "id", "grp, w.id"},
        {"SELECT id, grp FROM vardane_paging.walk ORDER BY grp", "id", "grp, vardane_paging.walk.id"},
        // «id» here is the alias of grp: the order is not by the key.
        {"SELECT id as k, grp as id FROM walk ORDER BY id", "k", "id, walk.id"},
        {"SELECT id FROM walk", "id", "walk.id"},
        {"SELECT code, grp FROM walku ORDER BY grp", "code", "grp, walku.code"},
        {"SELECT * FROM `my order` ORDER BY `order`", "key", "`order`, `my order`.`key`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.select);
        auto q = server_->Query(c.select);
        const std::string order = textOf(q->cOrder);
        q->SetPages(30);
        ASSERT_EQ(q->nMaxPages(), 34);
        // The id at each offset of the whole order; the last page overlaps the one before it.
        std::vector<long long> at(1000, 0);
        while (true) {
            EXPECT_EQ(textOf(q->cQuery), std::string(c.select).substr(0, std::string(c.select).find(" ORDER BY")) +
                                             " ORDER BY " + c.order + " LIMIT " + textOf(q->cLimit));
            for (std::uint64_t i = 1; i <= q->RecCount(); ++i) {
                q->GoTo(static_cast<std::int64_t>(i));
                long long& slot = at[static_cast<std::size_t>(q->nCurrentLimit()) + i - 1];
                const long long id = q->FieldGet(c.idColumn).asInt();
                if (slot != 0) {
                    EXPECT_EQ(slot, id) << "offset " << static_cast<std::uint64_t>(q->nCurrentLimit()) + i - 1;
                }
                slot = id;
            }
            if (q->nCurrentPage() == q->nMaxPages()) break;
            q->NextPage();
        }
        EXPECT_EQ(textOf(q->cOrder), order);  // the clause stays as the caller set it
        // Every offset was shown, and no row stood at two of them.
        EXPECT_EQ(std::count(at.begin(), at.end(), 0), 0);
        EXPECT_EQ(std::set<long long>(at.begin(), at.end()).size(), at.size());
    }
    EXPECT_TRUE(seen_.empty()) << codes()[0];
}

// Texts that paging leaves with the caller's order: an order that already holds the key, a
// table without a key that can order its rows, grouped, distinct and aggregating SELECTs, a join,
// a table reference with more than a name and an alias. (Select lists and tables are written as
// the case-insensitive mode builds them.)
TEST_F(Paging, OrderLeftAsGivenWhereNoKeyCanBeAdded) {
    raw_.exec("DROP TABLE IF EXISTS vardane_paging.walkn");
    raw_.exec("CREATE TABLE vardane_paging.walkn (maybe INT NULL UNIQUE, grp INT, KEY (grp))");
    raw_.exec("INSERT INTO vardane_paging.walkn VALUES (1, 1), (2, 1), (NULL, 2)");
    rowsTable(5);
    const char* const selects[] = {
        "SELECT id, name FROM pages ORDER BY id",
        "SELECT id, name FROM pages ORDER BY name, pages.id DESC",
        "SELECT id as k, name FROM pages ORDER BY `ID`",
        "SELECT * FROM walkn ORDER BY grp",
        "SELECT name, count(*) FROM pages GROUP BY name ORDER BY name",
        "SELECT distinct name FROM pages ORDER BY name",
        "SELECT max(id) FROM pages",
        "SELECT a.id FROM pages a join pages b on a.id = b.id ORDER BY a.name",
        "SELECT id FROM pages force index (primary) ORDER BY name",
    };
    for (const char* select : selects) {
        SCOPED_TRACE(select);
        auto q = server_->Query(select);
        q->SetPages(2);
        EXPECT_EQ(textOf(q->cQuery), std::string(select) + " LIMIT 0,2");
        EXPECT_GT(q->RecCount(), 0u);
    }
    EXPECT_TRUE(seen_.empty()) << codes()[0];
}

TEST_F(Paging, MovesWithoutSetPagesDoNothing) {
    rowsTable(20);
    auto q = server_->Query("SELECT id FROM pages ORDER BY id");
    bool called = false;
    q->bOnChangePage = [&](bool) { called = true; };
    q->NextPage();
    q->PrevPage();
    EXPECT_FALSE(q->lPagination());
    EXPECT_EQ(textOf(q->cQuery), "SELECT id FROM pages ORDER BY id");
    EXPECT_EQ(textOf(q->cLimit), "");
    EXPECT_EQ(q->RecCount(), 20u);
    EXPECT_FALSE(called);
}

TEST_F(Paging, RowCountChangesArePickedUpAtTheNextMove) {
    rowsTable(250);
    auto q = server_->Query("SELECT id, name FROM pages ORDER BY id");
    q->SetPages(100);
    q->NextPage();
    ASSERT_EQ(q->nCurrentLimit(), 100);
    // A second connection adds rows: the next move counts them.
    raw_.exec("INSERT INTO vardane_paging.pages SELECT seq, 'more' FROM vardane_paging.seq_251_to_350");
    q->NextPage();
    EXPECT_EQ(q->nTotalRows(), 350);
    EXPECT_EQ(q->nMaxPages(), 4);
    EXPECT_EQ(q->nCurrentPage(), 3);
    EXPECT_EQ(loadedIds(*q), std::make_pair(201LL, 300LL));
    raw_.exec("INSERT INTO vardane_paging.pages SELECT seq, 'more' FROM vardane_paging.seq_351_to_380");
    q->NextPage(5);
    // The last page shows the last rows.
    EXPECT_EQ(q->nTotalRows(), 380);
    EXPECT_EQ(q->nCurrentPage(), 4);
    EXPECT_EQ(q->nCurrentLimit(), 280);
    EXPECT_EQ(loadedIds(*q), std::make_pair(281LL, 380LL));
    // Rows go: a step back from a page beyond the rows lands on the last page that has rows.
    raw_.exec("DELETE FROM vardane_paging.pages WHERE id > 120");
    q->PrevPage();
    EXPECT_EQ(q->nTotalRows(), 120);
    EXPECT_EQ(q->nMaxPages(), 2);
    EXPECT_EQ(q->nCurrentPage(), 2);
    EXPECT_EQ(q->nCurrentLimit(), 20);
    EXPECT_EQ(loadedIds(*q), std::make_pair(21LL, 120LL));
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Paging, PageSizeBelowOneIsRefusedAndPagingStays) {
    rowsTable(30);
    auto q = server_->Query("SELECT id FROM pages ORDER BY id");
    bool called = false;
    q->bOnChangePage = [&](bool) { called = true; };
    const Value bad[] = {Value(0), Value(-5), Value("abc"), Value("10"), Value(2.5), Value(false), Value{1, 2}};
    // Before paging is on, and then with paging on in pages of 10 on page 2.
    for (const bool on : {false, true}) {
        if (on) {
            q->SetPages(10);
            q->NextPage();
            called = false;
        }
        const std::string query = textOf(q->cQuery), limit = textOf(q->cLimit);
        const long long step = q->nPageStep(), page = q->nCurrentPage(), offset = q->nCurrentLimit();
        const long long total = q->nTotalRows(), pages = q->nMaxPages();
        for (const Value& size : bad) {
            SCOPED_TRACE(std::string(on ? "paging on, " : "paging off, ") + "size of type " + size.letter());
            seen_.clear();
            q->SetPages(size);
            ASSERT_EQ(seen_.size(), 1u);
            EXPECT_EQ(seen_[0].number, kBadArgument);
            EXPECT_TRUE(seen_[0].internal);
            EXPECT_NE(seen_[0].extra.find("page size must be a whole number of at least 1"), std::string::npos)
                << seen_[0].extra;
            EXPECT_EQ(q->lPagination(), on);
            EXPECT_EQ(q->nPageStep(), step);
            EXPECT_EQ(q->nCurrentPage(), page);
            EXPECT_EQ(q->nCurrentLimit(), offset);
            EXPECT_EQ(q->nTotalRows(), total);
            EXPECT_EQ(q->nMaxPages(), pages);
            EXPECT_EQ(textOf(q->cQuery), query);
            EXPECT_EQ(textOf(q->cLimit), limit);
            EXPECT_FALSE(called);
        }
    }
    EXPECT_EQ(server_->nInternalError(), kBadArgument);
    // The default is a page of 100 rows.
    seen_.clear();
    q->SetPages();
    EXPECT_EQ(q->nPageStep(), 100);
    EXPECT_EQ(textOf(q->cLimit), "0,100");
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Paging, FailedCountLeavesPagingAsItWas) {
    rowsTable(5);
    // Counted as a derived table, whose two "id" columns the server refuses.
    auto q = server_->Query("SELECT DISTINCT a.id, b.id FROM pages a JOIN pages b ON a.id = b.id");
    ASSERT_EQ(q->RecCount(), 5u);
    seen_.clear();
    q->SetPages(2);
    EXPECT_EQ(codes(), std::vector<long>{1060});
    EXPECT_FALSE(q->lPagination());
    EXPECT_EQ(textOf(q->cLimit), "");
    EXPECT_EQ(q->RecCount(), 5u);
}

TEST_F(Paging, SetWhereAndTheOtherClauses) {
    raw_.exec("DROP TABLE IF EXISTS vardane_paging.people");
    raw_.exec("CREATE TABLE vardane_paging.people (id INT PRIMARY KEY, sex CHAR(1))");
    raw_.exec("INSERT INTO vardane_paging.people VALUES (1,'F'),(2,'M'),(3,'F'),(4,'M'),(5,'F')");
    auto q = server_->Query("SELECT id, sex FROM people ORDER BY id");
    ASSERT_EQ(q->RecCount(), 5u);

    EXPECT_EQ(q->SetWhere("sex = 'F'"), Value(""));
    EXPECT_EQ(textOf(q->cQuery), "SELECT id, sex FROM people WHERE sex = 'F' ORDER BY id");
    EXPECT_EQ(q->RecCount(), 3u);
    EXPECT_EQ(q->RecNo(), 1u);
    EXPECT_EQ(q->FieldGet("id"), Value(1));

    // Without reload only the text is built.
    q->GoTo(2);
    EXPECT_EQ(q->SetWhere("sex = 'M'", false), Value("sex = 'F'"));
    EXPECT_EQ(textOf(q->cQuery), "SELECT id, sex FROM people WHERE sex = 'M' ORDER BY id");
    EXPECT_EQ(q->RecCount(), 3u);
    EXPECT_EQ(q->RecNo(), 2u);
    EXPECT_EQ(q->FieldGet("id"), Value(3));

    // A condition the server refuses: reported, the former rows stay, the text is the new one.
    EXPECT_TRUE(seen_.empty());
    EXPECT_EQ(q->SetWhere("sex = = 'M'"), Value("sex = 'M'"));
    EXPECT_EQ(codes(), std::vector<long>{1064});
    EXPECT_EQ(textOf(q->cWhere), "sex = = 'M'");
    EXPECT_EQ(textOf(q->cQuery), "SELECT id, sex FROM people WHERE sex = = 'M' ORDER BY id");
    EXPECT_EQ(q->RecCount(), 3u);
    EXPECT_EQ(q->RecNo(), 2u);
    EXPECT_EQ(q->FieldGet("id"), Value(3));
    seen_.clear();

    // nil leaves the clause out.
    EXPECT_EQ(q->SetWhere(Value()), Value("sex = = 'M'"));
    EXPECT_EQ(textOf(q->cQuery), "SELECT id, sex FROM people ORDER BY id");
    EXPECT_EQ(q->RecCount(), 5u);

    EXPECT_EQ(q->SetOrder("id DESC"), Value("id"));
    EXPECT_EQ(q->FieldGet("id"), Value(5));
    // A LIMIT of 1 is kept: the reload does not parse the text again.
    EXPECT_EQ(q->SetLimit("1"), Value(""));
    EXPECT_EQ(textOf(q->cLimit), "1");
    EXPECT_EQ(q->RecCount(), 1u);
    EXPECT_EQ(q->SetLimit(3), Value("1"));
    EXPECT_EQ(textOf(q->cLimit), "3");
    EXPECT_EQ(q->RecCount(), 3u);
    // nil (or another kind) keeps the limit, and the text is still built and loaded.
    raw_.exec("DELETE FROM vardane_paging.people WHERE id = 5");
    EXPECT_EQ(q->SetLimit(Value()), Value("3"));
    EXPECT_EQ(textOf(q->cLimit), "3");
    EXPECT_EQ(q->FieldGet("id"), Value(4));
    EXPECT_EQ(q->SetLimit(""), Value("3"));

    EXPECT_EQ(q->SetOrder(""), Value("id DESC"));
    EXPECT_EQ(q->SetGroup("sex"), Value(""));
    EXPECT_EQ(q->SetHaving("COUNT(*) > 1"), Value(""));
    EXPECT_EQ(textOf(q->cQuery), "SELECT id, sex FROM people GROUP BY sex HAVING COUNT(*) > 1");
    EXPECT_EQ(q->RecCount(), 2u);
    // Another clause number changes nothing and gives nil, and the text is loaded again.
    raw_.exec("INSERT INTO vardane_paging.people VALUES (7,'X'),(8,'X')");
    EXPECT_TRUE(q->SetNewFilter(9, "x").isNil());
    EXPECT_EQ(q->RecCount(), 3u);
    EXPECT_TRUE(seen_.empty());

    // A clause that is no text is refused before anything changes.
    const std::string before = textOf(q->cQuery);
    EXPECT_TRUE(q->SetWhere(5).isNil());
    EXPECT_EQ(codes(), std::vector<long>{kBadArgument});
    EXPECT_TRUE(q->cWhere.isNil());
    EXPECT_EQ(textOf(q->cQuery), before);
}

TEST_F(Paging, FilterKeepsThePageOffsetUntilTheNextMove) {
    rowsTable(250);
    auto q = server_->Query("SELECT id FROM pages ORDER BY id");
    q->SetPages(100);
    q->NextPage();
    q->SetWhere("id > 200");
    EXPECT_EQ(textOf(q->cLimit), "100,100");
    EXPECT_EQ(q->RecCount(), 0u);
    EXPECT_EQ(q->nTotalRows(), 250);
    q->NextPage();
    EXPECT_EQ(q->nTotalRows(), 50);
    EXPECT_EQ(q->nCurrentPage(), 1);
    EXPECT_EQ(q->nCurrentLimit(), 0);
    EXPECT_EQ(loadedIds(*q), std::make_pair(201LL, 250LL));
}

TEST_F(Paging, GroupedDistinctAndAggregateSelectsCountTheirOwnRows) {
    raw_.exec("DROP TABLE IF EXISTS vardane_paging.groups");
    raw_.exec("CREATE TABLE vardane_paging.groups (id INT PRIMARY KEY, g CHAR(1), n INT, distinctive INT)");
    raw_.exec("INSERT INTO vardane_paging.groups (id, g, n) VALUES (1,'a',1),(2,'a',2),(3,'b',1),(4,'b',1),(5,'c',3),(6,'a',1)");
    // A server that insists on full GROUP BY refuses an ORDER BY beside a plain COUNT(*).
    ASSERT_TRUE(server_->Execute("SET SESSION sql_mode = 'ONLY_FULL_GROUP_BY,STRICT_ALL_TABLES,NO_BACKSLASH_ESCAPES'"));
    struct Case {
        const char* select;
        long long rows;
    };
    const Case cases[] = {
        {"SELECT id, g FROM groups ORDER BY g, id LIMIT 2", 6},
        {"SELECT g, COUNT(*) FROM groups GROUP BY g ORDER BY g", 3},
        {"SELECT g, COUNT(*) AS c FROM groups GROUP BY g HAVING c > 1", 2},
        {"SELECT g, COUNT(*) FROM groups GROUP BY g WITH ROLLUP", 4},
        {"SELECT DISTINCT g FROM groups ORDER BY g", 3},
        {"SELECT DISTINCT(g) FROM groups", 3},
        {"SELECT SQL_NO_CACHE DISTINCT g, n FROM groups", 4},
        {"SELECT distinctrow n FROM groups", 3},
        {"SELECT COUNT(*) FROM groups", 1},
        {"SELECT MAX(n), MIN(n) FROM groups WHERE g = 'a'", 1},
        {"SELECT SQL_CALC_FOUND_ROWS sql_no_cache DISTINCT g FROM groups", 3},
        {"SELECT distinctive FROM groups", 6},
        {"SELECT g FROM groups WHERE n = 1", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.select);
        auto q = server_->Query(c.select);
        const std::string limit = textOf(q->cLimit), query = textOf(q->cQuery);
        EXPECT_EQ(server_->GetRowsFromQry(q.get()), Value(c.rows));
        EXPECT_EQ(textOf(q->cLimit), limit);
        EXPECT_EQ(textOf(q->cQuery), query);
        // Pages of two rows over the whole result.
        q->SetPages(2);
        EXPECT_EQ(q->nTotalRows(), c.rows);
        EXPECT_EQ(q->nMaxPages(), (c.rows + 1) / 2);
        q->NextPage(100);
        EXPECT_EQ(q->RecCount(), static_cast<std::uint64_t>(std::min(c.rows, 2LL)));
    }
    EXPECT_TRUE(seen_.empty()) << codes()[0];
    EXPECT_EQ(server_->GetRowsFromQry(nullptr), Value(0));
    EXPECT_EQ(codes(), std::vector<long>{kNotAQuery});
}

TEST_F(Paging, Seek) {
    raw_.exec("DROP TABLE IF EXISTS vardane_paging.seek");
    raw_.exec("CREATE TABLE vardane_paging.seek (id INT PRIMARY KEY, name VARCHAR(20), price DECIMAL(10,2),"
              " born DATE NULL, active TINYINT, code CHAR(5), bits BIT(16), f FLOAT, at TIMESTAMP NULL,"
              " big BIGINT UNSIGNED) CHARACTER SET utf8mb4");
    raw_.exec("INSERT INTO vardane_paging.seek VALUES"
              " (1, 'Jones', 12.50, '2001-01-01', 0, 'ab', b'0000000000000101', 12.5, '2008-09-03 10:11:12', 1),"
              " (2, 'Smith', 7.25, '2008-09-03', 1, 'CD', b'0000000100000111', 0.25, NULL, 18446744073709551615),"
              " (3, 'Smithers', 12.00, NULL, 5, 'ab', b'0000000000000111', -3, NULL, 9223372036854775807),"
              " (4, '5', 0.5, '2008-09-04', 1, 'Zoë', 0, 0, NULL, 0)");
    auto q = server_->Query("SELECT * FROM seek ORDER BY id");
    ASSERT_EQ(q->RecCount(), 4u);
    // Nothing here may raise: the default handler would end the program.
    std::vector<ErrorRecord> raised;
    ScopedErrorBlock h([&](const ErrorRecord& r) {
        raised.push_back(r);
        return Value();
    });

    struct Case {
        const char* what;
        Value value;
        Value column;
        Value first, last;
        bool prefix;
        std::uint64_t found;  // 0: none
    };
    const Case cases[] = {
        {"equal, letter case aside", "smith", "name", {}, {}, false, 2},
        {"prefix", "smi", "name", {}, {}, true, 2},
        {"prefix from row 3", "smi", "name", 3, {}, true, 3},
        {"prefix up to row 1", "smi", "name", {}, 1, true, 0},
        {"range of one row", "smithers", "name", 3, 3, false, 3},
        {"range that ends before row 1", "jones", "name", {}, 0, false, 0},
        {"range beyond the rows", "jones", "name", 9, {}, false, 0},
        {"first row below 1", "jones", "name", -4, {}, false, 1},
        {"column by position", "SMITHERS", 2, {}, {}, false, 3},
        {"a text padded and trimmed", "  Smith  ", "name", {}, {}, false, 2},
        {"a date", Value(Date(2008, 9, 3)), "born", {}, {}, false, 2},
        {"the empty date finds NULL", Value::emptyDate(), "born", {}, {}, false, 3},
        {"a date as text", "2008-09-04", "born", {}, {}, false, 4},
        {"a logical on TINYINT", true, "active", {}, {}, false, 2},
        {"false on TINYINT", false, "active", {}, {}, false, 1},
        {"a number on TINYINT", 5, "active", {}, {}, false, 3},
        {"a number with the column's decimals", 12.5, "price", {}, {}, false, 1},
        {"a whole number on DECIMAL", 12, "price", {}, {}, false, 3},
        {"a number read with three decimals", Value::numberFromText("7.250"), "price", {}, {}, false, 2},
        {"a number shown without its decimals", Value::number(0.5, 5, 0), "price", {}, {}, false, 4},
        {"decimals that no row can hold", 12.505, "price", {}, {}, false, 0},
        {"a number on a text column", 5, "name", {}, {}, false, 4},
        {"a number on CHAR", 5, "code", {}, {}, false, 0},
        {"CHAR without its padding", "cd", "code", {}, {}, false, 2},
        {"a multibyte text", "ZOË", "code", {}, {}, false, 0},
        {"a multibyte text, ASCII case aside", "zoë", "code", {}, {}, false, 4},
        {"BIT bytes, a zero byte first", 7, "bits", {}, {}, false, 3},
        {"BIT, a number too wide", 70000, "bits", {}, {}, false, 0},
        {"BIT zero", 0, "bits", {}, {}, false, 4},
        {"FLOAT", 12.5, "f", {}, {}, false, 1},
        {"FLOAT, a fraction", 0.25, "f", {}, {}, false, 2},
        {"FLOAT, negative", -3, "f", {}, {}, false, 3},
        {"TIMESTAMP by a date prefix", Value(Date(2008, 9, 3)), "at", {}, {}, true, 1},
        {"TIMESTAMP as text", "2008-09-03 10:11:12", "at", {}, {}, false, 1},
        {"BIGINT UNSIGNED at its top", Value(18446744073709551615ULL), "big", {}, {}, false, 2},
        {"BIGINT at INT64_MAX", Value(9223372036854775807LL), "big", {}, {}, false, 3},
        {"nil finds an empty value", Value(), "at", {}, {}, false, 2},
        {"a list is no column value", Value{1, 2}, "name", {}, {}, false, 0},
        {"no such row", "nobody", "name", {}, {}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        q->GoTo(2);
        ASSERT_TRUE(q->FieldPut("name", "changed").isText());
        const std::uint64_t r = q->Seek(c.value, c.column, c.first, c.last, c.prefix);
        if (c.found) {
            EXPECT_EQ(r, c.found);
            EXPECT_EQ(q->RecNo(), c.found);
        } else {
            // A failed search re-reads the current row: the pending change is gone.
            EXPECT_EQ(r, 2u);
            EXPECT_EQ(q->RecNo(), 2u);
        }
        EXPECT_EQ(Trim(textOf(q->FieldGet("name"))), c.found == 1 ? "Jones" : c.found == 3 ? "Smithers"
                                                     : c.found == 4                       ? "5"
                                                                                          : "Smith");
    }
    EXPECT_TRUE(raised.empty());
    EXPECT_TRUE(seen_.empty());

    // The move flag false: the row found is returned, the current row and its change stay.
    q->GoTo(1);
    q->FieldPut("name", "kept");
    EXPECT_EQ(q->Seek("smithers", "name", {}, {}, false, false), 3u);
    EXPECT_EQ(q->RecNo(), 1u);
    EXPECT_EQ(Trim(textOf(q->FieldGet("name"))), "kept");

    // A column that is not there: the lookup's report, and the current row read again.
    struct Missing {
        Value column;
        long code;
    };
    for (const Missing& m : {Missing{"nosuch", kFieldName}, Missing{0, kFieldPosition}, Missing{99, kFieldPosition},
                             Missing{Value(), 0}}) {
        seen_.clear();
        q->GoTo(2);
        q->FieldPut("name", "changed");
        EXPECT_EQ(q->Seek("Smith", m.column), 2u);
        EXPECT_EQ(q->RecNo(), 2u);
        EXPECT_EQ(Trim(textOf(q->FieldGet("name"))), "Smith");
        EXPECT_EQ(codes(), m.code ? std::vector<long>{m.code} : std::vector<long>{});
    }
    EXPECT_TRUE(raised.empty());
}

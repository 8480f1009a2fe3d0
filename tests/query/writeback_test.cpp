// How the query object's Save and Delete find the row they write to, against the real private
// server: by the bytes read, not by the collation; with every column name the server gives
// quoted where it must be; and NULL old values by IS NULL.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/testdb.h"
#include "vardane/codes.h"
#include "vardane/query.h"
#include "vardane/text.h"

using namespace vardane;
using namespace vardane::test;

namespace {

// The session settings each value test runs under: non-strict, and strict with the other
// quoting of literals; over a utf8mb4 and a latin1 connection.
struct Round {
    const char* mode;
    const char* charset;
};
constexpr Round kRounds[] = {
    {"NO_ENGINE_SUBSTITUTION", "utf8mb4"},
    {"STRICT_ALL_TABLES,NO_BACKSLASH_ESCAPES", "utf8mb4"},
    {"NO_ENGINE_SUBSTITUTION", "latin1"},
    {"STRICT_ALL_TABLES,NO_BACKSLASH_ESCAPES", "latin1"},
};

std::string describe(const Round& r) { return std::string(r.mode) + " over " + r.charset; }

class WriteBack : public testing::Test {
protected:
    void SetUp() override {
        raw_.exec("SET NAMES utf8mb4");
        raw_.exec("CREATE DATABASE IF NOT EXISTS vardane_wbcond");
        server_ = Connect("vardane_wbcond", [this](TVardaneSrv&, long n, bool internal, const Value& extra) {
            seen_.push_back({n, internal, extra.isText() ? extra.asText() : ""});
        });
        ASSERT_TRUE(server_ && !server_->lError);
    }

    // Puts the library's session into a round's settings.
    void enter(const Round& r) {
        ASSERT_TRUE(server_->SetCharset(r.charset)) << describe(r);
        ASSERT_TRUE(server_->Execute("SET SESSION sql_mode = '" + std::string(r.mode) + "'")) << describe(r);
    }

    std::vector<long> codes() const {
        std::vector<long> c;
        for (const auto& r : seen_) c.push_back(r.number);
        return c;
    }

    // The whole table as text, rows in a fixed order, for "nothing else changed" checks.
    std::string snapshot(const std::string& table, const std::string& order, const std::string& columns = "*") {
        std::string s;
        for (const auto& row : raw_.rows("SELECT " + columns + " FROM vardane_wbcond." + table + " ORDER BY " + order)) {
            for (const auto& v : row) s += v + "|";
            s += "\n";
        }
        return s;
    }

    RawConnection raw_;
    std::unique_ptr<TVardaneSrv> server_;
    std::vector<Reported> seen_;
};

}  // namespace

// Two rows that the column's collation takes as equal (letter case, accents, trailing blanks
// under PAD SPACE), in a table without a key: Save and Delete on either one reach that one.
TEST_F(WriteBack, OldValuesFindTheRowWithTheBytesReadNotItsCollationTwin) {
    struct Case {
        const char* column;  // the definition of v
        const char* a;       // the two values (SQL literals over a utf8mb4 connection)
        const char* b;
    };
    const Case cases[] = {
        {"VARCHAR(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci", "'Ann'", "'ANN'"},
        {"VARCHAR(10) CHARACTER SET latin1 COLLATE latin1_swedish_ci", "'Ann'", "'ANN'"},
        {"CHAR(5) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci", "'Ann'", "'ANN'"},
        {"CHAR(5) CHARACTER SET latin1 COLLATE latin1_swedish_ci", "'é'", "'e'"},
        {"VARCHAR(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci", "'é'", "'e'"},
        {"VARCHAR(10) CHARACTER SET latin1 COLLATE latin1_swedish_ci", "'é'", "'e'"},
        {"VARCHAR(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", "'a '", "'a'"},
        {"VARCHAR(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin", "'a '", "'a'"},  // a _bin collation pads too
        {"TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci", "'Ann'", "'ANN'"},
        {"TEXT CHARACTER SET latin1 COLLATE latin1_swedish_ci", "'a '", "'a'"},
        {"JSON", "'[1] '", "'[1]'"},
    };
    for (const Round& round : kRounds) {
        enter(round);
        for (const Case& c : cases) {
            const std::string what = describe(round) + ": " + c.column + " " + c.a + "/" + c.b;
            for (std::int64_t row = 1; row <= 2; ++row) {
                for (const bool save : {true, false}) {
                    raw_.exec("DROP TABLE IF EXISTS vardane_wbcond.blur");
                    raw_.exec("CREATE TABLE vardane_wbcond.blur (v " + std::string(c.column) + ", n INT, KEY (v(3)))");
                    raw_.exec("INSERT INTO vardane_wbcond.blur VALUES (" + std::string(c.a) + ", 1), (" + c.b + ", 1)");
                    const auto hex = raw_.rows("SELECT HEX(v) FROM vardane_wbcond.blur ORDER BY HEX(v)");
                    ASSERT_EQ(hex.size(), 2u) << what;
                    ASSERT_NE(hex[0][0], hex[1][0]) << what;
                    const std::string& target = hex[static_cast<std::size_t>(row - 1)][0];
                    const std::string& twin = hex[static_cast<std::size_t>(2 - row)][0];

                    auto q = server_->Query("SELECT * FROM blur ORDER BY HEX(v)");
                    ASSERT_EQ(q->nRecCount(), 2u) << what;
                    q->GoTo(row);
                    if (save) {
                        ASSERT_EQ(q->FieldPut("n", 2), Value(2)) << what;
                        EXPECT_TRUE(q->Save()) << what << " row " << row;
                        EXPECT_EQ(raw_.scalar("SELECT GROUP_CONCAT(HEX(v)) FROM vardane_wbcond.blur WHERE n = 2"), target)
                            << what << " row " << row;
                        EXPECT_EQ(raw_.scalar("SELECT GROUP_CONCAT(HEX(v)) FROM vardane_wbcond.blur WHERE n = 1"), twin)
                            << what << " row " << row;
                    } else {
                        EXPECT_TRUE(q->Delete()) << what << " row " << row;
                        EXPECT_EQ(raw_.scalar("SELECT GROUP_CONCAT(HEX(v)) FROM vardane_wbcond.blur"), twin)
                            << what << " row " << row;
                    }
                }
            }
        }
    }
    EXPECT_TRUE(seen_.empty());
}

// A text key is compared by its bytes as well: a key that another connection changed to a
// collation twin is no longer the row read, so nothing is written and that is reported.
TEST_F(WriteBack, ATextKeyIsTheKeyAsRead) {
    struct Case {
        const char* column;  // the definition of k
        const char* read;    // the key as read
        const char* beside;  // the key another connection gives the row afterwards
    };
    const Case cases[] = {
        {"VARCHAR(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci PRIMARY KEY", "'ANN'", "'Ann'"},
        {"CHAR(5) CHARACTER SET latin1 COLLATE latin1_swedish_ci PRIMARY KEY", "'e'", "'é'"},
        {"VARCHAR(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci PRIMARY KEY", "'a'", "'a '"},
        {"VARCHAR(10) CHARACTER SET latin1 COLLATE latin1_swedish_ci NULL UNIQUE", "'Ann'", "'ANN'"},
    };
    for (const Round& round : kRounds) {
        enter(round);
        for (const Case& c : cases) {
            const std::string what = describe(round) + ": " + c.column + " " + c.read + " -> " + c.beside;
            raw_.exec("DROP TABLE IF EXISTS vardane_wbcond.tkey");
            raw_.exec("CREATE TABLE vardane_wbcond.tkey (k " + std::string(c.column) + ", n INT)");
            raw_.exec("INSERT INTO vardane_wbcond.tkey VALUES (" + std::string(c.read) + ", 1)");
            auto q = server_->Query("SELECT * FROM tkey");
            ASSERT_NE(q->MakePrimaryKeyWhere(), "") << what;
            q->FieldPut("n", 2);
            EXPECT_TRUE(q->Save()) << what;  // the key as read finds the row
            EXPECT_EQ(raw_.scalar("SELECT n FROM vardane_wbcond.tkey"), "2") << what;

            raw_.exec("UPDATE vardane_wbcond.tkey SET k = " + std::string(c.beside));
            q->FieldPut("n", 3);
            seen_.clear();
            EXPECT_FALSE(q->Save()) << what;
            EXPECT_FALSE(q->Delete()) << what;
            EXPECT_EQ(codes(), (std::vector<long>{kRowNotFound, kRowNotFound})) << what;
            EXPECT_EQ(raw_.scalar("SELECT CONCAT(COUNT(*), ':', MAX(n)) FROM vardane_wbcond.tkey"), "1:2") << what;
            seen_.clear();
        }
    }
}

// Column names that do not stand for themselves bare: a key column whose name reads as a
// condition beside a column that the condition names, and names that are SQL words, hold
// blanks or a backtick, on every kind of condition term (number, text, FLOAT, BIT, NULL).
TEST_F(WriteBack, ColumnNamesAreQuotedInConditions) {
    raw_.exec("DROP TABLE IF EXISTS vardane_wbcond.qk");
    raw_.exec("CREATE TABLE vardane_wbcond.qk (`k OR 1=1 OR k` INT PRIMARY KEY, k INT, v INT)");
    raw_.exec("INSERT INTO vardane_wbcond.qk VALUES (1, 1, 1), (2, 2, 2), (3, 3, 3)");
    auto q = server_->Query("SELECT * FROM qk ORDER BY 1");
    q->GoTo(2);
    EXPECT_EQ(AsciiLower(q->MakePrimaryKeyWhere()), "`k or 1=1 or k`=2");
    q->FieldPut("v", 99);
    EXPECT_TRUE(q->Save());
    EXPECT_EQ(raw_.scalar("SELECT GROUP_CONCAT(v ORDER BY k) FROM vardane_wbcond.qk"), "1,99,3");
    q->GoTo(3);
    EXPECT_TRUE(q->Delete());
    EXPECT_EQ(raw_.scalar("SELECT GROUP_CONCAT(k ORDER BY k) FROM vardane_wbcond.qk"), "1,2");

    // Without a key every column is in the condition.
    auto fill = [&] {
        raw_.exec("DROP TABLE IF EXISTS vardane_wbcond.words");
        raw_.exec("CREATE TABLE vardane_wbcond.words (`order` INT, `two words` VARCHAR(5), `a``b` CHAR(3),"
                  " `desc` FLOAT, `group` BIT(2), `null` INT NULL, `1st` INT, v INT)");
        raw_.exec("INSERT INTO vardane_wbcond.words VALUES (1, 'x', 'y', 1.5, b'01', NULL, 5, 1),"
                  " (1, 'x', 'y', 1.5, b'01', NULL, 5, 1), (2, 'z', 'w', 2.5, b'10', 4, 6, 1)");
    };
    fill();
    const std::string columns = "`order`, `two words`, `a``b`, `desc`, `group` + 0, `null`, `1st`, v";
    auto w = server_->Query("SELECT * FROM words ORDER BY `order`, v");
    EXPECT_EQ(w->MakePrimaryKeyWhere(), "");
    w->FieldPut("v", 9);
    EXPECT_TRUE(w->Save());
    EXPECT_EQ(snapshot("words", "`order`, v", columns),
              "1|x|y|1.5|1|NULL|5|1|\n1|x|y|1.5|1|NULL|5|9|\n2|z|w|2.5|2|4|6|1|\n");
    w->GoBottom();
    ASSERT_EQ(w->FieldGet("order"), Value(2));
    EXPECT_TRUE(w->Delete());
    EXPECT_EQ(snapshot("words", "`order`, v", columns), "1|x|y|1.5|1|NULL|5|1|\n1|x|y|1.5|1|NULL|5|9|\n");
    EXPECT_TRUE(seen_.empty());
}

// A nil that the caller puts into the old copy of the row stands for NULL in the condition,
// as a NULL read does: it finds a row whose value is NULL and not one holding ''.
TEST_F(WriteBack, ANilInTheOldRowIsComparedAsNull) {
    struct Case {
        std::int64_t row;
        bool found;
    };
    const Case cases[] = {{1, true}, {2, false}};  // note NULL, note ''
    for (const Case& c : cases) {
        raw_.exec("DROP TABLE IF EXISTS vardane_wbcond.nils");
        raw_.exec("CREATE TABLE vardane_wbcond.nils (name VARCHAR(10), note VARCHAR(10) NULL)");
        raw_.exec("INSERT INTO vardane_wbcond.nils VALUES ('Ann', NULL), ('Bob', '')");
        auto q = server_->Query("SELECT * FROM nils ORDER BY name");
        q->GoTo(c.row);
        ASSERT_TRUE(q->hOldRow.set("_note", Value()));
        const std::string where = q->BuildDataWhere();
        EXPECT_NE(where.find("note IS NULL"), std::string::npos) << where;
        EXPECT_EQ(where.find("note = "), std::string::npos) << where;
        seen_.clear();
        q->FieldPut("name", "Cy");
        EXPECT_EQ(q->Save(), c.found) << "row " << c.row;
        EXPECT_EQ(raw_.scalar("SELECT COUNT(*) FROM vardane_wbcond.nils WHERE name = 'Cy'"), c.found ? "1" : "0")
            << "row " << c.row;
        if (!c.found) {
            EXPECT_EQ(codes(), (std::vector<long>{kRowNotFound})) << "row " << c.row;
        }
    }
}

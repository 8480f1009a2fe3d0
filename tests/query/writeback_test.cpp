// How the query object's Save and Delete find the row they write to, against the real private
// server: by the bytes read, not by the collation; with every column name the server gives
// quoted where it must be; NULL old values by IS NULL; and the opt-in check that finds a row
// only while it still holds every value read.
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

    // The rows of a table (its columns, or those given) as text in a fixed order, each value
    // followed by "|" and each row by a line break.
    std::string snapshot(const std::string& table, const std::string& order, const std::string& columns = "*",
                         const std::string& where = "TRUE") {
        std::string s;
        for (const auto& row : raw_.rows("SELECT " + columns + " FROM vardane_wbcond." + table + " WHERE " + where +
                                         " ORDER BY " + order)) {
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
                    const std::string target = hex[static_cast<std::size_t>(row - 1)][0] + "|\n";
                    const std::string twin = hex[static_cast<std::size_t>(2 - row)][0] + "|\n";

                    auto q = server_->Query("SELECT * FROM blur ORDER BY HEX(v)");
                    ASSERT_EQ(q->nRecCount(), 2u) << what;
                    q->GoTo(row);
                    if (save) {
                        ASSERT_EQ(q->FieldPut("n", 2), Value(2)) << what;
                        EXPECT_TRUE(q->Save()) << what << " row " << row;
                        EXPECT_EQ(snapshot("blur", "1", "HEX(v)", "n = 2"), target)
                            << what << " row " << row;
                        EXPECT_EQ(snapshot("blur", "1", "HEX(v)", "n = 1"), twin)
                            << what << " row " << row;
                    } else {
                        EXPECT_TRUE(q->Delete()) << what << " row " << row;
                        EXPECT_EQ(snapshot("blur", "1", "HEX(v)"), twin)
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
    EXPECT_EQ(snapshot("qk", "k", "v"), "1|\n99|\n3|\n");
    q->GoTo(3);
    EXPECT_TRUE(q->Delete());
    EXPECT_EQ(snapshot("qk", "k", "k"), "1|\n2|\n");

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

// With the check on, Save and Delete find the row only while every column still holds what
// was read (compared by its bytes); else they report a conflict, write nothing and return
// false. Off (the default), the key alone finds the row.
TEST_F(WriteBack, TheConflictCheckFindsOnlyTheRowAsRead) {
    auto fill = [&] {
        raw_.exec("DROP TABLE IF EXISTS vardane_wbcond.keyed, vardane_wbcond.keyless");
        raw_.exec("CREATE TABLE vardane_wbcond.keyed (id INT PRIMARY KEY, name VARCHAR(10) COLLATE utf8mb4_general_ci,"
                  " n INT NULL)");
        raw_.exec("INSERT INTO vardane_wbcond.keyed VALUES (1, 'Ann', 1), (2, 'Bob', 2)");
        raw_.exec("CREATE TABLE vardane_wbcond.keyless (name VARCHAR(10) COLLATE utf8mb4_general_ci, n INT NULL)");
        raw_.exec("INSERT INTO vardane_wbcond.keyless VALUES ('Ann', 1), ('Bob', 2)");
    };
    struct Case {
        const char* table;
        const char* beside;  // what another connection does after the row was read ("" nothing)
        bool check;
        bool found;
    };
    const Case cases[] = {
        {"keyed", "", true, true},
        {"keyed", "UPDATE vardane_wbcond.keyed SET n = 7 WHERE id = 2", true, true},  // another row
        {"keyed", "UPDATE vardane_wbcond.keyed SET n = 7 WHERE id = 1", true, false},
        {"keyed", "UPDATE vardane_wbcond.keyed SET n = NULL WHERE id = 1", true, false},
        {"keyed", "UPDATE vardane_wbcond.keyed SET name = 'ANN' WHERE id = 1", true, false},
        {"keyed", "UPDATE vardane_wbcond.keyed SET name = 'Ann ' WHERE id = 1", true, false},
        {"keyed", "DELETE FROM vardane_wbcond.keyed WHERE id = 1", true, false},
        {"keyed", "UPDATE vardane_wbcond.keyed SET n = 7 WHERE id = 1", false, true},  // the key alone
        {"keyless", "", true, true},
        {"keyless", "UPDATE vardane_wbcond.keyless SET name = 'ANN' WHERE n = 1", true, false},
    };
    for (const Round& round : kRounds) {
        enter(round);
        for (const Case& c : cases) {
            for (const bool save : {true, false}) {
                const std::string what = describe(round) + ": " + c.table + " [" + c.beside + "] check " +
                                         (c.check ? "on " : "off ") + (save ? "Save" : "Delete");
                fill();
                auto q = server_->Query("SELECT * FROM " + std::string(c.table) + " ORDER BY name");
                EXPECT_FALSE(q->lCheckConflict) << what;  // off unless asked for
                q->lCheckConflict = c.check;
                if (*c.beside) raw_.exec(c.beside);
                const std::string before = snapshot(c.table, "name, n");
                seen_.clear();
                if (save) {
                    q->FieldPut("name", "Cy");
                    EXPECT_EQ(q->Save(), c.found) << what;
                } else {
                    EXPECT_EQ(q->Delete(), c.found) << what;
                }
                if (c.found) {
                    EXPECT_TRUE(seen_.empty()) << what;
                    EXPECT_NE(snapshot(c.table, "name, n"), before) << what;
                } else {
                    EXPECT_EQ(codes(), (std::vector<long>{kRowConflict})) << what;
                    EXPECT_EQ(snapshot(c.table, "name, n"), before) << what;
                    if (save) {
                        EXPECT_EQ(Trim(q->FieldGet("name").asText()), "Cy") << what;  // the change stays
                    }
                }
            }
        }
    }
    EXPECT_EQ(InternalErrorText(kRowConflict), "the row was changed or deleted since it was read; nothing was written");

    // Two query objects on one row: the second Save no longer overwrites the first one's change.
    fill();
    auto first = server_->Query("SELECT * FROM keyed ORDER BY id");
    auto second = server_->Query("SELECT * FROM keyed ORDER BY id");
    first->lCheckConflict = second->lCheckConflict = true;
    first->FieldPut("name", "Cy");
    second->FieldPut("name", "Di");
    seen_.clear();
    EXPECT_TRUE(first->Save());
    EXPECT_FALSE(second->Save());
    EXPECT_EQ(codes(), (std::vector<long>{kRowConflict}));
    EXPECT_EQ(raw_.scalar("SELECT name FROM vardane_wbcond.keyed WHERE id = 1"), "Cy");

    // An expression column has nothing in the table to compare: the check compares the others.
    fill();
    auto computed = server_->Query("SELECT id, name, n + 1 AS next FROM keyed ORDER BY id");
    computed->lCheckConflict = true;
    computed->FieldPut("name", "Ed");
    seen_.clear();
    EXPECT_TRUE(computed->Save());
    EXPECT_TRUE(seen_.empty());
    EXPECT_EQ(raw_.scalar("SELECT name FROM vardane_wbcond.keyed WHERE id = 1"), "Ed");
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

// Accounts and privileges against the real private server: grants that create accounts only
// with a password, quotes in names and passwords, database grants that name one database,
// renames that keep letter case, revokes, drops, the privilege list, and passwords that never
// reach a report.
#include <gtest/gtest.h>

#include <algorithm>

#include "server/admin_support.h"
#include "vardane/codes.h"
#include "vardane/error.h"
#include "vardane/text.h"

using namespace vardane;
using namespace vardane::test;

namespace {

// A text as an SQL literal for the raw connection (default sql_mode: quotes doubled).
std::string lit(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // Both the quote and the backslash are doubled, because the backslash is itself an escape
        // character in the default sql_mode. The name o'neil becomes 'o''neil', and a name that
        // ends in one backslash gets two, so that the closing quote still ends the literal.
        if (c == '\'' || c == '\\') out += c;
        out += c;
    }
    return out + "'";
}

// Fixture for tests of accounts, which belong to the whole server and not to one database. The
// object under test is server_, and raw_ sets up and checks the state on a connection of its own.
// Reports of server_ collect in seen_, those of a login through connectAs in other_. Accounts and
// databases made by a test carry the prefix vardane_usr, which is how cleanUp finds them; a new
// test has to keep to it.
class Users : public testing::Test {
protected:
    // Cleaning comes before the connect as well as in TearDown, so that accounts left by a run
    // that broke off cannot change a result here. A failed connect ends SetUp before host_ is
    // filled.
    void SetUp() override {
        cleanUp();
        server_ = Connect("", RecordInto(seen_));
        ASSERT_FALSE(server_->lError);
        host_ = Address().host;
    }
    // The object under test is released first, so its connection and its recorder into seen_ are
    // gone before the accounts and databases are dropped.
    void TearDown() override {
        server_.reset();
        cleanUp();
    }
    void cleanUp() {
        // The prefix is looked for in the host too, since the rename test uses it as a host name
        // for an account without a user name. The C++ text \\_ reaches the server as \_, a literal
        // underscore in LIKE. The rows are collected before the loop starts, so the drops can use
        // the same connection.
        for (auto& row : raw_.rows("SELECT user, host FROM mysql.user WHERE user LIKE 'vardane\\_usr%' OR "
                                   "host LIKE 'vardane\\_usr%'"))
            raw_.exec("DROP USER " + lit(row[0]) + "@" + lit(row[1]));
        for (auto& row : raw_.rows("SHOW DATABASES LIKE 'vardane\\_usr%'")) raw_.exec("DROP DATABASE " + quoted(row[0]));
        // This name lacks the prefix and so escapes the pattern above. The test of unusual
        // database names creates it.
        raw_.exec("DROP DATABASE IF EXISTS `order`");
    }
    // A name between backticks for the raw connection.
    static std::string quoted(const std::string& name) {
        std::string out = "`";
        for (char c : name) {
            // Inside backticks only the backtick needs doubling: the name a`b becomes `a``b`, and
            // a backslash stays one plain character.
            if (c == '`') out += c;
            out += c;
        }
        return out + "`";
    }
    // The hash form of a password, as the server computes it.
    std::string hashOf(const std::string& password) { return raw_.scalar("SELECT PASSWORD(" + lit(password) + ")"); }
    // An account is the pair of user and host, so the count is 0 or 1. The query runs on raw_ and
    // therefore neither shows up among the statements of server_ nor depends on its sql_mode.
    bool accountExists(const std::string& user, const std::string& host) {
        return raw_.scalar("SELECT COUNT(*) FROM mysql.user WHERE user = " + lit(user) + " AND host = " + lit(host)) == "1";
    }
    // A new server object as that account; lError tells whether it could connect.
    std::unique_ptr<TVardaneSrv> connectAs(const std::string& user, const std::string& password,
                                           const std::string& db = "") {
        // Cleared on each call, so a size check on other_ covers only the latest login and
        // whatever the returned object reports afterwards, such as a refused SelectDB.
        other_.clear();
        const ServerAddress& a = Address();
        return TVardaneSrv::New(a.host, user, password, a.port, 0, db, RecordInto(other_));
    }

    // The session mode of this connection stays at the default even where a test changes the mode
    // of server_. The escaping done by lit depends on that.
    RawConnection raw_;
    std::unique_ptr<TVardaneSrv> server_;
    // These stand after server_ and so are destroyed before it. It is the reset in TearDown that
    // makes sure no recorder outlives its vector.
    std::vector<Reported> seen_, other_;
    std::string host_;
};

}  // namespace

TEST_F(Users, QuotesInNameHostAndPasswordStayValues) {
    StatementLog log(server_->hMysql());
    // The arguments are host, user, password and database; later calls add the create flag, the
    // privileges and the text for the WITH part. The "*" stands for every database.
    ASSERT_TRUE(server_->AddUser(host_, "vardane_usr_o'neil", "p'w d", "*"));
    // In the default mode the quote goes out as a backslash and a quote, one escape in the SQL
    // text. The password appears only in its hash form, which the raw connection computes
    // separately for the comparison.
    EXPECT_EQ(log.fresh().back(), "GRANT ALL PRIVILEGES ON *.* TO 'vardane_usr_o\\'neil'@'" + host_ +
                                      "' IDENTIFIED BY PASSWORD '" + hashOf("p'w d") + "'");
    // A login with the clear password shows that the hash in the grant belongs to it and that the
    // escaped name was stored with its plain quote.
    auto as = connectAs("vardane_usr_o'neil", "p'w d");
    EXPECT_FALSE(as->lError);
    EXPECT_TRUE(as->hMysql());

    // A host with a quote, privileges as a list (folded, joined with ", ").
    ASSERT_TRUE(server_->AddUser("h'st", "vardane_usr_q", "pw", Value(), false, Value{" SELECT", "Insert "}));
    // Elements of a list are trimmed and folded to lower case, so " SELECT" and "Insert " are sent
    // as "select, insert". The nil database of this call gives *.*, just as "*" does.
    EXPECT_EQ(log.fresh().back(),
              "GRANT select, insert ON *.* TO 'vardane_usr_q'@'h\\'st' IDENTIFIED BY PASSWORD '" + hashOf("pw") + "'");
    EXPECT_TRUE(accountExists("vardane_usr_q", "h'st"));
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Users, PasswordKeepsItsBlanks) {
    // Name and password both have outer blanks here, but only the name is trimmed: the account is
    // found without them, while the login below needs the password with them.
    ASSERT_TRUE(server_->AddUser(host_, " vardane_usr_pad ", " pw ", "*"));
    EXPECT_TRUE(accountExists("vardane_usr_pad", host_));
    EXPECT_FALSE(connectAs("vardane_usr_pad", " pw ")->lError);
    EXPECT_TRUE(connectAs("vardane_usr_pad", "pw")->lError);
    // Exactly one report, because connectAs emptied the list before this second login. 1045 is the
    // server's number for access denied.
    ASSERT_EQ(other_.size(), 1u);
    EXPECT_EQ(other_[0].number, 1045);
}

TEST_F(Users, GrantWithoutPasswordNeverCreatesAnAccount) {
    // The session's sql_mode is kept and compared after a refused grant and again after an
    // accepted one, since a grant without a password must leave the session as it found it on both
    // paths.
    const std::string modeBefore = ScalarOn(server_->hMysql(), "SELECT @@SESSION.sql_mode");
    EXPECT_FALSE(server_->AddUser(host_, "vardane_usr_nopw"));
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, 1133);  // no such account
    EXPECT_FALSE(accountExists("vardane_usr_nopw", host_));
    EXPECT_EQ(ScalarOn(server_->hMysql(), "SELECT @@SESSION.sql_mode"), modeBefore);

    // An account that exists takes the grant without a password; its password stays.
    seen_.clear();
    raw_.exec("CREATE USER 'vardane_usr_has'@" + lit(host_) + " IDENTIFIED BY 'pw'");
    StatementLog log(server_->hMysql());
    ASSERT_TRUE(server_->AddUser(Value(), "vardane_usr_has"));  // host: the server object's own
    // The whole log is searched instead of its last entry, because a grant without a password also
    // puts the session's mode back, so the GRANT need not be the final statement.
    bool sent = false;
    for (const std::string& s : log.fresh()) sent = sent || s == "GRANT ALL PRIVILEGES ON *.* TO 'vardane_usr_has'@'" + host_ + "'";
    EXPECT_TRUE(sent);
    // The old password still logs in, which shows that a grant without a password leaves out the
    // IDENTIFIED part and does not set an empty password.
    EXPECT_FALSE(connectAs("vardane_usr_has", "pw")->lError);
    EXPECT_EQ(ScalarOn(server_->hMysql(), "SELECT @@SESSION.sql_mode"), modeBefore);
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Users, DatabaseGrantNamesThatOneDatabaseAndRevokeAndDropTakeItAway) {
    // The two names differ in one character, where the first has an underscore. In the database
    // name of a GRANT an unescaped underscore matches any single character, so vardane_usr_my_db
    // would cover vardane_usr_myxdb as well.
    raw_.exec("CREATE DATABASE vardane_usr_my_db");
    raw_.exec("CREATE DATABASE vardane_usr_myxdb");
    StatementLog log(server_->hMysql());
    ASSERT_TRUE(server_->AddUser(host_, "vardane_usr_g", "pw", "vardane_usr_my_db"));
    // Each underscore of the database name is sent with a backslash before it, inside the
    // backticks. The account name is an ordinary string and keeps its underscores as they are.
    EXPECT_EQ(log.fresh().back(),
              "GRANT ALL PRIVILEGES ON `vardane\\_usr\\_my\\_db`.* TO 'vardane_usr_g'@'" + host_ +
                  "' IDENTIFIED BY PASSWORD '" + hashOf("pw") + "'");
    {
        // The block closes this login before the revoke. The check after the revoke opens a new
        // connection, so it sees the rights as they then stand and not those of an older session.
        auto as = connectAs("vardane_usr_g", "pw");
        ASSERT_FALSE(as->lError);
        EXPECT_TRUE(as->SelectDB("vardane_usr_my_db"));
        EXPECT_FALSE(as->SelectDB("vardane_usr_myxdb"));
        ASSERT_EQ(other_.size(), 1u);
        EXPECT_EQ(other_[0].number, 1044);  // access denied to that database
    }

    ASSERT_TRUE(server_->RevokePrivileges(host_, "vardane_usr_g", "vardane_usr_my_db"));
    // The whole list is compared: fresh() gives what was sent since it was last called, and the
    // grant was already fetched above. REVOKE ALL PRIVILEGES does not include the grant option,
    // hence the second statement for the same level.
    EXPECT_EQ(log.fresh(), (std::vector<std::string>{
                               "REVOKE ALL PRIVILEGES ON `vardane\\_usr\\_my\\_db`.* FROM 'vardane_usr_g'@'" + host_ + "'",
                               "REVOKE GRANT OPTION ON `vardane\\_usr\\_my\\_db`.* FROM 'vardane_usr_g'@'" + host_ + "'"}));
    {
        auto as = connectAs("vardane_usr_g", "pw");
        ASSERT_FALSE(as->lError);  // the account stays, without rights on the database
        EXPECT_FALSE(as->SelectDB("vardane_usr_my_db"));
    }
    // Without a database the revoke goes to *.*, a level apart from the database's own. The blanks
    // around the user name are trimmed, as the expected statements show.
    ASSERT_TRUE(server_->RevokePrivileges(host_, " vardane_usr_g "));  // every database: nothing was granted there
    EXPECT_EQ(log.fresh(), (std::vector<std::string>{"REVOKE ALL PRIVILEGES ON *.* FROM 'vardane_usr_g'@'" + host_ + "'",
                                                     "REVOKE GRANT OPTION ON *.* FROM 'vardane_usr_g'@'" + host_ + "'"}));

    // Unlike the other calls, which take user and host apart, DropUser gets the complete account
    // text with its quotes and the @ between them.
    ASSERT_TRUE(server_->DropUser("'vardane_usr_g'@'" + host_ + "'"));
    EXPECT_FALSE(accountExists("vardane_usr_g", host_));
    EXPECT_TRUE(connectAs("vardane_usr_g", "pw")->lError);
    ASSERT_EQ(other_.size(), 1u);
    EXPECT_TRUE(other_[0].number == 1045 || other_[0].number == 1698) << other_[0].number;  // access denied
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Users, CreateFlagGrantsOnTheDatabaseItCreated) {
    ASSERT_TRUE(server_->AddUser(host_, "vardane_usr_c", "pw", " Vardane_Usr_Created ", true));
    // The database name is trimmed and folded to lower case before it is created. The SelectDB
    // below then succeeds only if the grant named that same folded form.
    EXPECT_EQ(raw_.scalar("SHOW DATABASES LIKE 'vardane\\_usr\\_created'"), "vardane_usr_created");
    auto as = connectAs("vardane_usr_c", "pw");
    ASSERT_FALSE(as->lError);
    EXPECT_TRUE(as->SelectDB("vardane_usr_created"));
    EXPECT_TRUE(other_.empty());
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Users, MissingArgumentsSendNothingAndReportNothing) {
    // Reading the counter is itself a statement the server counts. If this call gives 40, the next
    // one gives 41 when nothing was sent in between, which is why the check below expects before +
    // 1.
    const long before = Questions(server_->hMysql());
    EXPECT_FALSE(server_->AddUser(host_, ""));
    EXPECT_FALSE(server_->AddUser(host_, "  "));
    // An empty text as host is a missing argument, whereas a nil host means the host of the server
    // object, as the grant to an existing account shows.
    EXPECT_FALSE(server_->AddUser("", "vardane_usr_x", "pw"));
    // A blank database name is refused and is not taken for "every database". Only a database left
    // out, nil or given as "*" leads to *.*; widening a blank name to that would grant far more
    // than was asked.
    EXPECT_FALSE(server_->AddUser(host_, "vardane_usr_x", "pw", " "));
    EXPECT_FALSE(server_->RevokePrivileges(host_));
    EXPECT_FALSE(server_->RevokePrivileges(" ", "vardane_usr_x"));
    EXPECT_EQ(Questions(server_->hMysql()), before + 1);
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Users, RenameKeepsTheLetterCaseOfAccountNames) {
    raw_.exec("CREATE USER 'vardane_usr_Bob'@" + lit(host_));
    raw_.exec("CREATE USER 'vardane_usr_bob'@" + lit(host_));
    StatementLog log(server_->hMysql());
    // Two accounts on this host differ only in the case of one letter. If the name were folded,
    // the wrong one would be renamed; the checks below see that the lower-case account stays. The
    // host is carried over to the new name.
    ASSERT_TRUE(server_->RenameUser("vardane_usr_Bob", host_, "vardane_usr_R'ob"));
    EXPECT_EQ(log.fresh().back(),
              "RENAME USER 'vardane_usr_Bob'@'" + host_ + "' TO 'vardane_usr_R\\'ob'@'" + host_ + "'");
    EXPECT_FALSE(accountExists("vardane_usr_Bob", host_));
    EXPECT_TRUE(accountExists("vardane_usr_bob", host_));
    EXPECT_TRUE(accountExists("vardane_usr_R'ob", host_));
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Users, PrivilegeListByKind) {
    // The expected lists come from the server itself, so they fit whatever privileges it knows.
    // Column 0 is the privilege and column 1 its context; a context containing SERVER keeps the
    // privilege out of noServer. Comparing whole vectors checks the order as well.
    std::vector<std::string> all, noServer;
    for (auto& row : raw_.rows("SHOW PRIVILEGES")) {
        all.push_back(AsciiUpper(row[0]));
        if (AsciiUpper(row[1]).find("SERVER") == std::string::npos) noServer.push_back(AsciiUpper(row[0]));
    }
    auto texts = [](const Value& list) {
        std::vector<std::string> out;
        for (const Value& v : list.asArray()) out.push_back(v.asText());
        return out;
    };
    // Kind 4 gives the full list, and a call without a kind leaves out the server privileges. Kind
    // 5 gives an empty list. For kinds 1 and 3 a single known member is checked, as the rest
    // varies with the server.
    EXPECT_EQ(texts(server_->GetPrivileges(4)), all);
    EXPECT_EQ(texts(server_->GetPrivileges()), noServer);
    EXPECT_EQ(server_->GetPrivileges(5).size(), 0u);
    const std::vector<std::string> admin = texts(server_->GetPrivileges(1));
    EXPECT_FALSE(admin.empty());
    EXPECT_NE(std::find(admin.begin(), admin.end(), "SHUTDOWN"), admin.end());
    const std::vector<std::string> tables = texts(server_->GetPrivileges(3));
    EXPECT_NE(std::find(tables.begin(), tables.end(), "ALTER"), tables.end());
    for (const std::string& p : all) EXPECT_EQ(p, std::string(Trim(p)));  // no padding
    EXPECT_TRUE(server_->aQueries().empty());
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Users, PasswordNeverReachesAReport) {
    const std::string pw = "s3cr'et pw";
    // PASSWORD() puts a star before the hex digits. The star is cut off, so the search also finds
    // the hash where it is written without one.
    const std::string hash = hashOf(pw).substr(1);
    // A refused grant: the server's text quotes the statement from the faulty word on (a
    // connection limit beyond the server's range, after the password).
    EXPECT_FALSE(server_->AddUser(host_, "vardane_usr_x", pw, "*", false, Value(), "MAX_USER_CONNECTIONS 2147483648"));
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, 1064);
    EXPECT_FALSE(seen_[0].internal);
    EXPECT_EQ(seen_[0].extra.find("s3cr"), std::string::npos) << seen_[0].extra;
    EXPECT_EQ(seen_[0].extra.find(hash), std::string::npos) << seen_[0].extra;
    // 2147483648 is one more than the largest signed 32-bit number. AddUser lets it through as a
    // plain run of digits, and the server then refuses it. Finding this piece shows that the
    // report keeps the useful part of the server's text while password and hash are absent.
    EXPECT_NE(seen_[0].extra.find("near '2147483648'"), std::string::npos) << seen_[0].extra;
    EXPECT_EQ(server_->ErrorTxt().find("s3cr"), std::string::npos);
    EXPECT_EQ(server_->ErrorTxt().find(hash), std::string::npos);
    EXPECT_TRUE(server_->lError);

    // Without a callback: the error record that the handler gets.
    server_->bOnError = nullptr;
    std::vector<ErrorRecord> raised;
    {
        // The handler copies each record and returns a nil value, after which AddUser returns
        // false and the test goes on. It is in force only inside this block.
        ScopedErrorBlock h([&](const ErrorRecord& r) {
            raised.push_back(r);
            return Value();
        });
        EXPECT_FALSE(server_->AddUser(host_, "vardane_usr_x", pw, "*", false, "SELECT, INSERT",
                                      "GRANT OPTION MAX_USER_CONNECTIONS 4294967296"));
        // The limit has twenty digits, more than an unsigned 64-bit number can hold, while the
        // call before uses 4294967296, which is 2 to the power of 32. The two calls thus differ in
        // database, privileges and size of the faulty number.
        EXPECT_FALSE(server_->AddUser(host_, "vardane_usr_x", pw, "vardanedb", false, Value(),
                                      "max_user_connections 99999999999999999999"));
    }
    ASSERT_EQ(raised.size(), 2u);
    for (const ErrorRecord& r : raised) {
        EXPECT_EQ(*r.SubSystem, "MYSQL");
        EXPECT_EQ(*r.SubCode, 1064);
        EXPECT_EQ(ErrorMessage(r).find("s3cr"), std::string::npos) << ErrorMessage(r);
        EXPECT_EQ(ErrorMessage(r).find(hash), std::string::npos) << ErrorMessage(r);
    }
    EXPECT_FALSE(accountExists("vardane_usr_x", host_));

    // The connection goes on as before.
    server_->bOnError = RecordInto(seen_);
    // The list still holds the report of the first refused grant, so it is emptied before the next
    // check that nothing was reported.
    seen_.clear();
    EXPECT_TRUE(server_->AddUser(host_, "vardane_usr_x", pw));
    EXPECT_TRUE(seen_.empty());
    EXPECT_FALSE(connectAs("vardane_usr_x", pw)->lError);
}

TEST_F(Users, PasswordStaysOutOfTheDefaultReport) {
    // The default handler writes the report with its calling chain on standard error and ends
    // the program (here: the routine that RunMain runs).
    const std::string pw = "s3cr'et pw";
    // Capturing has to start before RunMain, since the report is written while the routine runs,
    // and has to be collected before the checks below.
    testing::internal::CaptureStderr();
    const int code = RunMain([&] {
        // No recorder is passed here, unlike in SetUp, so the error goes to the default handler.
        auto s = Connect("");
        (void)s->AddUser(host_, "vardane_usr_y", pw, "*", false, Value(), "MAX_USER_CONNECTIONS 2147483648");
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    // This shows that the report was really written. On an empty text the two searches below would
    // pass without proving anything.
    EXPECT_NE(err.find("MYSQL/1064"), std::string::npos) << err;
    EXPECT_EQ(err.find("s3cr"), std::string::npos) << err;
    EXPECT_EQ(err.find(hashOf(pw).substr(1)), std::string::npos) << err;
}

TEST_F(Users, QuotesStayValuesWithoutBackslashEscapes) {
    // In this mode a backslash is an ordinary character, so a quote can only be escaped by
    // doubling it. The names and passwords below contain a quote and end in a backslash, which
    // covers both differences.
    ASSERT_TRUE(server_->Execute("SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES,STRICT_TRANS_TABLES'"));
    // The mode is read back instead of reusing the text just set, because the server may list the
    // modes in its own order. The later comparison then sets the server's text against the
    // server's text.
    const std::string mode = ScalarOn(server_->hMysql(), "SELECT @@SESSION.sql_mode");
    ASSERT_TRUE(server_->AddUser(host_, "vardane_usr_nb'x\\", "p'w\\", "*"));
    EXPECT_TRUE(accountExists("vardane_usr_nb'x\\", host_));
    EXPECT_FALSE(connectAs("vardane_usr_nb'x\\", "p'w\\")->lError);
    // The grant without a password puts the session's mode back as it was.
    EXPECT_FALSE(server_->AddUser(host_, "vardane_usr_nb2"));
    EXPECT_EQ(ScalarOn(server_->hMysql(), "SELECT @@SESSION.sql_mode"), mode);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, 1133);
    EXPECT_TRUE(server_->RenameUser("vardane_usr_nb'x\\", host_, "vardane_usr_nb'y"));
    EXPECT_TRUE(accountExists("vardane_usr_nb'y", host_));
    EXPECT_TRUE(server_->RevokePrivileges(host_, "vardane_usr_nb'y"));
    // Still only the report of the grant without a password: the rename and the revoke in this
    // mode added none.
    EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(Users, PrivilegesOtherThanPrivilegeNamesAreRefusedAndNothingIsSent) {
    raw_.exec("CREATE USER 'vardane_usr_p'@" + lit(host_));
    // The entries cover comments, separators, unknown or doubled words, broken column lists and
    // list elements that are blank or not text. The last one is built with an explicit length of
    // 14, because a plain C string would end at the zero byte and arrive as a valid SELECT.
    const Value hostile[] = {
        // The account statement of the report, as one element of a list.
        Value{"select on *.* to 'vardane_usr_hevil'@'%' identified by 'x' with grant option -- "},
        "SELECT ON *.* TO 'vardane_usr_hevil'@'%' IDENTIFIED BY 'x' -- ",
        "SELECT; CREATE USER 'vardane_usr_hevil'@'%'",
        "SELECT -- x",
        "SELECT # x",
        "SELECT /*!, SUPER */",
        "SELECT, BOGUS",
        "PROXY",
        "ALL, SELECT",
        "ALL PRIVILEGES (a)",
        "SUPER (a)",          // a column list on a privilege without columns
        "SELECT (a.b)",       // a qualified column
        "SELECT (a`)",
        "SELECT (`a)",        // an open quote
        "SELECT (`a``) ON *.* TO 'vardane_usr_hevil'@'%' -- )",
        "SELECT (`a`) ON *.* TO 'vardane_usr_hevil'@'%' -- ",
        "SELECT ()",
        "SELECT (``)",
        "SELECT (a,)",
        "SELECT (a) (b)",
        "SELECT (a",
        "SELECT,",
        ", SELECT",
        "SELECT INSERT",
        "",
        "   ",
        Value{"SELECT", ""},
        Value{"SELECT", Value(5)},
        Value::array(),
        Value(std::string("SELECT\0, SUPER", 14)),
    };
    // Every entry goes through three calls: a grant with a password, a grant that would create a
    // database, and a revoke. The create flag matters, since the privileges have to be checked
    // before the database is made. An empty text is refused too; only a nil value means all
    // privileges.
    for (const Value& privileges : hostile) {
        SCOPED_TRACE(privileges.isText() ? privileges.asText() : "(a list)");
        seen_.clear();
        const long before = Questions(server_->hMysql());
        EXPECT_FALSE(server_->AddUser(host_, "vardane_usr_p", "pw", "*", false, privileges));
        EXPECT_FALSE(server_->AddUser(host_, "vardane_usr_p", Value(), "vardane_usr_pdb", true, privileges));
        EXPECT_FALSE(server_->RevokePrivileges(host_, "vardane_usr_p", "*", privileges));
        EXPECT_EQ(Questions(server_->hMysql()), before + 1);  // only the count itself
        ASSERT_EQ(seen_.size(), 3u);
        for (const Reported& r : seen_) {
            EXPECT_EQ(r.number, kNotAnIdentifier);
            EXPECT_TRUE(r.internal);
        }
    }
    EXPECT_FALSE(accountExists("vardane_usr_hevil", "%"));
    EXPECT_EQ(raw_.scalar("SHOW DATABASES LIKE 'vardane\\_usr\\_pdb'"), "");
    EXPECT_EQ(raw_.rows("SHOW GRANTS FOR 'vardane_usr_p'@" + lit(host_)).size(), 1u);  // USAGE only
}

TEST_F(Users, PrivilegeNamesGoIntoTheStatementAsPrivileges) {
    raw_.exec("CREATE USER 'vardane_usr_v'@" + lit(host_) + " IDENTIFIED BY 'pw'");
    const std::string account = " ON *.* TO 'vardane_usr_v'@'" + host_ + "'";
    struct Case {
        Value privileges;
        std::string sent;   // the privilege text of the statements
        long refused;       // the server's answer to the grant (0: accepted)
    };
    // Text and list are treated differently: the list is folded to lower case, the text keeps its
    // letters. In both, runs of blanks, tabs and line ends shrink to one blank and the separator
    // becomes a comma and a blank, so "Select,Insert ,\tUPDATE" gives "Select, Insert, UPDATE". In
    // column lists `n` loses its backticks, while `order`, a reserved word, keeps them.
    const Case cases[] = {
        {Value(), "ALL PRIVILEGES", 0},
        {"select", "select", 0},
        {Value{" SELECT", "Insert "}, "select, insert", 0},
        {"Select,Insert ,\tUPDATE", "Select, Insert, UPDATE", 0},
        {"show\tview,  create   temporary\ntables", "show view, create temporary tables", 0},
        {"GRANT OPTION, LOCK TABLES, DELETE HISTORY", "GRANT OPTION, LOCK TABLES, DELETE HISTORY", 0},
        {"READ_ONLY ADMIN, REPLICATION SLAVE ADMIN, SLAVE MONITOR", "READ_ONLY ADMIN, REPLICATION SLAVE ADMIN, SLAVE MONITOR", 0},
        {"all", "all", 0},
        // Column lists: names plain or quoted, written as the dump writes names. A grant on
        // every table takes none: the server refuses it (1144), but as a privilege list.
        {"SELECT (a, `b c`, `x``y`, `order`), UPDATE(`n`)", "SELECT (a, `b c`, `x``y`, `order`), UPDATE (n)", 1144},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        seen_.clear();
        StatementLog log(server_->hMysql());
        // AddUser must return true exactly for the cases with refused 0. For the column lists the
        // statement is still found in the log, so it was the server that turned them down and not
        // the check before sending.
        EXPECT_EQ(server_->AddUser(host_, "vardane_usr_v", Value(), "*", false, c.privileges), c.refused == 0);
        const std::vector<std::string> sent = log.fresh();
        EXPECT_NE(std::find(sent.begin(), sent.end(), "GRANT " + c.sent + account), sent.end());
        if (c.refused == 0) {
            EXPECT_TRUE(seen_.empty());
        } else {
            ASSERT_EQ(seen_.size(), 1u);
            EXPECT_EQ(seen_[0].number, c.refused);
        }
    }
    EXPECT_FALSE(connectAs("vardane_usr_v", "pw")->lError);  // the password stays
}

TEST_F(Users, RevokingAllPrivilegesTakesTheGrantOptionToo) {
    raw_.exec("CREATE DATABASE vardane_usr_go");
    raw_.exec("CREATE USER 'vardane_usr_r'@" + lit(host_) + " IDENTIFIED BY 'pw'");
    const std::string account = "'vardane_usr_r'@" + lit(host_);
    // Joins all lines of SHOW GRANTS into one text, so a single search covers the global level and
    // each database level together.
    auto grants = [&] {
        std::string all;
        for (auto& row : raw_.rows("SHOW GRANTS FOR " + account)) all += row[0] + "\n";
        return all;
    };
    struct Case {
        std::string level;     // "*" or the database
        std::string granted;   // what the account holds there before the revoke
        Value privileges;      // the revoke's privileges
        bool grantOptionStays;
    };
    // The grant option has to go when the privileges are left out or name all of them, in either
    // spelling. Naming single privileges keeps it, even in the last case, where SELECT was the
    // only privilege held.
    const Case cases[] = {
        {"*", "SELECT, INSERT", Value(), false},
        {"vardane_usr_go", "SELECT, INSERT", Value(), false},
        {"*", "SELECT", "ALL", false},
        {"vardane_usr_go", "SELECT", Value{"all privileges"}, false},
        {"vardane_usr_go", "USAGE", Value(), false},   // the grant option alone
        {"vardane_usr_go", "SELECT, INSERT", "SELECT", true},  // not all: the option stays
        {"*", "SELECT", "INSERT, SELECT", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level + " / " + c.granted);
        // (The database quoted with its wildcard escaped, as the library names it.)
        const std::string on = c.level == "*" ? "*" : "`vardane\\_usr\\_go`";
        // Each case starts by granting with the option, and the next line makes sure it is there;
        // otherwise its absence after the revoke would say nothing.
        raw_.exec("GRANT " + c.granted + " ON " + on + ".* TO " + account + " WITH GRANT OPTION");
        ASSERT_NE(grants().find("WITH GRANT OPTION"), std::string::npos) << grants();
        EXPECT_TRUE(server_->RevokePrivileges(host_, "vardane_usr_r", c.level, c.privileges));
        const std::string after = grants();
        EXPECT_EQ(after.find("WITH GRANT OPTION") != std::string::npos, c.grantOptionStays) << after;
        EXPECT_EQ(after.find("SELECT"), std::string::npos) << after;
        // Takes the account back to nothing at every level. Without this, an option kept by one
        // case would still show up in the grants of the next.
        raw_.exec("REVOKE ALL PRIVILEGES, GRANT OPTION FROM " + account);
    }
    // Privileges without the grant option: both statements are sent, the second finds nothing
    // to take (1141), and that is no error of the revoke.
    raw_.exec("GRANT SELECT ON `vardane\\_usr\\_go`.* TO " + account);
    EXPECT_TRUE(server_->RevokePrivileges(host_, "vardane_usr_r", "vardane_usr_go"));
    EXPECT_FALSE(server_->lError);
    EXPECT_EQ(grants().find("vardane_usr_go"), std::string::npos) << grants();
    // Nothing granted at that level at all: the server's 1141 for the revoke itself.
    EXPECT_FALSE(server_->RevokePrivileges(host_, "vardane_usr_r", "vardane_usr_go"));
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, 1141);
    seen_.clear();
    EXPECT_FALSE(connectAs("vardane_usr_r", "pw")->lError);
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Users, PasswordIsUsedExactlyAsGiven) {
    raw_.exec("CREATE USER 'vardane_usr_b'@" + lit(host_) + " IDENTIFIED BY 'old'");
    // Each password in turn on the same account; it logs in with that one and no other.
    const std::string passwords[] = {"   ", " ", "\t", " x ", "x  ", "\tx", "p\xC3\xA4ss w\xC3\xB6rt \xE2\x82\xAC"};
    // Holds the password set last, so each round can check that the former one stopped working. It
    // starts with the one the account was created with.
    std::string previous = "old";
    for (const std::string& pw : passwords) {
        SCOPED_TRACE("[" + pw + "]");
        EXPECT_TRUE(server_->AddUser(host_, "vardane_usr_b", pw, "*", false, "SELECT"));
        EXPECT_FALSE(connectAs("vardane_usr_b", pw)->lError);
        EXPECT_TRUE(connectAs("vardane_usr_b", previous)->lError);
        const std::string trimmed(Trim(pw));
        // Only a password that changes by trimming gets this check; otherwise the login would use
        // the right password and succeed. For passwords made of blanks or a tab alone the trimmed
        // form is empty, so this also shows that no empty password was set.
        if (trimmed != pw) {
            EXPECT_TRUE(connectAs("vardane_usr_b", trimmed)->lError);
        }
        previous = pw;
    }
    // The bytes as given, whatever the connection's character set: Latin-1 bytes on a latin1
    // connection log in as those bytes.
    ASSERT_TRUE(server_->SetCharset("latin1"));
    // Here ä is the single byte E4. The same text in UTF-8 has the two bytes C3 A4 and must fail
    // below, which shows that the bytes are hashed without conversion to or from the connection's
    // character set.
    const std::string latin1 = "p\xE4ss \xF6";
    EXPECT_TRUE(server_->AddUser(host_, "vardane_usr_b", latin1, "*", false, "SELECT"));
    EXPECT_FALSE(connectAs("vardane_usr_b", latin1)->lError);
    EXPECT_TRUE(connectAs("vardane_usr_b", "p\xC3\xA4ss \xC3\xB6")->lError);
    previous = latin1;
    EXPECT_TRUE(seen_.empty());

    // A zero byte: no client could send that password. Refused, nothing sent.
    const long before = Questions(server_->hMysql());
    // The explicit lengths keep the zero byte in the string. The second call also asks for a new
    // account and a new database, and the checks below find neither, so the password is checked
    // before anything is created.
    EXPECT_FALSE(server_->AddUser(host_, "vardane_usr_b", std::string("ab\0cd", 5)));
    EXPECT_FALSE(server_->AddUser(host_, "vardane_usr_nul", std::string("\0", 1), "vardane_usr_nuldb", true));
    EXPECT_EQ(Questions(server_->hMysql()), before + 1);
    ASSERT_EQ(seen_.size(), 2u);
    for (const Reported& r : seen_) {
        EXPECT_EQ(r.number, kBadArgument);
        EXPECT_TRUE(r.internal);
        EXPECT_NE(r.extra.find("zero byte"), std::string::npos) << r.extra;
    }
    EXPECT_FALSE(accountExists("vardane_usr_nul", host_));
    EXPECT_EQ(raw_.scalar("SHOW DATABASES LIKE 'vardane\\_usr\\_nuldb'"), "");
    // The refused calls left the account alone: the Latin-1 password set before them still logs
    // in.
    EXPECT_FALSE(connectAs("vardane_usr_b", previous)->lError);
}

TEST_F(Users, NoLogOfTheServerHoldsThePassword) {
    // The server's general log, into its table for the length of the test.
    const std::string output = raw_.scalar("SELECT @@GLOBAL.log_output");
    const std::string general = raw_.scalar("SELECT @@GLOBAL.general_log");
    // The log is switched off before it is emptied and moved to the table, so it holds only what
    // runs from the moment it is switched on again.
    raw_.exec("SET GLOBAL general_log = 0");
    raw_.exec("TRUNCATE mysql.general_log");
    raw_.exec("SET GLOBAL log_output = 'TABLE'");
    raw_.exec("SET GLOBAL general_log = 1");
    // Puts the server-wide log settings back in a destructor, so this also happens when an ASSERT
    // leaves the test early. The log is stopped and emptied first, then the output is restored and
    // the on/off setting last. That setting is a bare 0 or 1 and needs no quotes.
    struct Restore {
        RawConnection& raw;
        std::string output, general;
        ~Restore() {
            raw.exec("SET GLOBAL general_log = 0");
            raw.exec("TRUNCATE mysql.general_log");
            raw.exec("SET GLOBAL log_output = " + lit(output));
            raw.exec("SET GLOBAL general_log = " + general);
        }
    } restore{raw_, output, general};

    // The first password has a quote and the second a backslash and outer blanks, so each would
    // need escaping if it were sent as text in the mode it is used under.
    const std::string first = "Clear'Text 1", second = "  Clear\\Text 2 ";
    // A new account, the password of an existing one, each with and without backslash escapes.
    ASSERT_TRUE(server_->AddUser(host_, "vardane_usr_log", first, "*", false, "SELECT"));
    ASSERT_TRUE(server_->Execute("SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'"));
    ASSERT_TRUE(server_->AddUser(host_, "vardane_usr_log", second, "*", false, "SELECT"));
    // Stopped before the table is read, so the reading query and the logins further down add no
    // rows.
    raw_.exec("SET GLOBAL general_log = 0");

    long grants = 0;
    for (auto& row : raw_.rows("SELECT argument FROM mysql.general_log")) {
        const std::string& statement = row[0];
        if (statement.find("vardane_usr_log") != std::string::npos && statement.rfind("GRANT", 0) == 0) ++grants;
        // Fragments without quote or backslash are searched for, not whole passwords. Escaping
        // would change the whole text in a statement, while these pieces would still stand there
        // unaltered.
        for (const std::string& secret : {std::string("Clear"), std::string("Text 1"), std::string("Text 2")})
            EXPECT_EQ(statement.find(secret), std::string::npos) << statement;
    }
    EXPECT_EQ(grants, 2);  // the log did see both grants
    EXPECT_FALSE(connectAs("vardane_usr_log", second)->lError);
    EXPECT_TRUE(connectAs("vardane_usr_log", first)->lError);
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Users, AServerThatMustSeeThePasswordRefusesTheHashAndGetsNoClearText) {
    // A password check plugin with strict_password_validation (on by default): the server
    // takes no hash. The grant is refused and reported; the password is not sent in clear.
    if (ScalarOn(server_->hMysql(), "INSTALL SONAME 'simple_password_check'").rfind("<failed", 0) == 0)
        GTEST_SKIP() << "simple_password_check cannot be installed on this server";
    // Declared only after the plugin was installed, so a skip above has nothing to undo, while the
    // skip below and a failed ASSERT still remove it. A plugin left behind would make the grants
    // of other tests fail.
    struct Uninstall {
        RawConnection& raw;
        ~Uninstall() { raw.exec("UNINSTALL SONAME 'simple_password_check'"); }
    } uninstall{raw_};
    if (raw_.scalar("SELECT @@GLOBAL.strict_password_validation") != "1")
        GTEST_SKIP() << "strict_password_validation is off";
    // Long, with letters of both cases, digits and other marks, so a refusal cannot be put down to
    // a poor password. What remains is that the server was given a hash.
    const std::string pw = "Str0ng-Pa55word!";
    StatementLog log(server_->hMysql());
    EXPECT_FALSE(server_->AddUser(host_, "vardane_usr_sv", pw));
    ASSERT_EQ(seen_.size(), 1u);
    // 1290 is the server's own number for a statement that one of its options does not allow, and
    // so internal is false: the grant was sent and refused there.
    EXPECT_EQ(seen_[0].number, 1290);
    EXPECT_FALSE(seen_[0].internal);
    EXPECT_FALSE(accountExists("vardane_usr_sv", host_));
    for (const std::string& s : log.fresh()) EXPECT_EQ(s.find("Pa55"), std::string::npos) << s;
}

TEST_F(Users, WithTextOtherThanGrantOptionsIsRefusedAndNothingIsSent) {
    // A connection that runs every statement of a text: a second statement would run.
    const ServerAddress& a = Address();
    auto multi = TVardaneSrv::New(a.host, a.user, a.password, a.port, CLIENT_MULTI_STATEMENTS, "", RecordInto(seen_));
    ASSERT_FALSE(multi->lError);
    raw_.exec("CREATE USER 'vardane_usr_w'@" + lit(host_) + " IDENTIFIED BY 'pw'");
    // Apart from GRANT OPTION, an option is a known name followed by a number. The count options
    // take plain digits, so 5 passes, while 5x, -1, 0x10, 1e3 and 1.5 do not. MAX_STATEMENT_TIME
    // also takes one decimal point, as in 0.5, but neither a lone point nor 1.2.3.
    const Value hostile[] = {
        "GRANT OPTION; CREATE USER 'vardane_usr_hevil'@'%' IDENTIFIED BY 'x'",
        "GRANT OPTION; CREATE DATABASE vardane_usr_wdb",
        "MAX_QUERIES_PER_HOUR 5;CREATE DATABASE vardane_usr_wdb",
        "GRANT OPTION -- x",
        "GRANT OPTION # x",
        "GRANT OPTION /* x */",
        "GRANT /*!OPTION*/",
        "GRANT OPTION, MAX_USER_CONNECTIONS 3",  // no commas between options
        "GRANT", "OPTION", "GRANT OPTIONS", "GRANTOPTION", "ADMIN OPTION", "BOGUS OPTION",
        "MAX_QUERIES_PER_HOUR", "MAX_QUERIES_PER_HOUR5", "MAX_QUERIES_PER_HOUR 5x", "MAX_QUERIES_PER_HOUR -1",
        "MAX_QUERIES_PER_HOUR 0x10", "MAX_QUERIES_PER_HOUR 1e3", "MAX_QUERIES_PER_HOUR 1.5",
        "MAX_USER_CONNECTIONS '3'", "MAX_USER_CONNECTIONS @x", "MAX_USER_CONNECTIONS (SELECT 1)",
        "MAX_STATEMENT_TIME .", "MAX_STATEMENT_TIME 1.2.3", "MAX_STATEMENT_TIME 5s", "MAX_STATEMENT_TIME 1e3",
        "MAX_STATEMENT_TIME", "MAX_UPDATES_PER_HOUR 1 MAX_CONNECTIONS_PER_HOUR",
        Value(std::string("GRANT OPTION\0; CREATE DATABASE vardane_usr_wdb", 45)),
    };
    for (const Value& with : hostile) {
        SCOPED_TRACE(with.asText());
        seen_.clear();
        const long before = Questions(multi->hMysql());
        EXPECT_FALSE(multi->AddUser(host_, "vardane_usr_w", "pw", "*", false, "SELECT", with));
        // The create flag is set, so the WITH text has to be checked before the database is
        // created. The search for that database after the loop relies on this call.
        EXPECT_FALSE(multi->AddUser(host_, "vardane_usr_w", Value(), "vardane_usr_wdb", true, "SELECT", with));
        EXPECT_EQ(Questions(multi->hMysql()), before + 1);  // only the count itself
        ASSERT_EQ(seen_.size(), 2u);
        for (const Reported& r : seen_) {
            EXPECT_EQ(r.number, kNotAnIdentifier);
            EXPECT_TRUE(r.internal);
        }
    }
    // If a text had run as several statements, unread results would still be waiting on the
    // connection and this statement would fail.
    EXPECT_TRUE(multi->Execute("DO 1"));  // the connection is in step
    EXPECT_FALSE(accountExists("vardane_usr_hevil", "%"));
    EXPECT_EQ(raw_.scalar("SHOW DATABASES LIKE 'vardane\\_usr\\_wdb'"), "");
    EXPECT_EQ(raw_.rows("SHOW GRANTS FOR 'vardane_usr_w'@" + lit(host_)).size(), 1u);  // USAGE only
}

TEST_F(Users, GrantOptionsAreSentNormalisedAndTakeEffect) {
    const std::string account = "'vardane_usr_w'@" + lit(host_);
    struct Case {
        Value with;
        std::string sent;                 // the WITH part of the statement ("": none)
        std::vector<std::string> shown;   // what SHOW GRANTS then holds
    };
    // Names are written in upper case, gaps shrink to one blank, and the order of the input stays.
    // " max_queries_per_hour\t7 \n Max_Updates_Per_Hour  8 " becomes "MAX_QUERIES_PER_HOUR 7
    // MAX_UPDATES_PER_HOUR 8". A blank text counts as no options, whereas blank privileges are
    // refused. The time is sent as given, 0.5, and the server shows it with six decimals.
    const Case cases[] = {
        {Value(), "", {}},
        {"  \t", "", {}},
        {"grant option", " WITH GRANT OPTION", {"WITH GRANT OPTION"}},
        {" max_queries_per_hour\t7 \n Max_Updates_Per_Hour  8 ", " WITH MAX_QUERIES_PER_HOUR 7 MAX_UPDATES_PER_HOUR 8",
         {"MAX_QUERIES_PER_HOUR 7", "MAX_UPDATES_PER_HOUR 8"}},
        {"MAX_CONNECTIONS_PER_HOUR 9 max_user_connections 3 MAX_STATEMENT_TIME 0.5 Grant  Option",
         " WITH MAX_CONNECTIONS_PER_HOUR 9 MAX_USER_CONNECTIONS 3 MAX_STATEMENT_TIME 0.5 GRANT OPTION",
         {"WITH GRANT OPTION", "MAX_CONNECTIONS_PER_HOUR 9", "MAX_USER_CONNECTIONS 3", "MAX_STATEMENT_TIME 0.500000"}},
        {"MAX_STATEMENT_TIME 12", " WITH MAX_STATEMENT_TIME 12", {"MAX_STATEMENT_TIME 12.000000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        seen_.clear();
        // A new account for each case, because limits and the grant option stay with an account
        // and would otherwise appear in the grants of the next case.
        raw_.exec("CREATE USER " + account + " IDENTIFIED BY 'pw'");
        StatementLog log(server_->hMysql());
        EXPECT_TRUE(server_->AddUser(host_, "vardane_usr_w", Value(), "*", false, "SELECT", c.with));
        const std::vector<std::string> sent = log.fresh();
        EXPECT_NE(std::find(sent.begin(), sent.end(), "GRANT SELECT ON *.* TO " + account + c.sent), sent.end());
        std::string grants;
        for (auto& row : raw_.rows("SHOW GRANTS FOR " + account)) grants += row[0] + "\n";
        for (const std::string& part : c.shown) EXPECT_NE(grants.find(part), std::string::npos) << grants;
        // Without options not even the word WITH may appear, so neither the grant option nor a
        // limit came along unasked.
        if (c.shown.empty()) {
            EXPECT_EQ(grants.find("WITH"), std::string::npos) << grants;
        }
        EXPECT_TRUE(seen_.empty());
        raw_.exec("DROP USER " + account);
    }
}

TEST_F(Users, DatabaseGrantNamesThatOneDatabaseWhateverItsName) {
    struct Case {
        std::string name;       // the database of the grant
        std::string neighbour;  // another database it must not reach ("": none)
    };
    // Each neighbour is a name the grant would reach if the database name were misread. With the
    // underscore as a wildcard, vardane_usr_a.b would match vardane_usrxa.b; with the percent sign
    // as one, vardane_usr%p would match vardane_usrxyzp. Split at its dot, vardane_usr.b would
    // mean the database vardane_usr.
    const Case cases[] = {
        {"order", ""},                                          // a reserved word
        {"vardane_usr with space", "vardane_usrxwith space"},
        {"vardane_usr.b", "vardane_usr"},                        // a dot: one name, not database.table
        {"vardane_usr_a.b", "vardane_usrxa.b"},
        {"vardane_usr%p", "vardane_usrxyzp"},                   // the other wildcard
        {"vardane_usr`q", ""},
    };
    // All databases exist before the first grant, so a refused SelectDB on a neighbour means
    // missing rights and not a missing database.
    for (const Case& c : cases) {
        raw_.exec("CREATE DATABASE " + quoted(c.name));
        if (!c.neighbour.empty()) raw_.exec("CREATE DATABASE " + quoted(c.neighbour));
    }
    raw_.exec("CREATE USER 'vardane_usr_d'@" + lit(host_) + " IDENTIFIED BY 'pw'");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen_.clear();
        // The blanks put around the name are trimmed, while a blank within it, as in the second
        // case, belongs to the name.
        EXPECT_TRUE(server_->AddUser(host_, "vardane_usr_d", Value(), " " + c.name + " ", false, "SELECT"));
        {
            auto as = connectAs("vardane_usr_d", "pw");
            ASSERT_FALSE(as->lError);
            EXPECT_TRUE(as->SelectDB(c.name));
            if (!c.neighbour.empty()) {
                EXPECT_FALSE(as->SelectDB(c.neighbour));
                ASSERT_EQ(other_.size(), 1u);
                EXPECT_EQ(other_[0].number, 1044);  // access denied to that database
            }
        }
        // The grant is one row for that database, and the revoke takes exactly it away.
        const auto rows = raw_.rows("SELECT Db FROM mysql.db WHERE User = 'vardane_usr_d'");
        // One row per case holds only because the revoke of the case before removed its own row
        // completely.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_TRUE(server_->RevokePrivileges(host_, "vardane_usr_d", c.name));
        EXPECT_TRUE(raw_.rows("SELECT Db FROM mysql.db WHERE User = 'vardane_usr_d'").empty());
        {
            auto as = connectAs("vardane_usr_d", "pw");
            ASSERT_FALSE(as->lError);
            EXPECT_FALSE(as->SelectDB(c.name));
        }
        EXPECT_TRUE(seen_.empty());
    }
    // On the normal path the databases go here. If an ASSERT ends the test earlier, cleanUp drops
    // them, as the names have the prefix or are the one it lists by itself.
    for (const Case& c : cases) {
        raw_.exec("DROP DATABASE " + quoted(c.name));
        if (!c.neighbour.empty()) raw_.exec("DROP DATABASE " + quoted(c.neighbour));
    }

    // A backslash (the escape character of a grant's database) or a zero byte: no such name
    // can be granted. Refused, nothing sent.
    const std::string refused[] = {"vardane_usr\\_x", "vardane_usr\\", std::string("vardane_usr\0x", 13), " "};
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        seen_.clear();
        const long before = Questions(server_->hMysql());
        EXPECT_FALSE(server_->RevokePrivileges(host_, "vardane_usr_d", name));
        // A blank name is left out for AddUser, which returns false without a report in that case,
        // as the test of missing arguments shows. RevokePrivileges does report it, hence one
        // report for the blank name and two for the others.
        if (!IsBlank(name)) {
            EXPECT_FALSE(server_->AddUser(host_, "vardane_usr_d", "pw", name, true, "SELECT"));
        }
        EXPECT_EQ(Questions(server_->hMysql()), before + 1);
        ASSERT_EQ(seen_.size(), IsBlank(name) ? 1u : 2u);
        for (const Reported& r : seen_) EXPECT_EQ(r.number, kNotAnIdentifier);
    }
    EXPECT_TRUE(raw_.rows("SELECT Db FROM mysql.db WHERE User = 'vardane_usr_d'").empty());
}

TEST_F(Users, RenameTakesTextAccountNamesOnly) {
    // The anonymous account of a host, which an empty or missing name would stand for.
    raw_.exec("CREATE USER ''@'vardane_usr_anon'");
    raw_.exec("CREATE USER 'vardane_usr_z'@'vardane_usr_anon'");
    struct Case {
        Value user, host, newUser;
        long refused;  // 0: false without a report
    };
    // Two kinds of refusal: a value that is not text (nil, a number, a logical) is reported as
    // kBadArgument, and an empty or blank text only returns false. A nil host is refused here,
    // while AddUser takes it for the host of the server object.
    const Case cases[] = {
        {Value(), "vardane_usr_anon", "vardane_usr_got", kBadArgument},
        {"", "vardane_usr_anon", "vardane_usr_got", 0},
        {"  ", "vardane_usr_anon", "vardane_usr_got", 0},
        {"vardane_usr_z", "vardane_usr_anon", Value(), kBadArgument},
        {"vardane_usr_z", "vardane_usr_anon", " ", 0},
        {"vardane_usr_z", Value(), "vardane_usr_got", kBadArgument},
        {"vardane_usr_z", "", "vardane_usr_got", 0},
        {Value(5), "vardane_usr_anon", "vardane_usr_got", kBadArgument},
        {"vardane_usr_z", "vardane_usr_anon", Value(true), kBadArgument},
    };
    for (const Case& c : cases) {
        seen_.clear();
        const long before = Questions(server_->hMysql());
        EXPECT_FALSE(server_->RenameUser(c.user, c.host, c.newUser));
        EXPECT_EQ(Questions(server_->hMysql()), before + 1);
        if (c.refused == 0) {
            EXPECT_TRUE(seen_.empty());
        } else {
            ASSERT_EQ(seen_.size(), 1u);
            EXPECT_EQ(seen_[0].number, c.refused);
        }
    }
    // Both accounts are still there and the new name does not exist, so no refused call reached
    // the anonymous account by way of an empty name.
    EXPECT_TRUE(accountExists("", "vardane_usr_anon"));
    EXPECT_TRUE(accountExists("vardane_usr_z", "vardane_usr_anon"));
    EXPECT_FALSE(accountExists("vardane_usr_got", "vardane_usr_anon"));
    // Blanks around the names (as Trim takes them) are no part of them.
    seen_.clear();
    // Created after the loop and compared as a whole list, so the rename must be the only
    // statement sent. Tabs count as blanks in the trimming, as the first name shows.
    StatementLog log(server_->hMysql());
    EXPECT_TRUE(server_->RenameUser("\tvardane_usr_z ", " vardane_usr_anon ", " vardane_usr_got "));
    EXPECT_EQ(log.fresh(), std::vector<std::string>{
                               "RENAME USER 'vardane_usr_z'@'vardane_usr_anon' TO 'vardane_usr_got'@'vardane_usr_anon'"});
    EXPECT_TRUE(accountExists("vardane_usr_got", "vardane_usr_anon"));
    EXPECT_TRUE(seen_.empty());
}

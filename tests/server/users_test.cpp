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
        if (c == '\'' || c == '\\') out += c;
        out += c;
    }
    return out + "'";
}

class Users : public testing::Test {
protected:
    void SetUp() override {
        cleanUp();
        server_ = Connect("", RecordInto(seen_));
        ASSERT_FALSE(server_->lError);
        host_ = Address().host;
    }
    void TearDown() override {
        server_.reset();
        cleanUp();
    }
    void cleanUp() {
        for (auto& row : raw_.rows("SELECT user, host FROM mysql.user WHERE user LIKE 'vardane\\_adm%'"))
            raw_.exec("DROP USER " + lit(row[0]) + "@" + lit(row[1]));
        for (auto& row : raw_.rows("SHOW DATABASES LIKE 'vardane\\_adm%'")) raw_.exec("DROP DATABASE `" + row[0] + "`");
    }
    bool accountExists(const std::string& user, const std::string& host) {
        return raw_.scalar("SELECT COUNT(*) FROM mysql.user WHERE user = " + lit(user) + " AND host = " + lit(host)) == "1";
    }
    // A new server object as that account; lError tells whether it could connect.
    std::unique_ptr<TVardaneSrv> connectAs(const std::string& user, const std::string& password,
                                           const std::string& db = "") {
        other_.clear();
        const ServerAddress& a = Address();
        return TVardaneSrv::New(a.host, user, password, a.port, 0, db, RecordInto(other_));
    }

    RawConnection raw_;
    std::unique_ptr<TVardaneSrv> server_;
    std::vector<Reported> seen_, other_;
    std::string host_;
};

}  // namespace

TEST_F(Users, QuotesInNameHostAndPasswordStayValues) {
    StatementLog log(server_->hMysql());
    ASSERT_TRUE(server_->AddUser(host_, "vardane_adm_o'neil", "p'w d", "*"));
    EXPECT_EQ(log.fresh().back(), "GRANT ALL PRIVILEGES ON *.* TO 'vardane_adm_o\\'neil'@'" + host_ +
                                      "' IDENTIFIED BY 'p\\'w d'");
    auto as = connectAs("vardane_adm_o'neil", "p'w d");
    EXPECT_FALSE(as->lError);
    EXPECT_TRUE(as->hMysql());

    // A host with a quote, privileges as a list (folded, joined with ", ").
    ASSERT_TRUE(server_->AddUser("h'st", "vardane_adm_q", "pw", Value(), false, Value{" SELECT", "Insert "}));
    EXPECT_EQ(log.fresh().back(), "GRANT select, insert ON *.* TO 'vardane_adm_q'@'h\\'st' IDENTIFIED BY 'pw'");
    EXPECT_TRUE(accountExists("vardane_adm_q", "h'st"));
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Users, PasswordKeepsItsBlanks) {
    ASSERT_TRUE(server_->AddUser(host_, " vardane_adm_pad ", " pw ", "*"));
    EXPECT_TRUE(accountExists("vardane_adm_pad", host_));
    EXPECT_FALSE(connectAs("vardane_adm_pad", " pw ")->lError);
    EXPECT_TRUE(connectAs("vardane_adm_pad", "pw")->lError);
    ASSERT_EQ(other_.size(), 1u);
    EXPECT_EQ(other_[0].number, 1045);
}

TEST_F(Users, GrantWithoutPasswordNeverCreatesAnAccount) {
    const std::string modeBefore = ScalarOn(server_->hMysql(), "SELECT @@SESSION.sql_mode");
    EXPECT_FALSE(server_->AddUser(host_, "vardane_adm_nopw"));
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, 1133);  // no such account
    EXPECT_FALSE(accountExists("vardane_adm_nopw", host_));
    EXPECT_EQ(ScalarOn(server_->hMysql(), "SELECT @@SESSION.sql_mode"), modeBefore);

    // An account that exists takes the grant without a password; its password stays.
    seen_.clear();
    raw_.exec("CREATE USER 'vardane_adm_has'@" + lit(host_) + " IDENTIFIED BY 'pw'");
    StatementLog log(server_->hMysql());
    ASSERT_TRUE(server_->AddUser(Value(), "vardane_adm_has"));  // host: the server object's own
    bool sent = false;
    for (const std::string& s : log.fresh()) sent = sent || s == "GRANT ALL PRIVILEGES ON *.* TO 'vardane_adm_has'@'" + host_ + "'";
    EXPECT_TRUE(sent);
    EXPECT_FALSE(connectAs("vardane_adm_has", "pw")->lError);
    EXPECT_EQ(ScalarOn(server_->hMysql(), "SELECT @@SESSION.sql_mode"), modeBefore);
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Users, DatabaseGrantNamesThatOneDatabaseAndRevokeAndDropTakeItAway) {
    raw_.exec("CREATE DATABASE vardane_adm_my_db");
    raw_.exec("CREATE DATABASE vardane_adm_myxdb");
    StatementLog log(server_->hMysql());
    ASSERT_TRUE(server_->AddUser(host_, "vardane_adm_g", "pw", "vardane_adm_my_db"));
    EXPECT_EQ(log.fresh().back(),
              "GRANT ALL PRIVILEGES ON `vardane\\_adm\\_my\\_db`.* TO 'vardane_adm_g'@'" + host_ + "' IDENTIFIED BY 'pw'");
    {
        auto as = connectAs("vardane_adm_g", "pw");
        ASSERT_FALSE(as->lError);
        EXPECT_TRUE(as->SelectDB("vardane_adm_my_db"));
        EXPECT_FALSE(as->SelectDB("vardane_adm_myxdb"));
        ASSERT_EQ(other_.size(), 1u);
        EXPECT_EQ(other_[0].number, 1044);  // access denied to that database
    }

    ASSERT_TRUE(server_->RevokePrivileges(host_, "vardane_adm_g", "vardane_adm_my_db"));
    EXPECT_EQ(log.fresh().back(),
              "REVOKE ALL PRIVILEGES ON `vardane\\_adm\\_my\\_db`.* FROM 'vardane_adm_g'@'" + host_ + "'");
    {
        auto as = connectAs("vardane_adm_g", "pw");
        ASSERT_FALSE(as->lError);  // the account stays, without rights on the database
        EXPECT_FALSE(as->SelectDB("vardane_adm_my_db"));
    }
    ASSERT_TRUE(server_->RevokePrivileges(host_, " vardane_adm_g "));  // every database: nothing was granted there
    EXPECT_EQ(log.fresh().back(), "REVOKE ALL PRIVILEGES ON *.* FROM 'vardane_adm_g'@'" + host_ + "'");

    ASSERT_TRUE(server_->DropUser("'vardane_adm_g'@'" + host_ + "'"));
    EXPECT_FALSE(accountExists("vardane_adm_g", host_));
    EXPECT_TRUE(connectAs("vardane_adm_g", "pw")->lError);
    ASSERT_EQ(other_.size(), 1u);
    EXPECT_TRUE(other_[0].number == 1045 || other_[0].number == 1698) << other_[0].number;  // access denied
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Users, CreateFlagGrantsOnTheDatabaseItCreated) {
    ASSERT_TRUE(server_->AddUser(host_, "vardane_adm_c", "pw", " Vardane_Adm_Created ", true));
    EXPECT_EQ(raw_.scalar("SHOW DATABASES LIKE 'vardane\\_adm\\_created'"), "vardane_adm_created");
    auto as = connectAs("vardane_adm_c", "pw");
    ASSERT_FALSE(as->lError);
    EXPECT_TRUE(as->SelectDB("vardane_adm_created"));
    EXPECT_TRUE(other_.empty());
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Users, MissingArgumentsSendNothingAndReportNothing) {
    const long before = Questions(server_->hMysql());
    EXPECT_FALSE(server_->AddUser(host_, ""));
    EXPECT_FALSE(server_->AddUser(host_, "  "));
    EXPECT_FALSE(server_->AddUser("", "vardane_adm_x", "pw"));
    EXPECT_FALSE(server_->AddUser(host_, "vardane_adm_x", "pw", " "));
    EXPECT_FALSE(server_->RevokePrivileges(host_));
    EXPECT_FALSE(server_->RevokePrivileges(" ", "vardane_adm_x"));
    EXPECT_EQ(Questions(server_->hMysql()), before + 1);
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Users, RenameKeepsTheLetterCaseOfAccountNames) {
    raw_.exec("CREATE USER 'vardane_adm_Bob'@" + lit(host_));
    raw_.exec("CREATE USER 'vardane_adm_bob'@" + lit(host_));
    StatementLog log(server_->hMysql());
    ASSERT_TRUE(server_->RenameUser("vardane_adm_Bob", host_, "vardane_adm_R'ob"));
    EXPECT_EQ(log.fresh().back(),
              "RENAME USER 'vardane_adm_Bob'@'" + host_ + "' TO 'vardane_adm_R\\'ob'@'" + host_ + "'");
    EXPECT_FALSE(accountExists("vardane_adm_Bob", host_));
    EXPECT_TRUE(accountExists("vardane_adm_bob", host_));
    EXPECT_TRUE(accountExists("vardane_adm_R'ob", host_));
    EXPECT_TRUE(seen_.empty());
}

TEST_F(Users, PrivilegeListByKind) {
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
    // A refused grant: the server's text quotes the statement from the faulty word on.
    EXPECT_FALSE(server_->AddUser(host_, "vardane_adm_x", pw, "*", false, "BOGUS PRIV"));
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, 1064);
    EXPECT_FALSE(seen_[0].internal);
    EXPECT_EQ(seen_[0].extra.find("s3cr"), std::string::npos) << seen_[0].extra;
    EXPECT_NE(seen_[0].extra.find("PRIV ON *.* TO"), std::string::npos) << seen_[0].extra;
    EXPECT_EQ(server_->ErrorTxt().find("s3cr"), std::string::npos);
    EXPECT_TRUE(server_->lError);

    // Without a callback: the error record that the handler gets.
    server_->bOnError = nullptr;
    std::vector<ErrorRecord> raised;
    {
        ScopedErrorBlock h([&](const ErrorRecord& r) {
            raised.push_back(r);
            return Value();
        });
        EXPECT_FALSE(server_->AddUser(host_, "vardane_adm_x", pw, "*", false, "SELECT, BOGUS"));
        EXPECT_FALSE(server_->AddUser(host_, "vardane_adm_x", pw, "*", false, Value(), "BOGUS OPTION"));
    }
    ASSERT_EQ(raised.size(), 2u);
    for (const ErrorRecord& r : raised) {
        EXPECT_EQ(*r.SubSystem, "MYSQL");
        EXPECT_EQ(*r.SubCode, 1064);
        EXPECT_EQ(ErrorMessage(r).find("s3cr"), std::string::npos) << ErrorMessage(r);
    }
    EXPECT_FALSE(accountExists("vardane_adm_x", host_));

    // The connection goes on as before.
    server_->bOnError = RecordInto(seen_);
    seen_.clear();
    EXPECT_TRUE(server_->AddUser(host_, "vardane_adm_x", pw));
    EXPECT_TRUE(seen_.empty());
    EXPECT_FALSE(connectAs("vardane_adm_x", pw)->lError);
}

TEST_F(Users, PasswordStaysOutOfTheDefaultReport) {
    // The default handler writes the report with its calling chain on standard error and ends
    // the program (here: the routine that RunMain runs).
    const std::string pw = "s3cr'et pw";
    testing::internal::CaptureStderr();
    const int code = RunMain([&] {
        auto s = Connect("");
        (void)s->AddUser(host_, "vardane_adm_y", pw, "*", false, "BOGUS PRIV");
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find("MYSQL/1064"), std::string::npos) << err;
    EXPECT_EQ(err.find("s3cr"), std::string::npos) << err;
}

TEST_F(Users, QuotesStayValuesWithoutBackslashEscapes) {
    ASSERT_TRUE(server_->Execute("SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES,STRICT_TRANS_TABLES'"));
    const std::string mode = ScalarOn(server_->hMysql(), "SELECT @@SESSION.sql_mode");
    ASSERT_TRUE(server_->AddUser(host_, "vardane_adm_nb'x\\", "p'w\\", "*"));
    EXPECT_TRUE(accountExists("vardane_adm_nb'x\\", host_));
    EXPECT_FALSE(connectAs("vardane_adm_nb'x\\", "p'w\\")->lError);
    // The grant without a password puts the session's mode back as it was.
    EXPECT_FALSE(server_->AddUser(host_, "vardane_adm_nb2"));
    EXPECT_EQ(ScalarOn(server_->hMysql(), "SELECT @@SESSION.sql_mode"), mode);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].number, 1133);
    EXPECT_TRUE(server_->RenameUser("vardane_adm_nb'x\\", host_, "vardane_adm_nb'y"));
    EXPECT_TRUE(accountExists("vardane_adm_nb'y", host_));
    EXPECT_TRUE(server_->RevokePrivileges(host_, "vardane_adm_nb'y"));
    EXPECT_EQ(seen_.size(), 1u);
}

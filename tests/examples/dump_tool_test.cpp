// The example tool vardane_dump against the private server: a dump and a restore of the
// school database with the settings from connect.ini or from options, and Ctrl-C during a
// dump, which leaves no file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/testdb.h"

using namespace vardane::test;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    int code = -1;
    std::string out;
};

// Runs the tool in a folder with its output in a pipe (no terminal: plain progress lines).
// With `interruptAfter`, sends SIGINT once that many output lines have come.
Outcome runTool(const fs::path& dir, const std::vector<std::string>& args, int interruptAfter = 0) {
    int pipeFd[2];
    if (::pipe(pipeFd) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFd[1], STDOUT_FILENO);
        ::dup2(pipeFd[1], STDERR_FILENO);
        ::close(pipeFd[0]);
        ::close(pipeFd[1]);
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        std::vector<char*> argv{const_cast<char*>(VARDANE_DUMP_TOOL)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(VARDANE_DUMP_TOOL, argv.data());
        ::_exit(127);
    }
    ::close(pipeFd[1]);
    Outcome r;
    char buf[4096];
    int lines = 0;
    bool sent = false;
    for (ssize_t n; (n = ::read(pipeFd[0], buf, sizeof buf)) > 0;) {
        r.out.append(buf, static_cast<std::size_t>(n));
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] == '\n') ++lines;
        if (interruptAfter > 0 && !sent && lines >= interruptAfter) {
            ::kill(pid, SIGINT);
            sent = true;
        }
    }
    ::close(pipeFd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class DumpTool : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vardane-dumptool-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void writeIni() {
        const ServerAddress& a = Address();
        std::ofstream ini(dir_ / "connect.ini");
        ini << "[mysql]\nhost = " << a.host << "\nuser = " << a.user << "\npsw = " << a.password
            << "\nport = " << a.port << "\ndbname = school\nflags = 0\n";
    }
    std::string counts(RawConnection& raw) {
        std::string out;
        for (const char* t : {"member", "president", "student", "grade_event", "score", "absence"})
            out += std::string(t) + "=" + raw.scalar(std::string("SELECT COUNT(*) FROM school.") + t) + ":" +
                   raw.rows(std::string("CHECKSUM TABLE school.") + t)[0][1] + " ";
        return out;
    }
    fs::path dir_;
};

}  // namespace

TEST_F(DumpTool, DumpsAndRestoresTheSchoolDatabase) {
    LoadSchoolDatabase();
    RawConnection raw;
    const std::string before = counts(raw);
    writeIni();
    Outcome dump = runTool(dir_, {"dump", "school", "school.dump"});
    ASSERT_EQ(dump.code, 0) << dump.out;
    EXPECT_NE(dump.out.find("table student: 31 rows\n"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("dump of school written to school.dump: 6 tables"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("table score: 173 rows\n"), std::string::npos) << dump.out;
    EXPECT_EQ(dump.out.find('\r'), std::string::npos) << "no bar without a terminal";
    // The same file is not replaced without --force.
    EXPECT_EQ(runTool(dir_, {"dump", "school", "school.dump"}).code, 1);

    raw.exec("DROP DATABASE school");
    // Settings from options, in a folder without connect.ini.
    fs::remove(dir_ / "connect.ini");
    const ServerAddress& a = Address();
    Outcome restore = runTool(dir_, {"--host", a.host, "--user", a.user, "--password", a.password, "--port",
                                     std::to_string(a.port), "restore", "school.dump"});
    ASSERT_EQ(restore.code, 0) << restore.out;
    EXPECT_NE(restore.out.find("table student restored\n"), std::string::npos) << restore.out;
    EXPECT_EQ(counts(raw), before);

    EXPECT_EQ(runTool(dir_, {"restore"}).code, 2);
    EXPECT_EQ(runTool(dir_, {"--bogus", "dump", "school", "x"}).code, 2);
}

TEST_F(DumpTool, CtrlCDuringADumpLeavesNoFile) {
    RawConnection raw;
    raw.exec("DROP DATABASE IF EXISTS vardane_dumptool");
    raw.exec("CREATE DATABASE vardane_dumptool");
    raw.exec("CREATE TABLE vardane_dumptool.a (id INT PRIMARY KEY)");
    raw.exec("INSERT INTO vardane_dumptool.a VALUES (1),(2)");
    raw.exec("CREATE TABLE vardane_dumptool.big (id INT PRIMARY KEY, v VARCHAR(20))");
    raw.exec("SET SESSION max_recursive_iterations = 1000000");
    raw.exec("INSERT INTO vardane_dumptool.big WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i "
             "< 100000) SELECT i, 'row' FROM n");
    writeIni();
    // The first plain line comes when table a is done; the interrupt lands while big is read
    // ten rows a page.
    Outcome r = runTool(dir_, {"--page-size", "10", "dump", "vardane_dumptool", "d.dump", "a", "big"}, 1);
    EXPECT_EQ(r.code, 130) << r.out;
    EXPECT_NE(r.out.find("cancelled; no file was written"), std::string::npos) << r.out;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"connect.ini"});
}

// The embedded server call MYSQLEMBEDDED: starts MariaDB inside the process (embedded build
// only) and connects to it. Also the per-thread record of the last binding failure that gave
// no handle, which MYSQLERROR(0) and MYSQLGETERRNO(0) report.
#include <mysql.h>
#include <errmsg.h>

#include <string>
#include <utility>
#include <vector>

#ifdef VARDANE_EMBEDDED
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#endif

#include "binding/handles.h"
#include "core/nowarn.h"

namespace vardane {

namespace detail {

namespace {
// One record per thread: a failure is read back by the thread whose call it was, and two
// threads that connect at once do not write over each other's record.
Failure& failureSlot() {
    thread_local Failure f;
    return f;
}
}  // namespace

void recordFailure(unsigned number, std::string text) { failureSlot() = Failure{number, std::move(text)}; }

void clearFailure() noexcept {
    failureSlot().number = 0;
    failureSlot().text.clear();
}

const Failure& lastFailure() noexcept { return failureSlot(); }

}  // namespace detail

#ifndef VARDANE_EMBEDDED

bool detail::connectionAllowed() {
    clearFailure();
    return true;
}

ConnectionHandle MYSQLEMBEDDED(const Value&, const ValueList&, const ValueList&) {
    detail::recordFailure(CR_UNKNOWN_ERROR,
                          "the embedded server is not part of this build (link vardane_embedded to use it)");
    return 0;
}

#else  // VARDANE_EMBEDDED

static_assert(MYSQL_OPT_USE_EMBEDDED_CONNECTION == 15, "the option that selects the embedded connection");

namespace {

// The server reads argv[0] as the program name and its options from argv[1] on, so the
// options given to MYSQLEMBEDDED come after this name; none of them is dropped.
constexpr const char* kProgramName = "vardane";

enum class State { NotStarted, Running, StartFailed, Stopped };

// Owners of a connection object and a stored result.
struct CloseConnection {
    void operator()(MYSQL* m) const noexcept { mysql_close(m); }
};
struct FreeResult {
    void operator()(MYSQL_RES* r) const noexcept { mysql_free_result(r); }
};
using Connection = std::unique_ptr<MYSQL, CloseConnection>;
using Result = std::unique_ptr<MYSQL_RES, FreeResult>;

// The embedded server of the process and the argument lists it was started with. The server
// keeps pointers into the lists while it runs, and it runs until the process ends, so the
// object is made once and never destroyed.
struct EmbeddedServer {
    State state = State::NotStarted;
    std::vector<std::string> options;  // as given, without the program name
    std::vector<std::string> groups;
    std::vector<std::string> args;     // program name and options: what argv points into
    std::vector<char*> argv;           // ends with a null entry (not counted in argc)
    std::vector<char*> groupv;         // ends with the null entry that ends the group list
    std::string startFailure;          // why the start failed, once it has
};

EmbeddedServer& theServer() {
    static EmbeddedServer* const s = new EmbeddedServer();
    return *s;
}

// A list argument as texts: nil gives none, a text gives itself, an array gives its texts.
// False, with the reason in `why`, for anything else or an element that is not a text.
bool textList(const Value& v, const char* what, std::vector<std::string>& out, std::string& why) {
    out.clear();
    if (v.isNil()) return true;
    if (v.isText()) {
        out.push_back(v.asText());
        return true;
    }
    if (!v.isArray()) {
        why = std::string("the ") + what + " are not a list of texts";
        return false;
    }
    const ArrayData& list = v.asArray();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].isText()) {
            why = std::string("element ") + std::to_string(i + 1) + " of the " + what + " is not a text";
            return false;
        }
        out.push_back(list[i].asText());
    }
    return true;
}

void writeAll(int fd, const char* p, std::size_t n) noexcept {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// While it lives, what the process writes to its standard error stream goes on to that
// stream unchanged and is kept as well: the server writes the reasons of a failed start
// there. When the stream cannot be redirected, nothing is kept and nothing changes.
class StderrCopy {
public:
    StderrCopy() {
        std::fflush(stderr);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (saved_ < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            if (saved_ >= 0) ::close(saved_);
            saved_ = -1;
            return;
        }
        ::close(fds[1]);  // the write end lives on as descriptor 2
        read_ = fds[0];
        ::fcntl(read_, F_SETFL, ::fcntl(read_, F_GETFL) | O_NONBLOCK);
        pump_ = std::thread([this] { pump(); });
    }
    ~StderrCopy() { (void)finish(); }
    StderrCopy(const StderrCopy&) = delete;
    StderrCopy& operator=(const StderrCopy&) = delete;

    // Puts the stream back and returns what was written to it.
    std::string finish() {
        if (read_ < 0) return std::move(text_);
        std::fflush(stderr);
        // The server may have pointed the stream elsewhere itself (--log-error does): then it
        // stays where the server put it.
        struct stat now {}, pipe {};
        if (::fstat(STDERR_FILENO, &now) == 0 && ::fstat(read_, &pipe) == 0 && now.st_ino == pipe.st_ino &&
            now.st_dev == pipe.st_dev)
            ::dup2(saved_, STDERR_FILENO);
        stop_ = true;
        pump_.join();
        ::close(read_);
        ::close(saved_);
        read_ = saved_ = -1;
        return std::move(text_);
    }

private:
    void pump() {
        char buf[4096];
        for (;;) {
            pollfd p{read_, POLLIN, 0};
            const int ready = ::poll(&p, 1, 50);
            if (ready < 0 && errno != EINTR) return;
            if (ready <= 0) {
                if (stop_) return;  // nothing more came after the end
                continue;
            }
            const ssize_t n = ::read(read_, buf, sizeof buf);
            if (n == 0) return;  // every write end is closed
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return;
            }
            writeAll(saved_, buf, static_cast<std::size_t>(n));
            text_.append(buf, static_cast<std::size_t>(n));
        }
    }

    int read_ = -1;
    int saved_ = -1;
    std::atomic<bool> stop_{false};
    std::string text_;
    std::thread pump_;
};

// The reasons in what the server wrote during a failed call. Its messages come as lines
// «Got ERROR: "text" errno: n» or «mysql_embedded: text»; other non-blank lines count only
// when there are none of those, and a sanitizer's notes («==pid==...») never. Two notices that every start on a
// fresh data directory gives (no mysql.plugin and mysql.func tables) never make a start fail
// and are left out.
std::string serverMessages(const std::string& out) {
    static const std::string head = "Got ERROR: \"";
    static const std::string program = "mysql_embedded: ";
    std::vector<std::string> tagged, other;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        bool isTagged = false;
        if (line.compare(0, head.size(), head) == 0) {
            const std::size_t tail = line.rfind("\" errno:");
            line = line.substr(head.size(), tail == std::string::npos || tail < head.size() ? std::string::npos
                                                                                           : tail - head.size());
            isTagged = true;
        }
        if (line.compare(0, program.size(), program) == 0) {
            line.erase(0, program.size());
            isTagged = true;
        }
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line.compare(0, 2, "==") == 0 ||  // a sanitizer's note, not the server's
            line.find("mysql.plugin") != std::string::npos || line.find("mysql.func") != std::string::npos)
            continue;
        (isTagged ? tagged : other).push_back(std::move(line));
    }
    std::string joined;
    for (const std::string& m : tagged.empty() ? other : tagged) {
        if (!joined.empty()) joined += "; ";
        joined += m;
    }
    constexpr std::size_t kMax = 1000;
    if (joined.size() > kMax) joined = joined.substr(0, kMax) + "...";
    return joined;
}

void stop(EmbeddedServer& srv) {
    mysql_server_end();
    srv.state = State::Stopped;
    srv.args.clear();
    srv.argv.clear();
    srv.groupv.clear();
}


// At the end of the process the server is shut down cleanly when no client session is left
// (every server object ended or destroyed): InnoDB then writes all it holds, and a data
// directory whose first session ended without that could not be opened again. With a session
// still open the server is left running as the process ends (shutting it down under an open
// session aborts it), as after a crash.
void endAtExit() noexcept {
    EmbeddedServer& srv = theServer();
    if (srv.state != State::Running) return;
    bool alone = false;
    {
        Connection m(mysql_init(nullptr));
        if (!m) return;
        (void)mysql_options(m.get(), MYSQL_OPT_USE_EMBEDDED_CONNECTION, nullptr);
        if (!mysql_real_connect(m.get(), nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0)) return;
        static const char kSessions[] =
            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE COMMAND <> 'Daemon'";
        if (mysql_real_query(m.get(), kSessions, sizeof kSessions - 1) != 0) return;
        const Result r(mysql_store_result(m.get()));
        MYSQL_ROW row = r ? mysql_fetch_row(r.get()) : nullptr;
        alone = row && row[0] && std::string(row[0]) == "1";  // this session only
    }
    if (alone) stop(srv);
}

// The error log file that the options name with --log-error=FILE (or --log_error; the last
// one counts): with it the server writes its messages there, not to the standard error stream.
// "" when none is named, "-" for a bare --log-error (the server picks the file).
std::string errorLogOption(const std::vector<std::string>& options) {
    std::string file;
    for (const std::string& o : options) {
        if (o.compare(0, 11, "--log-error") != 0 && o.compare(0, 11, "--log_error") != 0) continue;
        VARDANE_RESTRICT_FALSE_POSITIVE_BEGIN
        if (o.size() == 11) file = "-";
        else if (o[11] == '=') file = o.substr(12);
        VARDANE_RESTRICT_FALSE_POSITIVE_END
    }
    return file;
}

// The size of a file, 0 when it cannot be read.
std::uintmax_t sizeOf(const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

// What was appended to a file after its first `from` bytes ("" when it cannot be read).
std::string appendedTo(const std::string& file, std::uintmax_t from) {
    std::string text;
    if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
        if (std::fseek(f, static_cast<long>(from), SEEK_SET) == 0) {
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        }
        std::fclose(f);
    }
    return text;
}

bool start(EmbeddedServer& srv, std::vector<std::string> options, std::vector<std::string> groups) {
    srv.options = std::move(options);
    srv.groups = std::move(groups);
    srv.args.clear();
    srv.args.push_back(kProgramName);
    srv.args.insert(srv.args.end(), srv.options.begin(), srv.options.end());
    srv.argv.clear();
    for (std::string& a : srv.args) srv.argv.push_back(a.data());
    srv.argv.push_back(nullptr);
    srv.groupv.clear();
    for (std::string& g : srv.groups) srv.groupv.push_back(g.data());
    srv.groupv.push_back(nullptr);

    // The reasons of a failed start: what the server writes to the standard error stream, or
    // to the error log that the options name (only an absolute name is read back).
    const std::string log = errorLogOption(srv.options);
    const bool readLog = !log.empty() && log[0] == '/';
    const std::uintmax_t logSize = readLog ? sizeOf(log) : 0;
    StderrCopy copy;
    const int rc = mysql_server_init(static_cast<int>(srv.args.size()), srv.argv.data(), srv.groupv.data());
    std::string said = serverMessages(copy.finish());
    if (rc == 0) {
        srv.state = State::Running;
        std::atexit(endAtExit);
        return true;
    }
    if (readLog) {
        const std::string logged = serverMessages(appendedTo(log, logSize));
        if (!logged.empty()) said += (said.empty() ? "" : "; ") + logged;
    }
    if (said.empty()) {
        said = "mysql_server_init gave " + std::to_string(rc) + " without a message " +
               (log.empty() ? "on the standard error stream" : "in reach; see the error log (--log-error)");
    }
    // A failed start cannot be retried: the library counts itself initialised from then on.
    srv.state = State::StartFailed;
    srv.startFailure = "embedded server failed to start: " + said;
    return false;
}

}  // namespace

bool detail::connectionAllowed() {
    switch (theServer().state) {
    case State::Running:
        clearFailure();
        return true;
    case State::NotStarted:
        recordFailure(CR_UNKNOWN_ERROR,
                      "no client connection before the embedded server runs: in the embedded build the client "
                      "library would start the embedded server with its built-in defaults; start it first");
        return false;
    case State::StartFailed:
    case State::Stopped:
        break;
    }
    recordFailure(CR_UNKNOWN_ERROR, "no client connection: the embedded server of this process is not running");
    return false;
}

ConnectionHandle MYSQLEMBEDDED(const Value& database, const ValueList& options, const ValueList& groups) {
    EmbeddedServer& srv = theServer();
    std::vector<std::string> opts, grps;
    std::string why;
    if (!textList(options, "server options", opts, why) || !textList(groups, "option groups", grps, why)) {
        detail::recordFailure(CR_UNKNOWN_ERROR, "embedded server not started: " + why);
        return 0;
    }
    bool startedHere = false;
    switch (srv.state) {
    case State::StartFailed:
        detail::recordFailure(CR_UNKNOWN_ERROR,
                              "the embedded server cannot start: it failed to start earlier in this process (" +
                                  srv.startFailure + ")");
        return 0;
    case State::Stopped:
        detail::recordFailure(CR_UNKNOWN_ERROR,
                              "the embedded server cannot start again: it was stopped earlier in this process, "
                              "and it starts only once per process");
        return 0;
    case State::Running:
        // Served: one more connection to the running server, when it is asked for as it runs.
        if (opts != srv.options || grps != srv.groups) {
            detail::recordFailure(CR_UNKNOWN_ERROR,
                                  "the embedded server already runs in this process with other options or groups; "
                                  "it starts only once per process, so further connections must ask for the same");
            return 0;
        }
        break;
    case State::NotStarted:
        if (!start(srv, std::move(opts), std::move(grps))) {
            detail::recordFailure(CR_UNKNOWN_ERROR, srv.startFailure);
            return 0;
        }
        startedHere = true;
        break;
    }

    Connection m(mysql_init(nullptr));
    if (!m) {
        detail::recordFailure(CR_OUT_OF_MEMORY, "no connection object for the embedded server (mysql_init failed)");
        return 0;
    }
    (void)mysql_options(m.get(), MYSQL_OPT_USE_EMBEDDED_CONNECTION, nullptr);
    // A refused embedded connection (an unknown database, say) leaves no error on the
    // connection object: the server writes it to the standard error stream instead.
    StderrCopy copy;
    MYSQL* const connected =
        mysql_real_connect(m.get(), nullptr, nullptr, nullptr, detail::cstr(database), 0, nullptr, 0);
    const std::string said = serverMessages(copy.finish());
    if (!connected) {
        const unsigned number = mysql_errno(m.get());
        const std::string text = number ? std::string(mysql_error(m.get())) : said.empty() ? "no reason given" : said;
        m.reset();
        // A server that this call started and that no connection uses is stopped again; one
        // that already served other connections keeps running for them.
        if (startedHere) stop(srv);
        detail::recordFailure(number ? number : CR_UNKNOWN_ERROR,
                              "connection to the embedded server failed: " + text +
                                  (startedHere ? " (the embedded server was stopped again)" : ""));
        return 0;
    }
    detail::clearFailure();
    return detail::handle(m.release());  // the caller owns it now: MYSQLCLOSE
}

#endif  // VARDANE_EMBEDDED

}  // namespace vardane

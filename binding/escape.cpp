// Escaping of texts for SQL string literals, and reading a file whole.
#include <mysql.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "binding/handles.h"

namespace vardane {

namespace {

// One allocation sized for the worst case (2n + 1), handed over as the result.
template <class Escape>
std::string escapeWith(const Value& text, Escape escape) {
    if (!text.isText() || text.asText().empty()) return {};
    const std::string& in = text.asText();
    std::string out;
    out.resize(2 * in.size() + 1);
    const unsigned long m = escape(out.data(), in.data(), static_cast<unsigned long>(in.size()));
    if (m == static_cast<unsigned long>(-1)) return {};
    out.resize(m);
    return out;
}

}  // namespace

std::string MYSQLESCAPE(const Value& text, ConnectionHandle h) {
    if (!h) return VAL2ESCAPE(text);
    return escapeWith(text, [h](char* to, const char* from, unsigned long n) {
        return mysql_real_escape_string(detail::conn(h), to, from, n);
    });
}

std::string MYSQLQUOTE(const Value& text, ConnectionHandle h) {
    std::string literal(1, '\'');
    literal += MYSQLESCAPE(text, h);
    literal += '\'';
    return literal;
}

std::string VAL2ESCAPE(const Value& text) {
    if (!text.isText() || text.asText().empty()) return {};
    std::string out;
    out.reserve(2 * text.asText().size() + 1);
    VAL2ESCAPEAPPEND(out, text.asText());
    return out;
}

void VAL2ESCAPEAPPEND(std::string& out, std::string_view text) {
    // The client library's mysql_escape_string, byte by byte (as it escapes for the sets this
    // form is safe for), with the runs between the bytes it escapes copied whole: a dump
    // escapes every value it writes this way.
    static constexpr auto kEscape = [] {
        struct Table {
            char to[256] = {};
        } t;
        t.to[0] = '0';
        t.to[static_cast<unsigned char>('\n')] = 'n';
        t.to[static_cast<unsigned char>('\r')] = 'r';
        t.to[static_cast<unsigned char>('\\')] = '\\';
        t.to[static_cast<unsigned char>('\'')] = '\'';
        t.to[static_cast<unsigned char>('"')] = '"';
        t.to[static_cast<unsigned char>('\032')] = 'Z';
        return t;
    }();
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* run = p;
    for (; p != end; ++p) {
        const char e = kEscape.to[static_cast<unsigned char>(*p)];
        if (!e) continue;
        out.append(run, static_cast<std::size_t>(p - run));
        out += '\\';
        out += e;
        run = p + 1;
    }
    out.append(run, static_cast<std::size_t>(end - run));
}

namespace {

// Closes a descriptor on every path.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    [[nodiscard]] int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Files of this size or more are outside the range of a whole-file read.
constexpr std::uint64_t kReadFileLimit = std::uint64_t{1} << 32;

}  // namespace

std::string V_READFILE(const Value& fileName) {
    if (!fileName.isText() || fileName.asText().empty()) return {};
    const std::string& name = fileName.asText();
    if (name.find('\0') != std::string::npos) return {};  // no file has that name
    // Opened without waiting (a FIFO with no writer would block the open), and read only when
    // it is a regular file: a directory, FIFO, socket or device cannot be read whole.
    const FileDescriptor fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) >= kReadFileLimit) return {};
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    // One read normally; a short read goes on until the size or the end of the file, and a
    // file that fails part way gives nothing.
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        if (n == 0) break;  // the file became shorter: what was read is its content
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}

}  // namespace vardane

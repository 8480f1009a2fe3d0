// V_READFILE: whole regular files byte for byte, "" for everything that cannot be read whole,
// and every descriptor closed again. Needs no server.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "vardane/binding.h"

using namespace vardane;

namespace {

namespace fs = std::filesystem;

// Open descriptors of this process, counted in /proc/self/fd.
int OpenDescriptors() {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

class ReadFile : public testing::Test {
protected:
    ReadFile() {
        static std::atomic<int> serial{0};
        dir_ = fs::temp_directory_path() /
               ("vardane_readfile_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~ReadFile() override {
        std::error_code ec;
        fs::permissions(dir_ / "locked", fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    std::string Write(const std::string& name, const std::string& content) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

TEST_F(ReadFile, RegularFilesComeBackByteForByte) {
    const std::string bytes("line 1\r\nline\0 2\r\n\xff", 17);
    const std::string big(3 * 1024 * 1024 + 7, 'x');
    EXPECT_EQ(V_READFILE(Value(Write("bytes.txt", bytes))), bytes);
    EXPECT_EQ(V_READFILE(Value(Write("big.txt", big))), big);
    EXPECT_EQ(V_READFILE(Value(Write("empty.txt", ""))), "");
    EXPECT_EQ(V_READFILE(Value(PathOf("nosuch.txt"))), "");
    EXPECT_EQ(V_READFILE(Value("")), "");
    EXPECT_EQ(V_READFILE(Value(42)), "");
    // A name with a zero byte names no file (not the file named by the bytes before it).
    EXPECT_EQ(V_READFILE(Value(Write("a", "content") + std::string("\0.txt", 5))), "");
}

TEST_F(ReadFile, WhatCannotBeReadWholeGivesNothingAndIsClosed) {
    // A directory once read as a size of LLONG_MAX (std::bad_alloc) and stayed open; a FIFO
    // without a writer blocked the open.
    fs::create_directory(dir_ / "adir");
    ASSERT_EQ(::mkfifo(PathOf("fifo").c_str(), 0600), 0);
    const std::string socketPath = PathOf("sock");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // A file without read permission: unreadable, except for a superuser, who reads it.
    const std::string locked = Write("locked", "secret");
    fs::permissions(locked, fs::perms::none);
    const std::string lockedContent = ::access(locked.c_str(), R_OK) == 0 ? "secret" : "";

    const struct {
        const char* label;
        std::string name;
        std::string expected;
    } cases[] = {
        {"directory", PathOf("adir"), ""},
        {"directory with a slash", PathOf("adir") + "/", ""},
        {"FIFO without a writer", PathOf("fifo"), ""},
        {"socket", socketPath, ""},
        {"character device", "/dev/null", ""},
        {"endless character device", "/dev/zero", ""},
        {"file without read permission", locked, lockedContent},
        {"missing file", PathOf("nosuch"), ""},
    };
    const int before = OpenDescriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(V_READFILE(Value(c.name)), c.expected);
        EXPECT_EQ(OpenDescriptors(), before);
    }
    ::close(sock);
}

}  // namespace

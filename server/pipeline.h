// The backup's writing thread: rows read from the server are copied into chunks, and the dump's
// text is made of them and written on a thread of its own while the next rows are read.
// Internal to the library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/dumpformat.h"
#include "vardane/binding.h"

namespace vardane::dump {

// Rows go to the writing thread in chunks of about this size (a single larger row makes a
// chunk of its own); a few chunks are held at once, and one over kLargeChunk is written alone.
inline constexpr std::size_t kChunk = std::size_t{1024} * 1024;
inline constexpr std::size_t kLargeChunk = std::size_t{4} * 1024 * 1024;
inline constexpr int kChunksAhead = 4;

// Rows as the server sent them, copied out of the stream: the values one after another.
struct RowChunk {
    static constexpr std::size_t kNull = static_cast<std::size_t>(-1);
    struct Cell {
        std::size_t at, size;  // size kNull: SQL NULL
    };
    std::string bytes;
    std::vector<Cell> cells;
    unsigned columns = 0;
    std::uint64_t firstRow = 0;  // the table's row number (1-based) of the chunk's first row

    void clear(unsigned cols, std::uint64_t first);
    void add(const RowView& row);
    [[nodiscard]] std::size_t rows() const noexcept { return columns ? cells.size() / columns : 0; }
};

// What the rows of one table are written with: the start of its INSERT lines and the form of
// each column's values.
struct TableShape {
    std::string table;
    std::string prefix;
    std::vector<ValueForm> forms;
};

// A row whose INSERT line is longer than the server takes in one statement.
struct LongRow {
    std::string table;
    std::uint64_t row;
    std::size_t bytes;
};

// Writes the dump on a thread of its own, so that the next rows are read from the server while
// the last ones are turned into text: texts and chunks are written in the order they are
// given. Chunks go back to the calling thread to be used again (take), and a few wait at most.
// Destroying it writes what is still queued, unless the file has failed; then it stops at once.
class Pipeline {
public:
    // maxLine: the longest INSERT line written; packet: the server's max_allowed_packet.
    Pipeline(DumpWriter& out, std::size_t maxLine, std::size_t packet);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    void text(std::string t);
    // Closes the INSERT line that is open, if any.
    void endRows();
    // Waits while kChunksAhead chunks are queued (not once the file has failed).
    void chunk(std::unique_ptr<RowChunk> rows, std::shared_ptr<const TableShape> shape);
    // A chunk to fill: one that is written, or a new one.
    std::unique_ptr<RowChunk> take();
    // Waits until everything given is written (or the file has failed).
    void drain();
    // The rows written so far whose lines are longer than the server's packet (taken once).
    std::vector<LongRow> longRows();
    [[nodiscard]] bool failed() const { return failed_.load(); }

private:
    struct Item {
        enum Kind { Text, EndRows, Chunk } kind;
        std::string text;
        std::unique_ptr<RowChunk> rows;
        std::shared_ptr<const TableShape> shape;
    };

    void push(Item item);
    void run();
    void write(const Item& item);
    void writeRows(const TableShape& shape, const RowChunk& rows);

    DumpWriter& out_;
    const std::size_t maxLine_, packet_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    std::vector<std::unique_ptr<RowChunk>> done_;
    std::vector<LongRow> longRows_;
    int chunks_ = 0;
    bool stop_ = false, busy_ = false;
    std::atomic<bool> failed_{false};
    bool lineOpen_ = false;  // the worker's own state from here on
    std::size_t lineLength_ = 0;
    std::string group_;
    std::thread worker_;
};

}  // namespace vardane::dump

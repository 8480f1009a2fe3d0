/*
 * Turns copied rows into INSERT lines on a worker thread. The caller gets a chunk from take, sets
 * it up with clear, fills it with add and hands it over with chunk; run pops it, writeRows formats
 * it, and it goes back to done_ for the next take. The queue, counters and flags are shared under
 * m_, while the open line's state belongs to the worker alone. An INSERT line stays open across
 * chunks, so endRows has to come before a text or another table's rows.
 */
#include "server/pipeline.h"

#include <utility>

namespace vardane::dump {

void RowChunk::clear(unsigned cols, std::uint64_t first) {
    bytes.clear();
    bytes.reserve(kChunk);
    cells.clear();
    columns = cols;
    firstRow = first;
}

// Relies on the column count given to clear. The values "ab", NULL, "c" become the cells {0,2},
// {0,kNull}, {2,1} over the bytes "abc"; an empty string has size 0 and so stays distinct from
// NULL.
void RowChunk::add(const RowView& row) {
    for (unsigned c = 0; c < columns; ++c) {
        if (row.isNull(c)) {
            cells.push_back({0, kNull});
            continue;
        }
        const std::string_view v = row.value(c);
        cells.push_back({bytes.size(), v.size()});
        bytes += v;
    }
}

// The thread starts here and uses the lock, queue and flags at once, so worker_ must stay the last
// member declared.
Pipeline::Pipeline(DumpWriter& out, std::size_t maxLine, std::size_t packet)
    : out_(out), maxLine_(maxLine), packet_(packet), worker_([this] { run(); }) {}

Pipeline::~Pipeline() {
    {
        const std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
}

void Pipeline::text(std::string t) { push(Item{Item::Text, std::move(t), nullptr, nullptr}); }

void Pipeline::endRows() { push(Item{Item::EndRows, {}, nullptr, nullptr}); }

void Pipeline::chunk(std::unique_ptr<RowChunk> rows, std::shared_ptr<const TableShape> shape) {
    std::unique_lock<std::mutex> lock(m_);
    // The count includes the chunk being written, since run lowers it only after the write.
    cv_.wait(lock, [&] { return chunks_ < kChunksAhead || failed_; });
    ++chunks_;
    queue_.push_back(Item{Item::Chunk, {}, std::move(rows), std::move(shape)});
    lock.unlock();
    cv_.notify_all();
}

std::unique_ptr<RowChunk> Pipeline::take() {
    {
        const std::lock_guard<std::mutex> lock(m_);
        if (!done_.empty()) {
            // A reused chunk still holds its old rows until clear is called.
            auto c = std::move(done_.back());
            done_.pop_back();
            return c;
        }
    }
    return std::make_unique<RowChunk>();
}

void Pipeline::drain() {
    std::unique_lock<std::mutex> lock(m_);
    // An empty queue is not enough: the last item may be popped but still being written, which
    // busy_ shows.
    cv_.wait(lock, [&] { return (queue_.empty() && !busy_) || failed_; });
}

std::vector<LongRow> Pipeline::longRows() {
    const std::lock_guard<std::mutex> lock(m_);
    return std::exchange(longRows_, {});
}

void Pipeline::push(Item item) {
    {
        const std::lock_guard<std::mutex> lock(m_);
        queue_.push_back(std::move(item));
    }
    cv_.notify_all();
}

void Pipeline::run() {
    for (;;) {
        Item item{Item::Text, {}, nullptr, nullptr};
        {
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopped, and nothing left to do
            if (stop_ && failed_) return;
            item = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
        }
        // Written without the lock, so that the caller can queue more meanwhile.
        write(item);
        {
            const std::lock_guard<std::mutex> lock(m_);
            busy_ = false;
            if (item.kind == Item::Chunk) {
                --chunks_;
                // A large chunk is not kept for later use.
                if (item.rows->bytes.capacity() <= kLargeChunk) done_.push_back(std::move(item.rows));
            }
            if (out_.failed()) failed_ = true;
        }
        cv_.notify_all();
    }
}

void Pipeline::write(const Item& item) {
    // After a failure items are still popped and counted off, but nothing is written.
    if (out_.failed()) return;
    if (item.kind == Item::Text) {
        out_.write(item.text);
        return;
    }
    if (item.kind == Item::EndRows) {
        if (lineOpen_) out_.write(kEol);
        lineOpen_ = false;
        return;
    }
    writeRows(*item.shape, *item.rows);
}

void Pipeline::writeRows(const TableShape& shape, const RowChunk& rows) {
    const std::size_t n = rows.rows();
    const std::size_t forms = shape.forms.size();
    for (std::size_t r = 0; r < n; ++r) {
        group_.assign(1, '(');
        for (unsigned c = 0; c < rows.columns; ++c) {
            if (c) group_ += ',';
            const RowChunk::Cell cell = rows.cells[r * rows.columns + c];
            if (cell.size == RowChunk::kNull)
                group_ += "NULL";
            else
                AppendValue(group_, c < forms ? shape.forms[c] : ValueForm::Quoted,
                            std::string_view(rows.bytes).substr(cell.at, cell.size));
        }
        group_ += ')';
        // A row whose line alone is longer than a statement the server takes.
        if (shape.prefix.size() + group_.size() + 1 > packet_) {
            // The row is noted and still written below. With a prefix of 30, a row of 70 and a
            // packet of 100, 101 exceeds 100 and the row is noted as 100 bytes.
            const std::lock_guard<std::mutex> lock(m_);
            longRows_.push_back({shape.table, rows.firstRow + r, shape.prefix.size() + group_.size()});
        }
        // A new INSERT line before this row when it would grow past what the server takes.
        if (lineOpen_ && lineLength_ + 1 + group_.size() > maxLine_) {
            // With maxLine_ 100 and 60 bytes in the line, a row of 39 still fits after its comma;
            // one of 40 starts a new line. A row too long for any line gets one of its own.
            out_.write(kEol);
            lineOpen_ = false;
        }
        if (!lineOpen_) {
            out_.write(shape.prefix);
            lineLength_ = shape.prefix.size();
            lineOpen_ = true;
        } else {
            out_.write(",");
            ++lineLength_;
        }
        out_.write(group_);
        lineLength_ += group_.size();
    }
}

}  // namespace vardane::dump

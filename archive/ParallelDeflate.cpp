#include "archive/ParallelDeflate.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>
#include <zlib.h>

namespace ziparchive {

// How the work is shared out. The calling thread reads the file in blocks of
// 128 KiB and writes the compressed blocks to the archive in their order; a pool
// of worker threads compresses blocks and checks them. Each block is compressed
// on its own, primed with the 32 KiB of the file before it and ended on a byte
// boundary by a sync flush (the last one by the final block), so the blocks
// joined in order form one Deflate stream whose bytes do not depend on how many
// threads there are or which one did what; a worker also takes the block's
// CRC-32, and the calling thread combines them in order. Once a block's bytes
// have reached the archive file, a worker reads them back from it, inflates them
// with the 32 KiB before them and compares the size and CRC-32 with those of the
// block as it was read. A block's buffers go back to the pool once it is written
// (only the 32 KiB its check needs are kept), and only a fixed number of blocks
// (twice the threads, and two) are in hand at a time; a check waits only for
// its block's bytes to reach the file, which the container writes at once. So
// memory stays bounded whatever the file's size, and the backup file is read once. One mutex guards the job
// queue and the list of finished jobs; checks go to the head of the queue, so that they keep up with the
// compression. A failure anywhere stops the pool and reaches the caller.
// Besides these, the archive file has a thread of its own that flushes it to
// disk now and then as it grows (TempArchiveFile).

namespace {

size_t outCapacity(size_t n) {
    // A sync flush may add a few bytes to what a finished stream can take.
    return compressBound(static_cast<uLong>(n)) + 16;
}

[[noreturn]] void zlibFailure(const char* what, int code, const z_stream& stream) {
    std::string text = std::string(what) + ": zlib error " + std::to_string(code);
    if (stream.msg)
        text += std::string(" (") + stream.msg + ")";
    throw std::runtime_error(text);
}

[[noreturn]] void changedWhileRead() {
    throw std::runtime_error("the file changed while it was being read");
}

// Reads up to n bytes, fewer only at the end of the file.
size_t readFull(int fd, uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::read(fd, out + done, n - done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "cannot read the file");
        }
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return done;
}

struct Block {
    std::vector<uint8_t> in; // the dictionary, then the data
    std::vector<uint8_t> out;
    size_t dictLen = 0;
    size_t dataLen = 0;
    size_t outLen = 0;
    bool last = false;
    uint32_t crc = 0;
    bool compressed = false; // seen by the calling thread only
    const uint8_t* data() const { return in.data() + dictLen; }
};

// What checking a written block needs, once its buffers have gone back to the pool:
// where it lies in the entry, its sums, and the 32 KiB before it.
struct Check {
    std::vector<uint8_t> dictionary;
    size_t dataLen = 0;
    uint64_t outOffset = 0;
    size_t outLen = 0;
    uint32_t crc = 0;
    bool last = false;
};

// A worker's own streams and buffers, kept from one job to the next.
struct Worker {
    z_stream deflater{};
    z_stream inflater{};
    bool deflaterReady = false;
    bool inflaterReady = false;
    std::vector<uint8_t> readBack;
    std::vector<uint8_t> inflated;

    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() {
        if (deflaterReady)
            deflateEnd(&deflater);
        if (inflaterReady)
            inflateEnd(&inflater);
    }
};

class Pipeline {
public:
    Pipeline(int fd, bool deflate, unsigned threads, EntryData& out)
        : fd_(fd), deflate_(deflate), threads_(threads), out_(out) {}
    ~Pipeline() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        workCv_.notify_all();
        for (std::thread& t : workers_)
            t.join();
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    EntrySums run(uint64_t size, const std::function<void(uint64_t)>& progress);

private:
    using Job = std::variant<Block*, Check>;

    void work();
    void compress(Block& block, Worker& worker) const;
    void check(const Check& check, Worker& worker) const;
    void submit(Job job, bool first);

    const int fd_;
    const bool deflate_;
    const unsigned threads_;
    EntryData& out_;
    std::vector<std::unique_ptr<Block>> slots_;
    std::vector<std::thread> workers_;

    std::mutex mutex_;
    std::condition_variable workCv_;
    std::condition_variable doneCv_;
    std::deque<Job> jobs_;
    std::vector<Job> finished_;
    std::exception_ptr error_;
    bool stop_ = false;
};

void Pipeline::submit(Job job, bool first) {
    {
        std::lock_guard lock(mutex_);
        if (first)
            jobs_.push_front(std::move(job));
        else
            jobs_.push_back(std::move(job));
    }
    workCv_.notify_one();
}

void Pipeline::work() {
    Worker worker;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            workCv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            if (stop_)
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            if (auto* block = std::get_if<Block*>(&job))
                compress(**block, worker);
            else
                check(std::get<Check>(job), worker);
            std::lock_guard lock(mutex_);
            finished_.push_back(std::move(job));
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!error_)
                error_ = std::current_exception();
        }
        doneCv_.notify_one();
    }
}

void Pipeline::compress(Block& block, Worker& worker) const {
    block.crc = static_cast<uint32_t>(crc32_z(0, block.data(), block.dataLen));
    if (!deflate_) {
        block.outLen = block.dataLen;
        return;
    }
    z_stream& s = worker.deflater;
    if (!worker.deflaterReady) {
        const int rc = deflateInit2(&s, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        if (rc != Z_OK)
            zlibFailure("cannot start Deflate", rc, s);
        worker.deflaterReady = true;
    } else if (const int rc = deflateReset(&s); rc != Z_OK) {
        zlibFailure("cannot restart Deflate", rc, s);
    }
    if (block.dictLen > 0) {
        const int rc = deflateSetDictionary(&s, block.in.data(), static_cast<uInt>(block.dictLen));
        if (rc != Z_OK)
            zlibFailure("cannot prime Deflate", rc, s);
    }
    s.next_in = const_cast<Bytef*>(block.data());
    s.avail_in = static_cast<uInt>(block.dataLen);
    s.next_out = block.out.data();
    s.avail_out = static_cast<uInt>(block.out.size());
    const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        const int rc = deflate(&s, flush);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            zlibFailure("cannot compress", rc, s);
        if (block.last ? rc == Z_STREAM_END : s.avail_in == 0 && s.avail_out > 0)
            break;
        if (s.avail_out == 0) {
            const size_t used = block.out.size();
            block.out.resize(used + used / 2 + 4096);
            s.next_out = block.out.data() + used;
            s.avail_out = static_cast<uInt>(block.out.size() - used);
        } else if (rc == Z_BUF_ERROR) {
            zlibFailure("cannot compress", rc, s);
        }
    }
    block.outLen = s.total_out;
}

void Pipeline::check(const Check& c, Worker& worker) const {
    auto failed = [&](const char* what) {
        throw std::runtime_error(std::string("the archive does not hold the file as it was read: ") + what +
                                 " at entry byte " + std::to_string(c.outOffset));
    };
    worker.readBack.resize(std::max<size_t>(c.outLen, 1));
    out_.ReadBack(c.outOffset, worker.readBack.data(), c.outLen);
    if (!deflate_) {
        if (c.outLen != c.dataLen)
            failed("stored size differs");
        if (crc32_z(0, worker.readBack.data(), c.outLen) != c.crc)
            failed("CRC-32 differs");
        return;
    }

    z_stream& s = worker.inflater;
    if (!worker.inflaterReady) {
        const int rc = inflateInit2(&s, -MAX_WBITS);
        if (rc != Z_OK)
            zlibFailure("cannot start Inflate", rc, s);
        worker.inflaterReady = true;
    } else if (const int rc = inflateReset(&s); rc != Z_OK) {
        zlibFailure("cannot restart Inflate", rc, s);
    }
    if (!c.dictionary.empty()) {
        const int rc = inflateSetDictionary(&s, c.dictionary.data(), static_cast<uInt>(c.dictionary.size()));
        if (rc != Z_OK)
            zlibFailure("cannot prime Inflate", rc, s);
    }
    // One byte more than the block holds, so that too much output shows.
    worker.inflated.resize(c.dataLen + 1);
    s.next_in = worker.readBack.data();
    s.avail_in = static_cast<uInt>(c.outLen);
    s.next_out = worker.inflated.data();
    s.avail_out = static_cast<uInt>(worker.inflated.size());
    // All in one call, so that inflate finds what the block refers back to in its own output. A
    // block that is not the last ends on a sync flush, whose empty stored block ends on the last
    // byte: that byte goes in a call of its own that stops at the next block header, so that the
    // end of the input can be seen to fall between two Deflate blocks.
    const uInt held = c.last || c.outLen == 0 ? 0 : 1;
    s.avail_in -= held;
    int rc = inflate(&s, Z_SYNC_FLUSH);
    if (c.last) {
        if (rc != Z_STREAM_END || s.avail_in != 0)
            failed("the Deflate stream does not end where the entry does");
    } else {
        if (rc != Z_OK || s.avail_in != 0)
            failed("its Deflate data is broken");
        s.avail_in = held;
        rc = inflate(&s, Z_BLOCK);
        if (rc != Z_OK || s.avail_in != 0 || (s.data_type & 128) == 0 || (s.data_type & 64) != 0)
            failed("a block does not end between two Deflate blocks");
    }
    const size_t produced = worker.inflated.size() - s.avail_out;
    if (produced != c.dataLen)
        failed("size differs");
    if (crc32_z(0, worker.inflated.data(), produced) != c.crc)
        failed("CRC-32 differs");
}

EntrySums Pipeline::run(uint64_t size, const std::function<void(uint64_t)>& progress) {
    const uint64_t blocks = size == 0 ? 1 : (size + kBlockSize - 1) / kBlockSize;
    const size_t maxSlots = static_cast<size_t>(std::min<uint64_t>(blocks, 2 * threads_ + 2));
    const unsigned workers = static_cast<unsigned>(std::min<uint64_t>(threads_, blocks));
    for (unsigned i = 0; i < workers; ++i)
        workers_.emplace_back([this] { work(); });

    std::deque<Block*> toWrite;
    std::deque<Check> toCheck;
    std::vector<Block*> free;
    std::vector<Job> done;
    std::vector<uint8_t> tail; // the last bytes read, the next block's dictionary
    uint64_t readBlocks = 0;
    uint64_t bytesRead = 0;
    uint64_t checked = 0;
    bool closed = false;
    EntrySums sums;

    while (checked < blocks) {
        bool moved = false;

        if (!toWrite.empty() && toWrite.front()->compressed) {
            Block* b = toWrite.front();
            toWrite.pop_front();
            Check c;
            c.dictionary.assign(b->in.begin(), b->in.begin() + static_cast<std::ptrdiff_t>(b->dictLen));
            c.dataLen = b->dataLen;
            c.outOffset = sums.compressedSize;
            c.outLen = b->outLen;
            c.crc = b->crc;
            c.last = b->last;
            out_.Write(deflate_ ? b->out.data() : b->data(), b->outLen);
            sums.crc =
                static_cast<uint32_t>(crc32_combine64(sums.crc, b->crc, static_cast<z_off64_t>(b->dataLen)));
            sums.size += b->dataLen;
            sums.compressedSize += b->outLen;
            toCheck.push_back(std::move(c));
            b->compressed = false;
            free.push_back(b);
            moved = true;
        }
        if (!closed && readBlocks == blocks && toWrite.empty()) {
            out_.Close(sums.crc, sums.size);
            closed = true;
            moved = true;
        }
        const uint64_t inFile = out_.InFile();
        while (!toCheck.empty() && toCheck.front().outOffset + toCheck.front().outLen <= inFile) {
            submit(std::move(toCheck.front()), true);
            toCheck.pop_front();
            moved = true;
        }
        if (closed && !toCheck.empty())
            throw std::runtime_error("the entry's data did not reach the archive file");

        if (readBlocks < blocks && (!free.empty() || slots_.size() < maxSlots)) {
            Block* b;
            if (!free.empty()) {
                b = free.back();
                free.pop_back();
            } else {
                slots_.push_back(std::make_unique<Block>());
                b = slots_.back().get();
                b->in.resize((deflate_ ? kDictionarySize : 0) + kBlockSize);
                if (deflate_)
                    b->out.resize(outCapacity(kBlockSize));
            }
            const uint64_t expected = std::min<uint64_t>(kBlockSize, size - bytesRead);
            b->dictLen = deflate_ ? tail.size() : 0;
            std::copy(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(b->dictLen), b->in.begin());
            b->dataLen = readFull(fd_, b->in.data() + b->dictLen, static_cast<size_t>(expected));
            if (b->dataLen != expected)
                changedWhileRead();
            b->last = ++readBlocks == blocks;
            bytesRead += b->dataLen;
            if (b->last) {
                uint8_t more;
                if (readFull(fd_, &more, 1) != 0)
                    changedWhileRead();
            } else if (deflate_) {
                tail.assign(b->data() + b->dataLen - kDictionarySize, b->data() + b->dataLen);
            }
            toWrite.push_back(b);
            submit(b, false);
            moved = true;
            if (progress)
                progress(bytesRead);
        }

        {
            std::unique_lock lock(mutex_);
            if (!moved)
                doneCv_.wait(lock, [&] { return !finished_.empty() || error_; });
            if (error_)
                std::rethrow_exception(error_);
            done.swap(finished_);
        }
        for (Job& job : done) {
            if (auto* block = std::get_if<Block*>(&job))
                (*block)->compressed = true;
            else
                ++checked;
        }
        done.clear();
    }
    return sums;
}

} // namespace

unsigned ThreadCount(unsigned requested) {
    unsigned n = requested;
    if (n == 0) {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            n = static_cast<unsigned>(CPU_COUNT(&set));
        if (n == 0)
            n = std::max(1u, std::thread::hardware_concurrency());
    }
    return std::clamp(n, 1u, kMaxThreads);
}

uint64_t MaxEntryDataSize(uint64_t size, bool deflate) {
    if (!deflate)
        return size;
    const uint64_t blocks = size == 0 ? 1 : (size + kBlockSize - 1) / kBlockSize;
    return blocks * outCapacity(kBlockSize);
}

EntrySums WriteEntry(int fd, uint64_t size, bool deflate, unsigned threads, EntryData& out,
                     const std::function<void(uint64_t)>& progress) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Pipeline pipeline(fd, deflate, ThreadCount(threads), out);
    return pipeline.run(size, progress);
}

} // namespace ziparchive

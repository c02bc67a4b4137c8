#include "archive/ParallelDeflate.h"

#include "archive/DeflateSplice.h"
#include "archive/WriterHooks.h"
#include "posix/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <libdeflate.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace archive {

// How the work is shared out, by role.
//
// Readers and workers. A pool of worker threads (ThreadCount) takes jobs from one
// queue. A compression job reads its chunk of 512 KiB of the file with pread, so
// that no two share a file position, takes the chunk's CRC-32 and compresses it on
// its own, without a dictionary, by libdeflate, which ends it with a final block:
// in every chunk but the last, that block's BFINAL bit is cleared and an empty
// stored block put after it (DeflateSplice), so that the chunk ends on a byte
// boundary and the chunks joined in order form one Deflate stream whose bytes do
// not depend on how many threads there are or which one did what. The final block
// is looked for from the chunk's end back, which is quick but can be fooled; the
// chunk's data is then inflated by libdeflate, an empty final block appended:
// every byte must be used, and exactly the chunk's length and CRC-32 must come
// out, or the final block is found again by the walk over all its blocks, and the
// chunk inflated again. The backup file is read once.
//
// The writer. The calling thread hands the chunks out in the file's order, writes
// the compressed chunks to the archive in that order, combines their CRC-32s in
// that order, and closes the entry once the last is written (Pipeline::run, one
// duty a function). Besides the pool, the archive file has a thread of its own
// that flushes it to disk now and then as it grows (TempArchiveFile).
//
// Checks. Once a chunk's bytes have reached the archive file, which the container
// writes at once, the writer submits a check: a worker reads them back into the
// chunk's input buffer and compares them with the bytes written, and their CRC-32
// with that of the bytes that were inflated. Checks go to the head of the queue,
// so that they keep up with the compression and give their chunks back.
//
// Memory and locking. A chunk keeps its two buffers until it is checked, and only
// a fixed number of chunks (chunksInHand) are in hand at a time, so memory stays
// bounded whatever the file's size. One mutex guards the job queue, the list of
// finished jobs and the first failure; a failure anywhere stops the pool and
// reaches the caller.

namespace {

// An empty final block with the fixed code: BFINAL 1, type 01, end-of-block 0000000.
constexpr uint8_t kEmptyFinalBlock[2] = {0x03, 0x00};

// How many chunks are in hand at a time: enough that a worker held up (by
// another program on its core, say) keeps the others busy while the chunks
// after its own wait to be written in order; never more than the most threads
// would have, so that memory stays within its bound.
uint64_t chunksInHand(unsigned threads) {
    return std::min(4 * threads + 2, 2 * kMaxThreads + 2);
}

// The most one chunk's Deflate data can take, spliced.
size_t maxChunkData() {
    return libdeflate_deflate_compress_bound(nullptr, kChunkSize) + kSpliceGrowth;
}

// Room for the data, for the data read back with an empty final block after
// it, and for a chunk of the file inflated again.
size_t bufferSize() {
    return std::max(maxChunkData() + sizeof kEmptyFinalBlock, kChunkSize);
}

[[noreturn]] void changedWhileRead() {
    throw std::runtime_error("the file changed while it was being read");
}

// Reads up to n bytes at offset, fewer only at the end of the file.
size_t readFull(int fd, uint64_t offset, uint8_t* out, size_t n) {
    const posix::Transfer got = posix::ReadFullyAt(fd, offset, out, n);
    if (got.error != 0)
        throw std::system_error(got.error, std::generic_category(), "cannot read the file");
    return got.bytes;
}

struct Chunk {
    // The file's bytes; then, Deflate, those inflated again; once written, the
    // bytes read back.
    std::unique_ptr<uint8_t[]> in;
    // The Deflate data. Stored: the bytes read back.
    std::unique_ptr<uint8_t[]> out;
    uint64_t dataOffset = 0; // where it lies in the file
    size_t dataLen = 0;
    size_t outLen = 0;
    bool last = false;
    uint32_t crc = 0;
    // The entry's bytes as they were checked, before they were handed over to be written.
    size_t checkedLen = 0;
    uint32_t checkedCrc = 0;
    uint64_t outOffset = 0;  // where it lies in the entry's data, once written
    bool compressed = false; // seen by the calling thread only
};

struct Job {
    Chunk* chunk = nullptr;
    bool check = false;
};

// A worker's own compressor and decompressor, kept from one job to the next.
struct Worker {
    libdeflate_compressor* compressor = nullptr;
    libdeflate_decompressor* decompressor = nullptr;

    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() {
        libdeflate_free_compressor(compressor);
        libdeflate_free_decompressor(decompressor);
    }
};

class Pipeline {
public:
    Pipeline(int fd, uint64_t start, bool deflate, unsigned threads, EntryData& out)
        : fd_(fd), start_(start), deflate_(deflate), threads_(threads), out_(out) {}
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
    void work();
    void compress(Chunk& chunk, Worker& worker) const;
    bool inflatesBack(Chunk& chunk, Worker& worker) const;
    static void sealChecked(Chunk& chunk);
    void check(Chunk& chunk) const;
    void submit(Job job);

    // The calling thread's own state while it writes the entry: the chunks in
    // hand, in the file's order, and how far each duty has got.
    struct Writing {
        uint64_t size = 0;
        uint64_t chunks = 0;
        size_t maxSlots = 0;
        std::deque<Chunk*> toWrite; // handed out, written once compressed
        std::deque<Chunk*> toCheck; // written, checked once in the file
        std::vector<Chunk*> free;   // checked, to be handed out again
        std::vector<Job> done;
        uint64_t handedOut = 0;
        uint64_t checked = 0;
        bool closed = false;
        EntrySums sums;
    };
    // The writer's duties, each saying whether it moved anything.
    bool writeNext(Writing& w, const std::function<void(uint64_t)>& progress);
    bool closeOnceWritten(Writing& w);
    bool submitChecks(Writing& w);
    bool handOut(Writing& w);
    // The jobs the workers have finished, waited for when nothing moved.
    void takeFinished(Writing& w, bool moved);
    // What goes into the entry: the Deflate data, or the file's bytes stored.
    uint8_t* entryBytes(Chunk& chunk) const { return deflate_ ? chunk.out.get() : chunk.in.get(); }

    const int fd_;
    const uint64_t start_;
    const bool deflate_;
    const unsigned threads_;
    EntryData& out_;
    std::vector<std::unique_ptr<Chunk>> slots_;
    std::vector<std::thread> workers_;

    std::mutex mutex_;
    std::condition_variable workCv_;
    std::condition_variable doneCv_;
    std::deque<Job> jobs_;
    std::vector<Job> finished_;
    std::exception_ptr error_;
    bool stop_ = false;
};

void Pipeline::submit(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (job.check)
            jobs_.push_front(job);
        else
            jobs_.push_back(job);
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
            job = jobs_.front();
            jobs_.pop_front();
        }
        try {
            if (job.check)
                check(*job.chunk);
            else
                compress(*job.chunk, worker);
            std::lock_guard lock(mutex_);
            finished_.push_back(job);
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!error_)
                error_ = std::current_exception();
        }
        doneCv_.notify_one();
    }
}

void Pipeline::compress(Chunk& chunk, Worker& worker) const {
    if (readFull(fd_, start_ + chunk.dataOffset, chunk.in.get(), chunk.dataLen) != chunk.dataLen)
        changedWhileRead();
    uint8_t more;
    if (chunk.last && readFull(fd_, start_ + chunk.dataOffset + chunk.dataLen, &more, 1) != 0)
        changedWhileRead();
    chunk.crc = libdeflate_crc32(0, chunk.in.get(), chunk.dataLen);
    if (!deflate_) {
        chunk.outLen = chunk.dataLen;
        chunk.checkedCrc = chunk.crc;
        chunk.checkedLen = chunk.dataLen;
        return;
    }
    if (!worker.compressor && !(worker.compressor = libdeflate_alloc_compressor(kDeflateLevel)))
        throw std::bad_alloc();
    const size_t room = maxChunkData() - kSpliceGrowth;
    const size_t whole =
        libdeflate_deflate_compress(worker.compressor, chunk.in.get(), chunk.dataLen, chunk.out.get(), room);
    if (whole == 0)
        throw std::runtime_error("libdeflate found no room for a chunk's Deflate data");
    uint8_t* data = chunk.out.get();
    if (chunk.last) {
        chunk.outLen = whole;
    } else if (const std::optional<FinalBlock> found = FinalBlockFromEnd(data, whole)) {
        // Found from the end back, which may be wrong: the inflate below tells,
        // and the walk from the start takes over, the stream as it was before.
        const uint8_t headerByte = data[found->header / 8];
        const uint8_t lastByte = data[whole - 1];
        chunk.outLen = EndWithoutFinalBlock(data, whole, maxChunkData(), *found);
        if (inflatesBack(chunk, worker)) {
            sealChecked(chunk);
            return;
        }
        data[found->header / 8] = headerByte;
        data[whole - 1] = lastByte;
        chunk.outLen = EndWithoutFinalBlock(data, whole, maxChunkData());
    } else {
        chunk.outLen = EndWithoutFinalBlock(data, whole, maxChunkData());
    }
    if (!inflatesBack(chunk, worker))
        throw std::runtime_error("a chunk's Deflate data does not inflate back to the chunk at file byte " +
                                 std::to_string(chunk.dataOffset));
    sealChecked(chunk);
}

bool Pipeline::inflatesBack(Chunk& c, Worker& worker) const {
    // Inflated on its own, the chunk's Deflate data must end where the chunk
    // does: an empty final block after it, unless it is the last.
    size_t inLen = c.outLen;
    if (!c.last) {
        std::memcpy(c.out.get() + inLen, kEmptyFinalBlock, sizeof kEmptyFinalBlock);
        inLen += sizeof kEmptyFinalBlock;
    }
    if (!worker.decompressor && !(worker.decompressor = libdeflate_alloc_decompressor()))
        throw std::bad_alloc();
    size_t used = 0;
    size_t produced = 0;
    // Into the input buffer: the file's bytes there are no longer needed, their CRC-32 taken.
    const libdeflate_result rc = libdeflate_deflate_decompress_ex(worker.decompressor, c.out.get(), inLen,
                                                                  c.in.get(), c.dataLen, &used, &produced);
    return rc == LIBDEFLATE_SUCCESS && used == inLen && produced == c.dataLen &&
           libdeflate_crc32(0, c.in.get(), produced) == c.crc;
}

void Pipeline::sealChecked(Chunk& c) {
    c.checkedLen = c.outLen;
    c.checkedCrc = libdeflate_crc32(0, c.out.get(), c.outLen);
}

void Pipeline::check(Chunk& c) const {
    auto failed = [&](const char* what) {
        throw std::runtime_error(std::string("the archive does not hold the file as it was read: ") + what +
                                 " at entry byte " + std::to_string(c.outOffset));
    };
    if (c.outLen != c.checkedLen)
        failed("the bytes written are not those checked");
    uint8_t* readBack = deflate_ ? c.in.get() : c.out.get();
    out_.ReadBack(c.outOffset, readBack, c.outLen);
    if (std::memcmp(readBack, entryBytes(c), c.outLen) != 0)
        failed("the bytes read back differ from those written");
    if (libdeflate_crc32(0, readBack, c.outLen) != c.checkedCrc)
        failed("the bytes written are not those checked");
}

EntrySums Pipeline::run(uint64_t size, const std::function<void(uint64_t)>& progress) {
    Writing w;
    w.size = size;
    w.chunks = size == 0 ? 1 : (size + kChunkSize - 1) / kChunkSize;
    w.maxSlots = static_cast<size_t>(std::min<uint64_t>(w.chunks, chunksInHand(threads_)));
    const unsigned workers = static_cast<unsigned>(std::min<uint64_t>(threads_, w.chunks));
    for (unsigned i = 0; i < workers; ++i)
        workers_.emplace_back([this] { work(); });

    // Each turn does what it can of each duty, and waits for a worker only when
    // none could move.
    while (w.checked < w.chunks) {
        bool moved = writeNext(w, progress);
        moved |= closeOnceWritten(w);
        moved |= submitChecks(w);
        moved |= handOut(w);
        takeFinished(w, moved);
    }
    return w.sums;
}

bool Pipeline::writeNext(Writing& w, const std::function<void(uint64_t)>& progress) {
    // In the file's order: a chunk compressed early waits for those before it.
    if (w.toWrite.empty() || !w.toWrite.front()->compressed)
        return false;
    Chunk* c = w.toWrite.front();
    w.toWrite.pop_front();
    c->compressed = false;
    if (const auto& hook = Hooks().toWrite)
        hook(w.sums.compressedSize, entryBytes(*c), c->outLen);
    c->outOffset = w.sums.compressedSize;
    out_.Write(entryBytes(*c), c->outLen);
    w.sums.crc =
        static_cast<uint32_t>(crc32_combine64(w.sums.crc, c->crc, static_cast<z_off64_t>(c->dataLen)));
    w.sums.size += c->dataLen;
    w.sums.compressedSize += c->outLen;
    w.toCheck.push_back(c);
    if (progress)
        progress(w.sums.size);
    return true;
}

bool Pipeline::closeOnceWritten(Writing& w) {
    if (w.closed || w.handedOut != w.chunks || !w.toWrite.empty())
        return false;
    out_.Close(w.sums.crc, w.sums.size);
    w.closed = true;
    return true;
}

bool Pipeline::submitChecks(Writing& w) {
    // A chunk is checked once its bytes are in the file, not merely handed to the container.
    bool moved = false;
    const uint64_t inFile = out_.InFile();
    while (!w.toCheck.empty() && w.toCheck.front()->outOffset + w.toCheck.front()->outLen <= inFile) {
        submit({w.toCheck.front(), true});
        w.toCheck.pop_front();
        moved = true;
    }
    if (w.closed && !w.toCheck.empty())
        throw std::runtime_error("the entry's data did not reach the archive file");
    return moved;
}

bool Pipeline::handOut(Writing& w) {
    if (w.handedOut == w.chunks || (w.free.empty() && slots_.size() >= w.maxSlots))
        return false;
    Chunk* c;
    if (!w.free.empty()) {
        c = w.free.back();
        w.free.pop_back();
    } else {
        slots_.push_back(std::make_unique<Chunk>());
        c = slots_.back().get();
        // Not zeroed: a page takes memory only once it is used.
        c->in.reset(new uint8_t[bufferSize()]);
        c->out.reset(new uint8_t[bufferSize()]);
    }
    c->dataOffset = w.handedOut * kChunkSize;
    c->dataLen = static_cast<size_t>(std::min<uint64_t>(kChunkSize, w.size - c->dataOffset));
    c->last = ++w.handedOut == w.chunks;
    w.toWrite.push_back(c);
    submit({c, false});
    return true;
}

void Pipeline::takeFinished(Writing& w, bool moved) {
    {
        std::unique_lock lock(mutex_);
        if (!moved)
            doneCv_.wait(lock, [&] { return !finished_.empty() || error_; });
        if (error_)
            std::rethrow_exception(error_);
        w.done.swap(finished_);
    }
    for (const Job& job : w.done) {
        if (job.check) {
            ++w.checked;
            w.free.push_back(job.chunk);
        } else {
            job.chunk->compressed = true;
        }
    }
    w.done.clear();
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
    const uint64_t chunks = size == 0 ? 1 : (size + kChunkSize - 1) / kChunkSize;
    return chunks * maxChunkData();
}

EntrySums WriteEntry(int fd, uint64_t size, bool deflate, unsigned threads, EntryData& out,
                     const std::function<void(uint64_t)>& progress) {
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (start < 0)
        throw std::system_error(errno, std::generic_category(), "cannot read the file");
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Pipeline pipeline(fd, static_cast<uint64_t>(start), deflate, ThreadCount(threads), out);
    return pipeline.run(size, progress);
}

} // namespace archive

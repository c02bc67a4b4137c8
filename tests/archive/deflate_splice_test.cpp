// The walker that finds a Deflate stream's final block, held against zlib's
// inflate, the search from the end that finds it sooner, held against the
// walker, and the splice that joins streams compressed on their own into one,
// inflated whole by zlib.

#include "archive/DeflateSplice.h"
#include "emulator/engine/Content.h"
#include "tests/support/ZlibFinalBlock.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Random(size_t size, uint32_t seed) {
    Bytes b(size);
    std::mt19937 random(seed);
    for (uint8_t& c : b)
        c = static_cast<uint8_t>(random());
    return b;
}

Bytes Pages(size_t size, uint64_t seed) {
    Bytes b(size);
    uint8_t page[sqlemu::kPageSize];
    for (size_t offset = 0, n = 0; offset < size; offset += sqlemu::kPageSize, ++n) {
        sqlemu::fillContentPage(seed, 0, n, page);
        std::memcpy(b.data() + offset, page, std::min(sqlemu::kPageSize, size - offset));
    }
    return b;
}

// Words with few letters: fixed and dynamic codes both fit it.
Bytes Text(size_t size, uint32_t seed) {
    static const char* const words[] = {"backup ", "restore ", "shrink ", "Sales ", "2024 ", "\r\n"};
    Bytes b;
    std::mt19937 random(seed);
    while (b.size() < size) {
        const char* w = words[random() % 6];
        b.insert(b.end(), w, w + std::strlen(w));
    }
    b.resize(size);
    return b;
}

struct Input {
    const char* what;
    std::function<Bytes(size_t)> make;
};

const Input kInputs[] = {
    {"random", [](size_t n) { return Random(n, static_cast<uint32_t>(n)); }},
    {"zeros", [](size_t n) { return Bytes(n, 0); }},
    {"pages", [](size_t n) { return Pages(n, n); }},
    {"text", [](size_t n) { return Text(n, static_cast<uint32_t>(n)); }},
};

Bytes Libdeflate(const Bytes& in, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    Bytes out(libdeflate_deflate_compress_bound(c, in.size()) + archive::kSpliceGrowth);
    out.resize(libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

Bytes Zlib(const Bytes& in, int level, int strategy) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, strategy), Z_OK);
    Bytes out(deflateBound(&s, static_cast<uLong>(in.size())) + 16);
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

struct Producer {
    const char* what;
    std::function<Bytes(const Bytes&)> compress;
    bool large; // also given the 4 MiB inputs
};

const Producer kProducers[] = {
    {"libdeflate 1", [](const Bytes& in) { return Libdeflate(in, 1); }, false},
    {"libdeflate 6", [](const Bytes& in) { return Libdeflate(in, 6); }, true},
    {"libdeflate 12", [](const Bytes& in) { return Libdeflate(in, 12); }, false},
    {"zlib stored", [](const Bytes& in) { return Zlib(in, 0, Z_DEFAULT_STRATEGY); }, false},
    {"zlib fixed", [](const Bytes& in) { return Zlib(in, 6, Z_FIXED); }, false},
    {"zlib Huffman only", [](const Bytes& in) { return Zlib(in, 6, Z_HUFFMAN_ONLY); }, false},
    {"zlib 6", [](const Bytes& in) { return Zlib(in, 6, Z_DEFAULT_STRATEGY); }, true},
};

unsigned BitsAt(const Bytes& b, uint64_t bit, unsigned n) {
    unsigned v = 0;
    for (unsigned i = 0; i < n; ++i, ++bit)
        v |= (b[bit / 8] >> (bit % 8) & 1u) << i;
    return v;
}

TEST(DeflateWalker, FindsTheFinalBlockWhereZlibsInflateDoes) {
    std::set<unsigned> types;
    std::set<unsigned> endBits;
    for (const Producer& p : kProducers)
        for (const Input& input : kInputs)
            for (size_t size : {0, 1, 2, 100, 4095, 65535, 65536, 65537, 300000, 512 * 1024, 4 << 20}) {
                if (size == 4 << 20 && !p.large)
                    continue;
                SCOPED_TRACE(testing::Message() << p.what << ", " << input.what << ", " << size << " bytes");
                const Bytes stream = p.compress(input.make(size));
                const ZlibFinalBlock z = ZlibFindFinalBlock(stream.data(), stream.size());
                ASSERT_TRUE(z.inflates);
                ASSERT_EQ(z.produced, size);
                const archive::FinalBlock f = archive::FindFinalBlock(stream.data(), stream.size());
                EXPECT_EQ(f.header, z.header);
                EXPECT_EQ(f.end, z.end);
                EXPECT_EQ((f.end + 7) / 8, stream.size());
                types.insert(BitsAt(stream, z.header + 1, 2));
                endBits.insert(static_cast<unsigned>(z.end % 8));
            }
    // Streams that end in a stored, a fixed and a dynamic block, at every bit of a byte.
    EXPECT_EQ(types, (std::set<unsigned>{0, 1, 2}));
    EXPECT_EQ(endBits.size(), 8u);
}

// Cut into chunks, each compressed on its own at libdeflate's level 6, spliced
// but the last, and joined: zlib inflates the whole to the input and ends where it does.
TEST(DeflateSplice, ChunksOfAnySizeJoinIntoOneStreamThatInflatesToTheWhole) {
    // Every kind of data in every chunk size, so that chunks end in each kind of block.
    Bytes whole;
    for (const Input& input : kInputs) {
        const Bytes part = input.make(1536 * 1024);
        whole.insert(whole.end(), part.begin(), part.end());
    }
    std::set<unsigned> endBits;
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1000}, size_t{65535}, size_t{65536}, size_t{300001},
                         size_t{512 * 1024}, size_t{4 << 20}}) {
        SCOPED_TRACE(testing::Message() << chunk << "-byte chunks");
        // Some 40 chunks of each size, ending in every kind of data.
        const size_t size = std::min(whole.size(), chunk * 40 + chunk / 3);
        const size_t step = whole.size() / 4;
        Bytes in;
        for (size_t k = 0; k < 4; ++k)
            in.insert(in.end(), whole.begin() + static_cast<ptrdiff_t>(k * step),
                      whole.begin() + static_cast<ptrdiff_t>(k * step + std::min(step, size / 4)));
        Bytes joined;
        for (size_t offset = 0; offset < in.size() || offset == 0; offset += chunk) {
            const Bytes piece(in.begin() + static_cast<ptrdiff_t>(offset),
                              in.begin() + static_cast<ptrdiff_t>(std::min(in.size(), offset + chunk)));
            Bytes stream = Libdeflate(piece, 6);
            if (offset + chunk < in.size()) {
                const archive::FinalBlock f = archive::FindFinalBlock(stream.data(), stream.size());
                const size_t before = stream.size();
                stream.resize(before + archive::kSpliceGrowth);
                stream.resize(archive::EndWithoutFinalBlock(stream.data(), before, stream.size()));
                // Four bytes when the header's three bits fit in the last byte, five when not.
                const unsigned room = (8 - f.end % 8) % 8;
                ASSERT_EQ(stream.size(), before + (room >= 3 ? 4 : 5));
                ASSERT_EQ(Bytes(stream.end() - 4, stream.end()), (Bytes{0x00, 0x00, 0xFF, 0xFF}));
                endBits.insert(static_cast<unsigned>(f.end % 8));

                // On its own, an empty final block after it, it inflates to its piece.
                Bytes alone = stream;
                alone.insert(alone.end(), {0x03, 0x00});
                const ZlibFinalBlock z = ZlibFindFinalBlock(alone.data(), alone.size());
                ASSERT_TRUE(z.inflates);
                ASSERT_EQ(z.produced, piece.size());
                ASSERT_EQ(z.end, alone.size() * 8 - 6);
            }
            joined.insert(joined.end(), stream.begin(), stream.end());
        }

        Bytes out(in.size() + 1);
        z_stream s{};
        ASSERT_EQ(inflateInit2(&s, -MAX_WBITS), Z_OK);
        s.next_in = joined.data();
        s.avail_in = static_cast<uInt>(joined.size());
        s.next_out = out.data();
        s.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END) << (s.msg ? s.msg : "");
        EXPECT_EQ(s.avail_in, 0u);
        out.resize(s.total_out);
        inflateEnd(&s);
        EXPECT_TRUE(out == in);
    }
    EXPECT_EQ(endBits.size(), 8u);
}

// A final stored block whose data is a whole stream of its own, ending in a
// dynamic final block: from the end back, that stream's block is what is seen.
Bytes StoredAroundAStream(const Bytes& inner) {
    Bytes b = {0x01, static_cast<uint8_t>(inner.size()), static_cast<uint8_t>(inner.size() >> 8),
               static_cast<uint8_t>(~inner.size()), static_cast<uint8_t>(~inner.size() >> 8)};
    b.insert(b.end(), inner.begin(), inner.end());
    return b;
}

TEST(DeflateWalker, FromTheEndFindsLibdeflatesFinalBlockOrSaysNothing) {
    for (const Input& input : kInputs)
        for (size_t size : {0, 1, 100, 65536, 300000, 512 * 1024}) {
            SCOPED_TRACE(testing::Message() << input.what << ", " << size << " bytes");
            const Bytes stream = Libdeflate(input.make(size), 6);
            const archive::FinalBlock walked = archive::FindFinalBlock(stream.data(), stream.size());
            const auto found = archive::FinalBlockFromEnd(stream.data(), stream.size());
            if (found) {
                EXPECT_EQ(found->header, walked.header);
                EXPECT_EQ(found->end, walked.end);
            } else {
                // Only a last block of stored data or fixed codes is passed over.
                EXPECT_NE(BitsAt(stream, walked.header + 1, 2), 2u);
            }
            // Chunks of data that shrinks, as most of a backup's are, are found.
            const std::string what = input.what;
            if ((what == "pages" || what == "text") && size >= 65536) {
                EXPECT_TRUE(found.has_value());
            }
        }

    // Fooled, as it can be: the block it answers lies inside the stored one.
    const Bytes inner = Libdeflate(Text(3000, 9), 6);
    const Bytes fooling = StoredAroundAStream(inner);
    ASSERT_TRUE(ZlibFindFinalBlock(fooling.data(), fooling.size()).inflates);
    EXPECT_EQ(archive::FindFinalBlock(fooling.data(), fooling.size()).header, 0u);
    const auto found = archive::FinalBlockFromEnd(fooling.data(), fooling.size());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->header, 5u * 8);
}

TEST(DeflateWalker, RefusesWhatEndsEarlyOrIsNoDeflate) {
    const Bytes stream = Libdeflate(Text(5000, 3), 6);
    // Cut anywhere before its end.
    for (size_t size = 0; size < stream.size(); ++size) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(ZlibFindFinalBlock(stream.data(), size).inflates);
        EXPECT_THROW(archive::FindFinalBlock(stream.data(), size), std::runtime_error);
        if (const auto found = archive::FinalBlockFromEnd(stream.data(), size)) {
            EXPECT_EQ((found->end + 7) / 8, size);
        }
    }
    const Bytes broken[] = {
        {0x07},                         // a final block of the reserved type 3
        {0x01, 0x05, 0x00, 0xFA, 0xFE}, // a stored block whose NLEN is not LEN's complement
        {0x01, 0x05, 0x00, 0xFA, 0xFF}, // one whose five bytes are not there
        {0xFD, 0x00, 0x00, 0x00},       // a dynamic block of more than 286 literal/length codes
    };
    for (const Bytes& b : broken) {
        EXPECT_FALSE(ZlibFindFinalBlock(b.data(), b.size()).inflates);
        EXPECT_THROW(archive::FindFinalBlock(b.data(), b.size()), std::runtime_error);
    }

    // Only a whole stream that ends with its final block is spliced.
    Bytes trailing = stream;
    trailing.push_back(0);
    trailing.resize(trailing.size() + archive::kSpliceGrowth);
    EXPECT_THROW(archive::EndWithoutFinalBlock(trailing.data(), stream.size() + 1, trailing.size()),
                 std::runtime_error);
}

} // namespace

#pragma once

// Where zlib's inflate finds a raw Deflate stream's final block: inflate(Z_BLOCK)
// stops at the end of every block and says in data_type how many bits of the
// last byte it took are still unused. The walker's tests and its fuzz target
// hold it against this.
//
//   const ZlibFinalBlock z = ZlibFindFinalBlock(data, size);
//   if (z.inflates) EXPECT_EQ(z.end, walked.end);

#include <cstddef>
#include <cstdint>
#include <vector>
#include <zlib.h>

struct ZlibFinalBlock {
    bool inflates = false; // zlib inflated the bytes up to the end of a final block
    uint64_t header = 0;   // in bits from the first byte, as archive::FinalBlock
    uint64_t end = 0;
    uint64_t produced = 0; // the bytes inflated
};

inline ZlibFinalBlock ZlibFindFinalBlock(const uint8_t* data, size_t size) {
    ZlibFinalBlock found;
    z_stream s{};
    if (inflateInit2(&s, -MAX_WBITS) != Z_OK)
        return found;
    std::vector<uint8_t> out(1 << 16);
    s.next_in = const_cast<Bytef*>(data);
    s.avail_in = static_cast<uInt>(size);
    uint64_t boundary = 0;
    for (;;) {
        s.next_out = out.data();
        s.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&s, Z_BLOCK);
        if (rc != Z_OK)
            break;
        // At the end of a block, fewer than 8 bits of the last byte are unused.
        if (s.data_type & 128) {
            const uint64_t at = uint64_t{s.total_in} * 8 - (s.data_type & 7);
            if (s.data_type & 64) {
                found = {true, boundary, at, s.total_out};
                break;
            }
            boundary = at;
        } else if (s.avail_in == 0 && s.avail_out > 0) {
            break; // the bytes end inside a block
        }
    }
    inflateEnd(&s);
    return found;
}

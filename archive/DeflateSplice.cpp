#include "archive/DeflateSplice.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace archive {

namespace {

// RFC 1951, 3.2.5 and 3.2.7.
constexpr unsigned kMaxCodeLength = 15;
constexpr unsigned kEndOfBlock = 256;
constexpr unsigned kMaxLitLenSymbols = 286;
constexpr unsigned kMaxDistanceSymbols = 30;
constexpr uint8_t kLengthExtraBits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistanceExtraBits[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// How many bits index each table before a subtable: the longest codes are rare.
constexpr unsigned kLitLenPrimaryBits = 11;
constexpr unsigned kDistancePrimaryBits = 9;
constexpr unsigned kCodeLengthPrimaryBits = 7;
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A table entry. Bits 0-7: how many bits to drop, a code's with its extra bits;
// in the literal/length table's primary part, all the codes of a run of
// literals that fit in its index, perhaps with a length code after them. Bit 8:
// in the literal/length table, a length (a distance follows); in the distance
// table, an entry that is no distance. Bit 9: no literal, length or distance
// but what bits 10-11 say. Bits 12-15: for a subtable, how many bits index it;
// for a length, its code's own length. Bits 16-31: where a subtable starts, or
// in the code-length table, the symbol.
constexpr uint32_t kDropMask = 0xFF;
constexpr uint32_t kLength = 1u << 8;
constexpr uint32_t kNoDistance = 1u << 8;
constexpr uint32_t kSpecial = 1u << 9;
enum Special : uint32_t { kInvalid = 0, kEnd = 1, kSubtable = 2 };

constexpr uint32_t special(Special what, unsigned bits, uint32_t value = 0) {
    return bits | kSpecial | what << 10 | value << 16;
}
constexpr Special specialOf(uint32_t e) {
    return static_cast<Special>(e >> 10 & 3);
}
constexpr uint32_t valueOf(uint32_t e) {
    return e >> 16;
}

uint32_t litLenEntry(unsigned symbol, unsigned length) {
    if (symbol < kEndOfBlock)
        return length;
    if (symbol == kEndOfBlock)
        return special(kEnd, length);
    if (symbol < kMaxLitLenSymbols)
        return (length + kLengthExtraBits[symbol - 257]) | kLength | length << 12;
    return special(kInvalid, length);
}

uint32_t distanceEntry(unsigned symbol, unsigned length) {
    if (symbol < kMaxDistanceSymbols)
        return length + kDistanceExtraBits[symbol];
    return special(kInvalid, length) | kNoDistance;
}

uint32_t symbolEntry(unsigned symbol, unsigned length) {
    if (symbol < 19)
        return length | symbol << 16;
    return special(kInvalid, length);
}

constexpr std::array<uint8_t, 256> kReversedByte = [] {
    std::array<uint8_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned i = 0; i < 8; ++i)
            table[b] |= static_cast<uint8_t>((b >> i & 1) << (7 - i));
    return table;
}();

// A canonical Huffman code's decoding table: indexed by the next Primary bits of
// the stream, and for longer codes by the bits after those in a subtable. Its
// room is taken once, for the most subtables Symbols codes can need.
template <unsigned Primary, unsigned Symbols> class Code {
public:
    static constexpr uint32_t kMask = (1u << Primary) - 1;

    Code() : table_(size_t{1} << Primary) {
        table_.reserve((size_t{1} << Primary) + Symbols * (size_t{1} << (kMaxCodeLength - Primary)));
    }

    // Returns the code space left unused, in units of the longest code: 0 for a
    // complete code, negative (and no table) for an over-subscribed one. An
    // incomplete one (which zlib refuses but for a single code) leaves the codes
    // it lacks invalid. With
    // runs, a primary entry of a literal takes in the literals after it, and a
    // length after those, as far as their codes fit in its index.
    int build(const uint8_t* lengths, unsigned n, uint32_t (*entryOf)(unsigned, unsigned),
              bool runs = false) {
        std::array<unsigned, kMaxCodeLength + 1> count{};
        for (unsigned s = 0; s < n; ++s)
            ++count[lengths[s]];
        int left = 1;
        for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
            left = 2 * left - static_cast<int>(count[len]);
            if (left < 0)
                return -1;
        }
        std::array<unsigned, kMaxCodeLength + 1> next{};
        for (unsigned len = 1, code = 0; len <= kMaxCodeLength; ++len) {
            code = (code + (len > 1 ? count[len - 1] : 0)) << 1;
            next[len] = code;
        }
        const uint32_t invalid = entryOf(~0u >> 1, 0);
        table_.resize(size_t{1} << Primary);
        std::fill(table_.begin(), table_.end(), invalid);
        // The stream holds a code's first bit first: tables are indexed by it reversed.
        std::array<uint16_t, Symbols> reversed{};
        std::array<uint8_t, 1u << Primary> subBits{};
        bool longCodes = false;
        for (unsigned s = 0; s < n; ++s) {
            const unsigned len = lengths[s];
            if (len == 0)
                continue;
            const unsigned code = next[len]++;
            const unsigned r = (kReversedByte[code & 0xFF] << 8 | kReversedByte[code >> 8]) >> (16 - len);
            reversed[s] = static_cast<uint16_t>(r);
            if (len <= Primary) {
                const uint32_t e = entryOf(s, len);
                for (unsigned i = r; i <= kMask; i += 1u << len)
                    table_[i] = e;
            } else {
                subBits[r & kMask] =
                    std::max<uint8_t>(subBits[r & kMask], static_cast<uint8_t>(len - Primary));
                longCodes = true;
            }
        }
        if (runs)
            takeInRuns();
        if (!longCodes)
            return left;
        for (unsigned prefix = 0; prefix <= kMask; ++prefix)
            if (subBits[prefix] > 0) {
                table_[prefix] = special(kSubtable, 0, static_cast<uint32_t>(table_.size())) |
                                 subBits[prefix] << 12 | (invalid & kNoDistance);
                table_.resize(table_.size() + (size_t{1} << subBits[prefix]), invalid);
            }
        for (unsigned s = 0; s < n; ++s) {
            const unsigned len = lengths[s];
            if (len <= Primary)
                continue;
            const uint32_t sub = table_[reversed[s] & kMask];
            const unsigned size = 1u << (sub >> 12 & 15);
            const uint32_t e = entryOf(s, len);
            for (unsigned i = reversed[s] >> Primary; i < size; i += 1u << (len - Primary))
                table_[valueOf(sub) + i] = e;
        }
        return left;
    }

    // The primary entries, indexed by the stream's next Primary bits.
    const uint32_t* primary() const { return table_.data(); }
    // The primary entry for the stream's next bits.
    uint32_t first(uint64_t bits) const { return table_[bits & kMask]; }
    // The entry a subtable's primary entry leads to.
    uint32_t second(uint32_t e, uint64_t bits) const {
        return table_[valueOf(e) + (bits >> Primary & ((1u << (e >> 12 & 15)) - 1))];
    }
    // The entry of the code at the start of bits, subtables followed.
    uint32_t decode(uint64_t bits) const {
        const uint32_t e = first(bits);
        if ((e & kSpecial) && specialOf(e) == kSubtable) [[unlikely]]
            return second(e, bits);
        return e;
    }

private:
    // From the highest index down, so that the entries a run reads on from are
    // still those of one code. Literal codes drop exactly their length.
    void takeInRuns() {
        for (unsigned i = kMask + 1; i-- > 0;) {
            uint32_t e = table_[i];
            if (e & (kSpecial | kLength))
                continue;
            for (unsigned used = e & kDropMask;;) {
                const uint32_t more = table_[i >> used];
                const unsigned len = (more & kLength) ? more >> 12 & 15 : more & kDropMask;
                if ((more & kSpecial) || len > Primary - used)
                    break;
                used += len;
                e += more & kDropMask;
                if (more & kLength) {
                    e |= kLength;
                    break;
                }
            }
            table_[i] = e;
        }
    }

    std::vector<uint32_t> table_;
};

using LitLenCode = Code<kLitLenPrimaryBits, 288>;
using DistanceCode = Code<kDistancePrimaryBits, 32>;

struct FixedCodes {
    LitLenCode litLen;
    DistanceCode distance;
    FixedCodes() {
        std::array<uint8_t, 288> lengths{};
        std::fill(lengths.begin(), lengths.begin() + 144, 8);
        std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
        std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
        std::fill(lengths.begin() + 280, lengths.end(), 8);
        litLen.build(lengths.data(), 288, litLenEntry, true);
        std::array<uint8_t, 32> five{};
        five.fill(5);
        distance.build(five.data(), 32, distanceEntry);
    }
};

const FixedCodes& fixedCodes() {
    static const FixedCodes codes;
    return codes;
}

// The code space of seven bits that four code-length codes of three bits each take.
constexpr std::array<uint16_t, 4096> kFourCodesSpace = [] {
    std::array<uint16_t, 4096> table{};
    for (unsigned v = 0; v < 4096; ++v)
        for (unsigned k = 0; k < 4; ++k)
            if (const unsigned len = v >> (3 * k) & 7)
                table[v] = static_cast<uint16_t>(table[v] + (128u >> len));
    return table;
}();

// Walks a stream's blocks. Whatever it finds wrong, it notes and says false,
// and what it walks after that means nothing: the search from the end tries
// many places that are no block's start, which must cost no exception.
class Walker {
public:
    Walker(const uint8_t* data, size_t size) : data_(data), size_(size), limit_(uint64_t{size} * 8) {}

    FinalBlock walk() {
        for (;;) {
            const uint64_t header = position();
            const uint32_t last = take(1);
            bool walked = false;
            switch (take(2)) {
            case 0:
                walked = stored();
                break;
            case 1:
                walked = codes(fixedCodes().litLen, fixedCodes().distance);
                break;
            case 2:
                walked = dynamic(false) && codes(litLen_, distance_);
                break;
            default:
                broken("a block of the reserved type 3");
            }
            if (walked && position() > limit_)
                broken("it ends inside a block");
            if (why_)
                throw std::runtime_error(std::string("not a Deflate stream: ") + why_);
            if (last)
                return {header, position()};
        }
    }

    // From the stream's end back, the nearest place where a final block with
    // dynamic codes, all of them complete, begins and ends in the stream's last
    // byte. A Deflate compressor ends the streams it makes in such a block but
    // for the smallest or least compressible data, and a check of each bit
    // there is cheap, but bytes of a block's data can look like such a block:
    // the caller checks what it does with the answer.
    std::optional<FinalBlock> finalFromEnd() {
        // Six bytes at a time, so that the branches of the loop over the places
        // in them are taken the same way most of the time.
        constexpr size_t kSpan = 6;
        for (size_t top = size_; top > 0;) {
            const size_t byte = top > kSpan ? top - kSpan : 0;
            const unsigned span = static_cast<unsigned>(top - byte);
            top = byte;
            // Here and in the next bytes, all the headers need before their code lengths.
            const bool inside = size_ - byte >= 8 + kSpan + 3;
            const uint64_t w = inside ? loadInside(byte) : load(byte);
            // Each bit that starts BFINAL 1 and type 10 (first bit lowest), without
            // the counts of codes that no header holds (HLIT or HDIST 30 or 31).
            const uint64_t four = w & (w >> 1) & (w >> 2) & (w >> 3);
            uint64_t starts =
                w & ~(w >> 1) & (w >> 2) & ~(four >> 4) & ~(four >> 9) & ((uint64_t{1} << (8 * span)) - 1);
            while (starts) {
                const unsigned bit = 63 - static_cast<unsigned>(std::countl_zero(starts));
                starts &= ~(uint64_t{1} << bit);
                const unsigned codeLengths = static_cast<unsigned>(w >> (bit + 13) & 15) + 4;
                const uint64_t at = uint64_t{byte} * 8 + bit;
                const uint64_t lengthsAt = at + 17;
                const size_t lengthsByte = static_cast<size_t>(lengthsAt / 8);
                const uint64_t lengths =
                    (inside ? loadInside(lengthsByte) : load(lengthsByte)) >> (lengthsAt % 8);
                // The code space the code-length codes take, four at a time.
                const uint64_t used =
                    codeLengths == 19 ? lengths : lengths & ((uint64_t{1} << (3 * codeLengths)) - 1);
                const unsigned space = kFourCodesSpace[used & 0xFFF] + kFourCodesSpace[used >> 12 & 0xFFF] +
                                       kFourCodesSpace[used >> 24 & 0xFFF] +
                                       kFourCodesSpace[used >> 36 & 0xFFF] +
                                       kFourCodesSpace[used >> 48 & 0x1FF];
                if (space == 128 && endsTheStream(at))
                    return FinalBlock{at, position()};
            }
        }
        return std::nullopt;
    }

private:
    // Whether a final block with complete dynamic codes begins at bit `at` and
    // ends in the last byte. Apart, so that the search's loop keeps its registers.
    [[gnu::noinline]] bool endsTheStream(uint64_t at) {
        seek(at + 3);
        return dynamic(true) && codes(litLen_, distance_) && !why_ && (position() + 7) / 8 == size_;
    }

    bool broken(const char* what) {
        if (!why_)
            why_ = what;
        return false;
    }

    uint64_t position() const { return uint64_t{next_} * 8 - count_; }

    // On from bit `at`, nothing found wrong so far.
    void seek(uint64_t at) {
        next_ = static_cast<size_t>(at / 8);
        bits_ = 0;
        count_ = 0;
        why_ = nullptr;
        take(static_cast<unsigned>(at % 8));
    }

    // The eight bytes from `at` on, zeros past the end.
    uint64_t load(size_t at) const {
        uint64_t v = 0;
        if (at < size_ && size_ - at >= 8)
            std::memcpy(&v, data_ + at, 8);
        else if (at < size_)
            std::memcpy(&v, data_ + at, size_ - at);
        if constexpr (std::endian::native == std::endian::big)
            v = __builtin_bswap64(v);
        return v;
    }

    // load, for eight bytes that are all there.
    uint64_t loadInside(size_t at) const {
        uint64_t v;
        std::memcpy(&v, data_ + at, 8);
        if constexpr (std::endian::native == std::endian::big)
            v = __builtin_bswap64(v);
        return v;
    }

    // Tops a bit buffer up to at least 56 bits from the next eight bytes, when
    // there are eight; the hot loop keeps its buffer in locals.
    bool topUp(size_t& next, uint64_t& bits, unsigned& count) const {
        if (next > size_ || size_ - next < 8)
            return false;
        uint64_t v;
        std::memcpy(&v, data_ + next, 8);
        if constexpr (std::endian::native == std::endian::big)
            v = __builtin_bswap64(v);
        bits |= v << count;
        next += (63 - count) >> 3;
        count |= 56;
        return true;
    }

    // Tops the bit buffer up to at least 56 bits, with zeros past the end; a
    // walk that goes on eight bytes past the end is broken.
    void refill() {
        if (topUp(next_, bits_, count_))
            return;
        while (count_ <= 56) {
            if (next_ >= size_ + 8) {
                broken("it ends inside a block");
                count_ += 8; // zeros, to go on with until the walk sees it
                continue;
            }
            const uint64_t byte = next_ < size_ ? data_[next_] : 0;
            bits_ |= byte << count_;
            ++next_;
            count_ += 8;
        }
    }

    void drop(unsigned n) {
        bits_ >>= n;
        count_ -= n;
    }

    uint32_t take(unsigned n) {
        if (count_ < n)
            refill();
        const uint32_t v = static_cast<uint32_t>(bits_ & ((uint64_t{1} << n) - 1));
        drop(n);
        return v;
    }

    bool stored() {
        drop(count_ & 7);
        const uint32_t len = take(16);
        const uint32_t nlen = take(16);
        if ((len ^ 0xFFFF) != nlen)
            return broken("a stored block's length and its complement differ");
        // On from the byte after its data, the bit buffer empty.
        next_ = static_cast<size_t>(position() / 8) + len;
        bits_ = 0;
        count_ = 0;
        if (next_ > size_)
            return broken("it ends inside a block");
        return !why_;
    }

    // A dynamic block's header, its codes built; with complete, only codes
    // that are complete (as a Deflate compressor makes them) are taken.
    bool dynamic(bool complete) {
        const unsigned litLens = take(5) + 257;
        const unsigned distances = take(5) + 1;
        const unsigned codeLengths = take(4) + 4;
        if (litLens > kMaxLitLenSymbols || distances > kMaxDistanceSymbols)
            return broken("too many codes in a block's header");
        std::array<uint8_t, 19> clens{};
        for (unsigned i = 0; i < codeLengths; ++i)
            clens[kCodeLengthOrder[i]] = static_cast<uint8_t>(take(3));
        const int clenLeft = codeLengthCode_.build(clens.data(), 19, symbolEntry);
        if (clenLeft < 0 || (complete && clenLeft > 0))
            return broken("an over-subscribed code-length code");

        std::array<uint8_t, kMaxLitLenSymbols + kMaxDistanceSymbols> lengths{};
        const unsigned total = litLens + distances;
        for (unsigned i = 0; i < total;) {
            if (count_ < 16)
                refill();
            const uint32_t e = codeLengthCode_.first(bits_);
            if (e & kSpecial)
                return broken("an invalid code-length code");
            drop(e & kDropMask);
            const uint32_t symbol = valueOf(e);
            if (symbol < 16) {
                lengths[i++] = static_cast<uint8_t>(symbol);
                continue;
            }
            uint8_t value = 0;
            unsigned repeat = 0;
            if (symbol == 16) {
                if (i == 0)
                    return broken("a repeat of no code length");
                value = lengths[i - 1];
                repeat = 3 + take(2);
            } else if (symbol == 17) {
                repeat = 3 + take(3);
            } else {
                repeat = 11 + take(7);
            }
            if (repeat > total - i)
                return broken("code lengths repeated past their count");
            std::fill_n(lengths.begin() + i, repeat, value);
            i += repeat;
        }
        if (lengths[kEndOfBlock] == 0)
            return broken("a block without an end-of-block code");
        // A compressor sends no code lengths past the last that is not zero, and
        // its codes are complete: few of the places tried get past this.
        if (complete &&
            (lengths[litLens - 1] == 0 || (distances > 1 && lengths[total - 1] == 0) ||
             !completeCode(lengths.data(), litLens) || !completeCode(lengths.data() + litLens, distances)))
            return broken("a header no compressor writes");
        if (litLen_.build(lengths.data(), litLens, litLenEntry, true) < 0)
            return broken("an over-subscribed literal/length code");
        if (distance_.build(lengths.data() + litLens, distances, distanceEntry) < 0)
            return broken("an over-subscribed distance code");
        return !why_;
    }

    // Whether the code lengths fill the code space exactly; checked before any
    // table is built, since most places the search tries fail here.
    static bool completeCode(const uint8_t* lengths, unsigned n) {
        uint32_t space = 0;
        for (unsigned s = 0; s < n; ++s)
            if (lengths[s])
                space += 1u << (kMaxCodeLength - lengths[s]);
        return space == 1u << kMaxCodeLength;
    }

    // Every code of a Huffman block up to its end-of-block code. A length with
    // its extra bits takes at most 20 bits, a distance with its own 28: 48 bits
    // in the buffer are enough for both, and for a run of literals before a
    // length, which keeps to the primary index. Only what the tables mark
    // special (a subtable, the end, a code that is none) leaves the straight path.
    bool codes(const LitLenCode& litLen, const DistanceCode& distance) {
        uint64_t bits = bits_;
        unsigned count = count_;
        size_t next = next_;
        // Held here: the compiler cannot tell that nothing in the loop moves them.
        const uint32_t* const litLenTable = litLen.primary();
        const uint32_t* const distanceTable = distance.primary();
        for (;;) {
            if (!topUp(next, bits, count) && count < 48) {
                bits_ = bits, count_ = count, next_ = next;
                refill();
                if (why_)
                    return false;
                bits = bits_, count = count_, next = next_;
            }
            uint32_t e = litLenTable[bits & LitLenCode::kMask];
            if (e & kSpecial) [[unlikely]] {
                if (specialOf(e) == kSubtable)
                    e = litLen.second(e, bits);
                if (e & kSpecial) {
                    if (specialOf(e) != kEnd)
                        return broken("an invalid literal/length code");
                    bits_ = bits >> (e & kDropMask), count_ = count - (e & kDropMask), next_ = next;
                    return true;
                }
            }
            const unsigned n = e & kDropMask;
            uint32_t d = distanceTable[bits >> n & DistanceCode::kMask];
            if (e & d & kLength) [[unlikely]] {
                d = distance.decode(bits >> n);
                if (d & kNoDistance)
                    return broken("an invalid distance code");
            }
            const unsigned dropped = n + ((e & kLength) ? (d & kDropMask) : 0);
            bits >>= dropped;
            count -= dropped;
        }
    }

    const uint8_t* data_;
    size_t size_;
    uint64_t limit_;
    size_t next_ = 0;           // the next byte to go into the bit buffer
    uint64_t bits_ = 0;         // the stream's next bits, the first lowest
    unsigned count_ = 0;        // how many of them there are
    const char* why_ = nullptr; // the first thing found wrong
    Code<kCodeLengthPrimaryBits, 19> codeLengthCode_;
    LitLenCode litLen_;
    DistanceCode distance_;
};

} // namespace

FinalBlock FindFinalBlock(const uint8_t* data, size_t size) {
    return Walker(data, size).walk();
}

std::optional<FinalBlock> FinalBlockFromEnd(const uint8_t* data, size_t size) {
    return Walker(data, size).finalFromEnd();
}

size_t EndWithoutFinalBlock(uint8_t* data, size_t size, size_t capacity) {
    return EndWithoutFinalBlock(data, size, capacity, FindFinalBlock(data, size));
}

size_t EndWithoutFinalBlock(uint8_t* data, size_t size, size_t capacity, const FinalBlock& final) {
    if ((final.end + 7) / 8 != size)
        throw std::runtime_error("the Deflate stream has " + std::to_string(size - (final.end + 7) / 8) +
                                 " bytes after its final block");
    if (capacity < size + kSpliceGrowth)
        throw std::runtime_error("no room to end the Deflate stream with an empty stored block");
    data[final.header / 8] &= static_cast<uint8_t>(~(1u << (final.header % 8)));
    // The empty stored block's three header bits, all zero, right after the
    // final block's end; then zeros to the byte boundary, LEN 0 and NLEN 0xFFFF.
    size_t n = static_cast<size_t>(final.end / 8);
    const unsigned used = static_cast<unsigned>(final.end % 8);
    unsigned room = 0;
    if (used > 0) {
        data[n] &= static_cast<uint8_t>((1u << used) - 1);
        room = 8 - used;
        ++n;
    }
    if (room < 3)
        data[n++] = 0;
    const uint8_t emptyStored[4] = {0x00, 0x00, 0xFF, 0xFF};
    std::memcpy(data + n, emptyStored, sizeof emptyStored);
    return n + sizeof emptyStored;
}

} // namespace archive

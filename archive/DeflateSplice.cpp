#include "archive/DeflateSplice.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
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
constexpr unsigned kLitLenPrimaryBits = 10;
constexpr unsigned kDistancePrimaryBits = 8;
constexpr unsigned kCodeLengthPrimaryBits = 7;
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A table entry: the bits a symbol takes with its extra bits (bits 0-4), what
// it is (5-7), and the symbol itself, or where its subtable starts and how many
// bits index it (8-11 and 12-31).
enum Kind : uint32_t { kInvalid, kLiteral, kLength, kEnd, kSubtable, kDistance, kSymbol };

constexpr uint32_t entry(unsigned bits, Kind kind, uint32_t value = 0) {
    return bits | kind << 5 | value << 12;
}
constexpr unsigned bitsOf(uint32_t e) {
    return e & 31;
}
constexpr Kind kindOf(uint32_t e) {
    return static_cast<Kind>(e >> 5 & 7);
}
constexpr uint32_t valueOf(uint32_t e) {
    return e >> 12;
}

uint32_t litLenEntry(unsigned symbol, unsigned length) {
    if (symbol < kEndOfBlock)
        return entry(length, kLiteral);
    if (symbol == kEndOfBlock)
        return entry(length, kEnd);
    if (symbol < kMaxLitLenSymbols)
        return entry(length + kLengthExtraBits[symbol - 257], kLength);
    return entry(length, kInvalid);
}

uint32_t distanceEntry(unsigned symbol, unsigned length) {
    if (symbol < kMaxDistanceSymbols)
        return entry(length + kDistanceExtraBits[symbol], kDistance);
    return entry(length, kInvalid);
}

uint32_t symbolEntry(unsigned symbol, unsigned length) {
    return entry(length, kSymbol, symbol);
}

constexpr std::array<uint8_t, 256> kReversedByte = [] {
    std::array<uint8_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned i = 0; i < 8; ++i)
            table[b] |= static_cast<uint8_t>((b >> i & 1) << (7 - i));
    return table;
}();

// A canonical Huffman code's decoding table: indexed by the next primary bits of
// the stream, and for longer codes by the bits after those in a subtable.
struct Code {
    std::vector<uint32_t> table;

    // Returns false for an over-subscribed code. An incomplete one (which zlib
    // refuses but for a single code) leaves the codes it lacks invalid.
    bool build(const uint8_t* lengths, unsigned n, unsigned primary,
               uint32_t (*entryOf)(unsigned, unsigned)) {
        std::array<unsigned, kMaxCodeLength + 1> count{};
        for (unsigned s = 0; s < n; ++s)
            ++count[lengths[s]];
        int left = 1;
        for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
            left = 2 * left - static_cast<int>(count[len]);
            if (left < 0)
                return false;
        }
        std::array<unsigned, kMaxCodeLength + 1> next{};
        for (unsigned len = 1, code = 0; len <= kMaxCodeLength; ++len) {
            code = (code + (len > 1 ? count[len - 1] : 0)) << 1;
            next[len] = code;
        }
        // The stream holds a code's first bit first: tables are indexed by it reversed.
        std::array<uint16_t, 320> reversed{};
        const unsigned mask = (1u << primary) - 1;
        std::array<uint8_t, 1u << 10> subBits{};
        for (unsigned s = 0; s < n; ++s) {
            const unsigned len = lengths[s];
            if (len == 0)
                continue;
            const unsigned code = next[len]++;
            const unsigned r = (kReversedByte[code & 0xFF] << 8 | kReversedByte[code >> 8]) >> (16 - len);
            reversed[s] = static_cast<uint16_t>(r);
            if (len > primary)
                subBits[r & mask] = std::max<uint8_t>(subBits[r & mask], static_cast<uint8_t>(len - primary));
        }
        table.assign(size_t{1} << primary, entry(0, kInvalid));
        for (unsigned prefix = 0; prefix <= mask; ++prefix)
            if (subBits[prefix] > 0) {
                table[prefix] = entry(0, kSubtable, static_cast<uint32_t>(table.size())) | subBits[prefix]
                                                                                               << 8;
                table.resize(table.size() + (size_t{1} << subBits[prefix]), entry(0, kInvalid));
            }
        for (unsigned s = 0; s < n; ++s) {
            const unsigned len = lengths[s];
            if (len == 0)
                continue;
            const uint32_t e = entryOf(s, len);
            if (len <= primary) {
                for (unsigned i = reversed[s]; i <= mask; i += 1u << len)
                    table[i] = e;
            } else {
                const uint32_t sub = table[reversed[s] & mask];
                const unsigned size = 1u << (sub >> 8 & 15);
                for (unsigned i = reversed[s] >> primary; i < size; i += 1u << (len - primary))
                    table[valueOf(sub) + i] = e;
            }
        }
        return true;
    }

    // The entry of the code at the start of bits, for a table built with Primary bits.
    template <unsigned Primary> uint32_t decode(uint64_t bits) const {
        const uint32_t e = table[bits & ((1u << Primary) - 1)];
        if (kindOf(e) != kSubtable) [[likely]]
            return e;
        return table[valueOf(e) + (bits >> Primary & ((1u << (e >> 8 & 15)) - 1))];
    }
};

struct FixedCodes {
    Code litLen;
    Code distance;
    FixedCodes() {
        std::array<uint8_t, 288> lengths{};
        std::fill(lengths.begin(), lengths.begin() + 144, 8);
        std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
        std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
        std::fill(lengths.begin() + 280, lengths.end(), 8);
        litLen.build(lengths.data(), 288, kLitLenPrimaryBits, litLenEntry);
        std::array<uint8_t, 32> five{};
        five.fill(5);
        distance.build(five.data(), 32, kDistancePrimaryBits, distanceEntry);
    }
};

const FixedCodes& fixedCodes() {
    static const FixedCodes codes;
    return codes;
}

class Walker {
public:
    Walker(const uint8_t* data, size_t size) : data_(data), size_(size), limit_(uint64_t{size} * 8) {}

    FinalBlock walk() {
        for (;;) {
            const uint64_t header = position();
            const uint32_t last = take(1);
            switch (take(2)) {
            case 0:
                stored();
                break;
            case 1:
                codes<kLitLenPrimaryBits, kDistancePrimaryBits>(fixedCodes().litLen, fixedCodes().distance);
                break;
            case 2:
                dynamic();
                codes<kLitLenPrimaryBits, kDistancePrimaryBits>(litLen_, distance_);
                break;
            default:
                broken("a block of the reserved type 3");
            }
            if (position() > limit_)
                broken("it ends inside a block");
            if (last)
                return {header, position()};
        }
    }

private:
    [[noreturn]] static void broken(const std::string& what) {
        throw std::runtime_error("not a Deflate stream: " + what);
    }

    uint64_t position() const { return uint64_t{next_} * 8 - count_; }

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
    // walk that goes on past the end ends here.
    void refill() {
        if (topUp(next_, bits_, count_))
            return;
        while (count_ <= 56) {
            if (next_ >= size_ + 8)
                broken("it ends inside a block");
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

    void stored() {
        drop(count_ & 7);
        const uint32_t len = take(16);
        const uint32_t nlen = take(16);
        if ((len ^ 0xFFFF) != nlen)
            broken("a stored block's length and its complement differ");
        // On from the byte after its data, the bit buffer empty.
        next_ = static_cast<size_t>(position() / 8) + len;
        bits_ = 0;
        count_ = 0;
        if (next_ > size_)
            broken("it ends inside a block");
    }

    void dynamic() {
        const unsigned litLens = take(5) + 257;
        const unsigned distances = take(5) + 1;
        const unsigned codeLengths = take(4) + 4;
        if (litLens > kMaxLitLenSymbols || distances > kMaxDistanceSymbols)
            broken("too many codes in a block's header");
        std::array<uint8_t, 19> clens{};
        for (unsigned i = 0; i < codeLengths; ++i)
            clens[kCodeLengthOrder[i]] = static_cast<uint8_t>(take(3));
        if (!codeLengthCode_.build(clens.data(), 19, kCodeLengthPrimaryBits, symbolEntry))
            broken("an over-subscribed code-length code");

        std::array<uint8_t, kMaxLitLenSymbols + kMaxDistanceSymbols> lengths{};
        const unsigned total = litLens + distances;
        for (unsigned i = 0; i < total;) {
            if (count_ < 16)
                refill();
            const uint32_t e = codeLengthCode_.decode<kCodeLengthPrimaryBits>(bits_);
            if (kindOf(e) != kSymbol)
                broken("an invalid code-length code");
            drop(bitsOf(e));
            const uint32_t symbol = valueOf(e);
            if (symbol < 16) {
                lengths[i++] = static_cast<uint8_t>(symbol);
                continue;
            }
            uint8_t value = 0;
            unsigned repeat = 0;
            if (symbol == 16) {
                if (i == 0)
                    broken("a repeat of no code length");
                value = lengths[i - 1];
                repeat = 3 + take(2);
            } else if (symbol == 17) {
                repeat = 3 + take(3);
            } else {
                repeat = 11 + take(7);
            }
            if (repeat > total - i)
                broken("code lengths repeated past their count");
            std::fill_n(lengths.begin() + i, repeat, value);
            i += repeat;
        }
        if (lengths[kEndOfBlock] == 0)
            broken("a block without an end-of-block code");
        if (!litLen_.build(lengths.data(), litLens, kLitLenPrimaryBits, litLenEntry))
            broken("an over-subscribed literal/length code");
        if (!distance_.build(lengths.data() + litLens, distances, kDistancePrimaryBits, distanceEntry))
            broken("an over-subscribed distance code");
    }

    // Every code of a Huffman block up to its end-of-block code. A length with
    // its extra bits takes at most 20 bits, a distance with its own 28: 48 bits
    // in the buffer are enough for both.
    template <unsigned LitLenBits, unsigned DistanceBits>
    void codes(const Code& litLen, const Code& distance) {
        uint64_t bits = bits_;
        unsigned count = count_;
        size_t next = next_;
        const auto drop = [&](unsigned n) {
            bits >>= n;
            count -= n;
        };
        for (;;) {
            if (count < 48 && !topUp(next, bits, count)) {
                bits_ = bits, count_ = count, next_ = next;
                refill();
                bits = bits_, count = count_, next = next_;
            }
            const uint32_t e = litLen.decode<LitLenBits>(bits);
            drop(bitsOf(e));
            const Kind kind = kindOf(e);
            if (kind == kLiteral)
                continue;
            if (kind == kLength) {
                const uint32_t d = distance.decode<DistanceBits>(bits);
                if (kindOf(d) != kDistance)
                    broken("an invalid distance code");
                drop(bitsOf(d));
                continue;
            }
            if (kind != kEnd)
                broken("an invalid literal/length code");
            bits_ = bits, count_ = count, next_ = next;
            return;
        }
    }

    const uint8_t* data_;
    size_t size_;
    uint64_t limit_;
    size_t next_ = 0;    // the next byte to go into the bit buffer
    uint64_t bits_ = 0;  // the stream's next bits, the first lowest
    unsigned count_ = 0; // how many of them there are
    Code codeLengthCode_;
    Code litLen_;
    Code distance_;
};

} // namespace

FinalBlock FindFinalBlock(const uint8_t* data, size_t size) {
    return Walker(data, size).walk();
}

size_t EndWithoutFinalBlock(uint8_t* data, size_t size, size_t capacity) {
    const FinalBlock final = FindFinalBlock(data, size);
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

#pragma once

// Whole raw Deflate streams, each compressed on its own, joined into one: every
// one but the last ends in a final block (libdeflate has no flush), whose BFINAL
// bit is cleared and after which an empty stored block brings the stream to a
// byte boundary, as zlib's sync flush ends it. Finding that block for certain
// takes a walk over the stream's blocks that decodes their codes without writing
// any output; a search from the stream's end back finds it much sooner, most of
// the time, but can be fooled.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace archive {

// Where a stream's final block lies, in bits from its first byte (bit 0 is the
// lowest bit of byte 0).
struct FinalBlock {
    uint64_t header = 0; // its first header bit, BFINAL
    uint64_t end = 0;    // one past its end-of-block code, or past a stored block's last byte
};

// Walks the blocks of the raw Deflate stream in data[0, size) to the end of its
// final block. Throws std::runtime_error when the bytes end first or hold what
// no Deflate stream holds. It is no inflater: a stream it walks may still fail
// to inflate (a distance too far back, say), but it walks every stream that
// inflates, and never reads outside the bytes.
FinalBlock FindFinalBlock(const uint8_t* data, size_t size);

// The final block most likely, found from the stream's end back: the nearest
// place from which a block marked final, with dynamic codes that are all
// complete, walks to an end in the last byte, as a Deflate compressor's last
// block of data that it can shrink does. Nothing when there is none (a last
// block stored or with the fixed codes, say). Bytes of a block's data can look
// like such a block, so a stream spliced with the answer must be inflated to be
// trusted; FindFinalBlock is the way when that fails. Never reads outside the bytes.
std::optional<FinalBlock> FinalBlockFromEnd(const uint8_t* data, size_t size);

// The most bytes EndWithoutFinalBlock adds.
inline constexpr size_t kSpliceGrowth = 5;

// Turns the whole stream in data[0, size), which must end with its final block,
// into one that has none and ends on a byte boundary after an empty stored
// block, so that another stream can follow it; returns its new size, at most
// size + kSpliceGrowth (capacity must allow for that). Throws
// std::runtime_error when the stream has bytes after its final block.
size_t EndWithoutFinalBlock(uint8_t* data, size_t size, size_t capacity);
// The same, with the stream's final block already found.
size_t EndWithoutFinalBlock(uint8_t* data, size_t size, size_t capacity, const FinalBlock& final);

} // namespace archive

// The content of an emulated database: deterministic pages of 8 KB that look
// like a real database's (rows of text and numbers, index pages, empty pages),
// so that backups of it compress and archive like real ones.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sqlemu {

inline constexpr size_t kPageSize = 8192;

// Fills out[kPageSize] with page pageNo of file fileNo of the database whose
// content seed is seed. The same arguments always give the same bytes.
void fillContentPage(uint64_t seed, uint32_t fileNo, uint64_t pageNo, uint8_t* out);

uint64_t contentSeedFor(const char* text, size_t length);

} // namespace sqlemu

#include "emulator/wire/SqlBatch.h"

#include "emulator/Utf16.h"
#include "emulator/wire/AllHeaders.h"

namespace sqlemu::tds {

std::string parseSqlBatch(const std::vector<uint8_t>& p, Version version) {
    size_t start = skipAllHeaders(p, version);
    return utf16leToUtf8(p.data() + start, p.size() - start);
}

} // namespace sqlemu::tds

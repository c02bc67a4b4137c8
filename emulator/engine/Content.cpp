#include "emulator/engine/Content.h"

#include <cstring>

namespace sqlemu {

namespace {

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

struct Rng {
    uint64_t s;
    uint64_t next() { return s = mix(s); }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

const char* const kFirstNames[] = {"Andrei", "Maria",  "Ion",  "Elena",    "Mihai", "Ana",
                                   "George", "Ioana",  "Dan",  "Cristina", "Radu",  "Alexandra",
                                   "Vlad",   "Simona", "Paul", "Irina"};
const char* const kLastNames[] = {"Popescu", "Ionescu", "Popa", "Stan",     "Dumitru", "Stoica", "Gheorghe",
                                  "Matei",   "Ciobanu", "Rusu", "Munteanu", "Florea",  "Dinu",   "Marin"};
const char* const kCities[] = {"Bucuresti", "Cluj-Napoca", "Iasi",     "Timisoara", "Constanta", "Craiova",
                               "Brasov",    "Galati",      "Ploiesti", "Oradea",    "Sibiu",     "Arad"};
const char* const kWords[] = {"factura", "client",  "produs",    "comanda",  "livrare",
                              "plata",   "stoc",    "depozit",   "furnizor", "contract",
                              "achitat", "restant", "transport", "discount"};

template <size_t N> const char* pick(Rng& r, const char* const (&list)[N]) {
    return list[r.below(N)];
}

class PageWriter {
public:
    explicit PageWriter(uint8_t* page) : p_(page) {}
    bool room(size_t n) const { return pos_ + n <= kPageSize - 64; } // leave the slot array its space
    void bytes(const void* src, size_t n) {
        std::memcpy(p_ + pos_, src, n);
        pos_ += n;
    }
    void u32(uint32_t v) { bytes(&v, 4); }
    void u16(uint16_t v) { bytes(&v, 2); }
    void text(const char* s) {
        size_t n = std::strlen(s);
        u16(static_cast<uint16_t>(n * 2));
        // Names are stored as UTF-16, the way nvarchar columns are.
        for (size_t i = 0; i < n; ++i) {
            p_[pos_++] = static_cast<uint8_t>(s[i]);
            p_[pos_++] = 0;
        }
    }
    size_t pos() const { return pos_; }
    void seek(size_t pos) { pos_ = pos; }

private:
    uint8_t* p_;
    size_t pos_ = 0;
};

void header(PageWriter& w, uint8_t type, uint32_t fileNo, uint64_t pageNo, uint16_t rows) {
    uint8_t h[96] = {};
    h[0] = 1; // header version
    h[1] = type;
    std::memcpy(h + 32, &pageNo, 4);
    std::memcpy(h + 36, &fileNo, 2);
    std::memcpy(h + 22, &rows, 2);
    w.bytes(h, sizeof h);
}

} // namespace

uint64_t contentSeedFor(const char* text, size_t length) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < length; ++i)
        h = (h ^ static_cast<uint8_t>(text[i])) * 1099511628211ull;
    return mix(h);
}

void fillContentPage(uint64_t seed, uint32_t fileNo, uint64_t pageNo, uint8_t* out) {
    std::memset(out, 0, kPageSize);
    Rng r{mix(seed ^ mix(pageNo * 0x100000001B3ull + fileNo))};
    PageWriter w(out);
    uint32_t kind = r.below(100);
    if (fileNo > 0) {
        // Log pages: short records of operations, mostly zeros after them.
        header(w, 2, fileNo, pageNo, 0);
        uint32_t records = r.below(24);
        for (uint32_t i = 0; i < records && w.room(48); ++i) {
            w.u32(static_cast<uint32_t>(pageNo * 64 + i));
            w.u16(static_cast<uint16_t>(r.below(8)));
            w.text(pick(r, kWords));
        }
        return;
    }
    if (pageNo < 8 || kind < 18) {
        // Allocation maps and never-used pages: nearly empty.
        header(w, pageNo < 8 ? 8 : 0, fileNo, pageNo, 0);
        if (pageNo < 8)
            for (size_t i = 96; i < 96 + 128; ++i)
                out[i] = static_cast<uint8_t>(0xFF);
        return;
    }
    uint16_t rows = 0;
    size_t start = 96;
    w.seek(start);
    if (kind < 65) {
        // Table rows: customers and invoices with names, cities, amounts, dates.
        uint32_t id = static_cast<uint32_t>(pageNo * 40);
        while (w.room(160)) {
            w.u16(0x0030); // row status bits and fixed-length size
            w.u32(id++);
            w.u32(40000 + r.below(12000));             // date as a day number
            w.u32(r.below(1000) * 100 + r.below(100)); // amount in cents
            w.text(pick(r, kFirstNames));
            w.text(pick(r, kLastNames));
            w.text(pick(r, kCities));
            w.text(pick(r, kWords));
            ++rows;
        }
    } else if (kind < 85) {
        // Index pages: sorted keys and child page numbers.
        uint32_t key = r.below(100000);
        while (w.room(16)) {
            w.u16(0x0006);
            w.u32(key);
            key += 1 + r.below(7);
            w.u32(static_cast<uint32_t>(pageNo + 1 + r.below(512)));
            ++rows;
        }
    } else {
        // Partly filled pages after deletes: some rows, then free space.
        uint32_t count = 4 + r.below(20);
        for (uint32_t i = 0; i < count && w.room(120); ++i) {
            w.u16(0x0030);
            w.u32(static_cast<uint32_t>(pageNo * 7 + i));
            w.text(pick(r, kLastNames));
            w.text(pick(r, kCities));
            ++rows;
        }
    }
    size_t end = w.pos();
    w.seek(0);
    header(w, 1, fileNo, pageNo, rows);
    // The slot array at the end of the page points at each row.
    for (uint16_t i = 0; i < rows && i < 32; ++i) {
        uint16_t off = static_cast<uint16_t>(start + i * ((end - start) / (rows ? rows : 1)));
        std::memcpy(out + kPageSize - 2 * (i + 1), &off, 2);
    }
}

} // namespace sqlemu

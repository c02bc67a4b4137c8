// make-pages MB OUTPUT: MB megabytes of pages like a database's data file, made
// here and not by the emulator, for bench/archive-bench.sh: 8 KiB pages, each a
// 96-byte header, the rows of an orders table (fixed and variable columns:
// numbers, money, dates, codes, names, towns and notes from word lists), free
// space and a slot array at its end; one in eight an index page of keys and
// child pages, now and then an empty one. The same bytes on every run.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kPage = 8192;
constexpr size_t kHeader = 96;

class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }

private:
    uint64_t state_;
};

const char* const kFirst[] = {"Ana",  "Ion",      "Maria", "Elena", "Andrei", "Mihai", "Ioana",
                              "Radu", "Cristina", "Dan",   "Alex",  "Vlad",   "Irina", "Sorin"};
const char* const kLast[] = {"Popescu",  "Ionescu", "Popa", "Stan",     "Dumitru",    "Stoica",
                             "Gheorghe", "Matei",   "Rusu", "Munteanu", "Constantin", "Marin"};
const char* const kTowns[] = {"Bucuresti", "Cluj-Napoca", "Iasi",   "Timisoara", "Constanta",
                              "Craiova",   "Brasov",      "Galati", "Ploiesti",  "Oradea"};
const char* const kWords[] = {"order",   "delivered", "invoice", "paid",    "pending", "returned",
                              "express", "standard",  "refund",  "partial", "credit",  "card",
                              "cash",    "transfer",  "note",    "customer"};

void put16(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, 2);
}
void put32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
void put64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}

void header(uint8_t* page, uint32_t pageNo, uint8_t type, uint16_t rows, uint16_t freeAt, Random& random) {
    page[0] = 1;
    page[1] = type;
    put16(page + 22, rows);
    put16(page + 28, freeAt);
    put32(page + 32, pageNo);
    put32(page + 8, pageNo > 0 ? pageNo - 1 : 0);
    put32(page + 16, pageNo + 1);
    put64(page + 40, 0x2A0000000000u + pageNo * 16 + random.below(16)); // a log sequence number
}

// A row of an orders table: its number, the customer (most orders from a few
// customers, whose name and town go with them), the amount (a catalogue price
// times a quantity), the date (later with each order), the invoice code, and a
// note that is often missing.
void dataPage(uint8_t* page, uint32_t pageNo, uint32_t& rowId, Random& random) {
    // 60-100% full, as pages are after inserts and deletes.
    const size_t room = kPage - kHeader - (kPage - kHeader) * random.below(40) / 100;
    size_t at = kHeader;
    uint16_t rows = 0;
    for (;;) {
        const uint32_t customer = random.below(10) < 8 ? random.below(200) : 200 + random.below(20000);
        Random person(customer);
        char text[200];
        int n = std::snprintf(text, sizeof text, "%s %s\x01%s", kFirst[person.below(14)],
                              kLast[person.below(12)], kTowns[person.below(10)]);
        const bool note = random.below(3) == 0;
        if (note)
            n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "\x01%s %s",
                               kWords[random.below(16)], kWords[random.below(16)]);
        const size_t length = 43 + static_cast<size_t>(n);
        if (at + length + 2 * (rows + 1) > kHeader + room)
            break;
        uint8_t* row = page + at;
        ++rowId;
        row[0] = 0x30;
        row[1] = 0;
        put16(row + 2, 38);
        put32(row + 4, rowId);
        put32(row + 8, 1000 + customer);
        put64(row + 12, (999 + random.below(300) * 500u) * (1 + random.below(10)) * 100u); // money
        put64(row + 20, 0x0000B0A300000000u + rowId * 37u + random.below(30));             // date and time
        std::snprintf(reinterpret_cast<char*>(row + 28), 11, "RO%08u", rowId / 3 % 100000000u);
        put16(row + 38, 6);
        row[40] = note ? 0 : 0x20; // the null bitmap
        put16(row + 41, note ? 3 : 2);
        std::memcpy(row + 43, text, static_cast<size_t>(n));
        put16(page + kPage - 2 * (rows + 1), static_cast<uint16_t>(at));
        at += length;
        ++rows;
    }
    header(page, pageNo, 1, rows, static_cast<uint16_t>(at), random);
}

void indexPage(uint8_t* page, uint32_t pageNo, uint32_t rowId, Random& random) {
    size_t at = kHeader;
    uint16_t rows = 0;
    uint32_t key = rowId;
    while (at + 13 + 2 * (rows + 1) <= kPage) {
        page[at] = 0x06;
        put32(page + at + 1, key);
        key += 1 + random.below(40);
        put32(page + at + 5, pageNo + 8 + random.below(4000));
        put16(page + at + 9, 1);
        put16(page + at + 11, 0);
        put16(page + kPage - 2 * (rows + 1), static_cast<uint16_t>(at));
        at += 13;
        ++rows;
    }
    header(page, pageNo, 2, rows, static_cast<uint16_t>(at), random);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make-pages MB OUTPUT\n");
        return 2;
    }
    const uint64_t bytes = std::strtoull(argv[1], nullptr, 10) << 20;
    FILE* out = std::fopen(argv[2], "wb");
    if (!out) {
        std::perror(argv[2]);
        return 1;
    }
    Random random(20240131);
    std::vector<uint8_t> page(kPage);
    uint32_t rowId = 0;
    for (uint64_t done = 0, pageNo = 0; done < bytes; done += kPage, ++pageNo) {
        std::fill(page.begin(), page.end(), 0);
        const uint32_t kind = random.below(64);
        if (kind < 8)
            indexPage(page.data(), static_cast<uint32_t>(pageNo), rowId, random);
        else if (kind != 63)
            dataPage(page.data(), static_cast<uint32_t>(pageNo), rowId, random);
        if (std::fwrite(page.data(), 1, kPage, out) != kPage) {
            std::perror(argv[2]);
            return 1;
        }
    }
    return std::fclose(out) == 0 ? 0 : 1;
}

// Where the password lives once the connection has signed in: in the connection string it holds, and
// nowhere else in the process's memory, freed memory included, since a core file or a debugger would
// see that too.
#include "ops/Connection.h"

#include "tests/support/FakeTdsServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// A scratch mapping of the test's own, skipped by the scan: it holds what is looked for and the
// pieces of memory read, so that neither is counted as a copy.
class Scratch {
public:
    static constexpr std::size_t kSize = 4u << 20;
    Scratch() {
        data_ = static_cast<char*>(
            ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (data_ == MAP_FAILED)
            throw std::runtime_error("mmap failed");
    }
    ~Scratch() { ::munmap(data_, kSize); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    char* data() const { return data_; }
    bool Holds(uintptr_t address) const {
        return address >= reinterpret_cast<uintptr_t>(data_) &&
               address < reinterpret_cast<uintptr_t>(data_) + kSize;
    }

private:
    char* data_ = nullptr;
};

// How many times the needle stands in the process's writable private memory: heap, stacks, anything
// anonymous. Read through /proc/self/mem, so that no sanitizer takes the reading of freed blocks for
// a use of them; mappings larger than a gibibyte (a sanitizer's shadow) hold none of the program's
// data and are skipped.
int CopiesInMemory(const Scratch& scratch, const char* needle, std::size_t length) {
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0)
        throw std::runtime_error("cannot read /proc/self/mem");
    constexpr std::size_t kChunk = 1u << 20;
    char* buffer = scratch.data() + 4096;
    int copies = 0;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, name;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, name);
        if (perms.compare(0, 2, "rw") != 0 || perms[3] != 'p')
            continue;
        if (!name.empty() && name[0] != '[')
            continue;
        const uintptr_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const uintptr_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        if (scratch.Holds(start) || end - start > (1ull << 30))
            continue;
        for (uintptr_t at = start; at < end;) {
            const std::size_t want = std::min<uintptr_t>(kChunk, end - at);
            const ssize_t got = ::pread(mem, buffer, want, static_cast<off_t>(at));
            if (got <= 0)
                break;
            for (const char* p = buffer;
                 (p = static_cast<const char*>(::memmem(p, buffer + got - p, needle, length))) != nullptr;
                 ++p)
                ++copies;
            // The next piece starts early enough to find a copy that straddles the two.
            at += static_cast<std::size_t>(got) > length ? static_cast<std::size_t>(got) - length + 1
                                                         : static_cast<std::size_t>(got);
        }
    }
    ::close(mem);
    return copies;
}

TEST(ConnectionSecrets, AfterTheSignInThePasswordIsOnlyWhereTheConnectionStringHoldsIt) {
    FakeTdsServer server([](const std::string&, FakeTdsServer::Reply& reply) { reply.Done(0); });
    Scratch scratch;
    // A password of a length that little else allocates, so that a freed copy is not soon reused;
    // the allocator's bookkeeping is written over the start of a freed block, so its end is what is
    // looked for. It is written only here and into the one connection string, never into a literal.
    char* password = scratch.data();
    const std::size_t length = 700;
    uint32_t state = static_cast<uint32_t>(::getpid()) | 1u;
    for (std::size_t i = 0; i < length; ++i) {
        state = state * 1664525u + 1013904223u;
        password[i] = static_cast<char>('A' + (state >> 24) % 26);
    }
    const char* tail = password + 100;
    const std::size_t tailLength = length - 100;

    ops::DatabaseConnection connection;
    {
        std::string text;
        text.reserve(1024);
        text += "Provider=SQLOLEDB.1;Persist Security Info=False;User ID=velkora;Password=";
        text.append(password, length);
        text += ";Data Source=" + server.Address() + ";Initial Catalog=master";
        connection.SetConnectionString(text);
        ::explicit_bzero(text.data(), text.capacity());
    }
    ASSERT_EQ(CopiesInMemory(scratch, tail, tailLength), 1);

    connection.Open();
    EXPECT_EQ(server.Logins(), 1);
    EXPECT_EQ(CopiesInMemory(scratch, tail, tailLength), 1);
    connection.Execute("SELECT 1");
    EXPECT_EQ(CopiesInMemory(scratch, tail, tailLength), 1);

    // The string that replaces it takes the last copy away.
    connection.Close();
    connection.SetConnectionString("Provider=SQLOLEDB.1;User ID=velkora;Password=x;Data Source=" +
                                   server.Address());
    EXPECT_EQ(CopiesInMemory(scratch, tail, tailLength), 0);
}

} // namespace

#include "ops/ReceivedBytes.h"

// The kernel's own tcp_info, which has the count that the C library's copy of it lacks; the two
// headers cannot be included together.
#include <linux/tcp.h>

#include <cstddef>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ops {

std::optional<uint64_t> ReceivedBytes(int socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return std::nullopt;
    return info.tcpi_bytes_received;
}

} // namespace ops

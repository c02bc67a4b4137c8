#pragma once

// What a TCP socket has received since it was opened, as the kernel counts it.

#include <cstdint>
#include <optional>

namespace ops {

// Nothing where the socket is no TCP socket or the kernel does not count.
std::optional<uint64_t> ReceivedBytes(int socket);

} // namespace ops

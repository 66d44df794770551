#pragma once
// How a Unix socket path of any length is bound or reached: the one piece the
// service and the application's client share, so both reach a data folder
// that the other can. Plain system calls only: it links nothing.

#include <cstddef>
#include <string_view>

namespace unix_address {

// The bytes a socket address holds for its path, the terminator included.
inline constexpr std::size_t kPathBytes = 108;

// Binds or connects `socket` to the Unix socket path `path` (bind when
// `listen` is true), with the return value and errno of the call. A path
// longer than an address holds is reached through its folder:
// "/proc/self/fd/N/NAME", N a descriptor of the folder held for the call, so
// a folder of any length serves. An error of its own (EINVAL) for an empty
// path or a NUL inside; ENAMETOOLONG for a name too long even that way.
int bind_or_connect(int socket, std::string_view path, bool listen);

}  // namespace unix_address

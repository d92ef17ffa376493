#pragma once
// The home hash: 16 lower-case hex digits of a 64-bit SipHash-1-3 (zero keys) over a byte stream
// made from the data home's path. Every program that wants this home's daemon computes the same
// digits from the path alone, so the daemons of different homes get different socket names.
//
// The stream treats the path the way the daemon's original platform compares paths: a drive
// letter's case, "/" versus "\", "." components and a trailing separator do not change it.

#include <filesystem>
#include <string>
#include <string_view>

namespace qel::daemon {

// The bytes that are hashed, for a path given as text (UTF-8). Integers are 8 bytes,
// little-endian:
//   1. a leading prefix, when there is one: its kind number and its parts
//        \\?\name 0 (length, bytes) | \\?\UNC\server\share 1 (each as length, bytes)
//        \\?\C: 2 (the letter upper-cased, one byte) | \\.\name 3 (length, bytes)
//        \\server\share 4 (each as length, bytes) | C: 5 (the letter upper-cased, one byte)
//   2. every run of non-separator bytes, back to back; separators are "\" and "/", or only "\"
//      after a verbatim prefix (\\?\); outside verbatim paths a "." component that follows a
//      separator is left out
//   3. the total length of the runs written in step 2.
std::string home_hash_stream(std::string_view path_text);

// The 16 digits for a path, used exactly as given (not made canonical).
std::string home_socket_hash(const std::filesystem::path& home);

}  // namespace qel::daemon

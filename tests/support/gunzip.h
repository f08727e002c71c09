/*
 * Inflates a whole gzip stream held in memory, one 16 KiB buffer at a time.
 */
#pragma once
// Decompresses a gzip stream (tests of compressed replies); nullopt when it is not one.
#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>

namespace pl::testing {

inline std::optional<std::string> Gunzip(std::string_view data) {
    z_stream z{};
    // Adding 16 makes zlib accept only the gzip wrapper, not a zlib or raw one.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[16384];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        // Empty or cut-off input ends here too, as inflate reports Z_BUF_ERROR once it can make no
        // progress.
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&z);
            return std::nullopt;
        }
        // Appends only what was filled: 40000 bytes arrive as 16384, 16384 and 7232.
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc != Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

}  // namespace pl::testing

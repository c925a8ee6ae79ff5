// How the zel tool shows and reads back keys and values: they are bytes, not
// text, so every form here is binary-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Printable ASCII as it is; backslash, tab, line ends and other bytes escaped
// ("\\", "\t", "\n", "\r", "\xHH"), so that a tab always separates columns.
std::string escaped(std::string_view bytes);
// Two lower-case hex digits per byte; unhexed() takes either case.
std::string hexed(std::string_view bytes);
std::optional<std::string> unhexed(std::string_view text);
// Standard base64 with padding (RFC 4648); unbase64() refuses anything else.
std::string base64(std::string_view bytes);
std::optional<std::string> unbase64(std::string_view text);
// Shell-style pattern over bytes: * any run, ? one byte, [abc] [a-z] [!x] one
// byte of a set, \c the byte c. NUL bytes match like any other.
bool glob_match(std::string_view pattern, std::string_view bytes);
// One unit style for every size the tool prints: "512 B", "1.5 KiB", "3.0 GiB".
std::string human_bytes(uint64_t n);

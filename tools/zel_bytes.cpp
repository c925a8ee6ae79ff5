/*
 * Turns byte strings into printable text and back, matches them against patterns and formats
 * sizes. The functions share no mutable state, so they can be called in any order. Both decoders
 * return nullopt at a bad length or digit, so a caller never sees a partial result. Bytes pass
 * through unsigned char before being shifted or range-checked, because values from 0x80 up would
 * be negative where char is signed.
 */
#include "zel_bytes.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>

std::string escaped(std::string_view bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        // Must come before the printable range, which includes the backslash and would let it
        // through unescaped.
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c >= 0x20 && c < 0x7F)
            out += static_cast<char>(c);
        else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

std::string hexed(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

const char BASE64_DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_digit(char c)
{
    // '=' is not among the 64 digits, so it yields -1 and unbase64() refuses padding it has not
    // counted.
    for (int i = 0; i < 64; i++)
        if (BASE64_DIGITS[i] == c)
            return i;
    return -1;
}

} // namespace

std::optional<std::string> unhexed(std::string_view text)
{
    // Each byte needs two digits. Empty text passes and gives an empty string, not nullopt.
    if (text.size() % 2)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

std::string base64(std::string_view bytes)
{
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 3; k++)
            v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        // n input bytes fill n + 1 digits and '=' takes the rest: the single byte 0x4D gives v =
        // 0x4D0000, digits 19 and 16, hence "TQ==".
        for (size_t k = 0; k < 4; k++)
            out += k <= n ? BASE64_DIGITS[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

std::optional<std::string> unbase64(std::string_view text)
{
    if (text.size() % 4)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        // Padding counts only at the end of the last group; in "TQ=A" pad stays 0 and the '=' then
        // fails as a digit.
        size_t pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; k++) {
            int d = k < 4 - pad ? base64_digit(text[i + k]) : 0;
            if (d < 0)
                return std::nullopt;
            v = v << 6 | static_cast<uint32_t>(d);
        }
        for (size_t k = 0; k < 3 - pad; k++)
            out += static_cast<char>(v >> (16 - 8 * k));
    }
    return out;
}

namespace {

// Whether c belongs to the set that starts right after '[' at pattern[*at];
// moves *at past the closing ']'. False and *at unchanged when there is none.
bool in_set(std::string_view pattern, size_t *at, unsigned char c, bool *closed)
{
    size_t i = *at;
    bool negate = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
    i += negate;
    bool hit = false, first = true;
    // A ']' in first place is a member, so "[]a]" matches ']' or 'a'.
    for (; i < pattern.size() && (pattern[i] != ']' || first); i++, first = false) {
        unsigned char lo = static_cast<unsigned char>(pattern[i]), hi = lo;
        // A '-' just before the closing ']' is literal: "[a-]" matches 'a' or '-'.
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            hi = static_cast<unsigned char>(pattern[i + 2]);
            i += 2;
        }
        hit |= lo <= c && c <= hi;
    }
    *closed = i < pattern.size();
    if (*closed)
        *at = i + 1;
    return hit != negate;
}

} // namespace

bool glob_match(std::string_view pattern, std::string_view bytes)
{
    // star_p is the pattern position after the latest '*', star_b the first byte not yet given to
    // its run. Remembering one star is enough, since earlier ones have already matched as little
    // as possible.
    size_t p = 0, b = 0, star_p = std::string_view::npos, star_b = 0;
    while (b < bytes.size()) {
        bool step = false;
        if (p < pattern.size()) {
            char c = pattern[p];
            if (c == '*') {
                star_p = ++p;
                star_b = b;
                continue;
            }
            size_t next = p + 1;
            bool closed = false;
            if (c == '?') {
                step = true;
            } else if (c == '[') {
                // next moves past ']' only for a closed set; otherwise it stays just after '['.
                bool hit = in_set(pattern, &next, static_cast<unsigned char>(bytes[b]), &closed);
                step = closed ? hit : bytes[b] == '['; // an unclosed '[' is itself
            } else {
                // A backslash that ends the pattern matches itself.
                if (c == '\\' && next < pattern.size())
                    c = pattern[next++];
                step = bytes[b] == c;
            }
            if (step) {
                p = next;
                b++;
                continue;
            }
        }
        if (star_p == std::string_view::npos)
            return false;
        // Lengthens the star's run by one byte and retries: "*ab" on "aab" fails at the second
        // 'a', then matches from there.
        p = star_p;
        b = ++star_b;
    }
    while (p < pattern.size() && pattern[p] == '*')
        p++;
    return p == pattern.size();
}

std::string human_bytes(uint64_t n)
{
    static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = static_cast<double>(n);
    size_t u = 0;
    // Stops at the last unit, so the largest n prints as "16384.0 PiB".
    while (v >= 1024 && u + 1 < std::size(units)) {
        v /= 1024;
        u++;
    }
    char buf[32];
    if (u == 0)
        snprintf(buf, sizeof buf, "%" PRIu64 " B", n);
    else
        snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

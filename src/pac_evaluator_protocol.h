#pragma once

// What the client and its PAC evaluator say to each other over two pipes,
// one line per message: a word, then fields, each after one space. A
// field's bytes below "!", DEL and "%" are written as %XX, so that no field
// can hold a space or end the line early.
//
//   client:    script <N>\n and exactly N raw bytes (N <= SCRIPT_LIMIT)
//   evaluator: ok\n | error <reason>\n
//   client:    find <unix seconds> <UTC offset seconds> <url> <host>\n
//   evaluator: ok <PAC string>\n | error <reason>\n
//
// While it loads a script or answers a find, the evaluator may ask
// "resolve <host>\n" or "my-address\n"; the client answers each with
// "addresses[ <address>]...\n" (none: not resolvable, or unknown). The
// evaluator ends when its input closes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pac_evaluator_protocol {

// The largest script the client sends and the evaluator takes.
constexpr std::size_t SCRIPT_LIMIT = std::size_t{1024} * 1024;
// The longest line either side reads, "\n" included: a request URL is at
// most a few KiB, three times that escaped.
constexpr std::size_t LINE_LIMIT = std::size_t{64} * 1024;

inline bool needs_escape(unsigned char c)
{
    return c <= ' ' || c == 0x7f || c == '%';
}

inline std::string escaped(std::string_view field)
{
    constexpr std::string_view digits = "0123456789ABCDEF";
    std::string text;
    text.reserve(field.size());
    for (const char c : field) {
        const auto byte = static_cast<unsigned char>(c);
        if (needs_escape(byte)) {
            text += '%';
            text += digits[byte >> 4];
            text += digits[byte & 0xf];
        } else {
            text += c;
        }
    }
    return text;
}

inline int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// One field as escaped() writes it, decoded; nothing when it is not one.
inline std::optional<std::string> decoded(std::string_view field)
{
    std::string text;
    text.reserve(field.size());
    for (std::size_t at = 0; at < field.size(); ++at) {
        const auto byte = static_cast<unsigned char>(field[at]);
        if (byte != '%') {
            if (needs_escape(byte)) {
                return std::nullopt;
            }
            text += field[at];
            continue;
        }
        const int high = at + 2 < field.size() ? hex_value(field[at + 1]) : -1;
        const int low = at + 2 < field.size() ? hex_value(field[at + 2]) : -1;
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        text += static_cast<char>((high * 16) + low);
        at += 2;
    }
    return text;
}

// A line as both sides write it: `word`, then each field escaped after one space.
inline std::string line(std::string_view word, const std::vector<std::string> &fields = {})
{
    std::string text(word);
    for (const std::string &field : fields) {
        text += ' ';
        text += escaped(field);
    }
    text += '\n';
    return text;
}

struct Message
{
    std::string word;
    std::vector<std::string> fields; // decoded
};

// `text` (one line without its "\n") as a word and its decoded fields, or
// nothing when a field is not escaped as line() escapes it. "ok" has no
// field, "ok " one empty field.
inline std::optional<Message> parse_line(std::string_view text)
{
    Message message;
    std::size_t end = text.find(' ');
    message.word = std::string(text.substr(0, end));
    if (message.word.empty()) {
        return std::nullopt;
    }
    while (end != std::string_view::npos) {
        const std::size_t start = end + 1;
        end = text.find(' ', start);
        auto field = decoded(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (!field) {
            return std::nullopt;
        }
        message.fields.push_back(std::move(*field));
    }
    return message;
}

// A decimal integer, optionally negative, that fits in a long long and
// is written as std::to_string writes it; nothing otherwise.
inline std::optional<long long> parse_integer(std::string_view text)
{
    const bool negative = !text.empty() && text[0] == '-';
    const std::string_view digits = text.substr(negative ? 1 : 0);
    // 18 digits always fit; no "+", no leading zero, no "-0".
    if (digits.empty() || digits.size() > 18 ||
        (digits[0] == '0' && (digits.size() > 1 || negative))) {
        return std::nullopt;
    }
    long long value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = (value * 10) + (c - '0');
    }
    return negative ? -value : value;
}

inline std::string script_line(std::size_t size)
{
    return line("script", {std::to_string(size)});
}

inline std::string find_line(long long unix_seconds, int utc_offset_seconds, const std::string &url,
                             const std::string &host)
{
    return line("find",
                {std::to_string(unix_seconds), std::to_string(utc_offset_seconds), url, host});
}

inline std::string addresses_line(const std::vector<std::string> &addresses)
{
    return line("addresses", addresses);
}

} // namespace pac_evaluator_protocol

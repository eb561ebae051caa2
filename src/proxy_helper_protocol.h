#pragma once

// What the client and its proxy lookup helper say to each other over two
// pipes. The client writes one request URL per line; the helper answers each
// with one line: "ok", then libproxy's answers in its order, each after one
// space. An answer's bytes below "!", DEL and "%" are written as %XX, so
// that no answer can hold a space or end the line early.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proxy_helper_protocol {

// The longest answer line the client reads, "\n" included; a helper that
// writes more is at fault. libproxy's answers are a handful of proxy URLs.
constexpr std::size_t ANSWER_LIMIT = std::size_t{64} * 1024;
// The longest request URL the client sends, "\n" excluded.
constexpr std::size_t REQUEST_LIMIT = std::size_t{8} * 1024;

inline bool needs_escape(unsigned char c)
{
    return c <= ' ' || c == 0x7f || c == '%';
}

inline std::string answer_line(const std::vector<std::string> &answers)
{
    constexpr std::string_view digits = "0123456789ABCDEF";
    std::string line = "ok";
    for (const std::string &answer : answers) {
        line += ' ';
        for (const char c : answer) {
            const auto byte = static_cast<unsigned char>(c);
            if (needs_escape(byte)) {
                line += '%';
                line += digits[byte >> 4];
                line += digits[byte & 0xf];
            } else {
                line += c;
            }
        }
    }
    line += '\n';
    return line;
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

// One answer as answer_line writes it, decoded; nothing when it is not one.
inline std::optional<std::string> decoded(const std::string &field)
{
    std::string answer;
    for (std::size_t at = 0; at < field.size(); ++at) {
        const auto byte = static_cast<unsigned char>(field[at]);
        if (byte != '%') {
            if (needs_escape(byte)) {
                return std::nullopt;
            }
            answer += field[at];
            continue;
        }
        const int high = at + 2 < field.size() ? hex_value(field[at + 1]) : -1;
        const int low = at + 2 < field.size() ? hex_value(field[at + 2]) : -1;
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        answer += static_cast<char>((high * 16) + low);
        at += 2;
    }
    return answer;
}

// The answers `line` (without its "\n") holds, or nothing when it is not an
// answer line as answer_line writes them.
inline std::optional<std::vector<std::string>> parse_answer_line(const std::string &line)
{
    if (line.compare(0, 2, "ok") != 0) {
        return std::nullopt;
    }
    std::vector<std::string> answers;
    std::size_t at = 2;
    while (at < line.size()) {
        // Each answer after exactly one space, and never empty.
        if (line[at] != ' ' || at + 1 == line.size() || line[at + 1] == ' ') {
            return std::nullopt;
        }
        const std::size_t end = std::min(line.find(' ', at + 1), line.size());
        auto answer = decoded(line.substr(at + 1, end - at - 1));
        if (!answer) {
            return std::nullopt;
        }
        answers.push_back(std::move(*answer));
        at = end;
    }
    return answers;
}

} // namespace proxy_helper_protocol

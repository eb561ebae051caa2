#pragma once

// What the client and its proxy lookup helper say to each other over two
// pipes. The client writes one request URL per line; the helper answers each
// with one line: "ok", then libproxy's answers in its order, each after one
// space, escaped as the PAC evaluator's fields are (pac_evaluator_protocol.h),
// so that no answer can hold a space or end the line early.

#include "pac_evaluator_protocol.h"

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

inline std::string answer_line(const std::vector<std::string> &answers)
{
    std::string line = "ok";
    for (const std::string &answer : answers) {
        line += ' ';
        line += pac_evaluator_protocol::escaped(answer);
    }
    line += '\n';
    return line;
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
        auto answer = pac_evaluator_protocol::decoded(line.substr(at + 1, end - at - 1));
        if (!answer) {
            return std::nullopt;
        }
        answers.push_back(std::move(*answer));
        at = end;
    }
    return answers;
}

} // namespace proxy_helper_protocol

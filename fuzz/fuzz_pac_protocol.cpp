// Fuzzes the lines the client and its PAC evaluator read from each other
// (src/pac_evaluator_protocol.h): each side takes the other's lines as
// untrusted, the evaluator's above all. The oracle, on every input:
// - a line that parses has a word without a space, and writing its word and
//   fields again gives a line that parses to the same message;
// - any bytes as a field are escaped into bytes a line can carry (no space,
//   no control byte, no DEL) and decoded back to themselves;
// - an integer is taken only as std::to_string writes it.
#include "pac_evaluator_protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace protocol = pac_evaluator_protocol;

namespace {

[[noreturn]] void fail(const char *what, std::string_view detail)
{
    std::fprintf(stderr, "oracle: %s\n%.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

void check_line(std::string_view text)
{
    const auto message = protocol::parse_line(text);
    if (!message) {
        return;
    }
    if (message->word.empty() || message->word.find(' ') != std::string::npos) {
        fail("a word that can't be one", text);
    }
    std::string again = protocol::line(message->word, message->fields);
    if (again.empty() || again.back() != '\n') {
        fail("a line without its end", again);
    }
    again.pop_back();
    const auto reread = protocol::parse_line(again);
    if (!reread || reread->word != message->word || reread->fields != message->fields) {
        fail("a message that doesn't survive being written again", text);
    }
}

void check_field(std::string_view field)
{
    const std::string written = protocol::escaped(field);
    for (const char c : written) {
        if (protocol::needs_escape(static_cast<unsigned char>(c)) && c != '%') {
            fail("an escaped field with a byte a line can't carry", written);
        }
    }
    const auto back = protocol::decoded(written);
    if (!back || *back != field) {
        fail("a field that doesn't decode to itself", field);
    }
}

void check_integer(std::string_view text)
{
    const auto value = protocol::parse_integer(text);
    if (value && std::to_string(*value) != text) {
        fail("an integer taken that std::to_string doesn't write so", text);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    check_field(input);
    // Each line as a reader takes it: up to its "\n".
    std::size_t start = 0;
    while (start <= input.size()) {
        const std::size_t end = input.find('\n', start);
        const std::string_view text = input.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        check_line(text);
        check_integer(text);
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return 0;
}

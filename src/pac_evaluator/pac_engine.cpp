/*
 * Runs one PAC script in a Duktape heap with a memory limit and asks it for proxies. The
 * constructor builds the heap and installs the PAC functions, some native and some from a
 * JavaScript library that calls the native ones; load then runs the script once, and find_proxy
 * calls the FindProxyForURL it defined, once for each request. Native functions find their way
 * back to the shared State through the heap's user pointer, and from there reach the resolver, the
 * request's clock and the addresses already looked up. Those addresses last for one call, so load
 * and find_proxy drop them around each run.
 */
#include "pac_engine.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <duktape.h>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <utility>

namespace pac {

// What the allocator and the native functions share. The heap holds a raw pointer to it, so it
// must stay at one address and outlive the heap; the engine keeps it behind a unique_ptr for that.
struct Engine::State
{
    explicit State(Resolver &given) : resolver(given) {}

    Resolver &resolver;
    duk_context *context = nullptr;
    // Sum of the sizes Duktape asked for, headers not counted. It never exceeds HEAP_LIMIT, which
    // is what lets the allocator subtract it from the limit without wrapping.
    std::size_t allocated = 0;
    // Set once loading has begun, not once it has succeeded: a script that failed still uses up
    // the engine's single load.
    bool loaded = false;
    Clock now{0, 0};
    // One call's answers: a script that asks the same name again gets the
    // same answer without another round trip to the client.
    std::map<std::string, std::vector<std::string>> resolved;
    // Empty means not asked yet, while a present but empty list means the resolver was asked and
    // gave no addresses; only the first leads to another question.
    std::optional<std::vector<std::string>> mine;

    // The reference points into the map and holds until forget_answers, as later insertions don't
    // move a map's entries. Names are compared by their exact text, so two spellings of a host are
    // asked separately.
    const std::vector<std::string> &addresses_of(const std::string &host)
    {
        auto found = resolved.find(host);
        if (found == resolved.end()) {
            // An empty answer is stored too, so a name that doesn't resolve also costs one
            // question per call.
            found = resolved.emplace(host, resolver.resolve(host)).first;
        }
        return found->second;
    }

    const std::vector<std::string> &my_addresses()
    {
        if (!mine) {
            mine = resolver.my_addresses();
        }
        return *mine;
    }

    // Ends the life of all references given out by addresses_of and my_addresses, so it belongs
    // between script runs, not inside a native function.
    void forget_answers()
    {
        resolved.clear();
        mine.reset();
    }
};

namespace {

// Each block carries its size in front, so that the heap's total is known
// at every moment and held to Engine::HEAP_LIMIT.
constexpr std::size_t HEADER = alignof(std::max_align_t);

Engine::State &state_of_heap(void *udata)
{
    return *static_cast<Engine::State *>(udata);
}

// The size sits at the very start of the malloc block, HEADER bytes before the pointer that
// Duktape sees. Pass the block's start here, not Duktape's pointer.
std::size_t &size_field(void *block)
{
    return *static_cast<std::size_t *>(block);
}

void *allocate(void *udata, duk_size_t size)
{
    Engine::State &state = state_of_heap(udata);
    // The room left is compared rather than a sum, so a huge size can't overflow the test. With
    // 100 bytes left, a request for 101 is refused and one for 100 goes through.
    if (size == 0 || size > Engine::HEAP_LIMIT - state.allocated) {
        return nullptr;
    }
    void *block = std::malloc(size + HEADER);
    if (!block) {
        return nullptr;
    }
    size_field(block) = size;
    state.allocated += size;
    // HEADER equals the strictest fundamental alignment, so stepping over it leaves the pointer as
    // well aligned as malloc's own.
    return static_cast<char *>(block) + HEADER;
}

void release(void *udata, void *pointer)
{
    if (!pointer) {
        return;
    }
    void *block = static_cast<char *>(pointer) - HEADER;
    // The size must be read before the block is freed, as it lives inside the block.
    state_of_heap(udata).allocated -= size_field(block);
    std::free(block);
}

// Follows realloc's contract: a null pointer allocates, size zero frees, and on failure the old
// block stays valid and counted, so Duktape can go on using it.
void *reallocate(void *udata, void *pointer, duk_size_t size)
{
    if (!pointer) {
        return allocate(udata, size);
    }
    if (size == 0) {
        release(udata, pointer);
        return nullptr;
    }
    Engine::State &state = state_of_heap(udata);
    void *block = static_cast<char *>(pointer) - HEADER;
    const std::size_t old_size = size_field(block);
    // Only the growth has to fit: a block going from 100 to 150 bytes needs 50 free. Shrinking
    // skips the limit, so it works even when the heap is full.
    if (size > old_size && size - old_size > Engine::HEAP_LIMIT - state.allocated) {
        return nullptr;
    }
    void *moved = std::realloc(block, size + HEADER);
    if (!moved) {
        return nullptr;
    }
    size_field(moved) = size;
    // The old size comes off before the new one goes on, so the running total doesn't pass the
    // limit even for a moment.
    state.allocated = state.allocated - old_size + size;
    return static_cast<char *>(moved) + HEADER;
}

// Reached only on an error outside every protected call, which the engine
// never makes: nothing is left to answer with.
void fatal(void * /*udata*/, const char * /*message*/)
{
    // Duktape requires that its fatal handler never return, so the process has to end here.
    std::abort();
}

// Duktape calls native functions with nothing but a context, so the State is recovered from the
// user pointer given to duk_create_heap.
Engine::State &state_of(duk_context *context)
{
    duk_memory_functions functions = {};
    duk_get_memory_functions(context, &functions);
    return state_of_heap(functions.udata);
}

// Argument `index` as a string, or nothing when it is not one.
std::optional<std::string> string_argument(duk_context *context, duk_idx_t index)
{
    if (!duk_is_string(context, index)) {
        return std::nullopt;
    }
    duk_size_t length = 0;
    const char *text = duk_get_lstring(context, index, &length);
    // Copied with its length, as the characters belong to the Duktape heap and may go away once
    // the value leaves the stack.
    return std::string(text, length);
}

// Argument `index` converted to a string as JavaScript's String() would;
// a script's own toString() that throws gives the error's text instead.
std::string text_argument(duk_context *context, duk_idx_t index)
{
    duk_size_t length = 0;
    const char *text = duk_safe_to_lstring(context, index, &length);
    return text ? std::string(text, length) : std::string();
}

// Bytes in network order, most significant first. An IPv4 address uses the first four and leaves
// the rest zero.
struct Address
{
    int family = AF_UNSPEC;
    std::array<unsigned char, 16> bytes = {};
    std::size_t size() const { return family == AF_INET ? 4 : 16; }
};

// A literal IPv4 (dotted quad) or IPv6 address.
std::optional<Address> parse_address(const std::string &text)
{
    Address address;
    if (inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
        address.family = AF_INET;
        return address;
    }
    if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
        address.family = AF_INET6;
        return address;
    }
    return std::nullopt;
}

// Writes the address in inet_ntop's standard form, so different spellings of one IPv6 address come
// out the same. The family must be set: with AF_UNSPEC inet_ntop fails and the text is empty.
std::string address_text(const Address &address)
{
    // INET6_ADDRSTRLEN has room for the longest text of either family and its ending null.
    std::array<char, INET6_ADDRSTRLEN> text = {};
    inet_ntop(address.family, address.bytes.data(), text.data(), text.size());
    return text.data();
}

// Takes the first entry that parses as IPv4, in the order given, and passes over IPv6 addresses
// and text that is no address.
std::optional<std::string> first_ipv4(const std::vector<std::string> &addresses)
{
    for (const std::string &text : addresses) {
        if (const auto address = parse_address(text); address && address->family == AF_INET) {
            return address_text(*address);
        }
    }
    return std::nullopt;
}

// Joins both families with ";" in the order given, leaving out entries that don't parse. An empty
// result therefore means that no usable address was found.
std::string joined(const std::vector<std::string> &addresses)
{
    std::string list;
    for (const std::string &text : addresses) {
        if (const auto address = parse_address(text)) {
            if (!list.empty()) {
                list += ';';
            }
            list += address_text(*address);
        }
    }
    return list;
}

std::optional<std::uint32_t> ipv4_value(const std::string &text)
{
    const auto address = parse_address(text);
    if (!address || address->family != AF_INET) {
        return std::nullopt;
    }
    std::uint32_t network = 0;
    std::memcpy(&network, address->bytes.data(), sizeof network);
    return ntohl(network);
}

// The IPv4 address of `host`: itself when it is one, else its first
// IPv4 address as the client resolves it.
std::optional<std::string> ipv4_of(Engine::State &state, const std::string &host)
{
    if (ipv4_value(host)) {
        return host;
    }
    // An empty name is answered here, without a question to the resolver.
    if (host.empty()) {
        return std::nullopt;
    }
    return first_ipv4(state.addresses_of(host));
}

// Pushes null for a name without an IPv4 address and for an argument that is no string. The
// library's isResolvable compares with null, so the two must change together.
duk_ret_t dns_resolve(duk_context *context)
{
    const auto host = string_argument(context, 0);
    const auto address = host ? ipv4_of(state_of(context), *host) : std::nullopt;
    if (address) {
        duk_push_lstring(context, address->data(), address->size());
    } else {
        duk_push_null(context);
    }
    // The return value tells Duktape how many results are on the stack: 1 hands the top value to
    // the script.
    return 1;
}

// Gives every address of both families as "a;b". A failure is the empty string, not null, and
// isResolvableEx in the library tests for exactly that.
duk_ret_t dns_resolve_ex(duk_context *context)
{
    const auto host = string_argument(context, 0);
    std::string list;
    if (host && parse_address(*host)) {
        // A literal address is its own answer and needs no lookup; joined still rewrites it in
        // standard form.
        list = joined({*host});
    } else if (host && !host->empty()) {
        list = joined(state_of(context).addresses_of(*host));
    }
    duk_push_lstring(context, list.data(), list.size());
    return 1;
}

duk_ret_t my_ip_address(duk_context *context)
{
    // A script gets the loopback address, not null, when the machine has no IPv4 address to
    // report.
    const std::string address = first_ipv4(state_of(context).my_addresses()).value_or("127.0.0.1");
    duk_push_lstring(context, address.data(), address.size());
    return 1;
}

duk_ret_t my_ip_address_ex(duk_context *context)
{
    const std::string list = joined(state_of(context).my_addresses());
    duk_push_lstring(context, list.data(), list.size());
    return 1;
}

// isInNet(host, pattern, mask): whether host's IPv4 address, masked, is
// the pattern, masked; a host name is resolved first.
duk_ret_t is_in_net(duk_context *context)
{
    const auto pattern = ipv4_value(text_argument(context, 1));
    const auto mask = ipv4_value(text_argument(context, 2));
    bool inside = false;
    // Pattern and mask are checked before the host is looked at, so a malformed call costs no
    // lookup.
    if (pattern && mask) {
        const auto host = string_argument(context, 0);
        const auto address = host ? ipv4_of(state_of(context), *host) : std::nullopt;
        const auto value = address ? ipv4_value(*address) : std::nullopt;
        inside = value && (*value & *mask) == (*pattern & *mask);
    }
    duk_push_boolean(context, inside ? 1 : 0);
    return 1;
}

// IPv4 addresses as IPv6 ones (::ffff:a.b.c.d), so that the two families compare.
Address as_ipv6(const Address &address)
{
    if (address.family == AF_INET6) {
        return address;
    }
    Address mapped;
    mapped.family = AF_INET6;
    mapped.bytes[10] = 0xff;
    mapped.bytes[11] = 0xff;
    std::copy_n(address.bytes.begin(), 4, mapped.bytes.begin() + 12);
    return mapped;
}

// isInNetEx(address, "prefix/length"): a literal address only, no name.
duk_ret_t is_in_net_ex(duk_context *context)
{
    const auto address = parse_address(text_argument(context, 0));
    const std::string block = text_argument(context, 1);
    const std::size_t slash = block.find('/');
    // Without a slash, substr takes the whole text and may well parse as an address; the test for
    // npos below is what refuses a block without a length.
    const auto prefix = parse_address(block.substr(0, slash));
    bool inside = false;
    if (address && prefix && slash != std::string::npos) {
        const std::string digits = block.substr(slash + 1);
        const bool number =
            !digits.empty() && digits.size() <= 3 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        // At most three digits reach atoi, so it can't overflow. Signs, spaces and an empty length
        // become -1, which the range check turns away.
        int length = number ? std::atoi(digits.c_str()) : -1;
        if (length >= 0 && static_cast<std::size_t>(length) <= prefix->size() * 8) {
            if (prefix->family == AF_INET) {
                length += 96; // compared as ::ffff:a.b.c.d
            }
            const Address left = as_ipv6(*address);
            const Address right = as_ipv6(*prefix);
            inside = true;
            // Compares bit by bit from the most significant and stops at the first difference. A
            // length of zero runs no step and leaves the answer true.
            for (int bit = 0; bit < length && inside; ++bit) {
                const auto byte = static_cast<std::size_t>(bit / 8);
                const int mask = 0x80 >> (bit % 8);
                inside = (left.bytes[byte] & mask) == (right.bytes[byte] & mask);
            }
        }
    }
    duk_push_boolean(context, inside ? 1 : 0);
    return 1;
}

// convert_addr("a.b.c.d"): the address as a 32-bit number, signed, as
// browsers give it; 0 for anything but a dotted quad.
duk_ret_t convert_addr(duk_context *context)
{
    const auto value = ipv4_value(text_argument(context, 0));
    duk_push_int(context, static_cast<duk_int_t>(static_cast<std::int32_t>(value.value_or(0))));
    return 1;
}

// sortIpAddressList("a;b;..."): IPv6 addresses first, then IPv4, each in
// numeric order; false when the list is empty or an entry is no address.
duk_ret_t sort_ip_address_list(duk_context *context)
{
    const auto list = string_argument(context, 0);
    std::vector<Address> addresses;
    bool valid = list && !list->empty();
    for (std::size_t at = 0; valid && at <= list->size();) {
        // For the last entry find returns npos, which min turns into the end of the list; at then
        // becomes size + 1 and the loop ends.
        const std::size_t end = std::min(list->find(';', at), list->size());
        std::string entry = list->substr(at, end - at);
        // An entry of spaces alone is emptied here. The next line then finds nothing, and npos + 1
        // wraps to 0, which is a valid position in an empty string.
        entry.erase(0, entry.find_first_not_of(' '));
        entry.erase(entry.find_last_not_of(' ') + 1);
        const auto address = parse_address(entry);
        valid = address.has_value();
        if (address) {
            addresses.push_back(*address);
        }
        at = end + 1;
    }
    if (!valid) {
        duk_push_false(context);
        return 1;
    }
    std::stable_sort(addresses.begin(), addresses.end(), [](const Address &a, const Address &b) {
        if (a.family != b.family) {
            return a.family == AF_INET6;
        }
        return std::memcmp(a.bytes.data(), b.bytes.data(), a.size()) < 0;
    });
    std::string sorted;
    for (const Address &address : addresses) {
        if (!sorted.empty()) {
            sorted += ';';
        }
        sorted += address_text(address);
    }
    duk_push_lstring(context, sorted.data(), sorted.size());
    return 1;
}

// A shell pattern's match of the whole text: "*" any run of characters,
// "?" any one, everything else itself. On a mismatch after a "*", the
// star takes one more character: linear in practice, never exponential.
bool glob_match(std::string_view text, std::string_view pattern)
{
    std::size_t t = 0;
    std::size_t p = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++t;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            // Matching restarts just behind the star, one character further on. For "aab" against
            // "*ab", the "b" fails at the second "a", so resume goes from 0 to 1 and "ab" then
            // matches. Only the latest star is retried, which keeps the work to about text length
            // times pattern length.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // The text is used up, so what remains of the pattern must be stars, each standing for an
    // empty run.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// Both arguments are converted to strings first, so a number or undefined is matched by its text.
duk_ret_t sh_exp_match(duk_context *context)
{
    const bool matches = glob_match(text_argument(context, 0), text_argument(context, 1));
    duk_push_boolean(context, matches ? 1 : 0);
    return 1;
}

// alert(message): the evaluator has no terminal or log to show it in.
duk_ret_t alert(duk_context * /*context*/)
{
    // Zero results make the call's value undefined in the script.
    return 0;
}

// Days since 1970-01-01 to a proleptic Gregorian date, by 400-year eras.
struct CivilDate
{
    long long year;
    int month; // 0-11
    int day;   // 1-31
};

// Counts years from 1 March, so that a leap day comes last in its year. Day 0 gives shifted
// 719468, era 4, year_of_era 369 and day_of_year 306; march_month is then 10, which makes 1
// January 1970.
CivilDate civil_from_days(long long days)
{
    const long long shifted = days + 719468; // from 0000-03-01
    // Rounds down for dates before year 0 too, where plain division would round towards zero and
    // leave day_of_era negative.
    const long long era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const long long day_of_era = shifted - (era * 146097);
    const long long year_of_era =
        (day_of_era - (day_of_era / 1460) + (day_of_era / 36524) - (day_of_era / 146096)) / 365;
    const long long day_of_year =
        day_of_era - ((365 * year_of_era) + (year_of_era / 4) - (year_of_era / 100));
    const long long march_month = ((5 * day_of_year) + 2) / 153; // 0 = March
    CivilDate date{};
    date.day = static_cast<int>(day_of_year - (((153 * march_month) + 2) / 5) + 1);
    date.month = static_cast<int>(march_month < 10 ? march_month + 2 : march_month - 10);
    // January and February belong to the March-based year before, so they get the extra one.
    date.year = year_of_era + (era * 400) + (date.month <= 1 ? 1 : 0);
    return date;
}

// now(gmt): [year, month 0-11, day, weekday 0-6 (Sunday 0), hour, minute,
// second] of the call's clock, in UTC or in the client's time zone.
duk_ret_t clock_fields(duk_context *context)
{
    const Clock now = state_of(context).now;
    const bool gmt = duk_to_boolean(context, 0) != 0;
    const long long local = now.unix_seconds + (gmt ? 0 : now.utc_offset_seconds);
    constexpr long long DAY = 86400;
    // Rounds down, so that times before 1970 fall on the right day: for local = -1, days is -1 and
    // second_of_day 86399, the last second of 31 December 1969.
    const long long days = (local >= 0 ? local : local - (DAY - 1)) / DAY;
    const long long second_of_day = local - (days * DAY);
    const CivilDate date = civil_from_days(days);
    // Day 0 gives 11 % 7 = 4, Thursday. The 11 is 4 plus a whole week, which keeps the sum
    // positive when days % 7 is negative: day -1 gives 10 % 7 = 3, Wednesday.
    const long long weekday = ((days % 7) + 11) % 7; // 1970-01-01 was a Thursday
    const long long hour = second_of_day / 3600;
    const long long minute = (second_of_day / 60) % 60;
    const long long second = second_of_day % 60;
    const std::array<long long, 7> fields = {date.year, date.month, date.day, weekday,
                                             hour,      minute,     second};
    const duk_idx_t array = duk_push_array(context);
    for (std::size_t at = 0; at < fields.size(); ++at) {
        duk_push_number(context, static_cast<double>(fields[at]));
        // Takes the number off the stack as it stores it, so the array is on top again when the
        // loop ends. The library reads these fields by position.
        duk_put_prop_index(context, array, static_cast<duk_uarridx_t>(at));
    }
    return 1;
}

// The call's clock in milliseconds since the epoch, for a script's own Date.
duk_ret_t clock_milliseconds(duk_context *context)
{
    duk_push_number(context, static_cast<double>(state_of(context).now.unix_seconds) * 1000.0);
    return 1;
}

// The PAC functions best written in JavaScript, made by a function that
// takes the native ones, so that they call those even when a script
// replaces the globals of the same name. A script's own Date reads the
// call's clock (in UTC: the process has no time zone of its own).
constexpr std::string_view LIBRARY = R"js((function (global, native) {
    'use strict';
    var DAYS = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
    var MONTHS = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN',
                  'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];

    function define(name, value) {
        Object.defineProperty(global, name,
            {value: value, writable: true, enumerable: false, configurable: true});
    }

    // The arguments without a last "GMT", and whether it was there.
    function timeArguments(args) {
        var values = Array.prototype.slice.call(args);
        var gmt = values.length > 0 && values[values.length - 1] === 'GMT';
        if (gmt) {
            values.pop();
        }
        return {values: values, now: native.now(gmt)};
    }

    function inRange(value, first, last) {
        return first <= last ? first <= value && value <= last
                             : value >= first || value <= last;
    }

    define('isPlainHostName', function (host) {
        return String(host).search(/[.:]/) === -1;
    });
    define('dnsDomainIs', function (host, domain) {
        host = String(host);
        domain = String(domain);
        return host.length >= domain.length &&
               host.substring(host.length - domain.length) === domain;
    });
    define('localHostOrDomainIs', function (host, hostdom) {
        host = String(host);
        hostdom = String(hostdom);
        return host === hostdom || hostdom.lastIndexOf(host + '.', 0) === 0;
    });
    define('dnsDomainLevels', function (host) {
        return String(host).split('.').length - 1;
    });
    define('isResolvable', function (host) {
        return native.dnsResolve(host) !== null;
    });
    define('isResolvableEx', function (host) {
        return native.dnsResolveEx(host) !== '';
    });
    define('getClientVersion', function () {
        return '1.0';
    });

    // weekdayRange(wd1[, wd2][, "GMT"])
    define('weekdayRange', function () {
        var args = timeArguments(arguments);
        var values = args.values;
        if (values.length < 1 || values.length > 2) {
            return false;
        }
        var first = DAYS.indexOf(values[0]);
        var last = values.length === 2 ? DAYS.indexOf(values[1]) : first;
        if (first < 0 || last < 0) {
            return false;
        }
        return inRange(args.now[3], first, last);
    });

    // A day (1-31), a month name or a year (32 and more), as [kind, value].
    function dateField(value) {
        var month = MONTHS.indexOf(value);
        if (month >= 0) {
            return ['month', month];
        }
        var number = parseInt(value, 10);
        if (isNaN(number)) {
            return null;
        }
        return number < 32 ? ['day', number] : ['year', number];
    }

    // One bound of a range, as a number that orders dates by the fields it
    // names; "" when a field is missing or named twice.
    function dateKey(fields) {
        var named = {};
        for (var i = 0; i < fields.length; i++) {
            if (fields[i] === null || named.hasOwnProperty(fields[i][0])) {
                return '';
            }
            named[fields[i][0]] = fields[i][1];
        }
        var kinds = Object.keys(named).sort().join(',');
        var key = (named.year || 0) * 10000 + (named.month || 0) * 100 + (named.day || 0);
        return kinds + ':' + key;
    }

    // dateRange(day | month | year, ...) with one or two bounds of the same
    // fields: (d), (m), (y), (d1, d2), (m1, m2), (y1, y2), (d1, m1, d2, m2),
    // (m1, y1, m2, y2), (d1, m1, y1, d2, m2, y2); and "GMT" last.
    define('dateRange', function () {
        var args = timeArguments(arguments);
        var values = args.values;
        var now = args.now;
        var count = values.length;
        if (count < 1 || count > 6 || (count > 1 && count % 2 !== 0)) {
            return false;
        }
        var fields = values.map(dateField);
        var firstFields = count === 1 ? fields : fields.slice(0, count / 2);
        var lastFields = count === 1 ? fields : fields.slice(count / 2);
        var first = dateKey(firstFields);
        var last = dateKey(lastFields);
        if (first === '' || last === '' ||
            first.split(':')[0] !== last.split(':')[0]) {
            return false;
        }
        var today = dateKey(firstFields.map(function (field) {
            var kind = field[0];
            return [kind, kind === 'year' ? now[0] : kind === 'month' ? now[1] : now[2]];
        }));
        return inRange(Number(today.split(':')[1]), Number(first.split(':')[1]),
                       Number(last.split(':')[1]));
    });

    // timeRange(h), (h1, h2), (h1, m1, h2, m2), (h1, m1, s1, h2, m2, s2);
    // and "GMT" last. Two hours name whole hours, both included.
    define('timeRange', function () {
        var args = timeArguments(arguments);
        var values = args.values.map(function (value) {
            return parseInt(value, 10);
        });
        var now = args.now;
        if (values.some(isNaN)) {
            return false;
        }
        var second = now[4] * 3600 + now[5] * 60 + now[6];
        switch (values.length) {
        case 1:
            return now[4] === values[0];
        case 2:
            return inRange(now[4], values[0], values[1]);
        case 4:
            return inRange(second, values[0] * 3600 + values[1] * 60,
                           values[2] * 3600 + values[3] * 60 + 59);
        case 6:
            return inRange(second, values[0] * 3600 + values[1] * 60 + values[2],
                           values[3] * 3600 + values[4] * 60 + values[5]);
        default:
            return false;
        }
    });

    var SystemDate = global.Date;
    function ClockDate() {
        if (!(this instanceof ClockDate)) {
            return new SystemDate(native.milliseconds()).toString();
        }
        if (arguments.length === 0) {
            return new SystemDate(native.milliseconds());
        }
        var args = [null].concat(Array.prototype.slice.call(arguments));
        return new (Function.prototype.bind.apply(SystemDate, args))();
    }
    ClockDate.prototype = SystemDate.prototype;
    ClockDate.UTC = SystemDate.UTC;
    ClockDate.parse = SystemDate.parse;
    ClockDate.now = function () {
        return native.milliseconds();
    };
    Object.defineProperty(SystemDate.prototype, 'constructor',
        {value: ClockDate, writable: true, enumerable: false, configurable: true});
    define('Date', ClockDate);
}))js";

// One native function as install_library registers it.
struct Native
{
    const char *name;
    duk_c_function function;
    // Duktape pads or cuts a call's arguments to this count, so a function may read each index
    // below it without checking how many the script passed.
    duk_idx_t arguments;
    bool global; // also a global of that name
};

// The library looks these up by name on its native argument, so a name changed here must change
// there too. The last two serve only the library and are not made global.
constexpr std::array<Native, 12> NATIVES = {{
    {"dnsResolve", dns_resolve, 1, true},
    {"dnsResolveEx", dns_resolve_ex, 1, true},
    {"myIpAddress", my_ip_address, 0, true},
    {"myIpAddressEx", my_ip_address_ex, 0, true},
    {"isInNet", is_in_net, 3, true},
    {"isInNetEx", is_in_net_ex, 2, true},
    {"convert_addr", convert_addr, 1, true},
    {"sortIpAddressList", sort_ip_address_list, 1, true},
    {"shExpMatch", sh_exp_match, 2, true},
    {"alert", alert, 1, true},
    {"now", clock_fields, 1, false},
    {"milliseconds", clock_milliseconds, 0, false},
}};

// The error at the top of the stack as one line of bounded length.
std::string error_text(duk_context *context, const char *prefix)
{
    // The prefix counts towards the length limit, and a cut text ends up three characters longer,
    // for the dots.
    std::string text = prefix;
    duk_size_t length = 0;
    const char *message = duk_safe_to_lstring(context, -1, &length);
    text.append(message ? message : "unknown error", message ? length : 13);
    constexpr std::size_t LONGEST = 400;
    if (text.size() > LONGEST) {
        text.resize(LONGEST);
        text += "...";
    }
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return text;
}

// Words for the error when FindProxyForURL returns something else. find_proxy rules out strings
// first, so there is no case for them.
const char *type_name(duk_context *context, duk_idx_t index)
{
    switch (duk_get_type(context, index)) {
    case DUK_TYPE_UNDEFINED:
        return "undefined";
    case DUK_TYPE_NULL:
        return "null";
    case DUK_TYPE_BOOLEAN:
        return "a boolean";
    case DUK_TYPE_NUMBER:
        return "a number";
    case DUK_TYPE_OBJECT:
        return duk_is_function(context, index) ? "a function" : "an object";
    default:
        return "a value of duktape's own";
    }
}

// Installs the PAC functions; false when the heap could not hold them.
bool install_library(duk_context *context)
{
    // The library's source is a single function expression. Evaluating it only leaves that
    // function on the stack; it runs at the pcall below, with the global object and the table of
    // natives as its arguments.
    if (duk_peval_lstring(context, LIBRARY.data(), LIBRARY.size()) != 0) {
        return false;
    }
    duk_push_global_object(context);
    const duk_idx_t natives = duk_push_object(context);
    for (const Native &native : NATIVES) {
        duk_push_c_function(context, native.function, native.arguments);
        if (native.global) {
            // Storing a property takes the value off the stack, so a global function needs a
            // second copy: one for the global object, one for the natives table.
            duk_dup_top(context);
            duk_put_global_string(context, native.name);
        }
        duk_put_prop_string(context, natives, native.name);
    }
    if (duk_pcall(context, 2) != 0) {
        // The error stays on the stack, which does no harm as the constructor destroys the heap on
        // false.
        return false;
    }
    duk_pop(context);
    // Duktape's own object tells a script about the heap's internals
    // (Duktape.info), which helps nobody but an exploit.
    duk_push_global_object(context);
    // Done after the library has run and before load, so a script doesn't see the object.
    duk_del_prop_string(context, -1, "Duktape");
    duk_pop(context);
    return true;
}

} // namespace

Engine::Engine(Resolver &resolver) : state_(std::make_unique<State>(resolver))
{
    // Duktape allocates from its first moment, so the State must be complete, with allocated at
    // zero, before this call.
    state_->context = duk_create_heap(allocate, reallocate, release, state_.get(), fatal);
    if (state_->context && !install_library(state_->context)) {
        duk_destroy_heap(state_->context);
        // A null context is how a failed start is remembered; load and find_proxy both test for it
        // and answer with an error.
        state_->context = nullptr;
    }
}

Engine::~Engine()
{
    // The heap goes first, while state_ still exists, because freeing its blocks calls release,
    // which updates the State.
    if (state_->context) {
        duk_destroy_heap(state_->context);
    }
}

// Returns an empty string on success, else the reason. Compiling and running are separate steps,
// so the message tells a syntax error from one thrown by the script's top-level code.
std::string Engine::load(std::string_view script)
{
    duk_context *context = state_->context;
    if (!context) {
        return "the interpreter could not start (out of memory)";
    }
    if (state_->loaded) {
        return "a script is loaded already";
    }
    // Set before compiling, so a script that fails can't be followed by another in a heap it may
    // have changed.
    state_->loaded = true;
    // Top-level code runs before any request has brought a clock, so a date it reads is 1970-01-01
    // 00:00:00 UTC.
    state_->now = {0, 0};
    state_->forget_answers();
    // Duktape takes the file name from the stack and leaves the compiled function, or the error,
    // in its place.
    duk_push_string(context, "pac");
    if (duk_pcompile_lstring_filename(context, 0, script.data(), script.size()) != 0) {
        std::string why = error_text(context, "the script does not compile: ");
        duk_pop(context);
        return why;
    }
    if (duk_pcall(context, 0) != 0) {
        std::string why = error_text(context, "the script failed: ");
        duk_pop(context);
        return why;
    }
    // Drops the value of the script's last statement; what counts is what the script left in the
    // global object.
    duk_pop(context);
    state_->forget_answers();
    const bool defined =
        duk_get_global_string(context, "FindProxyForURL") != 0 && duk_is_function(context, -1) != 0;
    // A missing global still pushes undefined, so there is one value to drop in either case.
    duk_pop(context);
    return defined ? std::string() : "the script defines no function FindProxyForURL";
}

// Results of a failed call come back with ok false and the reason as the value. The global object
// lives on between calls, so variables a script changes keep their values for the next request.
Engine::Result Engine::find_proxy(const std::string &url, const std::string &host, Clock now)
{
    duk_context *context = state_->context;
    if (!context || !state_->loaded) {
        return {false, "no script is loaded"};
    }
    // The clock stands still for the whole call, so all date and time functions in one run agree.
    state_->now = now;
    state_->forget_answers();
    // Looked up anew on each call. After a failed load this may be undefined; the protected call
    // then reports an error instead of ending the process.
    duk_get_global_string(context, "FindProxyForURL");
    duk_push_lstring(context, url.data(), url.size());
    duk_push_lstring(context, host.data(), host.size());
    Result result{false, {}};
    if (duk_pcall(context, 2) != 0) {
        result.value = error_text(context, "FindProxyForURL failed: ");
    } else if (!duk_is_string(context, -1)) {
        result.value =
            std::string("FindProxyForURL returned ") + type_name(context, -1) + ", not a string";
    } else {
        duk_size_t length = 0;
        const char *text = duk_get_lstring(context, -1, &length);
        // The text is copied before the pop below, as the pointer belongs to a value that the heap
        // may free after it.
        result = {true, std::string(text, length)};
    }
    // Each branch leaves exactly one value, the result or the error, so this single pop restores
    // the stack for the next request.
    duk_pop(context);
    state_->forget_answers();
    return result;
}

} // namespace pac

// The PAC functions as browsers have them, each with a table; names and
// this machine's addresses answered by a resolver in the test, the time by
// a fixed clock in several time zones.
#include "pac_evaluator/pac_engine.h"

#include <QtTest>

#include <map>
#include <string>
#include <vector>

namespace {

// 2024-02-29 (a Thursday, leap day) 23:30:15 UTC.
constexpr long long LEAP_NIGHT = 1709249415;
// 2023-12-31 (a Sunday) 23:30:00 UTC.
constexpr long long NEW_YEARS_EVE = 1704065400;
// 2024-03-01 (a Friday) 02:00:00 UTC.
constexpr long long MARCH_FIRST = 1709258400;
// Offsets in this file are seconds to add to UTC, so zones east are positive and zones west are
// negative: 5 * HOUR + 1800 is 5:30 ahead.
constexpr int HOUR = 3600;

// Besides answering, it keeps a record of what it was asked, so a test can check how often the
// engine turns to its resolver as well as what a script gets back.
class TableResolver : public pac::Resolver
{
public:
    std::vector<std::string> resolve(const std::string &host) override
    {
        asked.push_back(host);
        const auto found = names.find(host);
        return found == names.end() ? std::vector<std::string>() : found->second;
    }

    std::vector<std::string> my_addresses() override
    {
        ++my_address_questions;
        return mine;
    }

    std::map<std::string, std::vector<std::string>> names = {
        {"www.example.com", {"2001:db8::1", "192.0.2.7", "192.0.2.8"}},
        {"v6only.example", {"2001:db8::2"}},
        {"intranet", {"10.1.2.3"}},
        {"bad-answer.example", {"not an address", "10.9.8.7"}},
    };
    // An IPv6 address comes first here as well, so myIpAddress() has to pass over it to arrive at
    // 192.168.1.5.
    std::vector<std::string> mine = {"fe80::1", "192.168.1.5"};
    // Hosts in the order they were asked, repeats included; the repeats are what show whether an
    // answer was reused.
    std::vector<std::string> asked;
    int my_address_questions = 0;
};

// Converted to a QStringList so that QCOMPARE can compare the lists and report where they differ.
QStringList toList(const std::vector<std::string> &items)
{
    QStringList list;
    for (const std::string &item : items) {
        list << QString::fromStdString(item);
    }
    return list;
}

} // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name ending in _data
// first to fill its rows. The helpers stand under plain "private" so that they are not taken for
// tests.
class TestPacEngine : public QObject
{
    Q_OBJECT

private:
    // Engines are built on this one object, so a test can change its answers before a call and
    // read its log afterwards.
    TableResolver resolver_;

    // `expression`'s value as String() makes it, inside FindProxyForURL.
    QString evaluate(const QString &expression, pac::Clock now = {LEAP_NIGHT, 0})
    {
        pac::Engine engine(resolver_);
        // String() is needed because find_proxy refuses a result that is not a string; with it a
        // boolean arrives as "true", null as "null" and no value as "undefined".
        const std::string script = "function FindProxyForURL(url, host) { return String(" +
                                   expression.toStdString() + "); }";
        const std::string why = engine.load(script);
        if (!why.empty()) {
            return QStringLiteral("load: ") + QString::fromStdString(why);
        }
        const auto result = engine.find_proxy("http://www.example.com/", "www.example.com", now);
        // The value field holds the script's answer when ok is set and the error message when it
        // is not.
        return result.ok ? QString::fromStdString(result.value)
                         : QStringLiteral("error: ") + QString::fromStdString(result.value);
    }

    // Has to run before the first newRow of a _data slot, since Qt Test needs the columns before
    // it can take rows.
    void table()
    {
        QTest::addColumn<QString>("expression");
        QTest::addColumn<QString>("expected");
    }

    // QFETCH finds a column by the variable's name and demands the same type, so these
    // declarations have to agree with table().
    void check()
    {
        QFETCH(QString, expression);
        QFETCH(QString, expected);
        QCOMPARE(evaluate(expression), expected);
    }

    // Date and time functions: the clock and the UTC offset of each row.
    void clockTable()
    {
        // Rows must stream their values in this order and with these types: the time in seconds
        // since 1970 UTC, the offset in seconds, then the two strings.
        QTest::addColumn<qlonglong>("now");
        QTest::addColumn<int>("offset");
        QTest::addColumn<QString>("expression");
        QTest::addColumn<QString>("expected");
    }

    void clockCheck()
    {
        QFETCH(qlonglong, now);
        QFETCH(int, offset);
        QFETCH(QString, expression);
        QFETCH(QString, expected);
        // The clock goes in with the call, not with the engine, so each row can have its own time
        // and zone.
        QCOMPARE(evaluate(expression, {now, offset}), expected);
    }

private slots:
    // Qt Test calls this before every test and every data row. A new resolver restores the default
    // addresses and clears the log and the counter, so rows do not depend on the order they run
    // in.
    void init() { resolver_ = TableResolver(); }

    void isPlainHostName_data()
    {
        table();
        QTest::newRow("name") << "isPlainHostName('www')"
                              << "true";
        QTest::newRow("dotted") << "isPlainHostName('www.example.com')"
                                << "false";
        QTest::newRow("IPv4") << "isPlainHostName('10.0.0.1')"
                              << "false";
        // This host has no dot, so looking for dots alone would call it plain; the colons have to
        // count as well.
        QTest::newRow("IPv6") << "isPlainHostName('::1')"
                              << "false";
    }
    void isPlainHostName() { check(); }

    void dnsDomainIs_data()
    {
        table();
        QTest::newRow("in") << "dnsDomainIs('www.example.com', '.example.com')"
                            << "true";
        QTest::newRow("plain") << "dnsDomainIs('www', '.example.com')"
                               << "false";
        QTest::newRow("other") << "dnsDomainIs('www.example.org', '.example.com')"
                               << "false";
        // The pattern with its leading dot is one character longer than the host, so it cannot be
        // the host's ending.
        QTest::newRow("the domain itself") << "dnsDomainIs('example.com', '.example.com')"
                                           << "false";
        // The comparison is of endings as text; the pattern need not begin at a dot.
        QTest::newRow("suffix") << "dnsDomainIs('www.example.com', 'example.com')"
                                << "true";
    }
    void dnsDomainIs() { check(); }

    void localHostOrDomainIs_data()
    {
        table();
        QTest::newRow("same") << "localHostOrDomainIs('www.example.com', 'www.example.com')"
                              << "true";
        // A host without a domain matches when it equals the first label of the full name.
        QTest::newRow("plain") << "localHostOrDomainIs('www', 'www.example.com')"
                               << "true";
        QTest::newRow("other domain") << "localHostOrDomainIs('www.example.org', 'www.example.com')"
                                      << "false";
        QTest::newRow("other host") << "localHostOrDomainIs('home.example.com', 'www.example.com')"
                                    << "false";
        // The whole first label must match: 'ww' is a beginning of 'www' but not equal to it.
        QTest::newRow("prefix only") << "localHostOrDomainIs('ww', 'www.example.com')"
                                     << "false";
    }
    void localHostOrDomainIs() { check(); }

    void dnsDomainLevels_data()
    {
        table();
        QTest::newRow("plain") << "dnsDomainLevels('www')"
                               << "0";
        QTest::newRow("two") << "dnsDomainLevels('www.example.com')"
                             << "2";
        // The result is the number of dots, so a final dot adds one and gives 3 where the same
        // name without it gives 2.
        QTest::newRow("trailing dot") << "dnsDomainLevels('www.example.com.')"
                                      << "3";
    }
    void dnsDomainLevels() { check(); }

    void shExpMatch_data()
    {
        table();
        QTest::newRow("path") << "shExpMatch('http://home.example.com/people/ari/index.html', "
                                 "'*/ari/*')"
                              << "true";
        QTest::newRow("other path")
            << "shExpMatch('http://home.example.com/people/montulli/index.html', '*/ari/*')"
            << "false";
        QTest::newRow("domain") << "shExpMatch('www.example.com', '*.example.com')"
                                << "true";
        QTest::newRow("not the bare domain") << "shExpMatch('example.com', '*.example.com')"
                                             << "false";
        // '?' stands for exactly one character, which the next row shows from the other side: with
        // nothing between a and c there is no match.
        QTest::newRow("one character") << "shExpMatch('abc', 'a?c')"
                                       << "true";
        QTest::newRow("exactly one") << "shExpMatch('ac', 'a?c')"
                                     << "false";
        // A pattern turned into a regular expression without escaping would let the dot match the
        // b here.
        QTest::newRow("dot is a dot") << "shExpMatch('abc', 'a.c')"
                                      << "false";
        // As a character class, [b] would match 'abc' and not this text, so the row fails if
        // brackets gain a special meaning.
        QTest::newRow("brackets are themselves") << "shExpMatch('a[b]c', 'a[b]c')"
                                                 << "true";
        QTest::newRow("case counts") << "shExpMatch('ABC', 'abc')"
                                     << "false";
        QTest::newRow("star matches nothing") << "shExpMatch('', '*')"
                                              << "true";
        QTest::newRow("empty pattern") << "shExpMatch('x', '')"
                                       << "false";
        // The pattern has to reach the end of the text; a match that stopped after '.example.com'
        // would wrongly accept this host.
        QTest::newRow("whole text") << "shExpMatch('www.example.com.evil', '*.example.com')"
                                    << "false";
        // Many stars against a long text that nearly matches: no
        // exponential backtracking.
        QTest::newRow("many stars") << "shExpMatch(new Array(20001).join('a'), "
                                       "'*a*a*a*a*a*a*a*a*a*a*b')"
                                    << "false";
    }
    void shExpMatch() { check(); }

    void dnsResolve_data()
    {
        table();
        // The list for this name begins with 2001:db8::1, which is passed over because dnsResolve
        // returns IPv4 addresses.
        QTest::newRow("first IPv4") << "dnsResolve('www.example.com')"
                                    << "192.0.2.7";
        // A name that exists but has no IPv4 address looks the same to the script as an unknown
        // one: null, which String() turns into the text "null".
        QTest::newRow("IPv6 only") << "dnsResolve('v6only.example')"
                                   << "null";
        QTest::newRow("unknown") << "dnsResolve('nowhere.example')"
                                 << "null";
        QTest::newRow("literal") << "dnsResolve('10.0.0.1')"
                                 << "10.0.0.1";
        // An argument of the wrong type gives null and does not throw, so the script keeps
        // running.
        QTest::newRow("not a string") << "dnsResolve(5)"
                                      << "null";
        QTest::newRow("skips what is no address") << "dnsResolve('bad-answer.example')"
                                                  << "10.9.8.7";
    }
    void dnsResolve() { check(); }

    void isResolvable_data()
    {
        table();
        QTest::newRow("name") << "isResolvable('intranet')"
                              << "true";
        // isResolvable goes by IPv4, in line with dnsResolve, so this name counts as unresolvable
        // here while isResolvableEx accepts it.
        QTest::newRow("IPv6 only") << "isResolvable('v6only.example')"
                                   << "false";
        QTest::newRow("unknown") << "isResolvable('nowhere.example')"
                                 << "false";
    }
    void isResolvable() { check(); }

    void dnsResolveEx_data()
    {
        table();
        // The Ex form keeps IPv6 and IPv4 together, in the resolver's order, joined with
        // semicolons.
        QTest::newRow("all") << "dnsResolveEx('www.example.com')"
                             << "2001:db8::1;192.0.2.7;192.0.2.8";
        QTest::newRow("IPv6 only") << "dnsResolveEx('v6only.example')"
                                   << "2001:db8::2";
        // Failure is an empty string here, unlike dnsResolve, which gives null.
        QTest::newRow("unknown") << "dnsResolveEx('nowhere.example')"
                                 << "";
        QTest::newRow("literal") << "dnsResolveEx('2001:db8::5')"
                                 << "2001:db8::5";
    }
    void dnsResolveEx() { check(); }

    void isResolvableEx_data()
    {
        table();
        QTest::newRow("IPv6 only") << "isResolvableEx('v6only.example')"
                                   << "true";
        QTest::newRow("unknown") << "isResolvableEx('nowhere.example')"
                                 << "false";
    }
    void isResolvableEx() { check(); }

    void myIpAddress_data()
    {
        // This test has its own columns because each row sets the machine's addresses and then
        // checks two functions against them.
        QTest::addColumn<QStringList>("mine");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("all");
        QTest::newRow("first IPv4")
            << QStringList{"fe80::1", "192.168.1.5", "10.0.0.9"} << "192.168.1.5"
            << "fe80::1;192.168.1.5;10.0.0.9";
        // Without an IPv4 address myIpAddress() falls back to the loopback address, so a script
        // still gets something in IPv4 form; myIpAddressEx() reports what is there, or an empty
        // string.
        QTest::newRow("IPv6 only") << QStringList{"2001:db8::9"} << "127.0.0.1"
                                   << "2001:db8::9";
        QTest::newRow("unknown") << QStringList{} << "127.0.0.1"
                                 << "";
    }
    void myIpAddress()
    {
        QFETCH(QStringList, mine);
        QFETCH(QString, address);
        QFETCH(QString, all);
        resolver_.mine.clear();
        for (const QString &item : mine) {
            resolver_.mine.push_back(item.toStdString());
        }
        QCOMPARE(evaluate("myIpAddress()"), address);
        QCOMPARE(evaluate("myIpAddressEx()"), all);
    }

    void isInNet_data()
    {
        table();
        QTest::newRow("literal in") << "isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0')"
                                    << "true";
        QTest::newRow("literal out") << "isInNet('10.1.2.3', '10.1.3.0', '255.255.255.0')"
                                     << "false";
        QTest::newRow("name resolved") << "isInNet('intranet', '10.0.0.0', '255.0.0.0')"
                                       << "true";
        QTest::newRow("first IPv4 of a name")
            << "isInNet('www.example.com', '192.0.2.7', '255.255.255.255')"
            << "true";
        // A zero mask would accept any address, so false here means that a host without an address
        // is turned down before any comparison.
        QTest::newRow("unknown name, any mask")
            << "isInNet('nowhere.example', '0.0.0.0', '0.0.0.0')"
            << "false";
        QTest::newRow("IPv6 only name") << "isInNet('v6only.example', '0.0.0.0', '0.0.0.0')"
                                        << "false";
        // An address needs its four parts; '10.0.0' is not filled up with a zero.
        QTest::newRow("bad pattern") << "isInNet('10.1.2.3', '10.0.0', '255.0.0.0')"
                                     << "false";
        QTest::newRow("bad mask") << "isInNet('10.1.2.3', '10.0.0.0', 'everything')"
                                  << "false";
        // A missing argument gives false, not an exception.
        QTest::newRow("missing mask") << "isInNet('10.1.2.3', '10.0.0.0')"
                                      << "false";
    }
    void isInNet() { check(); }

    void isInNetEx_data()
    {
        table();
        QTest::newRow("host") << "isInNetEx('198.95.249.79', '198.95.249.79/32')"
                              << "true";
        QTest::newRow("IPv4 in") << "isInNetEx('198.95.6.8', '198.95.0.0/16')"
                                 << "true";
        // The first 16 bits decide: 198.96 differs from 198.95 in the second byte.
        QTest::newRow("IPv4 out") << "isInNetEx('198.96.6.8', '198.95.0.0/16')"
                                  << "false";
        QTest::newRow("IPv6 in") << "isInNetEx('2001:db8::1', '2001:db8::/32')"
                                 << "true";
        QTest::newRow("IPv6 out") << "isInNetEx('2001:db9::1', '2001:db8::/32')"
                                  << "false";
        // An IPv4 address written in IPv6 form is compared as the IPv4 address it contains, so it
        // can match an IPv4 prefix.
        QTest::newRow("mapped IPv4") << "isInNetEx('::ffff:10.1.2.3', '10.0.0.0/8')"
                                     << "true";
        // A prefix length of 0 compares no bits, so the IPv6 address matches.
        QTest::newRow("everything") << "isInNetEx('2001:db8::1', '::/0')"
                                    << "true";
        // An IPv4 address has 32 bits, so 33 is invalid and gives false; it is not cut down to 32.
        QTest::newRow("length too long") << "isInNetEx('10.1.2.3', '10.0.0.0/33')"
                                         << "false";
        QTest::newRow("no length") << "isInNetEx('10.1.2.3', '10.0.0.0')"
                                   << "false";
        QTest::newRow("a name is not resolved") << "isInNetEx('intranet', '10.0.0.0/8')"
                                                << "false";
    }
    void isInNetEx() { check(); }

    void convert_addr_data()
    {
        table();
        // The first byte is the highest: 104 * 16777216 + 16 * 65536 + 41 * 256 + 2 = 1745889538.
        QTest::newRow("address") << "convert_addr('104.16.41.2')"
                                 << "1745889538";
        QTest::newRow("signed, as browsers give it") << "convert_addr('255.255.255.255')"
                                                     << "-1";
        // JavaScript's & also yields a signed 32-bit number, so both sides have the same form and
        // can be compared directly; here both are 167772160.
        QTest::newRow("masks compare") << "(convert_addr('10.1.2.3') & convert_addr('255.0.0.0'))"
                                          " == convert_addr('10.0.0.0')"
                                       << "true";
        // Text that is no address gives the number 0, so the result can still be used in
        // arithmetic.
        QTest::newRow("not an address") << "convert_addr('garbage')"
                                        << "0";
    }
    void convert_addr() { check(); }

    void sortIpAddressList_data()
    {
        table();
        QTest::newRow("IPv6 first, each in order")
            << "sortIpAddressList('10.2.3.9;2001:4898:28:3:201:2ff:feea:fc14;::1;127.0.0.1;::9')"
            << "::1;::9;2001:4898:28:3:201:2ff:feea:fc14;10.2.3.9;127.0.0.1";
        QTest::newRow("numeric, not textual") << "sortIpAddressList('10.0.0.10;10.0.0.9')"
                                              << "10.0.0.9;10.0.0.10";
        QTest::newRow("empty") << "sortIpAddressList('')"
                               << "false";
        // One bad entry fails the whole list. The result is the boolean false, not a shortened
        // list.
        QTest::newRow("not an address") << "sortIpAddressList('10.0.0.1;nope')"
                                        << "false";
    }
    void sortIpAddressList() { check(); }

    void getClientVersion_data()
    {
        table();
        QTest::newRow("version") << "getClientVersion()"
                                 << "1.0";
    }
    void getClientVersion() { check(); }

    void alert_data()
    {
        table();
        // A call must be accepted without an error, since scripts use it for debugging; its result
        // is undefined.
        QTest::newRow("returns nothing") << "alert('hello')"
                                         << "undefined";
    }
    void alert() { check(); }

    void weekdayRange_data()
    {
        clockTable();
        const qlonglong thursday = LEAP_NIGHT;
        QTest::newRow("today") << thursday << 0 << "weekdayRange('THU')"
                               << "true";
        QTest::newRow("another day") << thursday << 0 << "weekdayRange('WED')"
                                     << "false";
        QTest::newRow("range") << thursday << 0 << "weekdayRange('MON', 'FRI')"
                               << "true";
        QTest::newRow("outside") << thursday << 0 << "weekdayRange('FRI', 'SUN')"
                                 << "false";
        // When the first day comes later in the week than the last, the range runs on through the
        // week's end: SAT to THU covers every day but Friday.
        QTest::newRow("wrapping") << thursday << 0 << "weekdayRange('SAT', 'THU')"
                                  << "true";
        // One hour ahead of 23:30:15 on Thursday it is 00:30:15 on Friday.
        QTest::newRow("local tomorrow") << thursday << HOUR << "weekdayRange('FRI')"
                                        << "true";
        QTest::newRow("GMT today") << thursday << HOUR << "weekdayRange('THU', 'GMT')"
                                   << "true";
        // The final 'GMT' is a switch, not a day. Local time is already Friday, but in GMT it is
        // still Thursday, outside Friday to Saturday.
        QTest::newRow("GMT range") << thursday << HOUR << "weekdayRange('FRI', 'SAT', 'GMT')"
                                   << "false";
        // 02:00 UTC on Friday, less five hours, is 21:00 on Thursday.
        QTest::newRow("west, yesterday")
            << qlonglong{MARCH_FIRST} << -5 * HOUR << "weekdayRange('THU')"
            << "true";
        QTest::newRow("lower case is no day") << thursday << 0 << "weekdayRange('thu')"
                                              << "false";
        QTest::newRow("no day") << thursday << 0 << "weekdayRange()"
                                << "false";
    }
    void weekdayRange() { clockCheck(); }

    void dateRange_data()
    {
        clockTable();
        const qlonglong leap = LEAP_NIGHT;
        QTest::newRow("day") << leap << 0 << "dateRange(29)"
                             << "true";
        // A number given as text is read as a number, so '29' is a day and not an unknown month
        // name.
        QTest::newRow("day as text") << leap << 0 << "dateRange('29')"
                                     << "true";
        QTest::newRow("month") << leap << 0 << "dateRange('FEB')"
                               << "true";
        QTest::newRow("year") << leap << 0 << "dateRange(2024)"
                              << "true";
        QTest::newRow("days") << leap << 0 << "dateRange(1, 15)"
                              << "false";
        QTest::newRow("months") << leap << 0 << "dateRange('JAN', 'MAR')"
                                << "true";
        // A range of months may run over the new year: November to March includes February.
        QTest::newRow("months wrapping") << leap << 0 << "dateRange('NOV', 'MAR')"
                                         << "true";
        QTest::newRow("months outside") << leap << 0 << "dateRange('MAR', 'NOV')"
                                        << "false";
        QTest::newRow("years") << leap << 0 << "dateRange(2023, 2025)"
                               << "true";
        // With two fields to a bound the pairs are day and month, and the last day belongs to the
        // range. Ending on 28 February, as the next row does, leaves the 29th out.
        QTest::newRow("days of months") << leap << 0 << "dateRange(1, 'FEB', 29, 'FEB')"
                                        << "true";
        QTest::newRow("before the leap day") << leap << 0 << "dateRange(1, 'FEB', 28, 'FEB')"
                                             << "false";
        QTest::newRow("months of years") << leap << 0 << "dateRange('FEB', 2024, 'MAR', 2024)"
                                         << "true";
        QTest::newRow("full dates outside")
            << leap << 0 << "dateRange(1, 'JAN', 2025, 31, 'DEC', 2025)"
            << "false";
        // Full dates are compared as a whole: 29 February 2024 lies between the bounds although
        // day 29 is not between 28 and 1 taken alone.
        QTest::newRow("full dates inside")
            << leap << 0 << "dateRange(28, 'FEB', 2024, 1, 'MAR', 2024)"
            << "true";
        // With the offset of one hour the local date is already 1 March, 00:30:15, so month and
        // day both change; the GMT rows below keep 29 February.
        QTest::newRow("local March") << leap << HOUR << "dateRange('MAR')"
                                     << "true";
        QTest::newRow("local first") << leap << HOUR << "dateRange(1)"
                                     << "true";
        QTest::newRow("GMT February") << leap << HOUR << "dateRange('MAR', 'GMT')"
                                      << "false";
        QTest::newRow("GMT day") << leap << HOUR << "dateRange(29, 'GMT')"
                                 << "true";
        QTest::newRow("west") << leap << -5 * HOUR << "dateRange(29)"
                              << "true";
        // 23:30 on 31 December 2023 plus one hour is 00:30 on 1 January 2024, so the local year
        // and the GMT year differ.
        QTest::newRow("local new year") << qlonglong{NEW_YEARS_EVE} << HOUR << "dateRange(2024)"
                                        << "true";
        QTest::newRow("GMT old year")
            << qlonglong{NEW_YEARS_EVE} << HOUR << "dateRange(2023, 'GMT')"
            << "true";
        // Two arguments must be of the same kind; a day with a month forms no range and gives
        // false.
        QTest::newRow("mixed bounds") << leap << 0 << "dateRange(1, 'FEB')"
                                      << "false";
        QTest::newRow("unknown month") << leap << 0 << "dateRange('FEBRUARY')"
                                       << "false";
        // Three values cannot be split into a first and a last bound of equal length.
        QTest::newRow("odd count") << leap << 0 << "dateRange(1, 2, 3)"
                                   << "false";
    }
    void dateRange() { clockCheck(); }

    void timeRange_data()
    {
        clockTable();
        const qlonglong night = LEAP_NIGHT; // 23:30:15 UTC
        QTest::newRow("hour") << night << 0 << "timeRange(23)"
                              << "true";
        // The last hour counts in full: 23:30:15 is still within 22 to 23.
        QTest::newRow("hours") << night << 0 << "timeRange(22, 23)"
                               << "true";
        QTest::newRow("hours before") << night << 0 << "timeRange(0, 22)"
                                      << "false";
        // A first hour greater than the last means a range across midnight, here from 22 through
        // 2.
        QTest::newRow("hours wrapping") << night << 0 << "timeRange(22, 2)"
                                        << "true";
        QTest::newRow("minutes") << night << 0 << "timeRange(23, 30, 23, 31)"
                                 << "true";
        QTest::newRow("minutes after") << night << 0 << "timeRange(23, 31, 23, 59)"
                                       << "false";
        // Both bounds are included to the second, so a range of a single second matches that
        // second; starting one second later, as in the next row, does not.
        QTest::newRow("seconds exact") << night << 0 << "timeRange(23, 30, 15, 23, 30, 15)"
                                       << "true";
        QTest::newRow("seconds after") << night << 0 << "timeRange(23, 30, 16, 23, 59, 59)"
                                       << "false";
        // One hour east it is 00:30:15, so the hour is 0, not 24.
        QTest::newRow("local midnight") << night << HOUR << "timeRange(0)"
                                        << "true";
        QTest::newRow("GMT hour") << night << HOUR << "timeRange(23, 'GMT')"
                                  << "true";
        QTest::newRow("GMT not local") << night << HOUR << "timeRange(0, 'GMT')"
                                       << "false";
        // Five hours west it is 18:30:15 on the same day, which is also past the 9 to 17 range of
        // the next row.
        QTest::newRow("west") << night << -5 * HOUR << "timeRange(18)"
                              << "true";
        QTest::newRow("west office hours") << night << -5 * HOUR << "timeRange(9, 17)"
                                           << "false";
        // 23:30:15 plus 5:30 is 05:00:15 the next day. The bounds name the minute 5:00, and its
        // 15th second belongs to it. An offset cut to whole hours would give 04:30:15 and fail.
        QTest::newRow("half-hour zone") << night << 5 * HOUR + 1800 << "timeRange(5, 0, 5, 0)"
                                        << "true";
        QTest::newRow("no hour") << night << 0 << "timeRange()"
                                 << "false";
        QTest::newRow("not a number") << night << 0 << "timeRange('noon')"
                                      << "false";
    }
    void timeRange() { clockCheck(); }

    // A script's own Date reads the request's clock, never the process's.
    void scriptDate_data()
    {
        clockTable();
        // The clock counts seconds and JavaScript counts milliseconds, hence the three added
        // zeros.
        QTest::newRow("now") << qlonglong{LEAP_NIGHT} << 0 << "new Date().getTime()"
                             << "1709249415000";
        QTest::newRow("Date.now") << qlonglong{LEAP_NIGHT} << 0 << "Date.now()"
                                  << "1709249415000";
        // A Date made with arguments must keep them; the request's clock applies when none are
        // given.
        QTest::newRow("a given date") << qlonglong{LEAP_NIGHT} << 0 << "new Date(0).getTime()"
                                      << "0";
        // JavaScript counts months from 0, so this is 2 February 2020.
        QTest::newRow("fields") << qlonglong{LEAP_NIGHT} << 0 << "new Date(2020, 1, 2).getDate()"
                                << "2";
        QTest::newRow("still a Date") << qlonglong{LEAP_NIGHT} << 0 << "new Date() instanceof Date"
                                      << "true";
    }
    void scriptDate() { clockCheck(); }

    // The script's errors, each as one line, never a crash.
    void errors_data()
    {
        // A row fills in one of the two error columns. A text in loadError says load() must fail
        // with it; an empty loadError says the script loads and the call must fail with findError.
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("loadError");
        QTest::addColumn<QString>("findError");
        QTest::newRow("syntax error") << "function FindProxyForURL(url, host) {"
                                      << "compile"
                                      << "";
        // The doubled backslash leaves an escape for JavaScript to read, so the message really
        // contains a line break, which has to come out as a space.
        QTest::newRow("throws while loading") << "throw new Error('no\\nway');"
                                              << "no way"
                                              << "";
        QTest::newRow("no FindProxyForURL") << "var x = 1;"
                                            << "FindProxyForURL"
                                            << "";
        QTest::newRow("FindProxyForURL not a function") << "var FindProxyForURL = 5;"
                                                        << "FindProxyForURL"
                                                        << "";
        // Scripts may throw any value, here a plain string; a carriage return is replaced just
        // like a line feed.
        QTest::newRow("throws") << "function FindProxyForURL() { throw 'broken\\rscript'; }"
                                << ""
                                << "broken script";
        QTest::newRow("a number") << "function FindProxyForURL() { return 5; }"
                                  << ""
                                  << "a number, not a string";
        QTest::newRow("null") << "function FindProxyForURL() { return null; }"
                              << ""
                              << "null, not a string";
        QTest::newRow("nothing") << "function FindProxyForURL() {}"
                                 << ""
                                 << "undefined, not a string";
        QTest::newRow("an object") << "function FindProxyForURL() { return {}; }"
                                   << ""
                                   << "an object, not a string";
        // typeof calls a String object an object, and it is refused even though it would convert
        // to 'DIRECT'.
        QTest::newRow("a string object")
            << "function FindProxyForURL() { return new String('DIRECT'); }"
            << ""
            << "an object, not a string";
        // The '+' has to be added after the inner call returns, so each level keeps its stack
        // frame until the interpreter's limit raises a RangeError.
        QTest::newRow("endless recursion")
            << "function FindProxyForURL(u, h) { return '+' + FindProxyForURL(u, h); }"
            << ""
            << "RangeError";
        // Far past the heap's bound, in one call: the script fails, the
        // process does not.
        QTest::newRow("memory") << "function FindProxyForURL() { var s = 'xy', all = [];"
                                   " while (true) { s = s + s; all.push(s + all.length); } }"
                                << ""
                                << "alloc";
    }
    void errors()
    {
        QFETCH(QString, script);
        QFETCH(QString, loadError);
        QFETCH(QString, findError);
        pac::Engine engine(resolver_);
        const QString loaded = QString::fromStdString(engine.load(script.toStdString()));
        // An empty loadError is contained in any text, so for those rows this check says nothing;
        // the isEmpty() check further down does the work.
        QVERIFY2(loaded.contains(loadError), qPrintable(loaded));
        QVERIFY2(!loaded.contains('\n') && !loaded.contains('\r'), qPrintable(loaded));
        if (!loadError.isEmpty()) {
            QVERIFY(!loaded.isEmpty());
            // An engine whose load failed must answer a later call with an error too.
            const auto result = engine.find_proxy("http://a/", "a", {LEAP_NIGHT, 0});
            QVERIFY(!result.ok);
            return;
        }
        QVERIFY2(loaded.isEmpty(), qPrintable(loaded));
        const auto result = engine.find_proxy("http://a/", "a", {LEAP_NIGHT, 0});
        QVERIFY(!result.ok);
        const QString why = QString::fromStdString(result.value);
        QVERIFY2(why.contains(findError), qPrintable(why));
        QVERIFY2(!why.contains('\n') && !why.contains('\r'), qPrintable(why));
    }

    // After a call that ran out of heap, the next call works.
    void recoversFromMemoryExhaustion()
    {
        // Both calls must go to the same engine; a new one would not show that the heap can be
        // used again after it was full.
        pac::Engine engine(resolver_);
        QCOMPARE(engine.load("function FindProxyForURL(url, host) {"
                             " if (host !== 'big') return 'DIRECT';"
                             " var s = 'xy', all = [];"
                             " while (true) { s = s + s; all.push(s + all.length); } }"),
                 std::string());
        // The host chooses the path: 'big' fills the heap and fails, while 'small' returns at
        // once.
        QVERIFY(!engine.find_proxy("http://big/", "big", {LEAP_NIGHT, 0}).ok);
        const auto result = engine.find_proxy("http://small/", "small", {LEAP_NIGHT, 0});
        QVERIFY(result.ok);
        QCOMPARE(result.value, std::string("DIRECT"));
    }

    void loadsOnce()
    {
        pac::Engine engine(resolver_);
        // Asking before any script is loaded gives an error result.
        QVERIFY(!engine.find_proxy("http://a/", "a", {LEAP_NIGHT, 0}).ok);
        QCOMPARE(engine.load("function FindProxyForURL() { return 'DIRECT'; }"), std::string());
        // A second load is refused with a reason, and the first script stays in force: the call
        // after it still answers DIRECT, not PROXY p:1.
        QVERIFY(!engine.load("function FindProxyForURL() { return 'PROXY p:1'; }").empty());
        QCOMPARE(engine.find_proxy("http://a/", "a", {LEAP_NIGHT, 0}).value, std::string("DIRECT"));
    }

    // The script sees the URL and host it is given, and a name asked twice
    // in one call is asked of the resolver once; each call asks anew.
    void asksEachNameOncePerCall()
    {
        pac::Engine engine(resolver_);
        // The first line of the script runs during load(), so it asks for the machine's addresses
        // before there is any call. The function then asks for the same host through four
        // different functions, and for an address literal, which should not reach the resolver.
        QCOMPARE(engine.load("var me = myIpAddress();"
                             "function FindProxyForURL(url, host) {"
                             " dnsResolve(host); isResolvable(host); isInNet(host, '10.0.0.0',"
                             " '255.0.0.0'); dnsResolveEx(host); dnsResolve('10.0.0.1');"
                             " myIpAddress(); myIpAddressEx();"
                             " return 'PROXY ' + me + ' ' + url + ' ' + host; }"),
                 std::string());
        // This one question came from loading; it is the 1 in the sum checked inside the loop.
        QCOMPARE(resolver_.my_address_questions, 1);
        for (int call = 1; call <= 2; ++call) {
            const auto result = engine.find_proxy("http://intranet/x", "intranet", {0, 0});
            QVERIFY(result.ok);
            QCOMPARE(result.value, std::string("PROXY 192.168.1.5 http://intranet/x intranet"));
            QStringList asked;
            // The expected log has one entry per call made so far: one after the first, two after
            // the second. A third entry would mean that an answer was not shared between
            // functions, and a missing one that it outlived its call.
            for (int each = 0; each < call; ++each) {
                asked << "intranet";
            }
            QCOMPARE(toList(resolver_.asked), asked);
            // myIpAddress() and myIpAddressEx() share one question within a call, so the count is
            // 2 after the first call and 3 after the second.
            QCOMPARE(resolver_.my_address_questions, 1 + call);
        }
    }

    // A script that replaces a PAC function changes only its own calls:
    // the library keeps using the real one.
    void libraryKeepsItsOwnFunctions()
    {
        QCOMPARE(evaluate("(dnsResolve = function () { return '6.6.6.6'; }, "
                          "[dnsResolve('x'), isResolvable('nowhere.example')].join())"),
                 QString("6.6.6.6,false"));
    }

    // Duktape's own object tells a script the heap's internals: not there.
    void noInterpreterInternals() { QCOMPARE(evaluate("typeof Duktape"), QString("undefined")); }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc file has to be
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestPacEngine)
#include "test_pac_engine.moc"

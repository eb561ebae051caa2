// The real PAC evaluator over its pipes, started as the client starts it:
// a script loaded, requests answered with names resolved by the test, the
// size bound, malformed requests, the parent check, and its end.
#include "child_process.h"
#include "pac_evaluator_protocol.h"

#include <QtTest>

#include <csignal>
#include <map>
#include <sys/wait.h>

namespace protocol = pac_evaluator_protocol;

namespace {

// Power of two, so the bound sits at 1048576 bytes; the size rows use it and the value one above
// it.
constexpr std::size_t MIB = 1024 * 1024;

// A script of `size` bytes of the kind large networks use: many patterns,
// then the rule that matters, padded with a comment.
std::string large_script(std::size_t size)
{
    // The function stays open across the loop and is closed by the tail below, so the text is a
    // whole script only once that tail is added.
    std::string script = "function FindProxyForURL(url, host) {\n";
    // `size` must be at least 4096, or the unsigned subtraction wraps and the loop runs on. A rule
    // takes under 200 bytes, so the last one overshoots by less than that and the 4096 bytes kept
    // back hold the tail. `rule % 256` further down keeps the second part of the address a valid
    // number once there are more than 256 rules.
    for (int rule = 0; script.size() < size - 4096; ++rule) {
        const std::string number = std::to_string(rule);
        script += "  if (shExpMatch(host, '*.host" + number +
                  ".example.com') || dnsDomainIs(host, '.zone" + number +
                  ".example') || isInNet(host, '10." + std::to_string(rule % 256) +
                  ".0.0', '255.255.0.0')) return 'PROXY rule" + number + ":8080';\n";
    }
    // The closing "//" turns the padding into a comment, which runs to the end of the script and
    // needs no line break. The padding is computed from the length reached so far, so the result
    // is exactly `size` bytes.
    script += "  return 'PROXY last:3128';\n}\n//";
    script.append(size - script.size(), 'x');
    return script;
}

// Plays the client's part for one evaluator process: it sends requests, answers the questions that
// come back from `names`, and keeps a log of them in `questions`. A test that needs a wrong answer
// or the exit status goes past it through process().
class Evaluator
{
public:
    // The default is the argument list that passes the evaluator's parent check; parentCheck()
    // gives other lists and expects the process to refuse them.
    explicit Evaluator(std::vector<std::string> arguments = {"{parent}"})
        : process_(PAC_EVALUATOR, std::move(arguments))
    {
    }

    ChildProcess &process() { return process_; }

    // The evaluator's answer to `request`, its questions answered from
    // `names` ("my-address" for its own addresses); "" when it ended.
    std::string ask(const std::string &request)
    {
        // Sent in full or not: an evaluator that refuses a request may end
        // before it has read it all, and its answer is still there to read.
        process_.send(request);
        // One request can bring several questions before its answer, as a script may look up many
        // names, so lines are read until one is not a question.
        while (true) {
            const auto line = process_.line(20000);
            if (!line) {
                return {};
            }
            const auto message = protocol::parse_line(*line);
            // The number of fields is checked too: a question of the wrong shape falls through and
            // is returned as the answer, where the caller's comparison fails on it.
            if (message && message->word == "resolve" && message->fields.size() == 1) {
                questions.push_back(message->fields[0]);
                // operator[] adds an empty list for a name the test did not set, so an unknown
                // name is answered with no addresses rather than left waiting.
                process_.send(protocol::addresses_line(names[message->fields[0]]));
            } else if (message && message->word == "my-address" && message->fields.empty()) {
                // Logged in the same list as the names, so `questions` keeps the order in which
                // the evaluator asked.
                questions.emplace_back("my-address");
                process_.send(protocol::addresses_line(names["my-address"]));
            } else {
                // The raw line, still escaped. Callers compare it as it stands ("ok
                // PROXY%20last:3128") or give it to parse_line() for the plain fields.
                return *line;
            }
        }
    }

    // The script's bytes follow the line that gives their number, with nothing to mark their end.
    // The size has to be counted in bytes of this very string, or the evaluator would take part of
    // the script for the next request.
    std::string load(const std::string &script)
    {
        return ask(protocol::script_line(script.size()) + script);
    }

    // Read at the moment of a question, so it must be filled before the load when the script's top
    // level looks something up.
    std::map<std::string, std::vector<std::string>> names;
    // Grows over the evaluator's whole life and is not cleared between requests, which is why
    // later checks look at back().
    std::vector<std::string> questions;

private:
    ChildProcess process_;
};

// Gives nullopt both when no status comes in time and when a signal ended the process, so a kill
// by the seccomp filter can't pass for one of the exit codes: 0 for closed input, 1 for input it
// can't follow, 2 for a failed parent check.
std::optional<int> exit_code(ChildProcess &process)
{
    const auto status = process.wait(20000);
    if (!status || !WIFEXITED(*status)) {
        return std::nullopt;
    }
    return WEXITSTATUS(*status);
}

} // namespace

// A test or data row starts its own evaluator, so a script or a question left by one can't change
// the outcome of another.
class TestPacEvaluator : public QObject
{
    Q_OBJECT

private slots:
    void findsWithNamesResolvedByTheClient()
    {
        Evaluator evaluator;
        evaluator.names = {{"intranet.example", {"2001:db8::1", "10.1.2.3"}},
                           {"my-address", {"192.168.7.9"}}};
        QCOMPARE(evaluator.load("var here = myIpAddress();\n"
                                "function FindProxyForURL(url, host) {\n"
                                "  if (isInNet(host, '10.0.0.0', '255.0.0.0'))\n"
                                "    return 'PROXY inside:3128; DIRECT';\n"
                                "  return 'PROXY ' + here + ':8080 ' + url + ' ' + host;\n"
                                "}\n"),
                 std::string("ok"));
        // The top level's question, asked while loading.
        QCOMPARE(evaluator.questions, std::vector<std::string>{"my-address"});

        const auto inside = protocol::parse_line(evaluator.ask(
            protocol::find_line(1709249415, 3600, "http://intranet.example/", "intranet.example")));
        QVERIFY(inside);
        QCOMPARE(inside->word, std::string("ok"));
        QCOMPARE(inside->fields, std::vector<std::string>{"PROXY inside:3128; DIRECT"});
        // The log already holds "my-address" from the load, so the host's question is the last
        // entry.
        QCOMPARE(evaluator.questions.back(), std::string("intranet.example"));

        // Fields with spaces, line breaks and "%" travel escaped.
        const auto odd = protocol::parse_line(
            evaluator.ask(protocol::find_line(0, 0, "http://a b/%41\n", "a b")));
        QVERIFY(odd);
        QCOMPARE(odd->word, std::string("ok"));
        // "a b" is not in `names`, so it has no addresses, isInNet() is false and the second
        // return runs. The URL's "%41" has to come back as those three characters: unescaping once
        // too often would give "A".
        QCOMPARE(odd->fields,
                 std::vector<std::string>{"PROXY 192.168.7.9:8080 http://a b/%41\n a b"});
        QCOMPARE(evaluator.questions.back(), std::string("a b"));
    }

    void scriptErrors_data()
    {
        // `loads` says whether the load is answered "ok"; `answer` is what the reply to a later
        // find must start with. A bare "error " leaves the wording of the message open.
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("loads");
        QTest::addColumn<QString>("answer");
        QTest::newRow("syntax error") << "function FindProxyForURL(" << false << "error ";
        QTest::newRow("no FindProxyForURL") << "var x;" << false << "error ";
        QTest::newRow("throws") << "function FindProxyForURL() { throw new Error('bad'); }" << true
                                << "error FindProxyForURL%20failed";
        QTest::newRow("a number") << "function FindProxyForURL() { return 1; }" << true
                                  << "error FindProxyForURL%20returned%20a%20number";
    }
    void scriptErrors()
    {
        QFETCH(QString, script);
        QFETCH(bool, loads);
        QFETCH(QString, answer);
        Evaluator evaluator;
        const std::string loaded = evaluator.load(script.toStdString());
        QCOMPARE(loaded == "ok", loads);
        if (!loads) {
            QVERIFY2(loaded.rfind("error ", 0) == 0, loaded.c_str());
        }
        // Asked even after a failed load: with no usable script the evaluator must still answer
        // with an error line. Had it ended, ask() would return "" and the prefix would not match.
        const std::string found = evaluator.ask(protocol::find_line(0, 0, "http://a/", "a"));
        // A prefix, since the message may go on after it, for example with the text of the
        // script's exception.
        QVERIFY2(QString::fromStdString(found).startsWith(answer), found.c_str());
    }

    // A script of 1 MiB loads and answers within the evaluator's memory
    // bound; one byte more is refused, and the evaluator goes on.
    void scriptSize_data()
    {
        QTest::addColumn<qulonglong>("size");
        QTest::addColumn<bool>("loads");
        // The braces give the value the exact type of the column; Qt Test refuses a row whose type
        // differs from it, and std::size_t may be another type of the same width.
        QTest::newRow("1 MiB") << qulonglong{MIB} << true;
        QTest::newRow("1 MiB + 1 byte") << qulonglong{MIB + 1} << false;
    }
    void scriptSize()
    {
        QFETCH(qulonglong, size);
        QFETCH(bool, loads);
        Evaluator evaluator;
        const std::string script = large_script(size);
        // A builder that is one byte off would put a row on the wrong side of the bound, so its
        // length is checked first.
        QCOMPARE(script.size(), size);
        const std::string loaded = evaluator.load(script);
        if (loads) {
            QCOMPARE(loaded, std::string("ok"));
            // Rules 0 to 8 don't match and their lookups bring no addresses; rule 9 matches by
            // dnsDomainIs(host, '.zone9.example').
            QCOMPARE(evaluator.ask(protocol::find_line(0, 0, "http://w/", "w.zone9.example")),
                     std::string("ok PROXY%20rule9:8080"));
            // No generated rule matches this host, so the evaluation goes through all of them to
            // the last return.
            QCOMPARE(evaluator.ask(protocol::find_line(0, 0, "http://w/", "elsewhere")),
                     std::string("ok PROXY%20last:3128"));
            return;
        }
        // The message has to name the bound; its space is escaped, as in any field.
        QVERIFY2(QString::fromStdString(loaded).startsWith("error ") &&
                     QString::fromStdString(loaded).contains("1%20MiB"),
                 loaded.c_str());
        // Works only if the refused script's bytes were read past: left in the pipe, they would be
        // taken for requests and answered with errors.
        QCOMPARE(evaluator.load("function FindProxyForURL() { return 'DIRECT'; }"),
                 std::string("ok"));
        QCOMPARE(evaluator.ask(protocol::find_line(0, 0, "http://a/", "a")),
                 std::string("ok DIRECT"));
    }

    // Requests it can't follow: an error line; where the rest of the input
    // can no longer be told apart (a script without a size, a line with no
    // end), an error line and the end of the process.
    void malformedRequests_data()
    {
        // `ends` is false where a line break still shows where the next request starts, and true
        // where nothing does.
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("ends");
        QTest::newRow("unknown word") << QByteArray("hello\n") << false;
        QTest::newRow("empty line") << QByteArray("\n") << false;
        QTest::newRow("bad escape") << QByteArray("find 0 0 http://a/%zz a\n") << false;
        QTest::newRow("find without host") << QByteArray("find 0 0 http://a/\n") << false;
        QTest::newRow("find with a word for a time")
            << QByteArray("find now 0 http://a/ a\n") << false;
        // A day has 86400 seconds, so 90000 is out of range, while the 3600 used in an earlier
        // test is accepted.
        QTest::newRow("offset past a day") << QByteArray("find 0 90000 http://a/ a\n") << false;
        QTest::newRow("script without size") << QByteArray("script\n") << true;
        QTest::newRow("script of negative size") << QByteArray("script -5\n") << true;
        // 22 digits; the largest 64-bit number has 20.
        QTest::newRow("script size too long")
            << QByteArray("script 1234567890123456789012\n") << true;
        // 70 KiB without a line break: the evaluator has to give up on the length of the line, as
        // waiting for its end would never bring an answer.
        QTest::newRow("line with no end") << QByteArray(70 * 1024, 'a') << true;
    }
    void malformedRequests()
    {
        QFETCH(QByteArray, request);
        QFETCH(bool, ends);
        Evaluator evaluator;
        // A script is loaded first, so that the error can come from the request alone and not from
        // the lack of a script.
        QCOMPARE(evaluator.load("function FindProxyForURL() { return 'DIRECT'; }"),
                 std::string("ok"));
        const std::string answer = evaluator.ask(request.toStdString());
        QVERIFY2(answer.rfind("error ", 0) == 0, answer.c_str());
        if (ends) {
            QCOMPARE(exit_code(evaluator.process()), std::optional<int>(1));
            return;
        }
        // The script loaded before the bad request must still be in use.
        QCOMPARE(evaluator.ask(protocol::find_line(0, 0, "http://a/", "a")),
                 std::string("ok DIRECT"));
    }

    // An answer to its question that is no addresses line ends it.
    void malformedAnswer()
    {
        Evaluator evaluator;
        QCOMPARE(evaluator.load("function FindProxyForURL(u, h) { return '' + dnsResolve(h); }"),
                 std::string("ok"));
        // Speaks to the process directly, because ask() would answer the question correctly.
        auto &process = evaluator.process();
        QVERIFY(process.send(protocol::find_line(0, 0, "http://a/", "a")));
        // Waits for the question before sending the bad line, so that the line is read as its
        // answer and not as a new request.
        QCOMPARE(process.line(), std::optional<std::string>("resolve a"));
        QVERIFY(process.send("nonsense\n"));
        const auto answer = process.line();
        QVERIFY(answer && answer->rfind("error ", 0) == 0);
        QCOMPARE(exit_code(process), std::optional<int>(1));
    }

    // What a legitimate script may do, under the real confinement: each
    // row's answer comes, and the evaluator answers the next request
    // (the seccomp filter kills it on any call it does not allow).
    void heavyScripts_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("answer");
        // No names are set, so the lookups give false or null and myIpAddress() falls back to
        // 127.0.0.1. convert_addr() gives 10 * 2^24 + 1 = 167772161. The date ranges cover the
        // whole week, year and day, so they hold at any time.
        QTest::newRow("every PAC function")
            << "var all = [isPlainHostName(host), dnsDomainIs(host, '.example'),"
               " localHostOrDomainIs(host, 'a'), isResolvable(host), isInNet(host, '10.0.0.0',"
               " '255.0.0.0'), dnsResolve(host), convert_addr('10.0.0.1'), myIpAddress(),"
               " dnsDomainLevels(host), shExpMatch(url, '*a*'), weekdayRange('MON', 'SUN'),"
               " dateRange('JAN', 'DEC'), timeRange(0, 23), alert('hi'), isResolvableEx(host),"
               " dnsResolveEx(host), isInNetEx('10.0.0.1', '10.0.0.0/8'), myIpAddressEx(),"
               " sortIpAddressList('10.0.0.2;::1'), getClientVersion()];"
               " return all.join(' ');"
            // Spaces escaped; null and undefined join as nothing.
            << "ok true%20false%20true%20false%20false%20%20167772161%20127.0.0.1%200%20true"
               "%20true%20true%20true%20%20false%20%20true%20%20::1;10.0.0.2%201.0";
        // The request carries time 0 and offset 0, and the script's dates must show those and not
        // the machine's clock or zone: hour 0 on 1970-01-01.
        QTest::newRow("the script's own dates")
            << "return [new Date().getHours(), new Date().toString(), Date(),"
               " new Date(2024, 0, 1).getTimezoneOffset()].join(' ');"
            << "ok 0%201970-01-01%2000:00:00.000+00:00%201970-01-01%2000:00:00.000+00:00%200";
        // A million calls must end in an exception the script can catch, not in a crash of the
        // process; after it, 5000 nested calls must still fit on the stack.
        QTest::newRow("deep recursion")
            << "function down(n) { return n === 0 ? 0 : 1 + down(n - 1); }"
               " try { down(1e6); } catch (e) { return 'caught ' + e.name + ' ' + down(5000); }"
            << "ok caught%20RangeError%205000";
        // The numbers 0 to 199999 have 1088890 digits. With 199999 commas the joined text is
        // 1288889 long, and the JSON text has two brackets more, 1288891; together 2577780.
        QTest::newRow("large strings and arrays")
            << "var a = []; for (var i = 0; i < 200000; i++) a.push(i);"
               " return String(JSON.stringify(a).length + a.join(',').length);"
            << "ok 2577780";
        // The string doubles each round and every copy is kept, so the heap's bound is soon met.
        // That has to come back as a failed call, not end the process.
        QTest::newRow("memory past the heap's bound")
            << "var s = 'xy', all = []; while (true) { s = s + s; all.push(s + all.length); }"
            << "error FindProxyForURL%20failed";
    }
    void heavyScripts()
    {
        QFETCH(QString, body);
        QFETCH(QString, answer);
        Evaluator evaluator;
        // The body becomes the inside of the function, so a row can use `url` and `host` and has
        // to return its own result.
        QCOMPARE(evaluator.load("function FindProxyForURL(url, host) {" + body.toStdString() + "}"),
                 std::string("ok"));
        const std::string found = evaluator.ask(protocol::find_line(0, 0, "http://a/", "a"));
        QVERIFY2(QString::fromStdString(found).startsWith(answer), found.c_str());
        // Any answer will do, as the memory row fails again: "" would mean that the process is
        // gone.
        QVERIFY(!evaluator.ask(protocol::find_line(0, 0, "http://a/", "a")).empty());
    }

    void parentCheck_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // A well-formed number that names a process other than the test, unlike the rows whose
        // list can't be read as one number.
        QTest::newRow("another process") << QStringList{"1"};
        QTest::newRow("no argument") << QStringList{};
        QTest::newRow("not a number") << QStringList{"parent"};
        QTest::newRow("two arguments") << QStringList{"{parent}", "{parent}"};
    }
    void parentCheck()
    {
        QFETCH(QStringList, arguments);
        std::vector<std::string> given;
        for (const QString &argument : arguments) {
            given.push_back(argument.toStdString());
        }
        Evaluator evaluator(given);
        // No request is sent: the check has to end the process by itself, before it serves
        // anything.
        QCOMPARE(exit_code(evaluator.process()), std::optional<int>(2));
    }

    void endsWhenItsInputCloses()
    {
        Evaluator evaluator;
        QCOMPARE(evaluator.load("function FindProxyForURL() { return 'DIRECT'; }"),
                 std::string("ok"));
        evaluator.process().close_input();
        // Closed input between two requests is the normal end, so the code is 0 and not the 1 of a
        // broken request.
        QCOMPARE(exit_code(evaluator.process()), std::optional<int>(0));
    }

    // Killed with its parent, even in the middle of a script that never ends.
    void endsWithItsParent()
    {
        // `middle` is the process that is killed below; the evaluator's end is seen through the
        // output pipe, which closes when the last process that holds it for writing is gone.
        ChildProcess middle(PAC_EVALUATOR, {"{parent}"}, {}, true);
        QVERIFY(middle.started());
        const std::string script = "function FindProxyForURL() { while (true) {} }";
        QVERIFY(middle.send(protocol::script_line(script.size()) + script));
        QCOMPARE(middle.line(), std::optional<std::string>("ok"));
        QVERIFY(middle.send(protocol::find_line(0, 0, "http://a/", "a")));
        // Shows that the endless script is running and the pipe still open, so the end seen after
        // the kill is due to the kill.
        QVERIFY(!middle.output_ends(300)); // still computing
        QCOMPARE(kill(middle.pid(), SIGKILL), 0);
        // The script never returns to reading its input, so the evaluator can't notice closed
        // input; it has to be ended from outside its own loop.
        QVERIFY(middle.output_ends(20000));
    }
};

// Runs with a QCoreApplication, so no display is needed. The .moc file included after it holds the
// code for Q_OBJECT, which has to be compiled in here because the class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestPacEvaluator)
#include "test_pac_evaluator.moc"

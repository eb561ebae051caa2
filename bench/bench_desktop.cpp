// Desktop figures of the real client on an X server ($DISPLAY):
//
//   bench_desktop startup [--clear-root-property NAME] RUNS CLIENT FLOOR...
//       time from exec to the first mapped window, and peak resident memory
//       of a run that shows the window and closes it, against floor programs;
//       NAME is removed from the root window before every start (a
//       property that the program under test sets, such as AT_SPI_BUS)
//   bench_desktop idle SECONDS CLIENT DEVSERVICE STATE_DIR PORT
//       CPU the client uses while connected to the development service,
//       pings included, expressed per hour
#include <X11/Xlib.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Reads the steady clock, which clock adjustments cannot move backwards, so the difference of two
// readings is a valid duration. The value itself has no calendar meaning.
double now_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Starts argv[0] as a path, without a PATH search, and returns at once with the child's pid. The
// caller has to collect the child with reap. Both output streams go to one file, which idle reads
// back as the service's log.
pid_t spawn(const std::vector<std::string> &argv, const std::string &output = "/dev/null")
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        // execv wants a null-terminated array of mutable pointers. They point into the child's own
        // copy of argv, which lives until the program is replaced.
        std::vector<char *> args;
        for (const std::string &arg : argv) {
            args.push_back(const_cast<char *>(arg.c_str()));
        }
        args.push_back(nullptr);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execv(args[0], args.data());
        // Reached only when execv fails. _Exit skips exit handlers and the flushing of stdio
        // buffers copied from the parent, which would otherwise print twice. Since 127 is not
        // zero, reap reports the start as failed.
        std::_Exit(127);
    }
    return pid;
}

// Owns one X connection that watches the root window's children. It has to exist before a program
// is spawned, because only maps that happen after the constructor's XSelectInput are reported.
class XServer
{
public:
    XServer() : display(XOpenDisplay(nullptr))
    {
        if (!display) {
            std::fprintf(stderr, "bench_desktop: cannot open the display\n");
            std::exit(1);
        }
        ::fcntl(ConnectionNumber(display), F_SETFD, FD_CLOEXEC);
        XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
        // The round trip makes sure the server has handled the event selection before the
        // constructor returns, so a program started next cannot map its window unseen.
        XSync(display, False);
    }
    ~XServer() { XCloseDisplay(display); }
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;

    // The next top-level window to be mapped, or 0 after `timeout_ms`.
    Window wait_for_map(double timeout_ms)
    {
        const double deadline = now_ms() + timeout_ms;
        for (;;) {
            // Xlib may already have read events from the socket into its own queue, where poll
            // cannot see them. The queue is therefore emptied before each wait, and also once more
            // before a timeout is reported.
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                // Override-redirect windows, such as menus and tooltips, bypass the window manager
                // and do not count as the program's window.
                if (event.type == MapNotify && !event.xmap.override_redirect) {
                    return event.xmap.window;
                }
            }
            const double left = deadline - now_ms();
            if (left <= 0) {
                return 0;
            }
            // The cast drops the fraction, so 0.4 ms left would become a zero timeout and a busy
            // loop; adding 1 makes it wait 1 ms. An early wake-up is harmless, since the loop
            // checks the queue and the deadline again.
            pollfd wait{ConnectionNumber(display), POLLIN, 0};
            ::poll(&wait, 1, static_cast<int>(left) + 1);
        }
    }

    void delete_root_property(const std::string &name)
    {
        // False creates the atom if the server does not know the name yet. Deleting a property
        // that is not set has no effect, so the first start needs no special case.
        const Atom atom = XInternAtom(display, name.c_str(), False);
        XDeleteProperty(display, DefaultRootWindow(display), atom);
        // The deletion must have reached the server before the caller starts the program, which
        // could otherwise still find the old property.
        XSync(display, False);
    }

    // What a window manager sends when the user closes a window.
    void close(Window window)
    {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        // Format 32 means that the data is read as longs, in Xlib even where a long has 64 bits.
        event.xclient.format = 32;
        event.xclient.data.l[0] =
            static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the server delivers the event to the client that created the
        // window.
        XSendEvent(display, window, False, NoEventMask, &event);
        XSync(display, False);
    }

private:
    Display *display;
};

// Waits up to 10 s for the child; kills it after that.
bool reap(pid_t pid, rusage *usage)
{
    int status = 0;
    // 1000 polls, 10 ms apart, give the 10 s. WNOHANG makes wait4 return 0 while the child still
    // runs, and usage is filled in for this child alone.
    for (int i = 0; i < 1000; ++i) {
        if (::wait4(pid, &status, WNOHANG, usage) == pid) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::wait4(pid, &status, 0, usage);
    return false;
}

// Sorts its own copy, so the caller's order is kept. For an even count it takes the upper of the
// two middle values: 1, 2, 3, 4 gives 3. The list must not be empty, which main ensures by raising
// RUNS to at least 1.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct StartupFigures
{
    double startup_ms;
    double peak_mib;
};

StartupFigures startup_once(XServer &x, const std::string &program,
                            const std::string &clear_property)
{
    if (!clear_property.empty()) {
        x.delete_root_property(clear_property);
    }
    // The clock starts after the property is gone, so that round trip is not part of the start-up
    // time.
    const double start = now_ms();
    const pid_t pid = spawn({program});
    const Window window = x.wait_for_map(15000);
    const double shown = now_ms();
    if (window == 0) {
        std::fprintf(stderr, "%s showed no window\n", program.c_str());
        ::kill(pid, SIGKILL);
        std::exit(1);
    }
    // This pause comes after the second clock reading, so it adds nothing to the start-up time,
    // but the memory used for painting still enters the peak.
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // first paint
    x.close(window);
    rusage usage{};
    if (!reap(pid, &usage)) {
        std::fprintf(stderr, "%s did not exit cleanly\n", program.c_str());
        std::exit(1);
    }
    // Linux reports ru_maxrss in KiB: 51200 becomes 50.0 MiB.
    return {shown - start, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

std::string base_name(const std::string &path)
{
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole name is returned.
    return path.substr(path.rfind('/') + 1);
}

// The first program is measured against each of the others.
int startup(int runs, const std::vector<std::string> &programs, const std::string &clear_property)
{
    XServer x;
    std::vector<std::vector<double>> times(programs.size()), peaks(programs.size());
    for (const std::string &program : programs) {
        startup_once(x, program, clear_property); // warms the page cache
    }
    for (int i = 0; i < runs; ++i) {
        // The programs take turns within each run, so a slow change in the machine's load affects
        // them alike instead of falling on one of them.
        for (size_t p = 0; p < programs.size(); ++p) {
            const StartupFigures figures = startup_once(x, programs[p], clear_property);
            times[p].push_back(figures.startup_ms);
            peaks[p].push_back(figures.peak_mib);
        }
    }
    std::printf("start-up to the first mapped window and peak resident memory, %d runs each, "
                "medians\n",
                runs);
    const double subject_time = median(times[0]);
    const double subject_peak = median(peaks[0]);
    for (size_t p = 0; p < programs.size(); ++p) {
        const double t = median(times[p]);
        const double m = median(peaks[p]);
        std::printf("  %-20s %7.1f ms %7.1f MiB", base_name(programs[p]).c_str(), t, m);
        if (p > 0) {
            // With 220 ms for the client and 200 ms for this floor it prints 1.10 and +20.0 ms;
            // above 1 the client is the slower or larger one.
            std::printf("   %s/this: start-up %.2f (%+.1f ms), memory %.2f",
                        base_name(programs[0]).c_str(), subject_time / t, subject_time - t,
                        subject_peak / m);
        }
        std::printf("\n");
    }
    std::printf("  (target: within 1.10 of the floor)\n");
    return 0;
}

double process_cpu_seconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may itself hold spaces and parentheses, so the split starts after the last
    // ')' and the space behind it. The first word read is then field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14 || index == 15) { // utime, stime; dead threads included
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Nanosecond run time of the process's live threads (/proc/PID/task/*/schedstat);
// threads that have ended are missing, which the tick-based figure covers.
double live_threads_cpu_seconds(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    if (DIR *dir = ::opendir(tasks.c_str())) {
        while (const dirent *entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
            // Stays 0 if the thread ended between the directory listing and the open, so such a
            // thread adds nothing.
            double nanoseconds = 0;
            stat >> nanoseconds;
            total += nanoseconds / 1e9;
        }
        ::closedir(dir);
    }
    return total;
}

// Counts matching lines, not matches, so a request logged on one line counts once. A file that
// cannot be opened gives 0.
int count_lines(const std::string &path, const std::string &needle)
{
    std::ifstream in(path);
    int count = 0;
    for (std::string line; std::getline(in, line);) {
        count += line.find(needle) != std::string::npos ? 1 : 0;
    }
    return count;
}

int idle(int seconds, const std::string &client, const std::string &devservice,
         const std::string &state_dir, const std::string &port)
{
    XServer x;
    const std::string log = "/tmp/bench-devservice-" + std::to_string(::getpid()) + ".log";
    const pid_t service = spawn({devservice, "--port", port, "--state-dir", state_dir}, log);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const pid_t pid = spawn({client});
    const Window window = x.wait_for_map(15000);
    if (window == 0) {
        std::fprintf(stderr, "the client showed no window\n");
        ::kill(pid, SIGKILL);
        ::kill(service, SIGTERM);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    char id[32];
    std::snprintf(id, sizeof id, "%lu", static_cast<unsigned long>(window));
    const pid_t click =
        spawn({"/usr/bin/xdotool", "mousemove", "--window", id, "200", "278", "click", "1"});
    rusage ignored{};
    reap(click, &ignored);
    // Gives the client time to connect, so that this work is logged before the count and stays
    // outside the measured interval.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int connects = count_lines(log, "/client/connect");
    const int pings_before = count_lines(log, "/client/ping");
    const double cpu_before = process_cpu_seconds(pid);
    const double threads_before = live_threads_cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The client is not reaped until after this sample, so its /proc entry cannot have passed to
    // another process.
    const double cpu_after = process_cpu_seconds(pid);
    const double threads_after = live_threads_cpu_seconds(pid);
    const int pings = count_lines(log, "/client/ping") - pings_before;
    x.close(window);
    reap(pid, &ignored);
    ::kill(service, SIGTERM);
    reap(service, &ignored);
    ::unlink(log.c_str());
    // Checked only after both processes are stopped and the log is removed, so a failed run cleans
    // up as well.
    if (connects != 1) {
        std::fprintf(stderr, "the client did not connect\n");
        return 1;
    }
    const double ticks = cpu_after - cpu_before;
    const double used = threads_after - threads_before;
    std::printf("connected for %d s: %d pings; client CPU %.4f s on its threads "
                "(%.2f s counted in %.0f ms ticks)\n",
                seconds, pings, used, ticks, 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)));
    // For example, 0.015 s used in 60 s with 2 pings gives 0.90 CPU-seconds per hour and 7.50 ms
    // per ping. Without pings the second figure is 0.
    std::printf("  per hour connected: %.2f CPU-seconds (target < 1.0); per ping %.2f ms\n",
                used * 3600.0 / seconds, pings > 0 ? used * 1000.0 / pings : 0.0);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    const std::string mode = argc > 1 ? argv[1] : "";
    // Has to be tested before the shorter form, which would also match and take the option's name
    // for RUNS.
    if (mode == "startup" && argc >= 7 && std::string(argv[2]) == "--clear-root-property") {
        return startup(std::max(1, std::atoi(argv[4])),
                       std::vector<std::string>(argv + 5, argv + argc), argv[3]);
    }
    if (mode == "startup" && argc >= 5) {
        return startup(std::max(1, std::atoi(argv[2])),
                       std::vector<std::string>(argv + 3, argv + argc), "");
    }
    if (mode == "idle" && argc == 7) {
        return idle(std::max(1, std::atoi(argv[2])), argv[3], argv[4], argv[5], argv[6]);
    }
    std::fprintf(stderr, "usage: bench_desktop startup [--clear-root-property NAME] RUNS CLIENT "
                         "FLOOR...\n"
                         "       bench_desktop idle SECONDS CLIENT DEVSERVICE STATE_DIR PORT\n");
    return 2;
}

// The client's proxy lookup helper: libproxy, and with it a PAC script's
// JavaScript engine, in a process of its own, which the client can kill
// when a lookup runs past its request's deadline. Started by the client
// only (its one argument is the client's process id), it reads one request
// URL per line and answers each with one line (proxy_helper_protocol.h).
// It ends when its input closes or its parent ends. Before its first lookup
// it confines itself (confinement.h): a PAC script is a stranger's code.
#include "confinement.h"
#include "proxy_helper_protocol.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <proxy.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

namespace {

struct ProxyListDeleter
{
    void operator()(char **proxies) const { px_proxy_factory_free_proxies(proxies); }
};

struct LineDeleter
{
    void operator()(char *line) const { std::free(line); }
};

std::vector<std::string> look_up(pxProxyFactory *factory, const char *url)
{
    std::vector<std::string> answers;
    if (!factory) {
        return answers;
    }
    const std::unique_ptr<char *, ProxyListDeleter> proxies(
        px_proxy_factory_get_proxies(factory, url));
    for (char **entry = proxies.get(); entry && *entry; ++entry) {
        answers.emplace_back(*entry);
    }
    return answers;
}

} // namespace

int main(int argc, char *argv[])
{
    // Ends with the client, even in the middle of a PAC script. The client
    // may have ended before this call: then the parent is another process.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 2 || std::strtol(argv[1], nullptr, 10) != static_cast<long>(getppid())) {
        std::fputs("veltrane-proxy-helper: started by veltrane-client only\n", stderr);
        return 2;
    }
    // Silent where the kernel lacks a layer: the others hold all the same.
    helper_confinement::confine(helper_confinement::allowances_for_desktop());

    pxProxyFactory *factory = nullptr;
    char *buffer = nullptr;
    std::size_t capacity = 0;
    while (true) {
        const ssize_t length = getline(&buffer, &capacity, stdin);
        const std::unique_ptr<char, LineDeleter> line(buffer);
        buffer = nullptr;
        capacity = 0;
        if (length <= 0) {
            break; // the client closed its end
        }
        std::string url(line.get(), static_cast<std::size_t>(length));
        if (url.back() == '\n') {
            url.pop_back();
        }
        std::vector<std::string> answers;
        if (url.size() <= proxy_helper_protocol::REQUEST_LIMIT) {
            // Made on the first lookup: the settings are read then, not before.
            if (!factory) {
                factory = px_proxy_factory_new();
            }
            answers = look_up(factory, url.c_str());
        }
        const std::string answer = proxy_helper_protocol::answer_line(answers);
        if (std::fwrite(answer.data(), 1, answer.size(), stdout) != answer.size() ||
            std::fflush(stdout) != 0) {
            break;
        }
    }
    // No teardown: freeing the factory would unload libproxy's PAC engine
    // for nothing, at a moment the client no longer waits for.
    std::_Exit(0);
}

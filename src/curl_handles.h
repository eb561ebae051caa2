#pragma once

// libcurl's handles owned by std::unique_ptr, and the option setter, for
// every unit that makes a transfer or reads a URL with libcurl.

#include <curl/curl.h>
#include <memory>

namespace curl_handles {

struct EasyDeleter
{
    void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct UrlDeleter
{
    void operator()(CURLU *url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Text that libcurl allocated (curl_url_get and the like).
struct TextDeleter
{
    void operator()(char *text) const { curl_free(text); }
};
using Text = std::unique_ptr<char, TextDeleter>;

// The oldest TLS the client speaks: to the service, to an HTTPS proxy and to
// a PAC script's server. libcurl takes a long: older releases name it with
// an enum constant, newer with a long one.
constexpr long MINIMUM_TLS = CURL_SSLVERSION_TLSv1_2;

// Sets options in turn; `result` is the first failure, after which nothing more is set.
struct OptionSetter
{
    CURL *curl;
    CURLcode result = CURLE_OK;

    template <typename Value>
    void operator()(CURLoption option, Value value)
    {
        if (result == CURLE_OK) {
            result = curl_easy_setopt(curl, option, value);
        }
    }
};

} // namespace curl_handles

// Splitting an exchange's address, and the proxy that the environment names
// for it: the same choice libcurl makes, so that set-up checks the way to the
// machine the transfer will really talk to.
#include "net/HTTPAddress.h"

#include "net/CurlLibrary.h"

#include <cstdlib>
#include <optional>
#include <string_view>

namespace harklet {

namespace {

// The longest host and request target the client takes; longer addresses fail to split.
constexpr size_t HOST_LIMIT = 255;
// Counts the path, the question mark and the query together: a 500-character path with a
// 10-character query makes 511 and passes, one character more fails.
constexpr size_t TARGET_LIMIT = 511;

// A part that is absent and a call that fails both come back as an empty string, so callers test
// for emptiness only. libcurl allocates the text, hence its own free once it is copied.
std::string urlPart(CURLU* url, CURLUPart part, unsigned flags = 0)
{
    char* text = nullptr;
    if (curl().url_get(url, part, &text, flags) != CURLUE_OK)
        return {};
    std::string value(text);
    curl().free(text);
    return value;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

// A variable set to nothing counts as unset, which lets callers fall through to the next name.
std::optional<std::string> environment(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

} // namespace

// The caller owns the returned handle and must release it with url_cleanup. parts may be null, and
// is written only on success.
Curl_URL* splitAddress(const char* url, AddressParts* parts)
{
    if (url == nullptr || !curlLibrary())
        return nullptr;
    CURLU* address = curl().url();
    if (address == nullptr)
        return nullptr;
    bool good = curl().url_set(address, CURLUPART_URL, url, CURLU_PATH_AS_IS) == CURLUE_OK;
    std::string scheme = good ? lower(urlPart(address, CURLUPART_SCHEME)) : std::string();
    std::string host = good ? urlPart(address, CURLUPART_HOST) : std::string();
    // With CURLU_DEFAULT_PORT an address that names no port still yields one, such as 443 for
    // https.
    std::string port = good ? urlPart(address, CURLUPART_PORT, CURLU_DEFAULT_PORT) : std::string();
    std::string target = good ? urlPart(address, CURLUPART_PATH) : std::string();
    std::string query = good ? urlPart(address, CURLUPART_QUERY) : std::string();
    if (!query.empty())
        target += "?" + query;
    // Setting a part to null removes it from the handle. The chain stops at the first failure, and
    // the handle is then freed below.
    good = good && (scheme == "http" || scheme == "https") && !host.empty() && host.size() <= HOST_LIMIT &&
           !port.empty() && target.size() <= TARGET_LIMIT &&
           curl().url_set(address, CURLUPART_USER, nullptr, 0) == CURLUE_OK &&
           curl().url_set(address, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
           curl().url_set(address, CURLUPART_OPTIONS, nullptr, 0) == CURLUE_OK &&
           curl().url_set(address, CURLUPART_FRAGMENT, nullptr, 0) == CURLUE_OK;
    if (!good) {
        curl().url_cleanup(address);
        return nullptr;
    }
    if (parts) {
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        *parts = {scheme, lower(host), port};
    }
    return address;
}

bool bypassesProxy(const std::string& host)
{
    std::optional<std::string> list = environment("no_proxy");
    if (!list)
        list = environment("NO_PROXY");
    if (!list)
        return false;
    // The views point into list, which must stay alive and unchanged throughout the loop.
    std::string_view rest(*list);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!entry.empty() && entry.front() == ' ')
            entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ' ')
            entry.remove_suffix(1);
        if (entry == "*")
            return true;
        // ".example.com" and "example.com" therefore mean the same, and both match the bare domain
        // too.
        if (!entry.empty() && entry.front() == '.')
            entry.remove_prefix(1);
        if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
            entry = entry.substr(1, entry.size() - 2);
        std::string name = lower(std::string(entry));
        if (name.empty())
            continue;
        if (host == name ||
            (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.'))
            return true;
    }
    return false;
}

// Needs the library already loaded, since curl() is used unchecked once a proxy is found. The host
// must be lower case for the no_proxy comparison.
AddressParts firstHop(const AddressParts& address, bool systemProxy)
{
    if (!systemProxy || bypassesProxy(address.host))
        return address;
    std::optional<std::string> proxy;
    if (address.scheme == "http") {
        proxy = environment("http_proxy"); // libcurl never reads HTTP_PROXY
    } else {
        proxy = environment("https_proxy");
        if (!proxy)
            proxy = environment("HTTPS_PROXY");
    }
    // The general variables count only when the one for the scheme gave nothing.
    if (!proxy)
        proxy = environment("all_proxy");
    if (!proxy)
        proxy = environment("ALL_PROXY");
    if (!proxy)
        return address;
    CURLU* parsed = curl().url();
    if (parsed == nullptr)
        return address;
    AddressParts hop;
    // The flags admit a proxy written without a scheme, as in "proxy.lan:3128", and schemes this
    // libcurl does not support.
    if (curl().url_set(parsed, CURLUPART_URL, proxy->c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
        CURLUE_OK) {
        hop.host = lower(urlPart(parsed, CURLUPART_HOST));
        // Asked without CURLU_DEFAULT_PORT, so an omitted port comes back empty and can be told
        // apart.
        hop.port = urlPart(parsed, CURLUPART_PORT);
        if (hop.port.empty())
            hop.port = "1080"; // libcurl's proxy port when none is given
    }
    curl().url_cleanup(parsed);
    if (hop.host.size() > 2 && hop.host.front() == '[' && hop.host.back() == ']')
        hop.host = hop.host.substr(1, hop.host.size() - 2);
    // A proxy value that does not parse leaves the host empty, and the address itself is the hop.
    // A proxy hop carries no scheme, only host and port.
    return hop.host.empty() ? address : hop;
}

} // namespace harklet

// The address of an exchange: splitting an http or https address into its
// parts, and the first machine the exchange talks to under the proxy rules of
// the environment (http_proxy, https_proxy, all_proxy, no_proxy).
#pragma once

#include <string>

// libcurl's parsed address (CURLU), opaque to whoever does not call libcurl.
struct Curl_URL;

namespace harklet {

struct AddressParts {
    std::string scheme;
    std::string host; // IPv6 literals without their brackets
    std::string port;
};

// Splits an absolute http or https address into the parsed address that the
// request uses and its parts. The target (path and query) is kept as given:
// no dot segments are removed and nothing is escaped. Credentials and a
// fragment are dropped: the request sends neither. Null for anything else,
// a local file or another protocol above all.
Curl_URL* splitAddress(const char* url, AddressParts* parts);

// libcurl's no_proxy rules for names and literal addresses: "*" matches every
// host, an entry matches itself and the hosts below it. (Address ranges are
// left out; such a host is then checked by way of the proxy, which is harmless.)
// host is lower case, an IPv6 literal without its brackets.
bool bypassesProxy(const std::string& host);

// The first machine the exchange talks to: the host itself, or the proxy that
// libcurl will pick from the environment when the system's proxy settings apply.
AddressParts firstHop(const AddressParts& address, bool systemProxy);

} // namespace harklet

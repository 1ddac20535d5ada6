// The proxy rules an exchange's set-up follows: which hosts no_proxy exempts,
// and which machine the environment's proxy variables make the first hop.
// The expected answers are libcurl's documented behaviour for these variables.
#include "net/HTTPAddress.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace harklet {
namespace {

// Feeds proxy settings through the process environment and compares what bypassesProxy and
// firstHop answer with tables of expected results. The fixture records the variables listed here,
// clears them before the test body runs and restores them afterwards, so the machine's own proxy
// settings do not change an outcome. The environment belongs to the whole process, so a test sets
// its variables before it calls the function and clears them itself where one case could leak into
// the next.
const char* const PROXY_VARIABLES[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Every proxy variable is cleared for each case and put back afterwards.
class ProxyEnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : PROXY_VARIABLES) {
            // The value is copied, because a later setenv or unsetenv may invalidate getenv's
            // pointer. An unset variable becomes nullopt, which keeps it apart from one set to the
            // empty string.
            const char* value = std::getenv(name);
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
        clear();
    }

    void TearDown() override
    {
        // Entry i belongs to PROXY_VARIABLES[i], because SetUp pushes one entry per name in array
        // order.
        for (size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i])
                ::setenv(PROXY_VARIABLES[i], saved_[i]->c_str(), 1);
            else
                ::unsetenv(PROXY_VARIABLES[i]);
        }
    }

    static void clear()
    {
        for (const char* name : PROXY_VARIABLES)
            ::unsetenv(name);
    }

    std::vector<std::optional<std::string>> saved_;
};

using NoProxyTest = ProxyEnvironmentTest;

TEST_F(NoProxyTest, EntriesMatchTheHostAndTheHostsBelowIt)
{
    struct Case {
        const char* list;
        const char* host;
        bool bypasses;
    };
    const Case cases[] = {
        {"*", "example.com", true},
        {"*", "10.1.2.3", true},
        {"example.com", "example.com", true},
        {"example.com", "www.example.com", true},
        {"example.com", "a.b.example.com", true},
        {"example.com", "badexample.com", false},
        {"example.com", "example.com.org", false},
        {"www.example.com", "example.com", false},
        {".example.com", "www.example.com", true},
        {"EXAMPLE.Com", "example.com", true},
        {" localhost , example.org ", "localhost", true},
        {" localhost , example.org ", "example.org", true},
        {",,, example.org", "example.org", true},
        {"localhost,example.org", "example.net", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.10", false},
        {"[::1]", "::1", true},
        {"::1", "::1", true},
        {"", "example.com", false},
        {" , ", "example.com", false},
    };
    for (const Case& c : cases) {
        ::setenv("no_proxy", c.list, 1);
        EXPECT_EQ(bypassesProxy(c.host), c.bypasses) << "no_proxy=\"" << c.list << "\" host " << c.host;
    }
}

TEST_F(NoProxyTest, LowerCaseVariableWinsOverUpperCase)
{
    EXPECT_FALSE(bypassesProxy("example.com"));
    ::setenv("NO_PROXY", "example.com", 1);
    EXPECT_TRUE(bypassesProxy("example.com"));
    ::setenv("no_proxy", "example.org", 1);
    // The lower-case list replaces the upper-case one instead of adding to it: NO_PROXY still
    // names example.com here, yet that host no longer bypasses the proxy.
    EXPECT_FALSE(bypassesProxy("example.com"));
    EXPECT_TRUE(bypassesProxy("example.org"));
}

using FirstHopTest = ProxyEnvironmentTest;

TEST_F(FirstHopTest, ProxyVariablesByScheme)
{
    struct Case {
        const char* variable; // set to "proxy.example:3128"
        const char* scheme;
        bool proxied;
    };
    const Case cases[] = {
        {"http_proxy", "http", true},   {"HTTP_PROXY", "http", false}, // libcurl never reads the upper-case form
        {"http_proxy", "https", false}, {"https_proxy", "https", true}, {"HTTPS_PROXY", "https", true},
        {"https_proxy", "http", false}, {"all_proxy", "http", true},    {"ALL_PROXY", "https", true},
    };
    for (const Case& c : cases) {
        // Without this the second row would fail: http_proxy from the first row would still be set
        // and name the proxy, although HTTP_PROXY alone must not.
        clear();
        ::setenv(c.variable, "proxy.example:3128", 1);
        const AddressParts address{c.scheme, "server.example", c.scheme == std::string("http") ? "80" : "443"};
        const AddressParts hop = firstHop(address, true);
        const std::string where = std::string(c.variable) + " for " + c.scheme;
        EXPECT_EQ(hop.host, c.proxied ? "proxy.example" : "server.example") << where;
        EXPECT_EQ(hop.port, c.proxied ? "3128" : address.port) << where;
        // Without the system's proxy settings every exchange goes direct.
        EXPECT_EQ(firstHop(address, false).host, "server.example") << where;
    }
}

TEST_F(FirstHopTest, SchemeSpecificVariableComesBeforeAllProxy)
{
    ::setenv("all_proxy", "everything.example:1", 1);
    ::setenv("http_proxy", "web.example:2", 1);
    // Host and port both differ between the two variables, so a mixture of them would show as well
    // as a wrong choice.
    const AddressParts hop = firstHop({"http", "server.example", "80"}, true);
    EXPECT_EQ(hop.host, "web.example");
    EXPECT_EQ(hop.port, "2");
}

TEST_F(FirstHopTest, ProxyAddressForms)
{
    struct Case {
        const char* proxy;
        const char* host;
        const char* port;
    };
    // The expected hosts are in bare form: scheme, trailing slash and IPv6 brackets are gone and
    // letters are in lower case.
    const Case cases[] = {
        {"proxy.example", "proxy.example", "1080"}, // the proxy port when none is given
        {"http://Proxy.Example:8080/", "proxy.example", "8080"},
        {"socks5://10.0.0.7:1085", "10.0.0.7", "1085"},
        {"http://[fd00::5]:3128", "fd00::5", "3128"},
    };
    for (const Case& c : cases) {
        ::setenv("http_proxy", c.proxy, 1);
        const AddressParts hop = firstHop({"http", "server.example", "80"}, true);
        EXPECT_EQ(hop.host, c.host) << c.proxy;
        EXPECT_EQ(hop.port, c.port) << c.proxy;
    }
}

TEST_F(FirstHopTest, ExemptHostGoesDirect)
{
    ::setenv("http_proxy", "proxy.example:3128", 1);
    ::setenv("no_proxy", "localhost,.example.org", 1);
    const AddressParts hop = firstHop({"http", "www.example.org", "8000"}, true);
    EXPECT_EQ(hop.host, "www.example.org");
    EXPECT_EQ(hop.port, "8000");
    // Shows that the proxy was in force, so the direct answer above came from the ".example.org"
    // entry and not from an ignored http_proxy.
    EXPECT_EQ(firstHop({"http", "www.example.net", "8000"}, true).host, "proxy.example");
}

} // namespace
} // namespace harklet

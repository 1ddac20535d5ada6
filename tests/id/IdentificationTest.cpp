// The identification request's address: the owner identifier goes into the
// query percent-encoded, whatever it holds. The exchange itself is tested
// through the sending screen (tests/screens/SendingScreenTest.cpp).
#include "id/Identification.h"

#include <gtest/gtest.h>

namespace harklet {
namespace {

TEST(Identification, RequestAddressCarriesTheOwnerIdentifierEncoded)
{
    const std::string server = "http://127.0.0.1:8642/servlet/TarvikId";
    const std::pair<std::u16string, std::string> cases[] = {
        {u"2422", "2422"},
        {u"a b&c=d", "a%20b%26c%3Dd"},
        {u"-._~AZaz09", "-._~AZaz09"},
        {u"\u00e9/?#%+", "%C3%A9%2F%3F%23%25%2B"},
        {u"", ""},
    };
    for (const auto& [owner, encoded] : cases)
        EXPECT_EQ(requestAddress(server, owner), server + "?id=1017&ownerIdentifier=" + encoded);
}

} // namespace
} // namespace harklet

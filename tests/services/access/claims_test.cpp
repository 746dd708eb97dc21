/*
 * Pins the device token's text: the token is split at its first two dots, and the header and
 * claims are base64url-decoded and compared as raw JSON strings, so a changed key order fails as
 * surely as a changed value.
 */
#include "services/access/claims.hpp"

#include "core/encoding.hpp"

#include <gtest/gtest.h>

namespace varnica::services::access {
namespace {

TEST(Jwt, DeviceTokensHaveFixedClaimsInOrderAndNoExpiry) {
  auto token = create_device_token("dev-9", "Android device", "secret-text");
  ASSERT_TRUE(token) << token.error().text();
  const auto first = token->find('.');
  const auto second = token->find('.', first + 1);
  EXPECT_EQ(*base64url_decode(token->substr(0, first)), R"({"typ":"JWT","alg":"HS256"})");
  EXPECT_EQ(*base64url_decode(token->substr(first + 1, second - first - 1)),
            R"({"user_id":0,"username":"Android device","access_level":"local_network",)"
            R"("can_write":true,"scope":null,"device_id":"dev-9"})");
}

}  // namespace
}  // namespace varnica::services::access

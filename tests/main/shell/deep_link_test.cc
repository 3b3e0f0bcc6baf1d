/*
 * Checks that deep_link_addresses keeps, in their order, only the arguments whose scheme matches
 * without regard to case and is followed by a colon.
 */
#include "main/deep_link.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(DeepLink, FindsTheAddressesOfTheSchemeAmongTheArguments) {
  const std::vector<std::string> args = {
      "/usr/bin/novatrail_tessel_agent",
      "novatrail-tessel://open?flight=1",
      "--verbose",
      "NOVATRAIL-TESSEL:pair",
      "https://agent.novatrail.test/",
      "novatrail-tesselx://other",
      "novatrail-tessel",
  };
  // A longer scheme and the bare scheme name without a colon are both left out.
  EXPECT_EQ(
      deep_link_addresses(args, "novatrail-tessel"),
      (std::vector<std::string>{"novatrail-tessel://open?flight=1", "NOVATRAIL-TESSEL:pair"}));
  EXPECT_TRUE(deep_link_addresses({"/usr/bin/novatrail_tessel_agent"}, "novatrail-tessel").empty());
}

}  // namespace
}  // namespace tessel

/*
 * Tries sasPolicyToWrite by table: bit 1 is added to the value found, missing counting as 0;
 * nullopt means nothing to write.
 */
#include <gtest/gtest.h>

#include "service/sas.h"

namespace service {
namespace {

TEST(SASPolicy, ServicesAreAddedToWhatIsAllowed) {
  const struct {
    std::optional<uint32_t> found, written;
  } cases[] = {
      {std::nullopt, 1}, {0, 1}, {1, std::nullopt}, {2, 3}, {3, std::nullopt}, {7, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sasPolicyToWrite(c.found), c.written) << c.found.value_or(99);
}

}  // namespace
}  // namespace service

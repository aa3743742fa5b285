#include "src/ui/accept_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace varnolt::ui {
namespace {

TEST(AcceptsGzip, ReadsCodingsAndWeights) {
  struct Case {
    std::string header;
    bool gzip;
  };
  const Case cases[] = {
      {"", false},
      {"gzip", true},
      {"gzip, deflate, br", true},  // what browsers send
      {"deflate, br", false},
      {"GZip", true},
      {"x-gzip", true},
      {"  br ,\tgzip ; q=0.5 ", true},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip;Q=0.001", true},
      {"gzip;q=1.000", true},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},  // named: the star does not overrule it
      {"identity, *;q=0.2", true},
      {"gzip;q=2", false},  // not a weight: the entry counts as absent
      {"gzip;q=0.5x", false},
      {"gzipped", false},
      {",,", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.gzip) << '"' << c.header << '"';
}

}  // namespace
}  // namespace varnolt::ui

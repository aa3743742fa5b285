// libcurl is in memory only while a request holds it, and comes back for the next one.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "src/portal/curl_api.h"
#include "src/portal/curl_library.h"

namespace varnolt::portal {
namespace {

// Reads the kernel's own list of this process's mappings, so the answer doesn't depend on the
// lease code under test. The match stops at ".so", so a versioned name such as libcurl.so.4 counts
// too.
bool CurlMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libcurl.so") != std::string::npos) return true;
  }
  return false;
}

TEST(CurlLibrary, LoadedWhileLeasedAndUnloadedAfterTheLastLease) {
  ASSERT_FALSE(CurlMapped()) << "this test binary must not link libcurl itself";
  // Rounds after the first acquire again after a full unload.
  for (int round = 0; round < 3; ++round) {
    auto first = AcquireCurl();
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    auto second = AcquireCurl();
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(CurlMapped());
    // The handle must be freed while a lease is held, since the cleanup code lives in the library
    // itself.
    CURL* easy = (*first)->easy_init();
    ASSERT_NE(easy, nullptr);
    (*first)->easy_cleanup(easy);

    first->reset();
    EXPECT_TRUE(CurlMapped()) << "unloaded while a lease was still held";
    second->reset();
    EXPECT_FALSE(CurlMapped()) << "still loaded after the last lease, round " << round;
  }
}

TEST(CurlLibrary, LeasesFromManyThreadsAgree) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      // Each lease ends with its iteration, so loads and unloads can interleave across the
      // threads.
      for (int i = 0; i < 50; ++i) {
        auto lease = AcquireCurl();
        ASSERT_TRUE(lease.has_value());
        CURL* easy = (*lease)->easy_init();
        ASSERT_NE(easy, nullptr);
        (*lease)->easy_cleanup(easy);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Checked only after the joins, when no thread can still hold a lease.
  EXPECT_FALSE(CurlMapped());
}

}  // namespace
}  // namespace varnolt::portal

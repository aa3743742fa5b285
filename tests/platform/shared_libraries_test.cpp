// Libraries loaded on demand: in memory only while a lease holds them, a clear error naming what is
// missing, nothing left open by a load that failed half-way.
#include "src/platform/shared_libraries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "src/platform/posix/xcb_library.h"

namespace varnolt::platform {
namespace {

using ::testing::HasSubstr;

// A library this test binary does not link (TurboJPEG, which only the screen's encoder uses), so
// whether it is mapped tells whether the loader holds it.
constexpr const char* kProbeLibrary = "libturbojpeg.so.0";

bool Mapped(const std::string& file) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/" + file) != std::string::npos) return true;
  }
  return false;
}

struct ProbeApi {
  static constexpr const char* kName = "the probe";
  static constexpr const char* kSonames[] = {kProbeLibrary};
  void* (*init_compress)() = nullptr;
  void Bind(SymbolBinder& bind) { bind("tjInitCompress", init_compress); }
};

// The probe library, then one that is not installed anywhere.
struct MissingLibraryApi {
  static constexpr const char* kName = "the missing group";
  static constexpr const char* kSonames[] = {kProbeLibrary, "libvarnolt-not-installed.so.7"};
  void Bind(SymbolBinder&) {}
};

// The probe library, asked for a function it does not export.
struct MissingSymbolApi {
  static constexpr const char* kName = "the short library";
  static constexpr const char* kSonames[] = {kProbeLibrary};
  void* (*init_compress)() = nullptr;
  void (*absent)() = nullptr;
  void Bind(SymbolBinder& bind) {
    bind("tjInitCompress", init_compress);
    bind("varnolt_no_such_function", absent);
  }
};

TEST(SharedLibraries, LoadedWhileLeasedAndUnloadedAfterTheLastLease) {
  ASSERT_FALSE(Mapped(kProbeLibrary)) << "this test binary must not link " << kProbeLibrary;
  for (int round = 0; round < 3; ++round) {
    auto first = AcquireLibraries<ProbeApi>();
    ASSERT_TRUE(first.has_value()) << first.error();
    auto second = AcquireLibraries<ProbeApi>();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->get(), second->get());
    ASSERT_NE((*first)->init_compress, nullptr);
    EXPECT_TRUE(Mapped(kProbeLibrary));

    first->reset();
    EXPECT_TRUE(Mapped(kProbeLibrary)) << "unloaded while a lease was still held";
    second->reset();
    EXPECT_FALSE(Mapped(kProbeLibrary)) << "still loaded after the last lease, round " << round;
  }
}

TEST(SharedLibraries, AFailedLoadNamesWhatIsMissingAndLeavesNothingOpen) {
  ASSERT_FALSE(Mapped(kProbeLibrary));
  auto missing_library = AcquireLibraries<MissingLibraryApi>();
  ASSERT_FALSE(missing_library.has_value());
  EXPECT_THAT(missing_library.error(), HasSubstr("cannot load the missing group: libvarnolt-not-installed.so.7: "));
  auto missing_symbol = AcquireLibraries<MissingSymbolApi>();
  ASSERT_FALSE(missing_symbol.has_value());
  EXPECT_EQ(missing_symbol.error(), "cannot load the short library: the libraries found lack varnolt_no_such_function");
  EXPECT_FALSE(Mapped(kProbeLibrary)) << "a library opened before the failure stayed open";

  // A failure is not remembered: each call tries again, and a group that loads still does.
  EXPECT_FALSE(AcquireLibraries<MissingLibraryApi>().has_value());
  EXPECT_TRUE(AcquireLibraries<ProbeApi>().has_value());
  EXPECT_FALSE(Mapped(kProbeLibrary));
}

TEST(SharedLibraries, LeasesFromManyThreadsAgree) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) {
        auto lease = AcquireLibraries<ProbeApi>();
        ASSERT_TRUE(lease.has_value());
        EXPECT_NE((*lease)->init_compress, nullptr);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(Mapped(kProbeLibrary));
}

// Every entry the capture and the injection call is found in the installed XCB libraries: a name
// spelt wrong would fail only when a session opens the screen.
TEST(SharedLibraries, TheXcbTableBindsWhole) {
  auto xcb = AcquireXcb();
  ASSERT_TRUE(xcb.has_value()) << xcb.error();
  EXPECT_NE((*xcb)->connect, nullptr);
  EXPECT_NE((*xcb)->xfixes_get_cursor_image_cursor_image_length, nullptr);
  EXPECT_NE((*xcb)->test_id, nullptr);
}

}  // namespace
}  // namespace varnolt::platform

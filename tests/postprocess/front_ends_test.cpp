// One card, fed turned by 2 degrees, scanned with the same settings (the data source's defaults:
// 3.6 x 2.2 in at the border, 300 dpi, colour, straightened and cropped) through the TWAIN
// source's native transfer, `pelliton` and the SANE backend: the three images are the same
// pixels, and the card in them is straight and cut clear of the paper path.
//
// Each scan's sensor noise follows its scanner's count of scans, so each front end scans the
// first card of a virtual scanner folder of its own; the TWAIN source runs in a child process,
// as an application does, so that its device library is gone before the backend loads it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "child_process.h"  // tests/pelliton
#include "image_readers.h"  // tests/pelliton
#include "sample_card.h"
#include "sane_frontend.h"       // tests/sane_backend
#include "source_environment.h"  // tests/twain_source

namespace orvel::twain::testing {
namespace {

namespace fs = std::filesystem;

constexpr auto kLimit = std::chrono::seconds(120);

// An image as red, green, blue rows, top row first.
struct Rgb {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

class FrontEnds : public SourceTest {
 protected:
  // A virtual scanner folder with the sample card in its feeder, turned by 2 degrees.
  fs::path scannerWithTiltedCard(const std::string& name) {
    const fs::path dir = env_.root() / name;
    fs::create_directories(dir / "feeder");
    fs::create_directories(dir / "ejected");
    std::string error;
    EXPECT_TRUE(pelliton::writeCardFile((dir / "feeder" / "card.bmp").string(),
                                        pelliton::drawSampleCard(pelliton::CardSide::Front),
                                        &error))
        << error;
    std::ofstream(dir / "feeder" / "card.ini") << "[card]\nangle=2\noffset=0\n";
    return dir;
  }

  // The source, as an application: open, enable without a window, native transfer; the DIB
  // goes to `dibFile`. Runs in a child process; its exit status says how far it came.
  Rgb throughTheSource() {
    const fs::path dibFile = env_.root() / "native.dib";
    setenv("ORV450_VIRTUAL_SCANNER", scannerWithTiltedCard("source-scanner").c_str(), 1);
    const pid_t child = fork();
    if (child == 0) _exit(nativeTransferTo(dibFile));
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return readDib(dibFile);
  }

  static int nativeTransferTo(const fs::path& file) {
    ManagedApp app;
    if (app.open() != TWRC_SUCCESS) return 2;
    if (app.enable(0) != TWRC_SUCCESS) return 3;
    void* handle = nullptr;
    if (app.call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle) != TWRC_XFERDONE) return 4;
    const auto* b = static_cast<const std::uint8_t*>(handle);
    std::int32_t width = 0, height = 0;
    std::uint16_t bits = 0;
    std::memcpy(&width, b + 4, 4);
    std::memcpy(&height, b + 8, 4);
    std::memcpy(&bits, b + 14, 2);
    if (bits != 24) return 5;
    const std::size_t stride = ((static_cast<std::size_t>(width) * 24 + 31) / 32) * 4;
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(b),
               static_cast<std::streamsize>(40 + stride * height));
    std::free(handle);
    TW_PENDINGXFERS pending{};
    app.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
    app.disable();
    return app.close() == TWRC_SUCCESS ? 0 : 6;
  }

  // A 24-bit DIB (bottom-up blue, green, red rows) as RGB rows.
  static Rgb readDib(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
    Rgb image;
    if (b.size() < 40) return image;
    std::int32_t width = 0, height = 0;
    std::memcpy(&width, b.data() + 4, 4);
    std::memcpy(&height, b.data() + 8, 4);
    const std::size_t stride = ((static_cast<std::size_t>(width) * 24 + 31) / 32) * 4;
    if (width <= 0 || height <= 0 || b.size() < 40 + stride * height) return image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    for (std::int32_t y = height - 1; y >= 0; --y) {
      const std::uint8_t* row = b.data() + 40 + stride * y;
      for (std::int32_t x = 0; x < width; ++x)
        image.pixels.insert(image.pixels.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
    }
    return image;
  }

  Rgb throughPelliton() {
    const fs::path scanner = scannerWithTiltedCard("pelliton-scanner");
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
    for (const char* name : {"ORVEL_IPC_NAMESPACE", "ORVEL_COMMON_DIR", "ORVEL_SYSTEM_DIR",
                             "XDG_CONFIG_HOME", "TMPDIR"})
      environment.push_back(std::string(name) + "=" + std::getenv(name));
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      for (const char* prefix : {"ASAN_", "UBSAN_", "LSAN_"})
        if (entry.starts_with(prefix)) environment.push_back(entry);
    }
    const fs::path out = env_.root() / "pelliton.bmp";
    const auto run = pelliton::testing::runProcess(
        PELLITON_PROGRAM, {"scan", "-o", out.string(), "--virtual", scanner.string()}, environment,
        env_.root().string(), kLimit);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::string error;
    const auto images =
        pelliton::testing::loadImages(out.string(), pelliton::ImageFormat::Bmp, &error);
    Rgb image;
    if (images.size() != 1) {
      ADD_FAILURE() << error;
      return image;
    }
    image.width = images[0].page.width;
    image.height = images[0].page.height;
    image.pixels = images[0].page.pixels;
    return image;
  }

  Rgb throughSane() {
    setenv("ORV450_VIRTUAL_SCANNER", scannerWithTiltedCard("sane-scanner").c_str(), 1);
    std::string error;
    auto fe = sane::testing::Frontend::load(BACKEND_FILE, &error);
    Rgb image;
    if (!fe) {
      ADD_FAILURE() << error;
      return image;
    }
    SANE_Handle h = nullptr;
    EXPECT_EQ(fe->open("pelliton:virtual", &h), SANE_STATUS_GOOD);
    if (h == nullptr) return image;
    // The data source's area: a business card, 3.6 x 2.2 in at the border.
    EXPECT_EQ(fe->setWord(h, "br-x", SANE_FIX(3.6 * 25.4)), SANE_STATUS_GOOD);
    EXPECT_EQ(fe->setWord(h, "br-y", SANE_FIX(2.2 * 25.4)), SANE_STATUS_GOOD);
    EXPECT_EQ(fe->backend().start(h), SANE_STATUS_GOOD);
    SANE_Parameters p{};
    EXPECT_EQ(fe->backend().get_parameters(h, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(fe->readAll(h, image.pixels), SANE_STATUS_EOF);
    image.width = static_cast<std::uint32_t>(p.pixels_per_line);
    image.height = static_cast<std::uint32_t>(p.lines);
    EXPECT_EQ(image.pixels.size(), std::size_t{image.width} * image.height * 3)
        << "the parameters after sane_start were the page's";
    fe->backend().cancel(h);
    fe->backend().close(h);
    return image;
  }
};

// The row where the card's dark header band gives way to its light face, at column x.
std::uint32_t headerEnd(const Rgb& image, std::uint32_t x) {
  for (std::uint32_t y = 5; y < image.height; ++y) {
    const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 3;
    if (p[0] > 180 && p[1] > 180 && p[2] > 180) return y;
  }
  return image.height;
}

TEST_F(FrontEnds, OneTiltedCardGivesTheSamePixelsThroughTheSourcePellitonAndSane) {
  const Rgb source = throughTheSource();
  const Rgb tool = throughPelliton();
  const Rgb sane = throughSane();
  ASSERT_GT(source.width, 0u);
  // Straightened and cropped: the 3.5 x 2 in card at 300 dpi, not the 3.57 x 2.12 in its turn
  // spans on the paper path.
  EXPECT_NEAR(source.width, 1050, 8);
  EXPECT_NEAR(source.height, 600, 8);
  // Straight: the header band ends on the same row across the card, right of its lettering
  // (turned by 2 degrees it would fall by 13 rows over these 370 columns).
  const std::uint32_t left = headerEnd(source, 650);
  const std::uint32_t right = headerEnd(source, source.width - 30);
  EXPECT_LT(left, source.height / 3);
  EXPECT_NEAR(static_cast<double>(left), static_cast<double>(right), 2.0);
  EXPECT_EQ(tool.width, source.width);
  EXPECT_EQ(tool.height, source.height);
  EXPECT_TRUE(tool.pixels == source.pixels) << "pelliton's image differs from the source's";
  EXPECT_EQ(sane.width, source.width);
  EXPECT_EQ(sane.height, source.height);
  EXPECT_TRUE(sane.pixels == source.pixels) << "the SANE backend's image differs from the source's";
}

}  // namespace
}  // namespace orvel::twain::testing

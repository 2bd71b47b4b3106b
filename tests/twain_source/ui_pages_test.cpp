// The settings window's preview, area selection, duplex and barcode pages and calibration
// reminder, as widgets without a display, on the virtual scanner through the real device
// library. The message boxes are answered through the source's message-box seam.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <deque>
#include <functional>

#include "card_feeder.h"
#include "core/data_source.h"
#include "core/message_box.h"
#include "orvel/imaging/bmp_file.h"
#include "source_environment.h"
#include "ui/barcode_page.h"
#include "ui/calibrate_dialog.h"
#include "ui/duplex_page.h"
#include "ui/page_pictures.h"
#include "ui/page_services.h"
#include "ui/preview_dialog.h"
#include "ui/select_rect.h"

namespace orvel::twain::testing {
namespace {

using ui::PixelRect;
using ui::Zone;

// Builds one QApplication on the first call and returns it on every later call. argc and argv are
// static because QApplication keeps referring to them for as long as it lives. The platform is set
// to offscreen before construction so the widgets work without a display. The object is
// heap-allocated and never deleted, so it outlives every test.
QApplication& application() {
  static int argc = 1;
  static char name[] = "orv_cardsource_ui_test";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// ---- geometry -----------------------------------------------------------------------------

// The bed 4.10 x 9.00 in shown in a frame of 270 x 593 inner pixels.
const ui::BedScale kScale{410, 900, 270, 593};

// The area {50, 0, 410, 220} converts at 270/410 pixel per unit: left 50 becomes 32.9, truncated
// to 32, and right 410 becomes 270. Each move case must keep the 360 x 220 size and stay within
// the 410 bed. The new left must land within 2 units of the moved pixel edge converted back.
TEST(SelectionGeometry, AreaAgainstTheBorderMapsToTheFrameAndAMoveKeepsItsSize) {
  const PreviewArea area{50, 0, 410, 220};
  const PixelRect start = ui::toPixels(area, kScale);
  EXPECT_EQ(start.left, 32);
  EXPECT_EQ(start.right, 270);

  // One whole-area move, in frame pixels. dx and dy are added to both edges, so the pixel size
  // never changes.
  struct Case {
    const char* what;
    int dx, dy;
  };
  for (const Case& c : {Case{"left", -17, 0}, Case{"left and down", -31, 44},
                        Case{"left by one", -1, 0}, Case{"down only", 0, 9}}) {
    PixelRect moved = start;
    moved.left += c.dx;
    moved.right += c.dx;
    moved.top += c.dy;
    moved.bottom += c.dy;
    const PreviewArea a = ui::acceptedArea(area, start, moved, kScale);
    EXPECT_EQ(a.right - a.left, 360) << c.what;
    EXPECT_EQ(a.bottom - a.top, 220) << c.what;
    EXPECT_LE(a.right, 410) << c.what;
    EXPECT_NEAR(a.left, kScale.toUnitsX(moved.left), 2) << c.what;
  }
  // Not moved at all: the area stays as it was, not as the truncated pixels say.
  EXPECT_EQ(ui::acceptedArea(area, start, start, kScale).left, 50);
  // Resized: the pixels converted.
  PixelRect wider = start;
  // Only the left edge changes, so this is a resize. Pixel 10 converts to 10 * 410 / 270 = 15, and
  // the untouched right edge at pixel 270 converts back to the full 410.
  wider.left = 10;
  const PreviewArea a = ui::acceptedArea(area, start, wider, kScale);
  EXPECT_EQ(a.left, 10 * 410 / 270);
  EXPECT_EQ(a.right, 410);
}

// The selection runs from (40, 30) to (140, 90). The hit cases fix the width of the grab band:
// (144, 60) still takes the right edge, but (145, 60) is outside. A point 5 px left of the left
// edge still takes the left edge. A corner point must win over the two edges that meet there.
TEST(SelectionGeometry, ZonesAreFoundInTheirOrderAndDragsKeepTheLimits) {
  const PixelRect s{40, 30, 140, 90};
  struct Hit {
    QPoint at;
    Zone zone;
  };
  for (const Hit& h :
       {Hit{{140, 30}, Zone::TopRight}, Hit{{144, 60}, Zone::Right},
        Hit{{136, 86}, Zone::BottomRight}, Hit{{90, 94}, Zone::Bottom},
        Hit{{40, 90}, Zone::BottomLeft}, Hit{{35, 60}, Zone::Left}, Hit{{44, 34}, Zone::TopLeft},
        Hit{{90, 26}, Zone::Top}, Hit{{70, 50}, Zone::Inside}, Hit{{20, 50}, Zone::None},
        Hit{{145, 60}, Zone::None}})
    EXPECT_EQ(ui::hitZone(s, h.at), h.zone) << h.at.x() << "," << h.at.y();

  // One drag of a single zone. `to` is the pointer position. `last` is the previous position, and
  // only whole-area moves use it, moving by to - last. `expected` is the rectangle after the
  // limits of a 200 x 150 frame.
  struct Drag {
    const char* what;
    Zone zone;
    QPoint to, last;
    PixelRect expected;
  };
  // Worked limits. The right edge dragged to x 0 stops at 40 + 25 = 65, and the bottom dragged
  // above the top stops at 30 + 25 = 55, so the width and height never drop below 25. (80, 55) -
  // (70, 60) moves everything by (10, -5). A move that would push left to -30 is clamped at 0 and
  // keeps the width of 100. A move far to the bottom-right stops at 200 x 150 and keeps the size
  // of 100 x 60.
  const Drag drags[] = {
      {"right edge far left stops 25 px right of the left",
       Zone::Right,
       {0, 60},
       {},
       {40, 30, 65, 90}},
      {"right edge beyond the frame", Zone::Right, {400, 60}, {}, {40, 30, 200, 90}},
      {"top-left corner out of the frame", Zone::TopLeft, {-9, -9}, {}, {0, 0, 140, 90}},
      {"bottom edge past the top", Zone::Bottom, {0, 5}, {}, {40, 30, 140, 55}},
      {"bottom-left corner", Zone::BottomLeft, {60, 120}, {}, {60, 30, 140, 120}},
      {"whole rectangle by (10, -5)", Zone::Inside, {80, 55}, {70, 60}, {50, 25, 150, 85}},
      {"whole rectangle into the left edge", Zone::Inside, {0, 60}, {70, 60}, {0, 30, 100, 90}},
      {"whole rectangle into the bottom-right",
       Zone::Inside,
       {500, 500},
       {70, 60},
       {100, 90, 200, 150}},
  };
  // 200 and 150 are the frame's inner width and height, the bounds every drag is clamped to.
  for (const Drag& d : drags)
    EXPECT_EQ(ui::dragSelection(s, d.zone, d.to, d.last, 200, 150), d.expected) << d.what;
}

// ---- widgets on the virtual scanner -------------------------------------------------------

class UiPagesTest : public SourceTest {
 protected:
  // Every test gets the offscreen application. The fixture's message-box handler is installed and
  // the one it replaces is kept for the destructor. DeSkew is written as 0 before any source is
  // opened.
  UiPagesTest() {
    application();
    previous_ = setMessageBoxHandler({&UiPagesTest::answer, this});
    writeSetting("Parameter", "DeSkew", 0);
  }
  // The source is destroyed first, while `answer` is still the handler, and only then is the
  // earlier handler put back.
  ~UiPagesTest() override {
    source_.reset();
    setMessageBoxHandler(previous_);
  }

  // A plain function with a context pointer, as the message-box seam takes it. Each box is
  // recorded as "[caption] text". Queued answers are handed out in order, and once the queue is
  // empty every box gets its own default answer.
  static BoxAnswer answer(const BoxRequest& r, void* self) {
    auto* t = static_cast<UiPagesTest*>(self);
    t->shown_.push_back("[" + std::string(r.caption) + "] " + std::string(r.text));
    if (t->answers_.empty()) return r.defaultAnswer;
    const BoxAnswer a = t->answers_.front();
    t->answers_.pop_front();
    return a;
  }

  // Sends one TWAIN triplet to the source as the application `app_`. It needs open() first,
  // because source_ is null until then.
  TW_UINT16 call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return source_->entry(&app_, dg, dat, msg, data);
  }
  // Opens the source and loads its settings, as the settings page does when it comes up.
  void open() {
    // A fresh source for each open(). The ASSERTs return from this void function on failure, so
    // the settings are loaded only when a device was opened. Settings come first and the
    // correction tables are rebuilt from them after.
    source_ = std::make_unique<DataSource>();
    app_.Id = 5;
    app_.ProtocolMajor = 2;
    TW_IDENTITY ds{};
    ASSERT_EQ(call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &ds), TWRC_SUCCESS);
    ASSERT_NE(source_->device(), nullptr);
    LoadScanSettings(source_->settings(), source_->device()->GetScannerAbility);
    RebuildCorrectionTables(source_->settings(), source_->device()->CreateGammaTable);
  }
  // What the settings page does after the area selection: store its controls.
  void saveAsThePage() {
    // The paper size is taken from the current settings, so an area the selection made custom
    // stays custom. The other choices are fixed at 300 dpi, truecolor and out type 0.
    DialogChoices choices;
    choices.paperSize = source_->settings().scan.ScanSize;
    choices.resolution = 300;
    choices.imageType = ImageType::Truecolor;
    choices.outType = 0;
    SaveDialogSettings(source_->settings(), source_->device()->GetScannerAbility, choices);
  }

  // Runs `act` on the modal dialog that the code under test opens next.
  static void onModal(std::function<void(QWidget*)> act) {
    // The dialog's exec blocks the test, so this must be set up before the call that opens it. The
    // timer then fires from inside the modal event loop every 5 ms until a modal widget exists. It
    // stops and schedules its own deletion before running `act`, so `act` runs once.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr) return;
      timer->stop();
      timer->deleteLater();
      act(modal);
    });
    timer->start(5);
  }

  // source_ stays null until open(). answers_ is consumed from the front by answer(), and shown_
  // grows by one entry for each box shown.
  std::unique_ptr<DataSource> source_;
  TW_IDENTITY app_{};
  BoxHook previous_;
  std::vector<std::string> shown_;
  std::deque<BoxAnswer> answers_;
};

// A move with no button down, sent straight to the widget. The frame uses it to pick the zone and
// cursor before a press.
void hover(QWidget* w, QPoint p) {
  QMouseEvent e(QEvent::MouseMove, p, w->mapToGlobal(p), Qt::NoButton, Qt::NoButton,
                Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

// A drag as a hand makes it: over the point, press, a few moves, release.
void drag(QWidget* w, QPoint from, QPoint to, int steps = 6) {
  // Hovering first makes the press start from the zone under `from`.
  hover(w, from);
  QTest::mousePress(w, Qt::LeftButton, {}, from);
  // QPoint division rounds. For from (0, 0) to (-20, 10) in 6 steps, the first move goes to (-3,
  // 2), and step 6 lands exactly on `to`.
  for (int i = 1; i <= steps; ++i) QTest::mouseMove(w, from + (to - from) * i / steps);
  QTest::mouseRelease(w, Qt::LeftButton, {}, to);
}

// QRect's right and bottom are inclusive, so both loops use <=. An empty rectangle gives 0 instead
// of a division by zero.
double meanLevel(const QImage& image, const QRect& r) {
  double sum = 0;
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x, ++n) sum += qGray(image.pixel(x, y));
  return n ? sum / n : 0;
}

// The preview covers the whole bed at 75 dpi. 410 * 75 / 100 truncates to 307 columns and 900 * 75
// / 100 gives 675 rows, in 24-bit colour.
TEST_F(UiPagesTest, PreviewShowsTheCardAgainstTheRightHandBorder) {
  feedCard(env_.scannerDir(), "a");
  open();
  ASSERT_TRUE(ui::PreviewScan(*source_));
  const auto file = ui::previewFilePath();
  ASSERT_TRUE(file);
  imaging::BmpFile bmp;
  ASSERT_TRUE(bmp.Open(*file));
  EXPECT_EQ(bmp.width(), 410 * 75 / 100);
  EXPECT_EQ(bmp.height(), 900 * 75 / 100);
  EXPECT_EQ(bmp.bitsPerPixel(), 24);
  bmp.Close();

  ui::CSelectRect dialog(nullptr, source_->settings(),
                         readAbility(source_->device()->GetScannerAbility), *file);
  dialog.show();
  ui::PreviewFrame* frame = dialog.frame();
  ASSERT_TRUE(frame->hasImage());
  const QImage shown = frame->grab().toImage();
  const ui::BedScale& s = dialog.scale();
  // The sample card is 3.5 x 2 in and lies against the right-hand border, top first.
  auto inner = [&](int left, int top, int right, int bottom) {
    // Turns a rectangle in 1/100 inch into pixels of the grabbed frame, using the dialog's own
    // scale. Only the top-left corner is shifted by one pixel.
    return QRect(QPoint(1 + s.toPixelsX(left), 1 + s.toPixelsY(top)),
                 QPoint(s.toPixelsX(right), s.toPixelsY(bottom)));
  };
  // A 3.5 x 2 in card against the 410 border spans 60 to 410 across and 0 to 200 down. The sampled
  // rectangles stay well inside the card, beside it at 5 to 50, and below it from 300.
  const double card = meanLevel(shown, inner(75, 20, 395, 180));
  const double bedBeside = meanLevel(shown, inner(5, 20, 50, 180));
  const double bedBelow = meanLevel(shown, inner(75, 300, 395, 800));
  EXPECT_GT(card, 150) << "the card";
  EXPECT_LT(bedBeside, 60) << "the empty bed left of the card";
  EXPECT_LT(bedBelow, 60) << "the empty bed below it";

  // The scaled preview is made once per frame size, not per mouse move.
  const int scalings = frame->scaleCount();
  EXPECT_EQ(scalings, 1);
  const PixelRect start = frame->selection();
  for (int i = 0; i < 3; ++i)
    drag(frame, {start.left + 30, start.top + 30}, {start.left, start.top + 40});
  frame->grab();
  EXPECT_EQ(frame->scaleCount(), scalings);
}

// Two cards are queued: the preview takes "a" and the scan that follows takes "b". A left of 50
// means an area 360 units wide that ends at the bed's right border, 410.
TEST_F(UiPagesTest, DraggedAndResizedAreaIsStoredMirroredAndScanned) {
  writeSetting("Parameter", "Crop", 0);
  feedCard(env_.scannerDir(), "a");  // the preview
  feedCard(env_.scannerDir(), "b");  // the scan
  open();
  ASSERT_EQ(source_->settings().preview.left, 50);  // 3.60 in against the border

  PixelRect moved, resized;
  // Runs inside RunPreview's modal area selection. It moves the area, drags its left edge past the
  // frame and sets its right edge at 150 units, then accepts with the button named "1".
  onModal([&](QWidget* modal) {
    auto* dialog = qobject_cast<ui::CSelectRect*>(modal);
    ASSERT_NE(dialog, nullptr);
    ui::PreviewFrame* frame = dialog->frame();
    ASSERT_TRUE(frame->hasImage());
    auto* widthField = dialog->findChild<QLineEdit*>(QStringLiteral("1085"));
    EXPECT_EQ(widthField->text(), QStringLiteral("3.60"));
    // Move the whole area 20 pixels left and 10 down: its size stays.
    const PixelRect s = frame->selection();
    drag(frame, {(s.left + s.right) / 2, (s.top + s.bottom) / 2},
         {(s.left + s.right) / 2 - 20, (s.top + s.bottom) / 2 + 10});
    moved = frame->selection();
    EXPECT_EQ(moved.width(), s.width());
    EXPECT_EQ(widthField->text(), QStringLiteral("3.60"));
    // Then its left edge to the bed's far edge and its right edge to 1.5 in.
    drag(frame, {moved.left, (moved.top + moved.bottom) / 2},
         {-30, (moved.top + moved.bottom) / 2});
    const PixelRect now = frame->selection();
    drag(frame, {now.right, (now.top + now.bottom) / 2},
         {dialog->scale().toPixelsX(150), (now.top + now.bottom) / 2});
    resized = frame->selection();
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("1")), Qt::LeftButton);
  });
  // With no answers queued, the "place a card" box gets its default answer, so the preview scan
  // runs before the selection opens.
  ASSERT_TRUE(ui::RunPreview(nullptr, *source_, ui::PreviewStart::Preview));
  EXPECT_THAT(shown_, ::testing::ElementsAre(
                          "[] To scan a preview image, place a card on the scanner now.\nThen "
                          "click OK to continue."));
  EXPECT_EQ(source_->job().gBusy, 0);
  EXPECT_EQ(resized.left, 0);
  // Only horizontal edges were dragged after the move, so the top from the move is kept.
  EXPECT_EQ(resized.top, moved.top);

  // The new area in 1/100 inch, and on the device measured from the other side.
  const PreviewArea& a = source_->settings().preview;
  // Pixel 0 converts to exactly 0. The right edge comes back from pixels and may be off by a unit
  // or two. The move 10 px down left the top above 0.
  EXPECT_EQ(a.left, 0);
  EXPECT_NEAR(a.right, 150, 2);
  EXPECT_EQ(a.bottom - a.top, 220);  // the height was never changed
  EXPECT_GT(a.top, 0);
  EXPECT_EQ(source_->settings().scan.ScanSize, kSizeCustom);

  saveAsThePage();
  // The device measures from the other side of the bed, and its width is rounded up to an even
  // count. For left 0 and right 150, the width stays 150 ((151 / 2) * 2), Left is 410 - 150 = 260
  // and Right is 410. A width of 149 would also be stored as 150.
  const int32_t deviceLeft = 410 - a.right;
  const int32_t deviceWidth = ((a.right - a.left + 1) / 2) * 2;
  EXPECT_EQ(settingsInt("UserArea", "Left"), deviceLeft);
  EXPECT_EQ(settingsInt("UserArea", "Right"), deviceLeft + deviceWidth);
  EXPECT_EQ(settingsInt("UserArea", "Top"), a.top);
  EXPECT_EQ(settingsInt("Parameter", "ScanSize"), kSizeCustom);

  // The next scan covers that area: the bed's far part is empty, the card begins 0.60 in from
  // the far edge (a 3.5 in card against the 4.10 in bed's border).
  TW_USERINTERFACE noWindow{};
  // A zeroed TW_USERINTERFACE asks for the scan with no window shown.
  ASSERT_EQ(call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &noWindow), TWRC_SUCCESS);
  TW_IMAGEINFO info{};
  ASSERT_EQ(call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
  // At 300 dpi, a device width of 150 gives 450 pixels and the 220-unit height gives 660 rows.
  EXPECT_EQ(info.ImageWidth, deviceWidth * 300 / 100);
  EXPECT_EQ(info.ImageLength, 220 * 300 / 100);
  ASSERT_GE(source_->job().gImageCount, 1);
  imaging::BmpFile scan;
  ASSERT_TRUE(scan.Open(source_->job().gImagePathName[0]));
  const int32_t w = scan.width();
  // The buffer holds every row at once. The read must report all rows.
  std::vector<uint8_t> rows(scan.pixelRowBytes() * static_cast<std::size_t>(scan.height()));
  ASSERT_EQ(scan.ReadPixelRows(0, scan.height(), rows), static_cast<uint32_t>(scan.height()));
  // Columns of the card's first 1.3 in rows (the card may start below the area's top).
  auto column = [&](int x) {
    double sum = 0;
    const int rowsToRead = std::min(scan.height(), 100);
    for (int y = 0; y < rowsToRead; ++y) sum += rows[y * scan.pixelRowBytes() + 3 * x + 1];
    return sum / rowsToRead;
  };
  // With the area's left at 0, the card's edge at 60 units lies 60 * 300 / 100 = 180 pixels into
  // the image.
  const int cardStart = (60 - a.left) * 300 / 100;  // 0.60 in from the bed's far edge
  auto mean = [&](int from, int to) {
    double sum = 0;
    for (int x = from; x < to; ++x) sum += column(x);
    return sum / (to - from);
  };
  // Keeps both means meaningful. Each mean skips 10 columns on its side of the expected edge.
  ASSERT_GT(w, cardStart + 40);
  EXPECT_LT(mean(0, cardStart - 10), 60) << "empty bed at the area's left";
  EXPECT_GT(mean(cardStart + 10, w), 120) << "the card at its right";
  // Scans from the left for the first column whose mean reaches 80.
  int edge = 0;
  while (edge < w && column(edge) < 80) ++edge;
  EXPECT_NEAR(edge, cardStart, 6) << "where the card begins";
}

// Each case answers No to the preview question, so only the area selection runs, starting from the
// stored area. Cancel must return false and leave the area and the business landscape preset
// alone. A move keeps the preset and the size. A resize switches to the custom size.
TEST_F(UiPagesTest, CancelAfterDraggingLeavesAreaAndSizeAndAMoveKeepsThePreset) {
  open();
  const PreviewArea before = source_->settings().preview;
  const int32_t size = source_->settings().scan.ScanSize;
  ASSERT_EQ(size, kSizeBusinessLandscape);

  struct Case {
    const char* what;
    bool accept;
    bool resize;
    bool expectResult;
    int32_t expectSize;
  };
  for (const Case& c : {Case{"cancel after a resize", false, true, false, kSizeBusinessLandscape},
                        Case{"moved only", true, false, true, kSizeBusinessLandscape},
                        Case{"resized", true, true, true, kSizeCustom}}) {
    // A case changes the settings, so each case starts again from the same area and preset.
    source_->settings().preview = before;
    source_->settings().scan.ScanSize = size;
    answers_ = {BoxAnswer::No};  // no new preview: the area selection alone
    onModal([&](QWidget* modal) {
      auto* dialog = qobject_cast<ui::CSelectRect*>(modal);
      ASSERT_NE(dialog, nullptr);
      ui::PreviewFrame* frame = dialog->frame();
      const PixelRect s = frame->selection();
      // Dragging the bottom-right corner 15 px left and 40 px down makes the area narrower and
      // taller. Dragging from inside moves it left and down with its size unchanged.
      if (c.resize)
        drag(frame, {s.right, s.bottom}, {s.right - 15, s.bottom + 40});
      else
        drag(frame, {s.left + 20, s.top + 20}, {s.left + 5, s.top + 60});
      // "1" accepts and "2" cancels.
      QTest::mouseClick(dialog->findChild<QPushButton*>(QString::fromLatin1(c.accept ? "1" : "2")),
                        Qt::LeftButton);
    });
    // Cleared so that each case sees only its own single question box.
    shown_.clear();
    EXPECT_EQ(ui::RunPreview(nullptr, *source_, ui::PreviewStart::PaperSize), c.expectResult)
        << c.what;
    EXPECT_THAT(shown_, ::testing::ElementsAre("[] Would you like to scan a preview image?"));
    EXPECT_EQ(source_->settings().scan.ScanSize, c.expectSize) << c.what;
    const PreviewArea& a = source_->settings().preview;
    if (!c.accept) {
      EXPECT_EQ(a.left, before.left);
      EXPECT_EQ(a.top, before.top);
      EXPECT_EQ(a.right, before.right);
      EXPECT_EQ(a.bottom, before.bottom);
    } else if (!c.resize) {
      EXPECT_EQ(a.right - a.left, 360) << c.what;
      EXPECT_EQ(a.bottom - a.top, 220) << c.what;
      EXPECT_LT(a.left, before.left) << c.what;
      EXPECT_GT(a.top, before.top) << c.what;
    } else {
      EXPECT_LT(a.right - a.left, 360) << c.what;
      EXPECT_GT(a.bottom - a.top, 220) << c.what;
    }
  }
}

TEST_F(UiPagesTest, KeyboardMovesAndResizesTheArea) {
  open();
  // No ability and no preview file, so the frame has no image to show.
  ui::CSelectRect dialog(nullptr, source_->settings(), readAbility(nullptr), "");
  ui::PreviewFrame* frame = dialog.frame();
  EXPECT_FALSE(frame->hasImage());  // no preview yet: a grey frame
  const PixelRect s = frame->selection();
  // A plain arrow moves the whole area one pixel. Shift with an arrow moves only the right or
  // bottom edge, so shift+left narrows and shift+down lengthens.
  QTest::keyClick(frame, Qt::Key_Left);
  QTest::keyClick(frame, Qt::Key_Down);
  EXPECT_EQ(frame->selection(), (PixelRect{s.left - 1, s.top + 1, s.right - 1, s.bottom + 1}));
  QTest::keyClick(frame, Qt::Key_Left, Qt::ShiftModifier);
  QTest::keyClick(frame, Qt::Key_Down, Qt::ShiftModifier);
  EXPECT_EQ(frame->selection(), (PixelRect{s.left - 1, s.top + 1, s.right - 2, s.bottom + 2}));
  // Against the border the area does not move any further right.
  for (int i = 0; i < 5; ++i) QTest::keyClick(frame, Qt::Key_Right);
  EXPECT_EQ(frame->selection().right, frame->innerWidth());
}

// Each zone has its own pointer. The two diagonals pair opposite corners: top-right and
// bottom-left share one, top-left and bottom-right the other. The edges get horizontal or vertical
// arrows, inside gets the four-way arrow, and outside the selection gets the plain arrow.
TEST_F(UiPagesTest, ThePointerShowsWhatADragWouldDo) {
  open();
  ui::CSelectRect dialog(nullptr, source_->settings(), readAbility(nullptr), "");
  ui::PreviewFrame* frame = dialog.frame();
  const PixelRect s = frame->selection();
  struct Case {
    Zone zone;
    Qt::CursorShape shape;
  };
  for (const Case& c :
       {Case{Zone::TopRight, Qt::SizeBDiagCursor}, Case{Zone::Right, Qt::SizeHorCursor},
        Case{Zone::BottomRight, Qt::SizeFDiagCursor}, Case{Zone::Bottom, Qt::SizeVerCursor},
        Case{Zone::BottomLeft, Qt::SizeBDiagCursor}, Case{Zone::Left, Qt::SizeHorCursor},
        Case{Zone::TopLeft, Qt::SizeFDiagCursor}, Case{Zone::Top, Qt::SizeVerCursor},
        Case{Zone::Inside, Qt::SizeAllCursor}}) {
    // zonePoint supplies a point inside each zone. The hover alone updates zone() and the cursor.
    hover(frame, ui::zonePoint(s, c.zone));
    EXPECT_EQ(frame->zone(), c.zone);
    EXPECT_EQ(frame->cursor().shape(), c.shape) << static_cast<int>(c.zone);
  }
  // A point diagonally beyond the bottom-left corner, far from every edge.
  hover(frame, {s.left - 20, s.bottom + 20});
  EXPECT_EQ(frame->zone(), Zone::None);
  EXPECT_EQ(frame->cursor().shape(), Qt::ArrowCursor);
}

// The preview parameters cover the whole bed from the ability at 75 dpi, in 24-bit colour, with
// neutral tables. The edge skips are read from the settings and default to 0. XDG_CONFIG_HOME
// points into the test environment before any setting is written, so this test's file stays in
// that folder.
TEST(PreviewRecord, WholeBedAt75DpiWithTheFilesEdgeSkipsOrNone) {
  device::TestEnvironment env("ui-record");
  const auto config = env.root() / "config";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ScannerAbility ability{};
  ability.maxWidth = 410;
  ability.maxLength = 900;
  ScanParameter p = ui::previewParameter(ability);
  EXPECT_EQ(p.width, 410);
  EXPECT_EQ(p.height, 900);
  EXPECT_EQ(p.xDpi, 75);
  EXPECT_EQ(p.yDpi, 75);
  EXPECT_EQ(p.mode, QDX450_MODE_COLOR);
  EXPECT_EQ(p.bitsPerPixel, 24);
  EXPECT_EQ(p.green.gamma, 100);
  EXPECT_EQ(p.blue.highlight, 255);
  EXPECT_EQ(p.trimEdge, 1);
  EXPECT_EQ(p.leftSkip, 0);  // a scan's default is 40
  EXPECT_EQ(p.rightSkip, 0);
  EXPECT_EQ(p.scanSpeed, 5400);
  // Values written to the file replace the 0 defaults on the next call.
  WriteSettingInt("Parameter", "leftSkip", 12);
  WriteSettingInt("Parameter", "rightSkip", 34);
  p = ui::previewParameter(ability);
  EXPECT_EQ(p.leftSkip, 12);
  EXPECT_EQ(p.rightSkip, 34);
}

// Two pixels go through three tables: red inverted, green halved plus 70, and blue unchanged. At
// 24 bits, red 10 becomes 245 and 200 becomes 55, green 100 becomes 120 and 150 becomes 145, and
// blue stays 200 and 20.
TEST(PreviewDisplay, TheImageTypeAndTablesDecideWhatIsShown) {
  QImage preview(2, 1, QImage::Format_RGB888);
  preview.setPixel(0, 0, qRgb(10, 100, 200));
  preview.setPixel(1, 0, qRgb(200, 150, 20));
  CorrectionTables tables{};
  for (int i = 0; i < 256; ++i) {
    tables[0][i] = static_cast<uint8_t>(255 - i);  // red inverted
    tables[1][i] = static_cast<uint8_t>(i / 2 + 70);
    tables[2][i] = static_cast<uint8_t>(i);
  }
  struct Case {
    int bits;
    QRgb first, second;
  };
  // Green 100 -> 120 and 150 -> 145: both dark in black and white except above 127.
  for (const Case& c : {Case{24, qRgb(245, 120, 200), qRgb(55, 145, 20)},
                        Case{8, qRgb(120, 120, 120), qRgb(145, 145, 145)},
                        Case{1, qRgb(0, 0, 0), qRgb(255, 255, 255)}}) {
    const QImage shown = ui::displayForm(preview, tables, c.bits);
    // QImage::pixel returns ARGB, so the expected colours get an opaque alpha.
    EXPECT_EQ(shown.pixel(0, 0), c.first | 0xff000000u) << c.bits;
    EXPECT_EQ(shown.pixel(1, 0), c.second | 0xff000000u) << c.bits;
  }
}

// ---- duplex page --------------------------------------------------------------------------

TEST_F(UiPagesTest, DuplexRadiosShowAndSetDuplexMode) {
  // Modes 0 and 7 both show radio 1076. The radios are checked from the mode read when the page is
  // created, so a new page is built for each mode.
  open();
  struct Case {
    int32_t mode;
    int radio;
  };
  const Case cases[] = {{1, 1077}, {3, 1078}, {2, 1079}, {4, 1080}, {0, 1076}, {7, 1076}};
  for (const Case& c : cases) {
    source_->settings().scan.DuplexMode = c.mode;
    std::unique_ptr<QWidget> page(ui::CreateDuplexPage(nullptr, *source_));
    page->show();
    for (int id : {1076, 1077, 1078, 1079, 1080}) {
      auto* radio = page->findChild<QRadioButton*>(QString::number(id));
      ASSERT_NE(radio, nullptr) << id;
      EXPECT_EQ(radio->isChecked(), id == c.radio) << "mode " << c.mode << " radio " << id;
    }
  }
  // On one page, a click on each radio writes its mode both to the settings and to the file. Mode
  // 7 is skipped because radio 1076 writes 0.
  std::unique_ptr<QWidget> page(ui::CreateDuplexPage(nullptr, *source_));
  for (const Case& c : cases) {
    if (c.mode == 7) continue;
    QTest::mouseClick(page->findChild<QRadioButton*>(QString::number(c.radio)), Qt::LeftButton);
    EXPECT_EQ(source_->settings().scan.DuplexMode, c.mode) << c.radio;
    EXPECT_EQ(settingsInt("Parameter", "DuplexMode"), c.mode) << c.radio;
  }
  // The pictures select their radios too.
  auto* picture = page->findChild<QLabel*>(QStringLiteral("109"));
  ASSERT_NE(picture, nullptr);
  QTest::mouseClick(picture, Qt::LeftButton);
  EXPECT_EQ(settingsInt("Parameter", "DuplexMode"), 3);
}

// ---- calibration reminder -----------------------------------------------------------------

struct ReminderView {
  // Read-only access to the reminder's labels and buttons, found by their numeric object names.
  ui::CCalibrateDlg& dialog;
  QString first() const { return dialog.findChild<QLabel*>(QStringLiteral("1079"))->text(); }
  QString second() const { return dialog.findChild<QLabel*>(QStringLiteral("1080"))->text(); }
  QPushButton* ok() const { return dialog.findChild<QPushButton*>(QStringLiteral("1")); }
  QPushButton* cancel() const { return dialog.findChild<QPushButton*>(QStringLiteral("2")); }
  // Presses OK and, when that calibrates, waits for the end (the device library needs a while).
  void pressOk() const {
    // The spy exists before the click, so a finish signalled during the click is still caught.
    QSignalSpy finished(&dialog, &ui::CCalibrateDlg::calibrationFinished);
    // Only the Asking state calibrates on OK. In Failed the button retries, and in Done it closes.
    const bool calibrates = dialog.state() == ui::CCalibrateDlg::Asking;
    QTest::mouseClick(ok(), Qt::LeftButton);
    if (calibrates) {
      EXPECT_FALSE(ok()->isEnabled()) << "no second press while calibrating";
      // Runs the event loop for up to two minutes until the calibration reports its end.
      ASSERT_TRUE(finished.wait(120000));
    }
  }
};

// Takes the length from the view, so the text needs no terminating NUL.
QString qs(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The reminder moves through its states: Asking, then Failed without a sheet, then Asking again on
// Retry, then Done with the white sheet. Cancel is disabled only once calibration is done, and the
// final OK closes the dialog as accepted.
TEST_F(UiPagesTest, CalibrationReminderFailsWithoutASheetAndSucceedsWithOne) {
  open();
  int32_t due = 0;
  // Calibration must be due before the dialog opens.
  source_->device()->IsNeedCalibration(&due);
  ASSERT_EQ(due, 1);
  ui::CCalibrateDlg dialog(nullptr, *source_);
  dialog.show();
  ReminderView v{dialog};
  EXPECT_EQ(v.first(), qs(ui::kCalibrateWhy));
  EXPECT_EQ(v.second(), qs(ui::kCalibrateHow));
  EXPECT_EQ(v.ok()->text(), QStringLiteral("OK"));

  // No sheet in the feeder: the calibration fails, OK offers another try.
  v.pressOk();
  EXPECT_EQ(dialog.state(), ui::CCalibrateDlg::Failed);
  EXPECT_EQ(v.ok()->text(), QStringLiteral("Retry"));
  EXPECT_EQ(v.first(), qs(ui::kCalibrateFailed));
  EXPECT_EQ(v.second(), QString());
  EXPECT_TRUE(v.cancel()->isEnabled());
  // Retry asks again without calibrating.
  v.pressOk();
  EXPECT_EQ(dialog.state(), ui::CCalibrateDlg::Asking);
  EXPECT_EQ(v.ok()->text(), QStringLiteral("OK"));
  EXPECT_EQ(v.first(), qs(ui::kCalibrateWhy));
  EXPECT_EQ(v.second(), qs(ui::kCalibrateHow));

  // With the white sheet the next OK calibrates.
  feedCard(env_.scannerDir(), "white", "white");
  v.pressOk();
  EXPECT_EQ(dialog.state(), ui::CCalibrateDlg::Done);
  EXPECT_EQ(v.first(), qs(ui::kCalibrateDone));
  EXPECT_EQ(v.second(), QString());
  EXPECT_FALSE(v.cancel()->isEnabled());
  // Setting 1 first proves the device itself writes the 0.
  due = 1;
  source_->device()->IsNeedCalibration(&due);
  EXPECT_EQ(due, 0);
  v.pressOk();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

// A stored CaliCheck of 1 shows the box checked. Unchecking it and then pressing Cancel still
// writes 0 to both the file and the settings, and the job must not stay busy.
TEST_F(UiPagesTest, CalibrationReminderCancelsAndKeepsItsCheckBoxInTheFile) {
  writeSetting("Parameter", "CaliCheck", 1);
  open();
  onModal([](QWidget* modal) {
    auto* dialog = qobject_cast<ui::CCalibrateDlg*>(modal);
    ASSERT_NE(dialog, nullptr);
    auto* box = dialog->findChild<QCheckBox*>(QStringLiteral("1078"));
    EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(box->text(), QStringLiteral("Do not remind me to calibrate"));
    QTest::mouseClick(box, Qt::LeftButton);
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("2")), Qt::LeftButton);
  });
  ui::RunCalibrationReminder(nullptr, *source_);
  EXPECT_EQ(settingsInt("Parameter", "CaliCheck"), 0);
  EXPECT_EQ(source_->settings().scan.CaliCheck, 0);
  EXPECT_EQ(source_->job().gBusy, 0);
}

// ---- barcode page -------------------------------------------------------------------------

TEST_F(UiPagesTest, BarcodePageShowsEachBitAndClicksWriteIt) {
  // The check boxes and radios come from bcodeParam when the page is created. A value of 0 turns
  // on only radio 1086, and 1 adds check box 1084. `checked` lists the ids that are on, in a fixed
  // order, so each case compares whole lists.
  open();
  auto checked = [](QWidget* page) {
    std::vector<int> on;
    for (int id : {1084, 1085, 1086, 1087, 1088, 1090, 1091})
      if (page->findChild<QAbstractButton*>(QString::number(id))->isChecked()) on.push_back(id);
    return on;
  };
  struct Shown {
    int32_t param;
    std::vector<int> on;
  };
  for (const Shown& c : {Shown{256, {1085}}, Shown{0, {1086}}, Shown{1, {1084, 1086}},
                         Shown{0x30307, {1084, 1085, 1087, 1088, 1090, 1091}},
                         Shown{0x20206, {1086, 1087, 1088, 1091}}}) {
    writeSetting("Parameter", "bcodeParam", c.param);
    std::unique_ptr<QWidget> page(ui::CreateBarcodePage(nullptr, *source_));
    EXPECT_EQ(checked(page.get()), c.on) << c.param;
  }
  // Button 1093 is created hidden.
  EXPECT_TRUE(std::unique_ptr<QWidget>(ui::CreateBarcodePage(nullptr, *source_))
                  ->findChild<QPushButton*>(QStringLiteral("1093"))
                  ->isHidden());

  // From nothing set, each check box sets its own bit, and clears it again.
  writeSetting("Parameter", "bcodeParam", 0);
  std::unique_ptr<QWidget> page(ui::CreateBarcodePage(nullptr, *source_));
  // Starting from 0, each check box must set exactly its listed bit in the file and the settings,
  // and a second click must return the value to 0. Radios 1085 and 1086 are skipped because a
  // second click does not clear a radio.
  for (const ui::BarcodeControl& c : ui::kBarcodeControls) {
    if (c.id == 1085 || c.id == 1086) continue;
    auto* box = page->findChild<QAbstractButton*>(QString::number(c.id));
    // On the box, where a click toggles it.
    const QPoint onBox(4, box->height() / 2);
    QTest::mouseClick(box, Qt::LeftButton, {}, onBox);
    EXPECT_EQ(settingsInt("Parameter", "bcodeParam"), c.bit) << c.id;
    EXPECT_EQ(source_->settings().scan.bcodeParam, c.bit) << c.id;
    QTest::mouseClick(box, Qt::LeftButton, {}, onBox);
    EXPECT_EQ(settingsInt("Parameter", "bcodeParam"), 0) << c.id;
  }
}

TEST_F(UiPagesTest, BarcodeRawThenLicenceGives513AndResetsTheAdviceCount) {
  writeSetting("Parameter", "DPIMsgCount", 2);
  open();
  std::unique_ptr<QWidget> page(ui::CreateBarcodePage(nullptr, *source_));
  EXPECT_EQ(settingsInt("Parameter", "bcodeParam"), -9999);  // nothing written by showing
  // The radio click writes 0x200. Adding check box 1084 gives 0x201, which is 513, and also resets
  // the advice count in the file and the settings.
  QTest::mouseClick(page->findChild<QRadioButton*>(QStringLiteral("1086")), Qt::LeftButton);
  EXPECT_EQ(settingsInt("Parameter", "bcodeParam"), 0x200);
  QTest::mouseClick(page->findChild<QCheckBox*>(QStringLiteral("1084")), Qt::LeftButton);
  EXPECT_EQ(settingsInt("Parameter", "bcodeParam"), 513);
  EXPECT_EQ(settingsInt("Parameter", "DPIMsgCount"), 0);
  EXPECT_EQ(source_->settings().scan.DPIMsgCount, 0);
  // Switching to radio 1085 replaces 0x200 with 0x100 and keeps the check box's bit, giving 0x101.
  QTest::mouseClick(page->findChild<QRadioButton*>(QStringLiteral("1085")), Qt::LeftButton);
  EXPECT_EQ(settingsInt("Parameter", "bcodeParam"), 0x101);

  // The result file's path, typed, is kept to 259 bytes.
  auto* field = page->findChild<QLineEdit*>(QStringLiteral("1092"));
  // The path is stored in the settings and in the file as it is typed.
  QTest::keyClicks(field, QStringLiteral("/tmp/codes.txt"));
  EXPECT_EQ(source_->settings().scan.bcodePath, "/tmp/codes.txt");
  EXPECT_EQ(platform::profileGetString("Parameter", "bcodePath", "", settingsFile()),
            "/tmp/codes.txt");
  // Select-all makes the 300 typed characters replace the old path. Only the first 259 are kept.
  field->selectAll();
  QTest::keyClicks(field, QString(300, QLatin1Char('x')));
  EXPECT_EQ(source_->settings().scan.bcodePath, std::string(259, 'x'));
}

// ---- pictures -----------------------------------------------------------------------------

TEST(PagePictures, EveryPieceIsDrawnToItsFile) {
  // takePagePictures draws each page into a PNG under the folder. Each file must load and be wider
  // than 200 pixels.
  application();
  device::TestEnvironment env("ui-pictures");
  const auto folder = env.root() / "pictures";
  takePagePictures(QString::fromStdString(folder.string()));
  for (const char* name : {"preview-select-area.png", "duplex-page.png", "barcode-page.png",
                           "calibration-reminder.png"}) {
    const QImage image(QString::fromStdString((folder / name).string()));
    EXPECT_FALSE(image.isNull()) << name;
    EXPECT_GT(image.width(), 200) << name;
  }
}

}  // namespace
}  // namespace orvel::twain::testing

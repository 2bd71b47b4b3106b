// The area selection's redraw while the area is dragged: with the scaled preview kept between
// moves (as the dialog draws) beside the same redraws when every move converts and rescales the
// whole preview again. Prints both times per move and their ratio.
#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QWindow>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "ui/select_rect.h"

namespace {

using Clock = std::chrono::steady_clock;

void send(QWidget* w, QEvent::Type type, QPoint p, Qt::MouseButton button, Qt::MouseButtons held) {
  QMouseEvent e(type, p, w->mapToGlobal(p), button, held, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  using namespace orvel::twain;

  // A 75-dpi preview of the whole bed with some detail in it.
  QImage preview(307, 675, QImage::Format_RGB888);
  for (int y = 0; y < preview.height(); ++y)
    for (int x = 0; x < preview.width(); ++x)
      preview.setPixel(x, y, qRgb((x * 7) & 255, (y * 3) & 255, (x ^ y) & 255));
  SourceSettings settings;
  for (auto& table : settings.tables)
    for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
  settings.scan.parameter.bitsPerPixel = 24;
  settings.preview = {50, 0, 410, 220};
  ScannerAbility ability{};
  ability.maxWidth = 410;
  ability.maxLength = 900;

  ui::CSelectRect dialog(nullptr, settings, ability, "");
  dialog.show();
  ui::PreviewFrame* frame = dialog.frame();
  // The dialog's own frame has no image without a file; a second frame of the same size holds
  // the preview.
  ui::PreviewFrame timed(nullptr, ui::displayForm(preview, settings.tables, 24));
  timed.resize(frame->size());
  timed.setSelection(frame->selection());
  timed.show();
  // Painting happens only once the window is exposed.
  for (int i = 0; i < 200 && !(timed.windowHandle() && timed.windowHandle()->isExposed()); ++i)
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  timed.repaint();
  if (timed.scaleCount() != 1) {
    std::fprintf(stderr, "the frame was not painted\n");
    return 1;
  }

  constexpr int kMoves = 400;
  const ui::PixelRect s = timed.selection();
  const QPoint start((s.left + s.right) / 2, (s.top + s.bottom) / 2);
  auto dragOnce = [&](int i) {
    const QPoint p = start + QPoint(-(i % 40), i % 60);
    send(&timed, QEvent::MouseMove, p, Qt::NoButton, Qt::LeftButton);
    timed.repaint();
  };
  send(&timed, QEvent::MouseMove, start, Qt::NoButton, Qt::NoButton);
  send(&timed, QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);

  const auto t0 = Clock::now();
  for (int i = 0; i < kMoves; ++i) dragOnce(i);
  const auto t1 = Clock::now();
  // The same moves when each redraw makes the display form and scales it anew.
  const QSize inner(timed.innerWidth(), timed.innerHeight());
  qint64 sink = 0;
  for (int i = 0; i < kMoves; ++i) {
    const QPixmap scaled =
        QPixmap::fromImage(ui::displayForm(preview, settings.tables, 24)
                               .scaled(inner, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    sink += scaled.width();
    dragOnce(i);
  }
  const auto t2 = Clock::now();

  const double cached = std::chrono::duration<double, std::micro>(t1 - t0).count() / kMoves;
  const double rescaled = std::chrono::duration<double, std::micro>(t2 - t1).count() / kMoves;
  std::printf("area drag redraw, %dx%d frame, %d moves\n", inner.width(), inner.height(), kMoves);
  std::printf("  scaled preview kept:       %8.1f us per move (scalings: %d)\n", cached,
              timed.scaleCount());
  std::printf("  preview rescaled per move: %8.1f us per move\n", rescaled);
  std::printf("  ratio rescaled / kept:     %8.2f\n", rescaled / cached);
  return sink > 0 ? 0 : 1;
}

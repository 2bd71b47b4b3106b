// The "Duplex" page (dialog 113): how the two sides of a card are delivered, one radio button
// beside a picture of each arrangement (T the front, B the back).
#pragma once

#include <QImage>
#include <QWidget>
#include <array>
#include <cstdint>

class QRadioButton;

namespace orvel::twain {
class DataSource;
}

namespace orvel::twain::ui {

struct DuplexChoice {
  int radioId;
  int bitmapId;
  int32_t duplexMode;
  const char* description;  // what the picture shows, for screen readers
};

// In the order the page shows them.
inline constexpr std::array<DuplexChoice, 5> kDuplexChoices = {{
    {1077, 108, 1, "Front above back"},
    {1078, 109, 3, "Back above front"},
    {1079, 110, 2, "Front left of back"},
    {1080, 111, 4, "Back left of front"},
    {1076, 112, 0, "Front and back as two images"},
}};

// The radio of a DuplexMode: a value of no arrangement shows as two separate images.
int duplexRadioFor(int32_t duplexMode);

// The arrangement picture of `duplexMode` (bitmaps 108 to 112), `unit` pixels per card height.
QImage drawArrangement(int32_t duplexMode, int unit);

class CDuplexSetting : public QWidget {
 public:
  CDuplexSetting(QWidget* parent, DataSource& source);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Checks the radio of the current DuplexMode.
  void showSetting();

  DataSource& source_;
  std::array<QRadioButton*, kDuplexChoices.size()> radios_{};
};

}  // namespace orvel::twain::ui

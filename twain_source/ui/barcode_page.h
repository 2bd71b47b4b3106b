// The "Barcode" page (dialog 126): which barcodes the scan flow reads from each image and where
// the barcode library puts what it found. Each control stands for a bit of bcodeParam; every
// change is written to the settings file at once.
#pragma once

#include <QWidget>
#include <array>
#include <cstdint>

namespace orvel::twain {
class DataSource;
}

namespace orvel::twain::ui {

struct BarcodeControl {
  int id;
  int32_t bit;
};

// The check boxes and radios of the page and their bits.
inline constexpr std::array<BarcodeControl, 7> kBarcodeControls = {{
    {1084, 1 << 0},   // driver licence barcode
    {1085, 1 << 8},   // primary cardholder information (radio)
    {1086, 1 << 9},   // raw licence elements (radio)
    {1087, 1 << 1},   // 2D barcodes
    {1088, 1 << 2},   // 1D barcodes
    {1090, 1 << 16},  // result to the clipboard
    {1091, 1 << 17},  // result to a file
}};

// The result file's path keeps at most this many bytes (a 260-byte buffer with its terminator).
inline constexpr int kBarcodePathBytes = 259;

class BARCODE : public QWidget {
 public:
  BARCODE(QWidget* parent, DataSource& source);

 private:
  void setBit(int32_t bit, bool on);
  void store();

  DataSource& source_;
  int32_t bcodeParam_ = 0;
};

}  // namespace orvel::twain::ui

// pelliton-sample-card FILE [front|back|white]: writes the bundled sample card (or a white
// calibration sheet) as a 24-bit, 600-dpi BMP, the form the virtual scanner's feeder takes.
#include <cstdio>
#include <cstring>
#include <string>

#include "sample_card.h"

int main(int argc, char** argv) {
  using namespace orvel::pelliton;
  if (argc < 2 || argc > 3 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(argc < 2 || argc > 3 ? stderr : stdout,
                 "Usage: pelliton-sample-card FILE [front|back|white]\n"
                 "Writes the sample business card (3.5 x 2 in, 600 dpi, 24-bit BMP), its back,\n"
                 "or a white calibration sheet, for the virtual scanner's feeder folder.\n");
    return argc < 2 || argc > 3 ? 2 : 0;
  }
  const std::string what = argc == 3 ? argv[2] : "front";
  PageImage card;
  if (what == "front") {
    card = drawSampleCard(CardSide::Front);
  } else if (what == "back") {
    card = drawSampleCard(CardSide::Back);
  } else if (what == "white") {
    card = drawCalibrationSheet();
  } else {
    std::fprintf(stderr, "pelliton-sample-card: unknown picture '%s' (front, back or white)\n",
                 what.c_str());
    return 2;
  }
  std::string error;
  if (!writeCardFile(argv[1], card, &error)) {
    std::fprintf(stderr, "pelliton-sample-card: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

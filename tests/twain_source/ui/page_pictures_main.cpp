// Takes the pictures of the preview dialog and the smaller pages: orv_ui_page_pictures FOLDER
// (run under Xvfb for the documentation's look).
#include <QApplication>
#include <cstdio>

#include "page_pictures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  QApplication app(argc, argv);
  takePagePictures(QString::fromLocal8Bit(argv[1]));
  return 0;
}

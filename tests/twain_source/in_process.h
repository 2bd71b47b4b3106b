// Driving the source's core in process, as one application would.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/data_source.h"

namespace orvel::twain::testing {

// Opens the source, enables it without a window (the image is then ready) and asks for the
// image's information, which scans the job.
inline void openEnableAndScan(DataSource& source) {
  TW_IDENTITY app{};
  app.Id = 4;
  TW_IDENTITY ds{};
  ASSERT_EQ(source.entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &ds), TWRC_SUCCESS);
  TW_USERINTERFACE ui{};
  ASSERT_EQ(source.entry(&app, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  TW_IMAGEINFO info{};
  ASSERT_EQ(source.entry(&app, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
}

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace orvel::twain::testing

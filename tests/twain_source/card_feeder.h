// Cards for the virtual scanner's feeder, drawn by the package's sample-card program.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "twain_app.h"

namespace orvel::twain::testing {

// Puts a card (front, back or white) into the feeder; cards are fed in name order.
inline void feedCard(const std::filesystem::path& scannerDir, const std::string& name,
                     const char* side = "front") {
  const auto feeder = scannerDir / "feeder";
  std::filesystem::create_directories(feeder);
  const auto program = buildLib().parent_path() / "bin" / "pelliton-sample-card";
  const std::string command =
      "'" + program.string() + "' '" + (feeder / (name + ".bmp")).string() + "' " + side;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace orvel::twain::testing

// What the scan flow asks of a user interface: the status line and the prompt for the next side
// or card. The settings window supplies both when it is there; without a window the status goes
// to the trace sink and the prompt is a message box that also ends by itself when the card
// arrives, or with Cancel after its time limit.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace orvel::twain {

// Status codes and their texts.
inline constexpr int kStatusReady = 0;
inline constexpr int kStatusWaiting = 1;
inline constexpr int kStatusInitializing = 2;
inline constexpr int kStatusTransferring = 3;
// The polling thread's "leave the status as it is".
inline constexpr int kStatusUnchanged = 999;
std::string_view statusText(int code);

inline constexpr std::string_view kPromptSecondSide =
    "Please place second side of card onto the scanner now.";
inline constexpr std::string_view kPromptNextCard = "Please insert next card for scanning";
inline constexpr std::chrono::milliseconds kPromptLimit{30000};
inline constexpr std::chrono::milliseconds kPromptTick{500};

class FlowUi {
 public:
  virtual ~FlowUi() = default;
  virtual void SetStatus(int code) = 0;
  // Shows `text` until `cardArrived` says so (true: go on) or the user cancels or the time limit
  // runs out (false).
  virtual bool PromptNextCard(std::string_view text, const std::function<bool()>& cardArrived) = 0;
};

// The window-less interface: status to the trace sink, the prompt through the message-box seam.
FlowUi& windowlessUi();

}  // namespace orvel::twain

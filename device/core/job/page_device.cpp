/*
 * Implements the motor switch of the hardware device as a write to the chip's motor control
 * register, returning the transport's result.
 */
#include "core/job/page_device.h"

#include "hardware/chip_registers.h"

namespace orvel::device {

bool ScannerPageDevice::setMotor(bool on) {
  return scanner_.transport().SetRegisterBits(reg::kMotorControl, reg::kMotorOnBit, 1, on ? 1 : 0);
}

}  // namespace orvel::device

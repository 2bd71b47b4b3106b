# Runs the layering check on a small tree with deliberate violations and expects each to be
# reported, and the allowed include not.
#   cmake -DCHECK=<check_layers.cmake> -DFIXTURE=<tree> -P expect_violations.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${FIXTURE} -P ${CHECK}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(result EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with violations:\n${out}")
endif()
foreach(expected
    "device/hardware/upward.cpp: includes device/core/job/scan_job.h of device.core \\(layer 4\\) from layer 3"
    "twain_source/core/private.cpp: includes device/hardware/chip.h, a private header of device.hardware"
    "platform/src/up.cpp: includes virtual_scanner/include/orvel/vscan/virtual_scanner.h of virtual_scanner \\(layer 2\\) from layer 0"
    "virtual_scanner/src/peek.cpp: includes device/core/job/scan_job.h, a private header of device.core"
    "tools/pelliton/src/peek.cpp: includes device/core/job/scan_job.h, a private header of device.core")
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "not reported: ${expected}\n${out}")
  endif()
endforeach()
if(out MATCHES "tests/")
  message(FATAL_ERROR "a test was reported:\n${out}")
endif()
if(out MATCHES "orv450.h")
  message(FATAL_ERROR "the public header was reported:\n${out}")
endif()

# Installs the device component into a staging folder and checks what lands where (libraries,
# header, pkg-config file, udev rule, the shared calibration folder):
#   cmake -DBUILD_DIR=<build> -DSTAGE=<folder> -DPREFIX=<prefix> -DLIBDIR=<libdir>
#         -DRULES_DIR=<udev rules folder, empty: chosen by prefix> -DVENDOR_HEX=<4 hex digits or empty>
#         -P check_install.cmake
file(REMOVE_RECURSE "${STAGE}")
set(ENV{DESTDIR} "${STAGE}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --component device --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

set(root "${STAGE}${PREFIX}")
foreach(file ${LIBDIR}/liborv450.so ${LIBDIR}/liborv450n64.so ${LIBDIR}/liborv45064.so
             include/orv450.h ${LIBDIR}/pkgconfig/orv450.pc)
  if(NOT EXISTS "${root}/${file}")
    message(FATAL_ERROR "not installed: ${PREFIX}/${file}")
  endif()
endforeach()

file(READ "${root}/${LIBDIR}/pkgconfig/orv450.pc" pc)
if(NOT pc MATCHES "prefix=${PREFIX}\n" OR NOT pc MATCHES "Libs: -L\\\${libdir} -lorv450")
  message(FATAL_ERROR "orv450.pc does not point at the installed library:\n${pc}")
endif()

set(forced_rules_dir "${RULES_DIR}")
if(NOT RULES_DIR)
  set(RULES_DIR "/etc/udev/rules.d")  # where udev reads it, for the system prefixes
endif()
set(rules "${STAGE}${RULES_DIR}/60-orv450.rules")
if(NOT EXISTS "${rules}")
  message(FATAL_ERROR "udev rule not installed in ${RULES_DIR}")
endif()
file(STRINGS "${rules}" lines REGEX "^SUBSYSTEM")
if(VENDOR_HEX)
  list(LENGTH lines count)
  if(count EQUAL 0)
    message(FATAL_ERROR "udev rule names no scanner")
  endif()
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "ATTR\\{idVendor\\}==\"${VENDOR_HEX}\""
       OR NOT line MATCHES "ATTR\\{idProduct\\}==\"[0-9a-f][0-9a-f][0-9a-f][0-9a-f]\""
       OR NOT line MATCHES "GROUP=\"scanner\"" OR NOT line MATCHES "TAG\\+=\"uaccess\"")
      message(FATAL_ERROR "udev rule line is not for a configured scanner: ${line}")
    endif()
  endforeach()
  # Every model opens, the older generation's four included.
  foreach(product 0601 0603 0605 0607 0608 0609 060b)
    if(NOT lines MATCHES "ATTR\\{idProduct\\}==\"${product}\"")
      message(FATAL_ERROR "udev rule does not name product ${product}")
    endif()
  endforeach()
elseif(lines)
  message(FATAL_ERROR "udev rule opens devices although no vendor is configured: ${lines}")
endif()
# The shared calibration folder: root's and the group scanner's, set-group-id, writable by the
# group only (an install run by another account cannot hand it to root).
set(calibration "${STAGE}/var/lib/Orvel")
if(NOT IS_DIRECTORY "${calibration}")
  message(FATAL_ERROR "calibration folder /var/lib/Orvel not installed")
endif()
execute_process(COMMAND stat -c "%U:%G:%a" "${calibration}" OUTPUT_VARIABLE owner_group_mode
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(uid STREQUAL "0")
  set(expected "root:scanner:2775")
else()
  string(REGEX REPLACE "^[^:]*:[^:]*:" "" owner_group_mode "${owner_group_mode}")
  set(expected "2775")
  message(STATUS "not root: only the mode of the calibration folder is checked")
endif()
if(NOT result EQUAL 0 OR NOT owner_group_mode STREQUAL expected)
  message(FATAL_ERROR "calibration folder is ${owner_group_mode}, not ${expected}")
endif()

file(REMOVE_RECURSE "${STAGE}")

# Any other prefix (a home folder) gets the rule under itself, so an install without root works.
if(NOT forced_rules_dir)
  set(home "/home/someone/.local")
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --component device --prefix "${home}"
                  RESULT_VARIABLE result OUTPUT_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install --prefix ${home} failed: ${result}")
  endif()
  if(NOT EXISTS "${STAGE}${home}/lib/udev/rules.d/60-orv450.rules")
    message(FATAL_ERROR "udev rule not installed under the prefix ${home}")
  endif()
  if(EXISTS "${STAGE}/etc/udev")
    message(FATAL_ERROR "an install to ${home} wrote into /etc/udev")
  endif()
  file(REMOVE_RECURSE "${STAGE}")
endif()

# Packages the build with cpack and checks the package: its name and fields, the files every
# installation needs where the systems that use them look, nothing outside the package's folders,
# no test or benchmark program, and no run path into the build folder.
#
# cmake -DBUILD_DIR=... -DCPACK=... -DDPKG_DEB=... -DVERSION=... -DPREFIX=... -DLIBDIR=...
#       -DSANE_DIR=... -DSANE_CONFIG_DIR=... -DUDEV_DIR=... -P check_package.cmake

cmake_minimum_required(VERSION 3.25)

set(out "${BUILD_DIR}/package-test")
file(REMOVE_RECURSE "${out}")
execute_process(COMMAND "${CPACK}" -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${out}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed (${rc}):\n${log}")
endif()
set(deb "${out}/pelliton_${VERSION}_amd64.deb")
if(NOT EXISTS "${deb}")
  file(GLOB made "${out}/*.deb")
  message(FATAL_ERROR "expected ${deb}; cpack wrote: ${made}")
endif()

set(failures "")
macro(fail text)
  string(APPEND failures "  ${text}\n")
endmacro()

# Control fields.
foreach(pair "Package=pelliton" "Version=${VERSION}" "Architecture=amd64")
  string(REPLACE "=" ";" kv "${pair}")
  list(GET kv 0 field)
  list(GET kv 1 want)
  execute_process(COMMAND "${DPKG_DEB}" -f "${deb}" ${field} OUTPUT_VARIABLE got OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT got STREQUAL want)
    fail("${field} is '${got}', not '${want}'")
  endif()
endforeach()
execute_process(COMMAND "${DPKG_DEB}" -f "${deb}" Depends OUTPUT_VARIABLE depends)
if(NOT depends MATCHES "libusb-1\\.0-0")
  fail("Depends lacks the USB library: '${depends}'")
endif()

# The listing: "mode owner size date time ./path[ -> target]".
execute_process(COMMAND "${DPKG_DEB}" -c "${deb}" OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -c failed")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(files "")
set(dirs "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([-dl])[^ ]+ +[^ ]+ +[0-9]+ +[^ ]+ +[^ ]+ +\\.(/[^ ]*)")
    if(CMAKE_MATCH_1 STREQUAL "d")
      list(APPEND dirs "${CMAKE_MATCH_2}")
    else()
      list(APPEND files "${CMAKE_MATCH_2}")
    endif()
  endif()
endforeach()

set(libdir "${PREFIX}/${LIBDIR}")
set(required
  "${libdir}/liborv450.so"
  "${libdir}/liborv450n64.so"
  "${libdir}/liborv45064.so"
  "${libdir}/libtextbin.so"
  "${libdir}/libheapkit.so"
  "${libdir}/libpixtool1.so"
  "${PREFIX}/lib/twain/pelliton/CardSource.ds"
  "${SANE_DIR}/libsane-pelliton.so.1"
  "${SANE_CONFIG_DIR}/dll.d/pelliton"
  "${PREFIX}/bin/pelliton"
  "${UDEV_DIR}/60-orv450.rules"
  "/etc/Orvel/registry.ini")
foreach(f IN LISTS required)
  if(NOT f IN_LIST files)
    fail("missing ${f}")
  endif()
endforeach()

foreach(f IN LISTS files)
  string(FIND "${f}" "${PREFIX}/" in_prefix)
  string(FIND "${f}" "${SANE_DIR}/" in_sane)
  string(FIND "${f}" "${SANE_CONFIG_DIR}/dll.d/" in_dll)
  string(FIND "${f}" "${UDEV_DIR}/" in_udev)
  # The machine entries of the registry stand-in (the barcode library's BaseDir).
  string(FIND "${f}" "/etc/Orvel/" in_registry)
  if(NOT in_prefix EQUAL 0 AND NOT in_sane EQUAL 0 AND NOT in_dll EQUAL 0 AND NOT in_udev EQUAL 0
     AND NOT in_registry EQUAL 0)
    fail("${f} lies outside the package's folders")
  endif()
  get_filename_component(name "${f}" NAME)
  if(name MATCHES "(_tests?|^fuzz_|^bench_|_bench)$")
    fail("${f} is a test or benchmark program")
  endif()
endforeach()

# Installed files must not look into the build folder: their run paths are the installed ones.
set(root "${out}/root")
execute_process(COMMAND "${DPKG_DEB}" -x "${deb}" "${root}" RESULT_VARIABLE rc)
find_program(READELF readelf REQUIRED)
foreach(f IN LISTS files)
  if(IS_SYMLINK "${root}${f}" OR IS_DIRECTORY "${root}${f}")
    continue()
  endif()
  file(READ "${root}${f}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND "${READELF}" -d "${root}${f}" OUTPUT_VARIABLE dynamic)
    string(FIND "${dynamic}" "${BUILD_DIR}" at)
    if(NOT at EQUAL -1)
      fail("${f} has a run path into the build folder")
    endif()
  endif()
endforeach()
file(STRINGS "${root}${SANE_CONFIG_DIR}/dll.d/pelliton" entries REGEX "^[^#]")
if(NOT entries STREQUAL "pelliton")
  fail("dll.d/pelliton names '${entries}', not the backend pelliton")
endif()

file(REMOVE_RECURSE "${out}")
if(failures)
  message(FATAL_ERROR "the package ${deb} is wrong:\n${failures}")
endif()
list(LENGTH files count)
message(STATUS "pelliton_${VERSION}_amd64.deb: ${count} files checked")

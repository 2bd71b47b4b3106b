# Installs the barcode component into a staging folder and checks what lands where and what the
# library exports:
#   cmake -DBUILD_DIR=<build> -DSTAGE=<folder> -DPREFIX=<prefix> -DBASEDIR=<barcode base folder>
#         -DNM=<nm> -DQT_MODULE=<1 when the Qt clipboard module is built> -P check_install.cmake
file(REMOVE_RECURSE "${STAGE}")
set(ENV{DESTDIR} "${STAGE}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --component barcode --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

set(library "${STAGE}${PREFIX}/${BASEDIR}/Bin/libbarcode.so")
set(expected "${library}" "${STAGE}${PREFIX}/include/barcode.h")
if(QT_MODULE)
  list(APPEND expected "${STAGE}${PREFIX}/${BASEDIR}/Bin/libbarcode_qtclipboard.so")
endif()
foreach(file ${expected})
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# The data source binds one name; nothing else of the library may be visible.
execute_process(COMMAND ${NM} -D --defined-only "${library}"
                OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${library}")
endif()
string(REGEX REPLACE "[0-9a-f]+ [A-Za-z] " "" names "${symbols}")
string(STRIP "${names}" names)
if(NOT names STREQUAL "ReadImageBarcodes")
  message(FATAL_ERROR "libbarcode.so exports more than ReadImageBarcodes:\n${symbols}")
endif()

# Installs the data source into a staging folder and checks that the TWAIN manager would find it
# there (a regular file named *.ds in its vendor folder) and that it finds the device library:
#   cmake -DBUILD_DIR=<build> -DSTAGE=<folder> -DPREFIX=<prefix> -DLIBDIR=<libdir> -P check_install.cmake
file(REMOVE_RECURSE "${STAGE}")
set(ENV{DESTDIR} "${STAGE}")
foreach(component twain device)
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --component ${component}
                  --prefix "${PREFIX}" RESULT_VARIABLE result OUTPUT_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install --component ${component} failed: ${result}")
  endif()
endforeach()

set(source "${STAGE}${PREFIX}/lib/twain/pelliton/CardSource.ds")
if(NOT EXISTS "${source}" OR IS_SYMLINK "${source}" OR IS_DIRECTORY "${source}")
  message(FATAL_ERROR "not installed as a regular file: ${source}")
endif()
execute_process(COMMAND readelf -d "${source}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT dynamic MATCHES "\\$ORIGIN/\\.\\./\\.\\./\\.\\./${LIBDIR}")
  message(FATAL_ERROR "the installed source does not look for the device library in ${LIBDIR}:\n${dynamic}")
endif()
if(NOT EXISTS "${STAGE}${PREFIX}/${LIBDIR}/liborv450.so")
  message(FATAL_ERROR "the device library is not where the source looks for it")
endif()
file(REMOVE_RECURSE "${STAGE}")

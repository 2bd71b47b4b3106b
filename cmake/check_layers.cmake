# The layering rule, checked over every include of the package's own code:
#   - a component reaches another only through that component's include/ folder;
#   - no component includes one of a higher layer.
# Tests and benchmarks sit above everything and are not checked.
# Usage: cmake -DSOURCE_DIR=<tree> -P check_layers.cmake
#        (-DEXTRA=<file> adds a file to check, for the test that proves the check fails)

# Component folders, most specific first: folder|name|layer. Lower layers never include higher.
set(components
  "platform|platform|0"
  "device/include|device.api|0"
  "device/usb/libusb|usb.libusb|2"
  "device/usb|usb|1"
  "device/settings|device.settings|1"
  "imaging|imaging|1"
  "outside/heapkit|heapkit|1"
  "outside/pixtool1|pixtool1|1"
  "text_threshold|text_threshold|2"
  "outside/alignit|alignit|2"
  "outside/barcode|barcode|2"
  "virtual_scanner|virtual_scanner|2"
  "device/hardware|device.hardware|3"
  "device/core/export|device.exports|5"
  "device/core|device.core|4"
  "postprocess|postprocess|6"
  "twain_source|twain_source|7"
  "sane_backend|sane_backend|7"
  "wia_extension|wia_extension|7"
  "tools/pelliton|pelliton|7"
  "tools/pelliton_properties|pelliton_properties|8"
  "tools/textbin|textbin|7"
)
# Folders whose headers the device library's own components share: within the device library a
# file names the others' headers from device/ ("hardware/chip.h", "core/job/scan_job.h").
set(shared_roots "device")

# Which component a path (relative to the tree) belongs to; sets <out>_name, <out>_layer,
# <out>_root, or leaves them empty.
function(component_of path out)
  foreach(entry IN LISTS components)
    string(REGEX MATCH "^([^|]*)\\|([^|]*)\\|([^|]*)$" _m "${entry}")
    set(folder "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    set(layer "${CMAKE_MATCH_3}")
    if(path MATCHES "^${folder}/")
      set(${out}_name "${name}" PARENT_SCOPE)
      set(${out}_layer "${layer}" PARENT_SCOPE)
      set(${out}_root "${folder}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out}_name "" PARENT_SCOPE)
endfunction()

# Public include folders of every component.
set(public_dirs "")
foreach(entry IN LISTS components)
  string(REGEX REPLACE "\\|.*" "" folder "${entry}")
  if(IS_DIRECTORY "${SOURCE_DIR}/${folder}/include")
    list(APPEND public_dirs "${folder}/include")
  endif()
endforeach()
list(APPEND public_dirs "device/include")

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
  "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.hpp" "${SOURCE_DIR}/*.c" "${SOURCE_DIR}/*.cpp")
if(EXTRA)
  file(RELATIVE_PATH extra_rel "${SOURCE_DIR}" "${EXTRA}")
  list(APPEND sources "${extra_rel}")
endif()

set(violations "")
set(checked 0)
foreach(src IN LISTS sources)
  if(src MATCHES "^(build[^/]*|tests|bench)/")
    continue()
  endif()
  component_of("${src}" from)
  if(NOT from_name)
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  get_filename_component(src_dir "${src}" DIRECTORY)
  file(STRINGS "${SOURCE_DIR}/${src}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "[\"<]([^\">]+)[\">]" _m "${line}")
    set(name "${CMAKE_MATCH_1}")
    # Resolve as the compiler would: beside the file, then the public folders, then the device
    # library's shared root; anything else is a system or generated header.
    set(target "")
    if(line MATCHES "\"" AND EXISTS "${SOURCE_DIR}/${src_dir}/${name}")
      get_filename_component(target "${SOURCE_DIR}/${src_dir}/${name}" ABSOLUTE)
      file(RELATIVE_PATH target "${SOURCE_DIR}" "${target}")
    else()
      foreach(dir IN LISTS public_dirs shared_roots)
        if(EXISTS "${SOURCE_DIR}/${dir}/${name}")
          set(target "${dir}/${name}")
          break()
        endif()
      endforeach()
    endif()
    if(NOT target)
      continue()
    endif()
    component_of("${target}" to)
    if(NOT to_name OR to_name STREQUAL from_name)
      continue()
    endif()
    set(public FALSE)
    foreach(dir IN LISTS public_dirs)
      if(target MATCHES "^${dir}/")
        set(public TRUE)
      endif()
    endforeach()
    # The device library's parts share their headers among themselves, upwards never.
    if(from_name MATCHES "^device\\." AND to_name MATCHES "^device\\.")
      set(public TRUE)
    endif()
    if(NOT public)
      list(APPEND violations "${src}: includes ${target}, a private header of ${to_name}")
    elseif(to_layer GREATER from_layer)
      list(APPEND violations
        "${src}: includes ${target} of ${to_name} (layer ${to_layer}) from layer ${from_layer}")
    endif()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "layering violations:\n  ${text}")
endif()
message(STATUS "layers: ${checked} files checked, no violation")

# The firmware image as a build input of the loader: the image file and its version and date
# texts become the library kesta_firmware (loader/firmware_image.h), generated at build time
# from the file, which is checked for its size at configure time and again at build time.
set(KESTA_FIRMWARE_IMAGE "${CMAKE_CURRENT_LIST_DIR}/sample-firmware-1.09.bin"
    CACHE FILEPATH "The printer firmware image built into kesta-loader (16384 bytes)")
set(KESTA_FIRMWARE_VERSION "1.09" CACHE STRING "Version text of the firmware image")
set(KESTA_FIRMWARE_DATE "08.08.2008" CACHE STRING "Date text of the firmware image")
set(KESTA_FIRMWARE_IMAGE_SIZE 16384)

include(${CMAKE_CURRENT_LIST_DIR}/firmware_checks.cmake)
get_filename_component(kesta_firmware_image_path "${KESTA_FIRMWARE_IMAGE}" ABSOLUTE
                       BASE_DIR "${PROJECT_SOURCE_DIR}")
# The image as built in, for the tests that compare what the printer received with it.
set(KESTA_FIRMWARE_IMAGE_PATH "${kesta_firmware_image_path}" CACHE INTERNAL "")
kesta_check_firmware_inputs("${kesta_firmware_image_path}" ${KESTA_FIRMWARE_IMAGE_SIZE}
                            "${KESTA_FIRMWARE_VERSION}" "${KESTA_FIRMWARE_DATE}")

set(kesta_firmware_source ${CMAKE_CURRENT_BINARY_DIR}/firmware_image.cpp)
add_custom_command(
  OUTPUT ${kesta_firmware_source}
  COMMAND ${CMAKE_COMMAND} -DIMAGE=${kesta_firmware_image_path}
          -DSIZE=${KESTA_FIRMWARE_IMAGE_SIZE} "-DVERSION=${KESTA_FIRMWARE_VERSION}"
          "-DDATE=${KESTA_FIRMWARE_DATE}" -DOUTPUT=${kesta_firmware_source}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_image.cmake
  DEPENDS ${kesta_firmware_image_path} ${CMAKE_CURRENT_LIST_DIR}/embed_image.cmake
          ${CMAKE_CURRENT_LIST_DIR}/firmware_checks.cmake
  COMMENT "Embedding firmware image ${kesta_firmware_image_path}"
  VERBATIM)

add_library(kesta_firmware STATIC ${kesta_firmware_source})
kesta_show_headers(kesta_firmware PUBLIC FILES loader/firmware_image.h)

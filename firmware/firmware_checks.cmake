# The checks of the firmware build inputs, shared by the configure step and the build step so
# that a wrong image is refused before anything compiles and again if it changes later.
function(kesta_check_firmware_inputs image size version date)
  if(NOT EXISTS "${image}" OR IS_DIRECTORY "${image}")
    message(FATAL_ERROR "Firmware image '${image}' does not exist (KESTA_FIRMWARE_IMAGE).")
  endif()
  file(SIZE "${image}" actual)
  if(NOT actual EQUAL size)
    message(FATAL_ERROR "Firmware image '${image}' has ${actual} bytes; the printer's image "
                        "has exactly ${size} bytes (KESTA_FIRMWARE_IMAGE).")
  endif()
  # The texts end up in C++ string literals and on the operator's screen: printable ASCII
  # without quotes or backslashes only.
  foreach(pair "KESTA_FIRMWARE_VERSION=${version}" "KESTA_FIRMWARE_DATE=${date}")
    string(FIND "${pair}" "=" at)
    string(SUBSTRING "${pair}" 0 ${at} name)
    math(EXPR from "${at} + 1")
    string(SUBSTRING "${pair}" ${from} -1 text)
    if(NOT text MATCHES "^[ -~]+$" OR text MATCHES "[\"\\]")
      message(FATAL_ERROR "${name} '${text}' must be non-empty printable ASCII without quotes "
                          "or backslashes.")
    endif()
  endforeach()
endfunction()

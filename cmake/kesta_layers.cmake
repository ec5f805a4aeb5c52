# How each folder's library shows its headers, so that the build itself keeps the layers.
#
# No target has the source tree on its include path. A library instead shows the headers it
# offers in a folder of its own under <build>/headers, as links to the sources laid out by their
# paths in the tree ("driver/state/driver_state.h"), and puts that folder on its include path.
# A header can then be included only by a target that links the library offering it: a folder
# that includes a header of a folder it does not link fails to compile.
set(KESTA_HEADER_ROOT ${CMAKE_BINARY_DIR}/headers)
include(${CMAKE_CURRENT_LIST_DIR}/kesta_install.cmake)

# kesta_show_headers(<target> <PUBLIC|PRIVATE|INTERFACE> [BASE dir] [FOLDERS dir...]
#                    [FILES file...])
# Shows, with the given scope, every header directly in each folder (not in its subfolders)
# and each listed file. Paths are relative to BASE (the top of the tree by default), and the
# headers are included by those paths: the public C headers of include/ by their bare names.
function(kesta_show_headers target scope)
  cmake_parse_arguments(ARG "" "BASE" "FOLDERS;FILES" ${ARGN})
  set(base ${PROJECT_SOURCE_DIR})
  if(ARG_BASE)
    set(base ${PROJECT_SOURCE_DIR}/${ARG_BASE})
    string(APPEND scope_suffix "-${ARG_BASE}")
  endif()
  string(TOLOWER ${scope} scope_name)
  set(root ${KESTA_HEADER_ROOT}/${target}-${scope_name}${scope_suffix})
  set(headers ${ARG_FILES})
  foreach(folder ${ARG_FOLDERS})
    file(GLOB folder_headers CONFIGURE_DEPENDS RELATIVE ${base} ${base}/${folder}/*.h)
    list(APPEND headers ${folder_headers})
  endforeach()
  foreach(header ${headers})
    set(shown ${root}/${header})
    if(NOT EXISTS ${base}/${header})
      message(FATAL_ERROR "${target} shows ${header}, which does not exist")
    endif()
    if(NOT IS_SYMLINK ${shown})
      get_filename_component(shown_dir ${shown} DIRECTORY)
      file(MAKE_DIRECTORY ${shown_dir})
      file(CREATE_LINK ${base}/${header} ${shown} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# kesta_folder_library(<name> <folder> [LIBS ...] [PRIVATE_LIBS ...])
# The static library of one folder: its sources, its headers shown to whoever links it, and
# its links, which are exactly the folders it may use.
function(kesta_folder_library name folder)
  cmake_parse_arguments(ARG "" "" "LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  add_library(${name} STATIC ${sources})
  kesta_show_headers(${name} PUBLIC FOLDERS ${folder})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# kesta_shared_library(<name> MAP <version script> HEADER <interface library>
#                      WHOLE <static library>... [LIBS ...])
# A shared library made of the objects of static libraries of the tree (each compiled once),
# linked with LIBS, exporting exactly the names of its version script and showing its users
# only the public header that HEADER shows. Its file name carries the system's version and its
# SONAME the interface's (lib<name>.so.<soversion>).
function(kesta_shared_library name)
  cmake_parse_arguments(ARG "" "MAP;HEADER" "WHOLE;LIBS" ${ARGN})
  set(objects)
  foreach(whole ${ARG_WHOLE})
    list(APPEND objects $<TARGET_OBJECTS:${whole}>)
  endforeach()
  add_library(${name} SHARED ${objects})
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX LINK_DEPENDS ${ARG_MAP}
                                           VERSION ${KESTA_VERSION} SOVERSION ${KESTA_SOVERSION})
  target_link_libraries(${name} PUBLIC ${ARG_HEADER} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -Wl,--version-script=${ARG_MAP} -Wl,--no-undefined)
endfunction()

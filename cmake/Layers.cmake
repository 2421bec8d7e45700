# One static library per folder of src/, and the rule that keeps their arrows pointing down.
#
#   nimbrel_layer(NAME FOLDER [EXCLUDE files...] [PUBLIC deps...] [PRIVATE deps...])
#
# builds every .cpp of src/FOLDER (but the EXCLUDEd ones, a program's main) into the static library
# NAME. Two things enforce the layering:
#
# - A library links only libraries defined before it: a nimbrel_ dependency that is not yet a
#   target stops the configuration. Layers are defined lowest first, so no arrow can run back up
#   and no circle can form.
# - Each library's headers are reachable only by the targets that link it. src/ is no include
#   directory; instead each library gets a root of its own, layers/NAME in the build tree, holding
#   one link, FOLDER, to its source folder, and that root is the library's PUBLIC include
#   directory. `#include "agent/options.h"` from net/http/ therefore fails with "No such file":
#   nimbrel_http links nothing that has agent/ in its root. A folder that holds the folders of
#   layers above it (receiver/ holds receiver/fleet/, receiver/store/ receiver/store/postgres/) is
#   linked file by file instead, so that its root gives its own headers and none of theirs.
function(nimbrel_layer name folder)
  cmake_parse_arguments(PARSE_ARGV 2 layer "" "" "EXCLUDE;PUBLIC;PRIVATE")
  foreach(dependency IN LISTS layer_PUBLIC layer_PRIVATE)
    if(dependency MATCHES "^nimbrel_" AND NOT TARGET ${dependency})
      message(FATAL_ERROR "${name} links ${dependency}, which is not a library below it")
    endif()
  endforeach()
  set(source ${CMAKE_SOURCE_DIR}/src/${folder})
  file(GLOB sources CONFIGURE_DEPENDS ${source}/*.cpp)
  foreach(excluded IN LISTS layer_EXCLUDE)
    list(REMOVE_ITEM sources ${source}/${excluded})
  endforeach()
  add_library(${name} STATIC ${sources})
  set(root ${CMAKE_BINARY_DIR}/layers/${name})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(GLOB entries LIST_DIRECTORIES true ${source}/*)
  set(holdsFolders FALSE)
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY ${entry})
      set(holdsFolders TRUE)
    endif()
  endforeach()
  if(holdsFolders)
    # A header added later reconfigures the build, which links it too.
    file(GLOB headers CONFIGURE_DEPENDS ${source}/*.h)
    if(IS_SYMLINK ${root}/${folder})
      file(REMOVE ${root}/${folder})  # the link to the whole folder an older build made
    endif()
    file(MAKE_DIRECTORY ${root}/${folder})
    foreach(header IN LISTS headers)
      get_filename_component(file ${header} NAME)
      file(CREATE_LINK ${header} ${root}/${folder}/${file} SYMBOLIC)
    endforeach()
  else()
    file(CREATE_LINK ${source} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${layer_PUBLIC} PRIVATE ${layer_PRIVATE})
  set_property(GLOBAL APPEND PROPERTY NIMBREL_LAYERS ${name})
endfunction()

# One static library per folder of src/, and the rule that keeps their arrows pointing down.
#
#   nimbrel_layer(NAME FOLDER [PUBLIC deps...] [PRIVATE deps...])
#
# builds every .cpp of src/FOLDER into the static library NAME. Two things enforce the layering:
#
# - A library links only libraries defined before it: a nimbrel_ dependency that is not yet a
#   target stops the configuration. Layers are defined lowest first, so no arrow can run back up
#   and no circle can form.
# - Each library's headers are reachable only by the targets that link it. src/ is no include
#   directory; instead each library gets a root of its own, layers/NAME in the build tree, holding
#   one link, FOLDER, to its source folder, and that root is the library's PUBLIC include
#   directory. `#include "agent/options.h"` from net/http/ therefore fails with "No such file":
#   nimbrel_http links nothing that has agent/ in its root.
function(nimbrel_layer name folder)
  cmake_parse_arguments(PARSE_ARGV 2 layer "" "" "PUBLIC;PRIVATE")
  foreach(dependency IN LISTS layer_PUBLIC layer_PRIVATE)
    if(dependency MATCHES "^nimbrel_" AND NOT TARGET ${dependency})
      message(FATAL_ERROR "${name} links ${dependency}, which is not a library below it")
    endif()
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  add_library(${name} STATIC ${sources})
  set(root ${CMAKE_BINARY_DIR}/layers/${name})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${layer_PUBLIC} PRIVATE ${layer_PRIVATE})
  set_property(GLOBAL APPEND PROPERTY NIMBREL_LAYERS ${name})
endfunction()

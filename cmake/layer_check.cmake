# The target tavo_layer_check, part of every build: runs check_layers.cmake over
# the tree, so that an include from a layer above fails the build.
add_custom_target(tavo_layer_check ALL
  COMMAND ${CMAKE_COMMAND} -DTAVO_ROOT=${CMAKE_CURRENT_LIST_DIR}/.. -P ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake
  COMMENT "Checking the layers of the includes"
  VERBATIM)

# Which headers each layer can include, checked by building: every probe
# compiles one #include with the include path, definitions and options of a
# layer's own sources, and a test says whether it must build or must fail for
# want of the header. Included from the directory that declares the layers,
# so that whatever that directory adds to its targets' paths reaches the
# probes too.

function(fatimage_layer_probe layer header outcome)
  string(MAKE_C_IDENTIFIER "layer_probe_${layer}_${header}" probe)
  add_library(${probe} OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/probe.cpp)
  target_include_directories(${probe} PRIVATE $<TARGET_PROPERTY:${layer},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${probe} PRIVATE $<TARGET_PROPERTY:${layer},COMPILE_DEFINITIONS>
    "PROBE_HEADER=\"${header}\"")
  target_compile_options(${probe} PRIVATE $<TARGET_PROPERTY:${layer},COMPILE_OPTIONS>)
  if(outcome STREQUAL "builds")
    set(test "layers.${layer}.includes.${header}")
  else()
    set(test "layers.${layer}.cannot_include.${header}")
  endif()
  add_test(NAME ${test}
    COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${probe} --config $<CONFIG>)
  # The probes build in the one build tree: one at a time.
  set_tests_properties(${test} PROPERTIES RESOURCE_LOCK build_tree)
  if(outcome STREQUAL "fails")
    # Any other failure (a header found that breaks, a broken probe) is not
    # the missing header and fails the test.
    string(REPLACE "." "\\." name "${header}")
    set_tests_properties(${test} PROPERTIES
      PASS_REGULAR_EXPRESSION "[ ']${name}'?: No such file|'${name}' file not found")
  endif()
endfunction()

# The direction the layers use each other in: tool -> builder -> engine ->
# disk layer, and tool -> framework. Of the engine's headers its users see
# fat.h and byteorder.h; the others (internal.h, ondisk.h and those of each
# area) are the engine's own.
fatimage_layer_probe(fatengine blockdev.h builds)
fatimage_layer_probe(fatimage_builder fat.h builds)
fatimage_layer_probe(fatimage_tool kq_fatfs.h builds)
fatimage_layer_probe(fatimage_tool KQ_Console.h builds)
fatimage_layer_probe(fatimage_builder disklabel.h builds)
# Archives and manifests: the builder reads them through libarchive, whose
# headers stay its own; the tool sees only the builder's readers.
fatimage_layer_probe(fatimage_builder archive.h builds)
fatimage_layer_probe(fatimage_tool kq_archivesource.h builds)
fatimage_layer_probe(fatimage_tool kq_manifest.h builds)

fatimage_layer_probe(blockdev fat.h fails)
fatimage_layer_probe(disklabel blockdev.h fails)
fatimage_layer_probe(fatengine KQ_TRACE.h fails)
fatimage_layer_probe(fatengine framework/KQ_TRACE.h fails)
fatimage_layer_probe(fatengine kq_fatfs.h fails)
fatimage_layer_probe(fatengine kq_archivesource.h fails)
fatimage_layer_probe(kqframework kq_fatfs.h fails)
fatimage_layer_probe(fatimage_builder cache.h fails)
fatimage_layer_probe(fatimage_builder internal.h fails)
fatimage_layer_probe(fatimage_builder ondisk.h fails)
fatimage_layer_probe(fatimage_tool internal.h fails)
fatimage_layer_probe(fatimage_builder fatengine/cache.h fails)
fatimage_layer_probe(fatimage_builder KQ_Console.h fails)
fatimage_layer_probe(fatimage_tool directory.h fails)

# Every .cpp and .h directly in a folder belongs to its target: adding a unit needs no edit of the
# build. Files of sub-folders are not included: a folder is one target.
function(relumina_glob out dir)
  file(GLOB files CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.h)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# A static library of one layer: the sources of `dir`, that folder as its only include folder,
# linked (publicly) to the layer below.
function(relumina_layer name dir below)
  relumina_glob(sources ${dir})
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  target_link_libraries(${name} PUBLIC ${below})
endfunction()

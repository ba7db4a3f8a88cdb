# Every .cpp below a folder belongs to its target: adding a unit needs no edit of the build.
function(relumina_glob out dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.h)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

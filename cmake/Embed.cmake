# Embeds files into the binary through one generated assembly file (.incbin)
# and an index of (path, size, SHA-256), rather than giant byte-array literals.
# Each embedded file is listed with the name it has inside the binary.
set(TV_EMBED_FILES
  "licenses.md=${CMAKE_SOURCE_DIR}/assets/licenses.md"
)
file(GLOB_RECURSE TV_EMBED_EXTRA CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/daemon/static/*)
foreach(f ${TV_EMBED_EXTRA})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src/daemon/static ${f})
  list(APPEND TV_EMBED_FILES "static/${rel}=${f}")
endforeach()

set(TV_EMBED_DIR ${CMAKE_BINARY_DIR}/generated)
set(TV_EMBED_S ${TV_EMBED_DIR}/embedded_files.S)
set(TV_EMBED_CPP ${TV_EMBED_DIR}/embedded_index.cpp)
set(TV_EMBED_DEPS "")
set(TV_EMBED_ARGS "")
foreach(entry ${TV_EMBED_FILES})
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 1 path)
  list(APPEND TV_EMBED_DEPS ${path})
  list(APPEND TV_EMBED_ARGS "${entry}")
endforeach()
add_custom_command(
  OUTPUT ${TV_EMBED_S} ${TV_EMBED_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT_S=${TV_EMBED_S} -DOUT_CPP=${TV_EMBED_CPP} "-DENTRIES=${TV_EMBED_ARGS}" -P ${CMAKE_SOURCE_DIR}/cmake/GenEmbed.cmake
  DEPENDS ${TV_EMBED_DEPS} ${CMAKE_SOURCE_DIR}/cmake/GenEmbed.cmake
  COMMENT "Embedding files"
  VERBATIM)
set(TV_EMBED_SOURCES ${TV_EMBED_S} ${TV_EMBED_CPP})
set_source_files_properties(${TV_EMBED_S} PROPERTIES OBJECT_DEPENDS "${TV_EMBED_DEPS}")

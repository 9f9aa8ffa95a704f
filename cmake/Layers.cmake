# One static library per folder of src/, named tv_<folder>.
#
#   tv_library(<folder> [DEPS <folder>...] [THIRD_PARTY <target>...] [EXTRA_SOURCES <file>...])
#
# DEPS are the folders whose headers it includes; each must sit on a strictly
# lower row of the layer table in docs/architecture.md, or configuring fails.
# A library sees only the headers of its own folder and of its DEPS (each
# folder gets an include root of its own that holds just that folder), so an
# include of a folder it does not name fails to compile. THIRD_PARTY are the
# outside libraries its sources use; they stay private to it.
#
# Sources are globbed (CONFIGURE_DEPENDS): a new file in a folder needs no
# change, a new folder one tv_library() line in the top CMakeLists.txt.

set(TV_LAYER_DOC ${CMAKE_SOURCE_DIR}/docs/architecture.md)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TV_LAYER_DOC})

# The rank of every folder the table names, as TV_RANK_<folder>; folders it
# does not name are features (TV_RANK_FEATURE).
function(tv_read_layer_table)
  file(STRINGS ${TV_LAYER_DOC} lines)
  set(in_section FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ")
      if(line STREQUAL "## Layers")
        set(in_section TRUE)
      else()
        set(in_section FALSE)
      endif()
    elseif(in_section AND line MATCHES "^\\|[ ]*([0-9]+)[ ]*\\|([^|]+)\\|")
      set(rank ${CMAKE_MATCH_1})
      string(REPLACE "," ";" names "${CMAKE_MATCH_2}")
      foreach(n IN LISTS names)
        string(STRIP "${n}" n)
        string(REPLACE "`" "" n "${n}")
        if(n STREQUAL "<feature>")
          set(TV_RANK_FEATURE ${rank} PARENT_SCOPE)
        elseif(NOT n STREQUAL "")
          set(TV_RANK_${n} ${rank} PARENT_SCOPE)
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()
tv_read_layer_table()
if(NOT DEFINED TV_RANK_FEATURE)
  message(FATAL_ERROR "${TV_LAYER_DOC} has no '## Layers' table with a <feature> row")
endif()

# out = the layer rank of folder.
function(tv_rank folder out)
  if(DEFINED TV_RANK_${folder})
    set(${out} ${TV_RANK_${folder}} PARENT_SCOPE)
  else()
    set(${out} ${TV_RANK_FEATURE} PARENT_SCOPE)
  endif()
endfunction()

# The shared precompiled header: every library and test binary is compiled
# with the same flags and definitions, so they all reuse this one.
set(TV_PCH_STUB ${CMAKE_BINARY_DIR}/generated/pch_stub.cpp)
if(NOT EXISTS ${TV_PCH_STUB})
  file(WRITE ${TV_PCH_STUB} "// Compiles the shared precompiled header.\n")
endif()
add_library(tv_pch OBJECT ${TV_PCH_STUB})
target_link_libraries(tv_pch PRIVATE ${TV_FMT} nlohmann_json::nlohmann_json)
target_precompile_headers(tv_pch PRIVATE ${CMAKE_SOURCE_DIR}/src/pch.h)

function(tv_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPS;THIRD_PARTY;EXTRA_SOURCES")
  set(dir ${CMAKE_SOURCE_DIR}/src/${name})
  if(NOT IS_DIRECTORY ${dir})
    message(FATAL_ERROR "tv_library(${name}): no folder ${dir}")
  endif()
  tv_rank(${name} rank)
  foreach(dep IN LISTS arg_DEPS)
    tv_rank(${dep} dep_rank)
    if(NOT dep_rank LESS rank)
      message(FATAL_ERROR "tv_library(${name}): ${dep} (row ${dep_rank}) is not below ${name} (row ${rank}) "
                          "in the layer table of docs/architecture.md")
    endif()
  endforeach()

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.S)
  add_library(tv_${name} STATIC ${sources} ${arg_EXTRA_SOURCES})
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  if(NOT EXISTS ${root}/${name})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${dir} ${root}/${name} SYMBOLIC)
  endif()
  target_include_directories(tv_${name} PUBLIC ${root})
  list(TRANSFORM arg_DEPS PREPEND tv_ OUTPUT_VARIABLE dep_targets)
  target_link_libraries(tv_${name} PUBLIC ${dep_targets} PRIVATE ${arg_THIRD_PARTY})
  target_precompile_headers(tv_${name} REUSE_FROM tv_pch)
  set_property(GLOBAL APPEND PROPERTY TV_LIBRARIES ${name})
endfunction()

# Fails configuring when a folder of src/ has no library.
function(tv_check_libraries)
  get_property(known GLOBAL PROPERTY TV_LIBRARIES)
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*)
  foreach(e IN LISTS entries)
    if(IS_DIRECTORY ${e})
      get_filename_component(folder ${e} NAME)
      if(NOT folder IN_LIST known)
        message(FATAL_ERROR "src/${folder} has no library: add a tv_library(${folder} DEPS ...) line to CMakeLists.txt")
      endif()
    endif()
  endforeach()
endfunction()

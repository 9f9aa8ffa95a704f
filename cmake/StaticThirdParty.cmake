# Points the imported targets of RE2, utf8proc, libvterm, Expat and SQLite at
# their static archives (lib<name>.a beside the shared library) and replaces
# fmt::fmt by its headers, whose compiled functions base/fmt_library.cpp
# builds. A library without its archive stays shared.

# The archive beside a shared library's path, or "" when there is none.
function(tv_archive_of so out)
  set(${out} "" PARENT_SCOPE)
  if(so MATCHES "^(.*)/lib([^/]+)\\.so(\\.[0-9.]+)?$")
    set(a "${CMAKE_MATCH_1}/lib${CMAKE_MATCH_2}.a")
    if(EXISTS "${a}")
      set(${out} "${a}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# A pkg-config target (PkgConfig::X): its INTERFACE_LINK_LIBRARIES are paths.
function(tv_static_pkgconfig target)
  get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
  set(out)
  foreach(l IN LISTS libs)
    tv_archive_of("${l}" a)
    if(a)
      list(APPEND out "${a}")
    else()
      list(APPEND out "${l}")
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${out}")
endfunction()

# A find-module target (SQLite::SQLite3, EXPAT::EXPAT): one IMPORTED_LOCATION.
function(tv_static_imported target)
  foreach(prop IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_DEBUG)
    get_target_property(loc ${target} ${prop})
    if(loc)
      tv_archive_of("${loc}" a)
      if(a)
        set_target_properties(${target} PROPERTIES ${prop} "${a}")
      endif()
    endif()
  endforeach()
endfunction()

tv_static_pkgconfig(PkgConfig::RE2)
tv_static_pkgconfig(PkgConfig::UTF8PROC)
tv_static_pkgconfig(PkgConfig::VTERM)
tv_static_imported(EXPAT::EXPAT)
tv_static_imported(SQLite::SQLite3)
# SQLite's archive calls into libm (its shared library names it itself).
set_property(TARGET SQLite::SQLite3 APPEND PROPERTY INTERFACE_LINK_LIBRARIES m)

# fmt's headers and definitions, without its shared library.
add_library(tv_fmt_headers INTERFACE)
get_target_property(_tv_fmt_inc fmt::fmt INTERFACE_INCLUDE_DIRECTORIES)
get_target_property(_tv_fmt_defs fmt::fmt INTERFACE_COMPILE_DEFINITIONS)
target_include_directories(tv_fmt_headers SYSTEM INTERFACE ${_tv_fmt_inc})
if(_tv_fmt_defs)
  target_compile_definitions(tv_fmt_headers INTERFACE ${_tv_fmt_defs})
endif()

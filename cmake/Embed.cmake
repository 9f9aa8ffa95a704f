# Embeds files into the binary through one generated assembly file (.incbin)
# and an index of (path, size, SHA-256), rather than giant byte-array literals.
# Each embedded file is listed with the name it has inside the binary.
set(TV_EMBED_FILES
  "licenses.md=${CMAKE_SOURCE_DIR}/assets/licenses.md"
  # The Zalo bridge script, written into each account folder as it is.
  "zalo/tellvane-reader.mjs=${CMAKE_SOURCE_DIR}/src/zalo/bridge/tellvane-reader.mjs"
  "zalo/tellvane-hook.py=${CMAKE_SOURCE_DIR}/src/zalo/hook/tellvane-hook.py"
  "zalo/onboarding.txt=${CMAKE_SOURCE_DIR}/src/zalo/onboarding/zca-onboarding.txt"
)
file(GLOB_RECURSE TV_EMBED_EXTRA CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/daemon/static/*)
foreach(f ${TV_EMBED_EXTRA})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src/daemon/static ${f})
  list(APPEND TV_EMBED_FILES "static/${rel}=${f}")
endforeach()

# The browser extension, written out for the operator to load unpacked.
file(GLOB_RECURSE TV_EMBED_EXTENSION CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/browser/extension/*)
foreach(f ${TV_EMBED_EXTENSION})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src/browser/extension ${f})
  list(APPEND TV_EMBED_FILES "extension/${rel}=${f}")
endforeach()

# The media factory's Remotion project, written into the home folder.
file(GLOB_RECURSE TV_EMBED_REMOTION CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/factory/remotion/*)
foreach(f ${TV_EMBED_REMOTION})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src/factory/remotion ${f})
  list(APPEND TV_EMBED_FILES "remotion/${rel}=${f}")
endforeach()

# The whiteboard engine's drawing scripts and hand picture (the hand's own
# drawing script stays in the source tree).
file(GLOB_RECURSE TV_EMBED_WHITEBOARD CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/factory/whiteboard/*)
list(FILTER TV_EMBED_WHITEBOARD EXCLUDE REGEX "/assets/[^/]*\\.py$|__pycache__")
foreach(f ${TV_EMBED_WHITEBOARD})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src/factory/whiteboard ${f})
  list(APPEND TV_EMBED_FILES "whiteboard/${rel}=${f}")
endforeach()

# The Lumora effect generator and its script templates.
file(GLOB_RECURSE TV_EMBED_LUMORA CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/factory/lumora_assets/*)
list(FILTER TV_EMBED_LUMORA EXCLUDE REGEX "__pycache__")
foreach(f ${TV_EMBED_LUMORA})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src/factory/lumora_assets ${f})
  list(APPEND TV_EMBED_FILES "lumora_assets/${rel}=${f}")
endforeach()

set(TV_EMBED_DIR ${CMAKE_BINARY_DIR}/generated)

# The portal's browser libraries come from npm (package.json, pinned by
# package-lock.json) and are copied into the tree's vendor/ folder with their
# licences and a provenance note; none of them is committed.
set(TV_NODE_MODULES ${CMAKE_SOURCE_DIR}/node_modules)
# package;file in the package;name in the tree
set(TV_VENDOR_FILES
  "@xterm/xterm;lib/xterm.mjs;vendor/xterm.js"
  "@xterm/xterm;css/xterm.css;vendor/xterm.css"
  "@xterm/addon-fit;lib/addon-fit.mjs;vendor/addon-fit.js"
  "three;build/three.module.js;vendor/three.module.js"
  "three;build/three.core.js;vendor/three.core.js"
  "three;examples/jsm/controls/OrbitControls.js;vendor/OrbitControls.js")
set(TV_VENDOR_DIR ${TV_EMBED_DIR}/vendor-tree)
set(provenance "# Vendored files\n\nCopied at build time from npm packages pinned by package-lock.json.\n\n")
string(APPEND provenance "| package | version | file | source |\n|---|---|---|---|\n")
set(licensed "")
list(LENGTH TV_VENDOR_FILES n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 3)
  math(EXPR j "${i} + 1")
  math(EXPR k "${i} + 2")
  list(GET TV_VENDOR_FILES ${i} pkg)
  list(GET TV_VENDOR_FILES ${j} src)
  list(GET TV_VENDOR_FILES ${k} dst)
  set(pkg_dir ${TV_NODE_MODULES}/${pkg})
  if(NOT EXISTS ${pkg_dir}/${src})
    message(FATAL_ERROR "${pkg_dir}/${src} is missing: run `make setup` (scripts/setup.sh runs `npm ci`)")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pkg_dir}/package.json)
  file(READ ${pkg_dir}/package.json pkg_json)
  string(JSON version GET "${pkg_json}" version)
  configure_file(${pkg_dir}/${src} ${TV_VENDOR_DIR}/${dst} COPYONLY)
  list(APPEND TV_EMBED_FILES "static/${dst}=${TV_VENDOR_DIR}/${dst}")
  string(APPEND provenance "| ${pkg} | ${version} | ${dst} | ${src} |\n")
  if(NOT pkg IN_LIST licensed)
    list(APPEND licensed ${pkg})
    string(REGEX REPLACE "^@[^/]*/" "" short ${pkg})
    configure_file(${pkg_dir}/LICENSE ${TV_VENDOR_DIR}/LICENSES/${short}.txt COPYONLY)
    list(APPEND TV_EMBED_FILES "static/LICENSES/${short}.txt=${TV_VENDOR_DIR}/LICENSES/${short}.txt")
  endif()
endforeach()
file(WRITE ${TV_VENDOR_DIR}/vendor/PROVENANCE.md.tmp "${provenance}")
file(COPY_FILE ${TV_VENDOR_DIR}/vendor/PROVENANCE.md.tmp ${TV_VENDOR_DIR}/vendor/PROVENANCE.md ONLY_IF_DIFFERENT)
list(APPEND TV_EMBED_FILES "static/vendor/PROVENANCE.md=${TV_VENDOR_DIR}/vendor/PROVENANCE.md")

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

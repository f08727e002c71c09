# The browser front end (static/): type-checked and built with Vite (npm packages pinned by
# static/package-lock.json, installed by scripts/deps.sh) into the build tree, then compiled into
# the program as "static/..." entries. Built again only when its sources change.
set(PL_NODE_MIN 20.19.0)
find_program(PL_NODE node)
if(NOT PL_NODE)
  message(FATAL_ERROR "node is missing: the front end needs Node.js ${PL_NODE_MIN} or newer (run scripts/deps.sh)")
endif()
execute_process(COMMAND ${PL_NODE} --version OUTPUT_VARIABLE _pl_node_v OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "^v" "" _pl_node_v "${_pl_node_v}")
if(_pl_node_v VERSION_LESS PL_NODE_MIN)
  message(FATAL_ERROR "node ${_pl_node_v} is too old: the front end needs Node.js ${PL_NODE_MIN} or newer")
endif()
set(PL_WEB ${CMAKE_SOURCE_DIR}/static)
if(NOT EXISTS ${PL_WEB}/node_modules/vite/package.json)
  message(FATAL_ERROR "${PL_WEB}/node_modules is missing: run scripts/deps.sh (npm ci in static/)")
endif()

file(GLOB_RECURSE PL_WEB_SOURCES CONFIGURE_DEPENDS ${PL_WEB}/src/* ${PL_WEB}/public/*)
set(PL_WEB_OUT ${CMAKE_BINARY_DIR}/web)
set(_pl_gen ${CMAKE_BINARY_DIR}/generated)
add_custom_command(
  OUTPUT ${PL_WEB_OUT}/built.stamp
  BYPRODUCTS ${_pl_gen}/embed_frontend.S ${_pl_gen}/embed_frontend_table.cpp
  COMMAND ${PL_NODE} node_modules/typescript/bin/tsc --noEmit -p .
  COMMAND ${CMAKE_COMMAND} -E env PALISOR_WEB_OUT=${PL_WEB_OUT} ${PL_NODE} node_modules/vite/bin/vite.js build --logLevel warn
  COMMAND ${CMAKE_COMMAND} -DDIST=${PL_WEB_OUT}/static -DOUT=${_pl_gen} -P ${CMAKE_SOURCE_DIR}/cmake/embed_frontend.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${PL_WEB_OUT}/built.stamp
  DEPENDS ${PL_WEB_SOURCES} ${PL_WEB}/index.html ${PL_WEB}/login.html ${PL_WEB}/vite.config.ts ${PL_WEB}/tsconfig.json
          ${PL_WEB}/package-lock.json ${CMAKE_SOURCE_DIR}/cmake/embed_frontend.cmake
  WORKING_DIRECTORY ${PL_WEB}
  COMMENT "Building the front end"
  VERBATIM)
add_custom_target(palisor_frontend DEPENDS ${PL_WEB_OUT}/built.stamp)
add_dependencies(palisor_lib palisor_frontend)
target_sources(palisor_lib PRIVATE ${_pl_gen}/embed_frontend.S ${_pl_gen}/embed_frontend_table.cpp)

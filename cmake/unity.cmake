# Unity builds: a target's .cpp files are compiled a few at a time, each batch one translation unit
# that includes its files, so the standard library, JSON and test framework headers are parsed once
# per batch instead of once per file (most of a clean build's time).
#  - Batches are cut per directory two levels down (src/core, tests/modules, ...) in path order: a
#    new file moves only the batches of its own directory.
#  - A batch includes its files by their path in the source tree ("src/core/x.cpp", the source tree
#    on the include path), so the batch's text is the same in every clone and ccache shares it like
#    any other unit.
#  - The files of a batch share one translation unit: see docs/CONVENTIONS.md for what that asks of a
#    .cpp file. PL_UNITY_SKIP lists files that keep a unit of their own.
option(PALISOR_UNITY "Compile the library and the tests in batches of files (unity build)" ON)
set(PALISOR_UNITY_BATCH 8 CACHE STRING "Files per unity batch")

# Files compiled on their own even in a unity build (paths below the source tree): each shares the
# name of an internal helper, constant or type with another file of its directory. Renaming those
# names takes a file off this list.
set(PL_UNITY_SKIP
  src/core/guards.cpp
  src/modules/acmesh.cpp
  src/modules/certificate_deploy.cpp
  src/modules/certificates.cpp
  src/modules/config.cpp
  src/modules/customize.cpp
  src/modules/customize_help.cpp
  src/modules/limit.cpp
  src/modules/man_machine.cpp
  src/modules/nginx.cpp
  src/modules/overview_cluster.cpp
  src/modules/overview_map.cpp
  src/modules/replacement.cpp
  src/modules/site_record.cpp
  src/modules/speed.cpp
  src/modules/user_admin.cpp
  src/modules/wafmaster.cpp
  src/providers/cron_cluster_nodes.cpp
  src/providers/mysql.cpp
  src/public/checks.cpp
  src/public/cluster_core/cluster_upper.cpp
  src/public/cluster_core/modules/node_overview.cpp
  src/public/db/mysql.cpp
  src/public/engine_control.cpp
  src/public/json_entries.cpp
  src/public/process_control.cpp
  src/public/rule_lists.cpp
  src/public/site_create.cpp
  src/public/site_domains.cpp
  src/public/site_list.cpp
  src/public/site_origins.cpp
  src/public/site_render.cpp
  src/public/tcp_load_balance.cpp
  tests/core/guards_test.cpp
  tests/modules/cluster_lower_test.cpp
  tests/modules/ip_group_test.cpp
  tests/modules/limit_test.cpp
  tests/modules/man_machine_test.cpp
  tests/modules/nginx_probe_test.cpp
  tests/modules/nginx_routes_test.cpp
  tests/modules/nginx_tcp_test.cpp
  tests/modules/notification_test.cpp
  tests/modules/overview_helpers_test.cpp
  tests/modules/replacement_test.cpp
  tests/modules/site_queue_test.cpp
  tests/modules/speed_test.cpp
  tests/modules/wafmastersite_nodes_test.cpp
  tests/modules/wafmastersite_test.cpp
  tests/public/cluster_core/node_handlers_test.cpp
  tests/public/cluster_core/tools_sync_test.cpp
  tests/public/dates_test.cpp
  tests/public/site_protection_cleanup_test.cpp
  tests/public/vendor_reports_test.cpp
)

# pl_unity_sources(<out-var> <name> <file>...): the sources to compile for <file>... (in the source
# tree): the files themselves without PALISOR_UNITY, else generated batch files (named after <name>)
# and the files that keep their own unit.
function(pl_unity_sources out name)
  if(NOT PALISOR_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(_result "")
  set(_by_dir "")
  foreach(f ${ARGN})
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${f})
    # A namespace-scope `using namespace` of the project's own namespaces would reach the files after
    # it in a batch: such a file keeps a unit of its own.
    file(STRINGS ${f} _using REGEX "^using namespace [A-Za-z_:]+;")
    list(FILTER _using EXCLUDE REGEX "^using namespace std(::|;)")
    if(_using OR _rel IN_LIST PL_UNITY_SKIP OR _rel MATCHES "^\\.\\./")
      list(APPEND _result ${f})
      continue()
    endif()
    get_filename_component(_dir ${_rel} DIRECTORY)
    string(REGEX REPLACE "^([^/]+/[^/]+)/.*" "\\1" _dir "${_dir}")
    string(MAKE_C_IDENTIFIER "${_dir}" _key)
    if(NOT _key IN_LIST _by_dir)
      list(APPEND _by_dir ${_key})
      set(_files_${_key} "")
    endif()
    list(APPEND _files_${_key} ${_rel})
  endforeach()
  set(_gen ${CMAKE_BINARY_DIR}/generated/unity/${name})
  set(_written "")
  foreach(_key ${_by_dir})
    list(SORT _files_${_key})
    set(_n 0)
    set(_batch 0)
    set(_text "")
    foreach(_rel ${_files_${_key}})
      string(APPEND _text "#include \"${_rel}\"\n")
      math(EXPR _n "${_n} + 1")
      if(_n EQUAL PALISOR_UNITY_BATCH)
        set(_path ${_gen}/${_key}_${_batch}.cpp)
        file(CONFIGURE OUTPUT ${_path} CONTENT "// Generated: one unity batch.\n${_text}")
        list(APPEND _result ${_path})
        list(APPEND _written ${_path})
        math(EXPR _batch "${_batch} + 1")
        set(_n 0)
        set(_text "")
      endif()
    endforeach()
    if(_n GREATER 0)
      set(_path ${_gen}/${_key}_${_batch}.cpp)
      file(CONFIGURE OUTPUT ${_path} CONTENT "// Generated: one unity batch.\n${_text}")
      list(APPEND _result ${_path})
      list(APPEND _written ${_path})
    endif()
  endforeach()
  # A type of a batched file counts to gcc as one of a header: its anonymous-namespace members
  # would warn, though each batch is still one unit.
  if(_written)
    set_source_files_properties(${_written} PROPERTIES COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  # Batches left from an earlier layout would only mislead a reader of the build tree.
  file(GLOB _old ${_gen}/*.cpp)
  foreach(f ${_old})
    if(NOT f IN_LIST _written)
      file(REMOVE ${f})
    endif()
  endforeach()
  set(${out} ${_result} PARENT_SCOPE)
endfunction()

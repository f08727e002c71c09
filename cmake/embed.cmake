# Data files compiled into the program: the SQL scripts and generated data (PL_EMBED_GENERATED:
# list of "name=path" pairs, set before this file is included). The front end's files join at
# build time (cmake/frontend.cmake). Each file is pulled in with .incbin; src/core/embed.h looks
# entries up by name ("mysql_scripts/x.sql", "static/index.html").

file(GLOB_RECURSE PL_EMBED_SQL CONFIGURE_DEPENDS LIST_DIRECTORIES false
     RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/mysql_scripts/* ${CMAKE_SOURCE_DIR}/sqlite_scripts/*)

set(_pl_embed_pairs "")
foreach(rel ${PL_EMBED_SQL})
  list(APPEND _pl_embed_pairs "${rel}=${CMAKE_SOURCE_DIR}/${rel}")
endforeach()
foreach(pair ${PL_EMBED_GENERATED})
  list(APPEND _pl_embed_pairs "${pair}")
endforeach()

set(_pl_gen ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${_pl_gen})
set(_pl_asm "\t.section .rodata\n")
set(_pl_decl "")
set(_pl_rows "")
set(_pl_deps "")
set(_i 0)
foreach(pair ${_pl_embed_pairs})
  string(FIND "${pair}" "=" _eq)
  string(SUBSTRING "${pair}" 0 ${_eq} _name)
  math(EXPR _p "${_eq} + 1")
  string(SUBSTRING "${pair}" ${_p} -1 _path)
  if(EXISTS ${_path})
    file(TIMESTAMP ${_path} _mtime "%s" UTC)
  else()
    set(_mtime 0)
  endif()
  string(APPEND _pl_asm "\t.balign 16\n\t.global pl_embed_${_i}_begin\npl_embed_${_i}_begin:\n\t.incbin \"${_path}\"\n\t.global pl_embed_${_i}_end\npl_embed_${_i}_end:\n\t.byte 0\n")
  string(APPEND _pl_decl "extern const char pl_embed_${_i}_begin[];\nextern const char pl_embed_${_i}_end[];\n")
  string(APPEND _pl_rows "    {\"${_name}\", pl_embed_${_i}_begin, pl_embed_${_i}_end, ${_mtime}},\n")
  list(APPEND _pl_deps ${_path})
  math(EXPR _i "${_i} + 1")
endforeach()
string(APPEND _pl_asm "\t.section .note.GNU-stack,\"\",@progbits\n")

file(CONFIGURE OUTPUT ${_pl_gen}/embed_data.S CONTENT "${_pl_asm}")
file(CONFIGURE OUTPUT ${_pl_gen}/embed_table.cpp CONTENT
"// Generated: the table of embedded files.
#include \"core/embed.h\"

extern \"C\" {
${_pl_decl}}

namespace pl::embed::detail {
const Entry kEntries[] = {
${_pl_rows}    {nullptr, nullptr, nullptr, 0},
};
}  // namespace pl::embed::detail
")

enable_language(ASM)
set_source_files_properties(${_pl_gen}/embed_data.S PROPERTIES OBJECT_DEPENDS "${_pl_deps}")
target_sources(palisor_lib PRIVATE ${_pl_gen}/embed_data.S ${_pl_gen}/embed_table.cpp)

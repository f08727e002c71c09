# Run at build time (cmake -P) after the front end is built: writes the assembly that pulls in
# every file of DIST (named "static/<path below DIST>") and the table that names them, into OUT.
# Each file's digest is written beside it, so a changed file changes the assembly and the
# object is assembled again; unchanged output keeps its time stamp, so nothing relinks.
file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE ${DIST} ${DIST}/*)
list(SORT _files)
set(_asm "\t.section .rodata\n")
set(_decl "")
set(_rows "")
set(_i 0)
foreach(rel ${_files})
  set(_path ${DIST}/${rel})
  file(SHA256 ${_path} _sum)
  file(TIMESTAMP ${_path} _mtime "%s" UTC)
  string(APPEND _asm "\t/* ${_sum} */\n\t.balign 16\n\t.global pl_frontend_${_i}_begin\npl_frontend_${_i}_begin:\n\t.incbin \"${_path}\"\n\t.global pl_frontend_${_i}_end\npl_frontend_${_i}_end:\n\t.byte 0\n")
  string(APPEND _decl "extern const char pl_frontend_${_i}_begin[];\nextern const char pl_frontend_${_i}_end[];\n")
  string(APPEND _rows "    {\"static/${rel}\", pl_frontend_${_i}_begin, pl_frontend_${_i}_end, ${_mtime}},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
string(APPEND _asm "\t.section .note.GNU-stack,\"\",@progbits\n")
file(WRITE ${OUT}/embed_frontend.S.new "${_asm}")
file(WRITE ${OUT}/embed_frontend_table.cpp.new
"// Generated: the table of the front end's files.
#include \"core/embed.h\"

extern \"C\" {
${_decl}}

namespace pl::embed::detail {
const Entry kFrontEndEntries[] = {
${_rows}    {nullptr, nullptr, nullptr, 0},
};
}  // namespace pl::embed::detail
")
foreach(f embed_frontend.S embed_frontend_table.cpp)
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}/${f}.new ${OUT}/${f})
  file(REMOVE ${OUT}/${f}.new)
endforeach()

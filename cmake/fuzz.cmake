# libFuzzer targets. Each target is a folder fuzz/<name>/ holding target.cpp, which defines
# LLVMFuzzerTestOneInput (and, when it needs one, LLVMFuzzerInitialize), and corpus/, the small
# set of inputs kept in the repository.
#  - Normal build (tests on): fuzz_replay_<name> links the target with fuzz/replay_main.cpp and
#    the ctest test fuzz_corpus.<name> replays every corpus file through it (no clang needed).
#  - PALISOR_FUZZ=ON (clang; scripts/fuzz.sh sets it up): fuzz_<name> is the libFuzzer program,
#    built with -fsanitize=fuzzer,address,undefined over an instrumented palisor_lib.
# Every folder under fuzz/ is a target: one without target.cpp or corpus/ would silently go unbuilt
# and unreplayed, so configuring stops and says which.
file(GLOB PL_FUZZ_DIRS LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*)
foreach(dir ${PL_FUZZ_DIRS})
  if(IS_DIRECTORY ${dir})
    if(NOT EXISTS ${dir}/target.cpp OR NOT IS_DIRECTORY ${dir}/corpus)
      message(FATAL_ERROR "${dir}: a fuzz target folder holds target.cpp and corpus/ (docs/CONVENTIONS.md)")
    endif()
  endif()
endforeach()
file(GLOB PL_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*/target.cpp)

if(PALISOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PALISOR_FUZZ needs clang (CC=clang-16 CXX=clang++-16; scripts/fuzz.sh does this)")
  endif()
  set(PL_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_compile_options(palisor_lib PRIVATE ${PL_SANITIZE} -fsanitize=fuzzer-no-link)
  target_link_options(palisor_lib INTERFACE -fsanitize=address,undefined)
  foreach(src ${PL_FUZZ_TARGETS})
    get_filename_component(dir ${src} DIRECTORY)
    get_filename_component(name ${dir} NAME)
    add_executable(fuzz_${name} ${src})
    target_compile_options(fuzz_${name} PRIVATE ${PL_SANITIZE} -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(fuzz_${name} PRIVATE palisor_lib)
  endforeach()
elseif(PALISOR_TESTS)
  # The replay driver is compiled once for all targets.
  add_library(pl_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  foreach(src ${PL_FUZZ_TARGETS})
    get_filename_component(dir ${src} DIRECTORY)
    get_filename_component(name ${dir} NAME)
    add_executable(fuzz_replay_${name} $<TARGET_OBJECTS:pl_fuzz_replay_main> ${src})
    target_link_libraries(fuzz_replay_${name} PRIVATE palisor_lib)
    add_test(NAME fuzz_corpus.${name} COMMAND fuzz_replay_${name} ${dir}/corpus)
    set_tests_properties(fuzz_corpus.${name} PROPERTIES TIMEOUT 300)
  endforeach()
endif()

# libFuzzer targets. Each target is a folder fuzz/<name>/ holding target.cpp, which defines
# LLVMFuzzerTestOneInput (and, when it needs one, LLVMFuzzerInitialize), and corpus/, the small
# set of inputs kept in the repository.
#  - Normal build (tests on): fuzz_replay_<name> links the target with fuzz/replay_main.cpp and
#    the ctest test fuzz_corpus.<name> replays every corpus file through it (no clang needed),
#    under AddressSanitizer and UndefinedBehaviorSanitizer: an input that reads past a buffer or
#    casts a number out of its type's range fails the suite even when its result looks right.
#    The replays link a sanitized copy of the library (palisor_lib_sanitized, the same sources
#    with the host compiler at -O0 without debug information, the cheapest build that checks);
#    nothing else links it. PALISOR_FUZZ_SANITIZE=OFF replays over the plain library instead.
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
  option(PALISOR_FUZZ_SANITIZE "Replay the fuzz corpora under AddressSanitizer and UndefinedBehaviorSanitizer" ON)
  set(PL_REPLAY_LIB palisor_lib)
  set(PL_REPLAY_FLAGS "")
  if(PALISOR_FUZZ_SANITIZE)
    # g++ leaves float-cast-overflow out of "undefined"; it is named on its own.
    set(PL_REPLAY_FLAGS -O0 -g0 -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all
        -fno-omit-frame-pointer)
    get_target_property(PL_LIB_ALL_SOURCES palisor_lib SOURCES)
    add_library(palisor_lib_sanitized STATIC EXCLUDE_FROM_ALL ${PL_LIB_ALL_SOURCES})
    target_include_directories(palisor_lib_sanitized PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_include_directories(palisor_lib_sanitized PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(palisor_lib_sanitized PRIVATE ${PL_REPLAY_FLAGS})
    target_link_libraries(palisor_lib_sanitized PUBLIC ${PL_LIB_LINK})
    target_link_options(palisor_lib_sanitized INTERFACE -fsanitize=address,undefined,float-cast-overflow)
    add_dependencies(palisor_lib_sanitized palisor_region_dat palisor_frontend)
    set(PL_REPLAY_LIB palisor_lib_sanitized)
  endif()
  # The replay driver is compiled once for all targets.
  add_library(pl_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_compile_options(pl_fuzz_replay_main PRIVATE ${PL_REPLAY_FLAGS})
  foreach(src ${PL_FUZZ_TARGETS})
    get_filename_component(dir ${src} DIRECTORY)
    get_filename_component(name ${dir} NAME)
    add_executable(fuzz_replay_${name} $<TARGET_OBJECTS:pl_fuzz_replay_main> ${src})
    target_compile_options(fuzz_replay_${name} PRIVATE ${PL_REPLAY_FLAGS})
    target_link_libraries(fuzz_replay_${name} PRIVATE ${PL_REPLAY_LIB})
    add_test(NAME fuzz_corpus.${name} COMMAND fuzz_replay_${name} ${dir}/corpus)
    # A leak check needs ptrace, which containers often forbid; the replays look for memory
    # errors and undefined behaviour, and stop at the first.
    set_tests_properties(fuzz_corpus.${name} PROPERTIES TIMEOUT 300
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endforeach()
endif()

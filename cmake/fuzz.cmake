# Fuzz entries. Every reader of outside input has one: a source file that defines
#   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
# and must never crash, hang, leak or trip a sanitizer, whatever the bytes.
#
# corvella_fuzz(NAME SOURCES... LIBS... CORPUS dir) builds the entry twice over:
#  - always NAME_replay, which runs the entry over every file of the corpus folder kept in the tree,
#    registered with CTest, so every build replays the samples and every input that once found a fault.
#    It is built with CORVELLA_FUZZ_REPLAY defined: an entry may take each sample the whole way
#    (a signature check, a program start) where that is too slow for the fuzzer's millions of inputs;
#  - with -DCORVELLA_FUZZ=ON and clang, NAME as a libFuzzer program. The option instruments the whole
#    build (not just the entry) for coverage, AddressSanitizer and UndefinedBehaviorSanitizer:
#      cmake -S . -B build-fuzz -G Ninja -DCORVELLA_FUZZ=ON \
#        -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
#    scripts/fuzz does this and runs the programs over scratch copies of their corpus folders.

option(CORVELLA_FUZZ "Build the libFuzzer programs (clang only); instruments the whole build" OFF)
if(CORVELLA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVELLA_FUZZ needs clang (libFuzzer); set CMAKE_CXX_COMPILER=clang++-19")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

add_library(corvella_fuzz_replay STATIC ${CMAKE_SOURCE_DIR}/testing/fuzz/replay.cpp)

function(corvella_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_replay ${F_SOURCES})
  target_link_libraries(${name}_replay PRIVATE ${F_LIBS} corvella_fuzz_replay)
  target_compile_definitions(${name}_replay PRIVATE CORVELLA_FUZZ_REPLAY)
  add_test(NAME ${name}_replay COMMAND ${name}_replay ${F_CORPUS})
  if(CORVELLA_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # For scripts/fuzz: the program and its corpus folder.
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz/${name} CONTENT "$<TARGET_FILE:${name}>\n${F_CORPUS}\n")
  endif()
endfunction()

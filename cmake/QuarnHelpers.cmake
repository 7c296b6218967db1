# Shared build helpers. Each area keeps its own CMakeLists.txt, so that work on
# one area never has to touch another's build file.

# Adds every direct subfolder of DIR that has a CMakeLists.txt, in name order.
function(quarn_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
    return()
  endif()
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# quarn_library(NAME SOURCES_DIR [DEPS ...]): a static library of every .cc file
# below the current folder (subfolders included), linked against DEPS.
function(quarn_library name)
  cmake_parse_arguments(Q "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cc$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${Q_DEPS} Threads::Threads)
  else()
    # An area whose first sources have not landed yet: headers only.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${Q_DEPS} Threads::Threads)
  endif()
endfunction()

# quarn_gtest(NAME SOURCES ... [LIBS ...] [LABELS ...] [ENV ...] [ARGS ...]): one GoogleTest
# binary registered with ctest under NAME. Label "tsan" marks tests that the
# ThreadSanitizer build runs as well.
function(quarn_gtest name)
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS;LABELS;ENV;ARGS" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  target_link_libraries(${name} PRIVATE ${Q_LIBS} quarn_gtest_main GTest::gtest GTest::gmock Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name} ${Q_ARGS})
  set(env "QUARN_BUILD_DIR=${CMAKE_BINARY_DIR}" "QUARN_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${Q_ENV})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" LABELS "${Q_LABELS}" TIMEOUT 600)
  if("tsan" IN_LIST Q_LABELS)
    add_dependencies(tsan_tests ${name})
  endif()
endfunction()

# quarn_go_binary(NAME DIR): builds the Go program in DIR (standard library,
# Debian's packaged Go sources under /usr/share/gocode and the peers' shared
# packages under testbed/gopath) offline into ${CMAKE_BINARY_DIR}/go/NAME.
# Go never reaches the network here.
find_program(QUARN_GO go)
function(quarn_go_binary name dir)
  if(NOT QUARN_GO)
    message(FATAL_ERROR "go not found: run scripts/setup.sh")
  endif()
  file(GLOB_RECURSE gosrcs CONFIGURE_DEPENDS ${dir}/*.go ${CMAKE_SOURCE_DIR}/testbed/gopath/*.go)
  set(out ${CMAKE_BINARY_DIR}/go/${name})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E env
            GO111MODULE=off GOPATH=/usr/share/gocode:${CMAKE_SOURCE_DIR}/testbed/gopath GOPROXY=off GOFLAGS=
            GOCACHE=${CMAKE_BINARY_DIR}/gocache GOTMPDIR=
            ${QUARN_GO} build -o ${out} .
    WORKING_DIRECTORY ${dir}
    DEPENDS ${gosrcs}
    COMMENT "go build ${name}")
  add_custom_target(go_${name} ALL DEPENDS ${out})
endfunction()

# ---- Build cost --------------------------------------------------------------
# In sanitizer trees every C++ target gets these at the end of the
# configuration (quarn_apply_build_policies, called once from the top-level
# CMakeLists), so libraries and tests added later get them without a line of
# their own:
#   - test code (everything under tests/) is compiled without optimisation:
#     the code under test keeps -O1; the tests' own code is mostly set-up and
#     checks, and optimising it costs half of its compile time;
#   - debug information is line tables only (-g1): the sanitizers' reports
#     keep the function, file and line of every frame; the variable and type
#     information left out costs a quarter of the compile time of optimised
#     code.
# Measured savings: bench/RESULTS.md ("Build time").
set(QUARN_TEST_OPT "-O0" CACHE STRING "Optimisation of test code in sanitizer trees ('' keeps the tree's)")
set(QUARN_SANITIZE_DEBUG "-g1" CACHE STRING "Debug information in sanitizer trees ('' keeps the tree's)")

# Lists every target defined in `dir` and below.
function(quarn_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    quarn_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(quarn_apply_build_policies)
  if(NOT QUARN_SANITIZE)
    return()
  endif()
  quarn_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(srcs ${t} SOURCES)
    list(FILTER srcs INCLUDE REGEX "\\.(cc|cpp)$")
    if(NOT srcs)
      continue()  # no C++ of its own
    endif()
    target_compile_options(${t} PRIVATE ${QUARN_SANITIZE_DEBUG})
    get_target_property(dir ${t} SOURCE_DIR)
    string(FIND "${dir}/" "${CMAKE_SOURCE_DIR}/tests/" at)
    if(at EQUAL 0)
      target_compile_options(${t} PRIVATE ${QUARN_TEST_OPT})
    endif()
  endforeach()
endfunction()

# Sanitizer trees link well over a hundred test binaries, each pulling in most
# of the libraries: LLVM's linker does that in about half the time of the
# default one. Used when the compiler accepts it; other trees keep the default.
function(quarn_use_fast_linker)
  if(NOT QUARN_SANITIZE)
    return()
  endif()
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" QUARN_HAVE_LLD)
  if(QUARN_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endfunction()

# qelvo_discover_tests(<target> [TIMEOUT <seconds>] [COST <seconds>] [OWN_PROCESSES])
#   Registers every GoogleTest case of <target> with ctest (TIMEOUT: per case, default 300 s).
#   COST: about how long a case runs, for a build folder whose ctest has not measured it yet: the
#   long cases start first instead of last.
#   OWN_PROCESSES: each case runs in a PID namespace of its own (scripts/in-pid-namespace), for
#   suites that start the stand-in game or check for a running client: a case sees only its own
#   processes, so such cases run side by side without seeing each other's game.
function(qelvo_discover_tests target)
  cmake_parse_arguments(D "OWN_PROCESSES" "TIMEOUT;COST" "" ${ARGN})
  if(NOT D_TIMEOUT)
    set(D_TIMEOUT 300)
  endif()
  if(NOT D_COST)
    set(D_COST 0)
  endif()
  if(D_OWN_PROCESSES)
    set_target_properties(${target} PROPERTIES
      CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/in-pid-namespace)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${D_TIMEOUT}
                       COST ${D_COST})
endfunction()

# qelvo_module(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [OWN_PROCESSES]
#              [HOOK_TESTS <files>...])
#   OWN_PROCESSES: every test of the suite runs in a PID namespace of its own (see
#   qelvo_discover_tests).
#   HOOK_TESTS: files of tests/ that need the test-build fault points (QELVO_TEST_HOOKS); left out
#   of the suite in builds without them.
#   A static library from the *.cpp files of the current folder, and, when a tests/ folder exists, a
#   GoogleTest executable <name>_tests from tests/*.cpp registered with ctest. When the including
#   component names an umbrella target in QELVO_MODULE_UMBRELLA, the module joins it.
function(qelvo_module name)
  cmake_parse_arguments(M "OWN_PROCESSES" "" "DEPS;TEST_DEPS;HOOK_TESTS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${QELVO_INCLUDE_ROOT} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${M_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${QELVO_INCLUDE_ROOT} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
  if(QELVO_MODULE_UMBRELLA)
    target_link_libraries(${QELVO_MODULE_UMBRELLA} INTERFACE ${name})
  endif()
  if(QELVO_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(NOT QELVO_TEST_HOOKS)
      foreach(hook_test ${M_HOOK_TESTS})
        list(REMOVE_ITEM test_sources ${CMAKE_CURRENT_SOURCE_DIR}/tests/${hook_test})
      endforeach()
    endif()
    if(test_sources)
      add_executable(${name}_tests ${test_sources})
      target_link_libraries(${name}_tests PRIVATE ${name} ${M_TEST_DEPS} GTest::gtest_main GTest::gmock)
      target_compile_definitions(${name}_tests PRIVATE
        QELVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QELVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
      if(M_OWN_PROCESSES)
        qelvo_discover_tests(${name}_tests OWN_PROCESSES)
      else()
        qelvo_discover_tests(${name}_tests)
      endif()
    endif()
  endif()
endfunction()

# qelvo_install_program(<target>)
#   Builds the program into the install layout. Builds without sanitizers install it without its
#   debug information, which goes to <build>/debug-info/<file>.debug (linked by .gnu_debuglink), so
#   that the programs the self-update downloads, copies, flushes and hashes stay small; sanitizer
#   builds keep it in the program for their reports.
function(qelvo_install_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QELVO_INSTALL_DIR})
  if(NOT QELVO_SANITIZE AND NOT QELVO_TSAN)
    if(NOT CMAKE_OBJCOPY)
      message(FATAL_ERROR "objcopy is needed to install the programs without debug information")
    endif()
    set(debug_dir ${CMAKE_BINARY_DIR}/debug-info)
    set(debug_file ${debug_dir}/$<TARGET_FILE_NAME:${target}>.debug)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${debug_dir}
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug_file}
      COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=${debug_file}
              $<TARGET_FILE:${target}>
      VERBATIM)
  endif()
endfunction()

# qelvo_precompile_headers()
#   Called once every target exists. In the sanitizer builds (dev, tsan), which build every test,
#   the project's C++ sources are compiled with a precompiled header of the standard library headers
#   they use most, and the test programs (the executables that link GoogleTest themselves) with one
#   that also holds GoogleTest and the JSON library: most of a source's compile time otherwise goes
#   to parsing them and instantiating their templates again. Each header is built once, with the
#   flags its users share (position-independent code of a library or of an executable, POSIX
#   threads, the project's definitions but none of a target's own), so that every user can load
#   it. QELVO_PCH=OFF turns them off (ccache caches a source compiled with them only with its
#   sloppiness set to pch_defines,time_macros); the run and release builds compile each source on
#   its own, so a source that leaves out an include it needs still fails to compile there.
function(qelvo_precompile_headers)
  if(NOT QELVO_PCH)
    return()
  endif()
  set(libraries)
  set(programs)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      get_target_property(libs ${target} LINK_LIBRARIES)
      if(type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
        list(APPEND libraries ${target})
      elseif(type STREQUAL "EXECUTABLE" AND libs MATCHES "GTest::")
        list(APPEND programs ${target})
      endif()
    endforeach()
  endwhile()
  set(standard algorithm array atomic chrono condition_variable cstdint filesystem fstream
               functional future map memory mutex optional set span sstream stdexcept string
               string_view system_error thread utility variant vector)
  if(libraries)
    qelvo_precompiled_header(qelvo_library_pch "-fPIC" "${libraries}" ${standard})
  endif()
  if(QELVO_TESTS AND programs)
    qelvo_precompiled_header(qelvo_test_pch "-fPIE" "${programs}" gtest/gtest.h nlohmann/json.hpp
                             ${standard})
  endif()
endfunction()

# qelvo_precompiled_header(<name> <code-option> <users> <headers>...)
#   An object library <name> that builds a precompiled header of <headers> with <code-option>
#   (-fPIC or -fPIE, as its users compile) and POSIX threads, used by each of <users>.
function(qelvo_precompiled_header name code_option users)
  set(headers)
  foreach(header ${ARGN})
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:<${header}$<ANGLE-R>>")
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/${name}.cpp CONTENT "")
  add_library(${name} OBJECT ${CMAKE_BINARY_DIR}/generated/${name}.cpp)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name} PRIVATE ${code_option} -pthread)
  if(ARGN MATCHES "gtest")
    target_link_libraries(${name} PRIVATE GTest::gtest)
  endif()
  target_precompile_headers(${name} PRIVATE ${headers})
  foreach(user ${users})
    target_compile_options(${user} PRIVATE -pthread)
    target_precompile_headers(${user} REUSE_FROM ${name})
  endforeach()
endfunction()

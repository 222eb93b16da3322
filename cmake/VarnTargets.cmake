# Helpers shared by every component's CMakeLists.txt.

# Adds every immediate sub-folder of DIR that holds a CMakeLists.txt.
function(varn_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# varn_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library with a public include/ folder next to the calling CMakeLists.txt.
function(varn_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
endfunction()

# varn_test(NAME LABEL label SOURCES ... [DEPS ...] [TIMEOUT seconds])
# A GoogleTest program registered with CTest, each case labelled LABEL, with the shared test
# support (tests/support: the temporary-folder fixture, whole-file helpers).
function(varn_test name)
  if(NOT VARN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} varn-test-support GTest::gmock GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# varn_order_startup_functions(TARGET)
# Links a window program with the functions it runs from its start until a server is open side by
# side, in front of the rest (apps/desktop/app/startup-functions.txt, written by
# scripts/order-startup-functions). The kernel maps a program's code in blocks of 64 KiB around
# each page it runs, and in the compiler's order the few hundred KiB that start a window touch
# nearly every block of its 3 MB; together they are about a third of that. Needs lld, whose
# symbol ordering the default linker lacks.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" VARN_HAVE_LLD)
set(VARN_STARTUP_FUNCTIONS ${CMAKE_SOURCE_DIR}/apps/desktop/app/startup-functions.txt)
function(varn_order_startup_functions target)
  if(NOT VARN_HAVE_LLD)
    message(WARNING "lld not found: ${target} is linked in the compiler's order")
    return()
  endif()
  target_link_options(${target} PRIVATE -fuse-ld=lld "LINKER:--symbol-ordering-file=${VARN_STARTUP_FUNCTIONS}"
                      "LINKER:--no-warn-symbol-ordering")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${VARN_STARTUP_FUNCTIONS})
endfunction()

# Build helpers shared by every folder.
#
# The whole program is one static library, woxcore, made of the sources that every
# folder adds with wox_sources(); modules call each other freely (start-up calls
# nearly every module, the raster hooks call most of them), and one archive lets the
# linker resolve those references in any order. Includes are written from the
# project root: #include "modules/syslog/syslog.h".

set_property(GLOBAL PROPERTY WOX_CORE_SOURCES "")
set_property(GLOBAL PROPERTY WOX_CORE_LIBS "")

function(wox_sources)
  foreach(s ${ARGN})
    get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY WOX_CORE_SOURCES ${abs})
  endforeach()
endfunction()

# Include folders of generated sources (below the build folder), added to the core.
set_property(GLOBAL PROPERTY WOX_CORE_INCLUDES "")
function(wox_include_dirs)
  set_property(GLOBAL APPEND PROPERTY WOX_CORE_INCLUDES ${ARGN})
endfunction()

# Libraries the core needs (expat, zlib, ...).
function(wox_link)
  set_property(GLOBAL APPEND PROPERTY WOX_CORE_LIBS ${ARGN})
endfunction()

# wox_test(NAME n SOURCES a.cpp b.cpp [LABELS unit|integration|e2e] [LIBS ...]
#          [TIMEOUT s] [SERIAL])
# One GoogleTest executable; every test case becomes a CTest test with the label.
# SERIAL keeps its cases from running beside other SERIAL tests (named objects,
# ports and the like that cannot be shared). Test binaries link the ViviDiro client's
# test double (gw_double) unless REAL_GW asks for the real client.
function(wox_test)
  cmake_parse_arguments(T "SERIAL;REAL_GW" "NAME;TIMEOUT" "SOURCES;LABELS;LIBS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  if(NOT T_REAL_GW)
    target_link_libraries(${T_NAME} PRIVATE gw_double)
  endif()
  target_link_libraries(${T_NAME} PRIVATE woxcore GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  # Every test runs through wox-testrun: a name scope of its own for the test and the
  # programs it starts, small message queues, and whatever the test leaves (also when
  # it is killed) removed at its end (platform/testsupport/testrun).
  set_target_properties(${T_NAME} PROPERTIES
      CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/platform/testsupport/wox-testrun)
  add_dependencies(${T_NAME} wox-testrun)
  # Tests find their data beside their sources through __FILE__; ccache with a base
  # folder (CCACHE_BASEDIR) makes it relative to the build folder, which this maps back.
  # ccache does not hash the map, so the definition keeps checkouts' objects apart.
  file(RELATIVE_PATH to_source ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  string(REGEX REPLACE "/$" "" to_source "${to_source}")
  if(to_source AND DEFINED ENV{CCACHE_BASEDIR})
    target_compile_options(${T_NAME} PRIVATE -fmacro-prefix-map=${to_source}/=${CMAKE_SOURCE_DIR}/)
    target_compile_definitions(${T_NAME} PRIVATE WOX_TEST_SOURCES="${CMAKE_SOURCE_DIR}")
  endif()
  # One variable only: a list value does not survive the discovery's property lists.
  set(props LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "WOX_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(T_SERIAL)
    list(APPEND props RESOURCE_LOCK wox_serial)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      TEST_PREFIX "${T_NAME}:"
      PROPERTIES ${props})
endfunction()

function(wox_finish_core)
  get_property(srcs GLOBAL PROPERTY WOX_CORE_SOURCES)
  get_property(libs GLOBAL PROPERTY WOX_CORE_LIBS)
  get_property(incs GLOBAL PROPERTY WOX_CORE_INCLUDES)
  add_library(woxcore STATIC ${srcs})
  target_include_directories(woxcore PUBLIC ${CMAKE_SOURCE_DIR} ${incs})
  target_link_libraries(woxcore PUBLIC Threads::Threads rt ${libs})
endfunction()

# wox_module(): the usual folder. Adds every *.cpp and *.c of the folder to the core,
# and makes one test executable per label from tests/unit_*.cpp, tests/integration_*.cpp
# and tests/e2e_*.cpp (named <folder>_<label>). Extra arguments: LIBS for the tests;
# REAL_GW_LABELS: the labels whose binary links the real ViviDiro client.
function(wox_module)
  cmake_parse_arguments(M "" "" "LIBS;SERIAL_LABELS;REAL_GW_LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  wox_sources(${srcs})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  get_filename_component(parent ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  get_filename_component(area ${parent} NAME)
  foreach(label unit integration e2e)
    file(GLOB tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${label}_*.cpp)
    if(tsrcs)
      set(serial "")
      if(label IN_LIST M_SERIAL_LABELS)
        set(serial SERIAL)
      endif()
      if(label IN_LIST M_REAL_GW_LABELS)
        list(APPEND serial REAL_GW)
      endif()
      wox_test(NAME ${area}_${folder}_${label} SOURCES ${tsrcs} LABELS ${label} LIBS ${M_LIBS} ${serial})
    endif()
  endforeach()
endfunction()

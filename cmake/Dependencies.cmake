# Every third-party library comes from Debian's packages (scripts/install-deps installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# KIV_STATIC_LINK (the optimised build `make` runs): the libraries that have static archives are
# linked into the executables, so that starting kiv-agent maps and relocates a handful of shared
# objects instead of a dozen. libcurl stays a shared library loaded on first use.
if(KIV_STATIC_LINK)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(kiv_saved_suffixes ${CMAKE_FIND_LIBRARY_SUFFIXES})
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a ${CMAKE_FIND_LIBRARY_SUFFIXES})
endif()
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
if(KIV_STATIC_LINK)
  set(CMAKE_FIND_LIBRARY_SUFFIXES ${kiv_saved_suffixes})
  find_package(ZLIB REQUIRED)
  set_property(TARGET SQLite::SQLite3 APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB m ${CMAKE_DL_LIBS} Threads::Threads)
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
endif()
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(CMARK_GFM REQUIRED IMPORTED_TARGET libcmark-gfm)
if(KIV_STATIC_LINK)
  # Each module's imported target names its static archives instead (listed twice, since
  # cmark-gfm's extensions need the core library linked after them).
  foreach(mod RE2 YAMLCPP UTF8PROC CMARK_GFM)
    set(archives "")
    foreach(name ${${mod}_STATIC_LIBRARIES})
      if(name MATCHES "^(m|dl|pthread|rt|z)$")
        list(APPEND archives ${name})
        continue()
      endif()
      find_library(KIV_STATIC_${mod}_${name} NAMES lib${name}.a ${name} HINTS ${${mod}_STATIC_LIBRARY_DIRS})
      list(APPEND archives ${KIV_STATIC_${mod}_${name}})
    endforeach()
    set_target_properties(PkgConfig::${mod} PROPERTIES INTERFACE_LINK_LIBRARIES "${archives};${archives}")
  endforeach()
endif()
if(KIV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # The terminal screen the pty tests read back.
  pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)
endif()

# Test files of one package compiled together, this many to a source (1: each alone). Test files
# share one namespace when batched, so their file-local helpers need names of their own (helpers
# several files use live in headers under tests/).
set(KIV_TEST_UNITY_BATCH 8 CACHE STRING "Test files compiled together as one source (1: each alone)")

# Shared helper for package test binaries: one GoogleTest binary per package, labelled by package.
function(kiv_package_test pkg)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${pkg}_test ${ARG_SOURCES})
  target_link_libraries(${pkg}_test PRIVATE ${ARG_LIBS} kiv_testing GTest::gtest GTest::gmock GTest::gtest_main)
  # Test files are compiled a few at a time as one source: most of a test file's compile time is
  # the headers it shares with its neighbours (the standard library, GoogleTest, JSON, ours).
  if(KIV_TEST_UNITY_BATCH GREATER 1)
    set_target_properties(${pkg}_test PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KIV_TEST_UNITY_BATCH})
  endif()
  gtest_discover_tests(${pkg}_test PROPERTIES LABELS ${pkg} DISCOVERY_TIMEOUT 60)
endfunction()

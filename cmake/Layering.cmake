# kiv_layering_test(<test name> DIR <package dir> PREFIX <include prefix> AREAS <areas, lowest first>
#                   [LOOSE_TOP] [FORBID <area>:<include prefix>...] LABELS <labels>)
# Registers a test that fails when a file of one area of the package includes a header of a later
# area, when a file or an include names no area, or when an area includes what FORBID keeps from
# it. LOOSE_TOP lets files sit at the top of DIR to compose the areas (they may include every area;
# no area may include them). The check itself is LayeringCheck.cmake, one copy for every package.
set(KIV_LAYERING_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/LayeringCheck.cmake)
function(kiv_layering_test name)
  cmake_parse_arguments(ARG "LOOSE_TOP" "DIR;PREFIX" "AREAS;FORBID;LABELS" ${ARGN})
  if(NOT ARG_DIR OR NOT ARG_PREFIX OR NOT ARG_AREAS)
    message(FATAL_ERROR "kiv_layering_test(${name}): DIR, PREFIX and AREAS are all needed")
  endif()
  # A list would reach the script as separate arguments.
  string(REPLACE ";" "|" areas_arg "${ARG_AREAS}")
  string(REPLACE ";" "|" forbid_arg "${ARG_FORBID}")
  if(ARG_LOOSE_TOP)
    set(loose ON)
  else()
    set(loose OFF)
  endif()
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -DDIR=${ARG_DIR} -DPREFIX=${ARG_PREFIX} "-DAREAS=${areas_arg}"
                   -DLOOSE_TOP=${loose} "-DFORBID=${forbid_arg}" -P ${KIV_LAYERING_SCRIPT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

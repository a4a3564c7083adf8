# Script mode: runs the layering check (CHECK) on the small package trees under FIXTURES and fails
# unless each passes or fails as its case says, so a check that stops catching a fault fails too.
# Each tree has the areas low -> mid -> high and the include prefix pkg.
cmake_minimum_required(VERSION 3.25)
set(failures "")
# case(<tree> <loose top files: ON|OFF> <forbidden includes, "|"-separated> <faults> <text>):
# the check must report <faults> faults and print <text>; with neither it must pass.
function(case tree loose forbid faults text)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DDIR=${FIXTURES}/${tree} -DPREFIX=pkg "-DAREAS=low|mid|high"
            -DLOOSE_TOP=${loose} "-DFORBID=${forbid}" -P ${CHECK}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  # Every fault the check reports is a line that opens with the file's name.
  string(REGEX MATCHALL "\\.(h|cc): " found "${out}")
  list(LENGTH found found)
  set(name "${tree} (loose ${loose}, forbidden \"${forbid}\")")
  if(faults EQUAL 0 AND text STREQUAL "")
    if(NOT rc EQUAL 0)
      set(why "failed, should pass")
    endif()
  elseif(rc EQUAL 0)
    set(why "passed, should fail with: ${text}")
  elseif(NOT found EQUAL faults)
    set(why "reported ${found} faults, not ${faults}")
  elseif(NOT text STREQUAL "")
    string(FIND "${out}" "${text}" at)
    if(at EQUAL -1)
      set(why "did not say: ${text}")
    endif()
  endif()
  if(DEFINED why)
    set(failures "${failures}\n${name}: ${why}\n${out}" PARENT_SCOPE)
  endif()
endfunction()

case(clean ON "low:ext/|mid:ext/" 0 "")
case(clean OFF "" 2 "server.h: in no area folder; move it into the area")
case(upward ON "" 2 "mid/calls.h: includes pkg/high/service.h, a later area than mid; move the shared part down into mid or an earlier area")
case(upward ON "" 2 "low/wire.cc: includes pkg/server.h, a top-level file")
case(forbidden ON "" 0 "")
case(forbidden ON "low:ext/" 1 "low/wire.cc: includes ext/store.h, and low may include nothing under ext/")
case(forbidden ON "low:base/|mid:ext/" 1 "mid/calls.h: includes ext/store.h, and mid may include nothing under ext/")
case(noarea OFF "" 3 "mid/calls.cc: includes pkg/misc/helper.h, which is in no area")
case(noarea OFF "" 3 "high/service.cc: includes pkg/wire.h, which names no area")
case(noarea OFF "" 3 "misc/helper.h: in no area folder (misc is not one of low, mid, high)")
case(noarea ON "" 3 "high/service.cc: includes pkg/wire.h, a top-level file")
case(absent ON "" 0 "no such package directory")

if(NOT failures STREQUAL "")
  message(FATAL_ERROR "the layering check judged these trees wrongly:${failures}")
endif()

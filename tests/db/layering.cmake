# Fails when a file of one store area includes a header of a later area. The areas, lowest first,
# are listed in src/db/CMakeLists.txt; run as cmake -DDB_DIR=<src/db> -P layering.cmake.
set(areas core schema config projects transcript work)
# Includes that still run upward, as "<file> -> <header>", until they are folded away.
set(allowed
  "config/models.h -> transcript/sessions.h"
  "config/toolhosts.cc -> projects/projects.h"
  "projects/attributes.cc -> transcript/repair.h"
  "projects/attributes.cc -> transcript/sessions.h"
  "projects/attributes.h -> transcript/repair.h"
  "projects/project_edits.cc -> work/activities.h"
  "projects/project_edits.cc -> transcript/sessions.h"
  "projects/projects.cc -> transcript/sessions.h"
  "projects/purposes.cc -> transcript/sessions.h"
  "projects/workspace.cc -> transcript/sessions.h"
)
set(bad "")
set(rank 0)
foreach(area ${areas})
  file(GLOB files ${DB_DIR}/${area}/*.h ${DB_DIR}/${area}/*.cc)
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^#include \"db/[a-z_]+/[a-z_]+\\.h\"")
    foreach(line ${lines})
      string(REGEX MATCH "db/([a-z_]+)/([a-z_]+\\.h)" _ "${line}")
      set(to_area ${CMAKE_MATCH_1})
      set(header ${CMAKE_MATCH_1}/${CMAKE_MATCH_2})
      list(FIND areas ${to_area} to_rank)
      if(to_rank EQUAL -1)
        list(APPEND bad "${f}: includes db/${header}, which is in no area")
      elseif(to_rank GREATER rank)
        file(RELATIVE_PATH rel ${DB_DIR} ${f})
        list(FIND allowed "${rel} -> ${header}" known)
        if(known EQUAL -1)
          list(APPEND bad "${rel}: includes db/${header}, a later area than ${area}")
        endif()
      endif()
    endforeach()
  endforeach()
  math(EXPR rank "${rank} + 1")
endforeach()
if(bad)
  list(JOIN bad "\n" text)
  message(FATAL_ERROR "store includes that run upward:\n${text}")
endif()

# Writes the export definition file of a DLL from its objects: every global symbol they define,
# except the standard library's instantiations (which each program and DLL has its own copy
# of, from the static C++ runtime; exporting them would clash with the program's copy).
#   cmake -DNM=... -DOUT=... -DOBJECTS="a.obj|b.obj" -P windows_def.cmake
string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
execute_process(COMMAND ${NM} --defined-only --extern-only --format=just-symbols ${OBJECTS}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed: ${rc}")
endif()
string(REPLACE "\n" ";" symbols "${out}")
list(REMOVE_DUPLICATES symbols)
set(std "(St|Sa|Sb|Ss|Si|So|Sd|9__gnu_cxx|10__cxxabiv1|11__gnu_debug)")
set(def "EXPORTS\n")
foreach(s ${symbols})
  if(s STREQUAL "" OR s MATCHES "^\\." OR s MATCHES "^_Z(NK?|T[VIS]N?|GVZ?N?)?${std}" OR s MATCHES "^__")
    continue()
  endif()
  string(APPEND def "    ${s}\n")
endforeach()
file(WRITE ${OUT}.new "${def}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)

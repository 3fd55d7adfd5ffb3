# Fails unless LIBRARY defines exactly the eight functions of the plug-in's C interface.
execute_process(COMMAND nm -D --defined-only --format=just-symbols ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" symbols "${symbols}")
list(REMOVE_ITEM symbols "")
list(SORT symbols)
set(expected VLFileSave VLLoginFree VLLoginRead VLLoginSave VLStatusCreate VLStatusOpen VLStatusRemove
  VLStatusUpdate)
if(NOT symbols STREQUAL expected)
  message(FATAL_ERROR "exported: ${symbols}\nexpected: ${expected}")
endif()

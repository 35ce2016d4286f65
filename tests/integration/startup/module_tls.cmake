# cmake -DREADELF=<readelf> -DMODULE=<module> -P module_tls.cmake
# The program's module is loaded with dlopen: its thread_local variables must be in the static
# TLS block (initial-exec), never reached through __tls_get_addr, and that block must stay
# small, as glibc keeps only a few hundred bytes for modules loaded after the start.
execute_process(COMMAND ${READELF} -W --dyn-syms ${MODULE}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf --dyn-syms failed on ${MODULE}")
endif()
if(symbols MATCHES "UND __tls_get_addr")
  message(FATAL_ERROR "${MODULE} uses dynamic TLS (__tls_get_addr): something in it is not "
                      "built with -ftls-model=initial-exec")
endif()

execute_process(COMMAND ${READELF} -W --program-headers ${MODULE}
  OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf --program-headers failed on ${MODULE}")
endif()
# TLS  Offset VirtAddr PhysAddr FileSiz MemSiz Flg Align
if(headers MATCHES "\n *TLS +0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ 0x([0-9a-f]+)")
  math(EXPR size "0x${CMAKE_MATCH_1}")
  if(size GREATER 256)
    message(FATAL_ERROR "${MODULE}: ${size} bytes of thread_local storage; a dlopen may find "
                        "no room for more than a few hundred")
  endif()
  message(STATUS "${MODULE}: ${size} bytes of static TLS")
endif()

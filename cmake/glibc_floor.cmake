# Builds whose shared objects load with any glibc from VELMORA_SMI_GLIBC_FLOOR
# on, as wheels need: the C++ runtime linked in statically (and kept private to
# each shared object), the C library linked through stand-ins that offer only
# what the floor has (glibc_floor.py), private definitions of what libstdc++
# takes from newer C libraries (glibc_floor.cpp), and a check of each shared
# object after it is linked.
set(VELMORA_SMI_GLIBC_FLOOR "" CACHE STRING
    "Oldest glibc the shared objects must load with, e.g. 2.17 (empty: the build machine's)")

if(VELMORA_SMI_GLIBC_FLOOR)
  if(VELMORA_SMI_SANITIZE)
    # The sanitizers' runtimes need the shared C++ runtime to intercept it.
    message(FATAL_ERROR "VELMORA_SMI_GLIBC_FLOOR cannot be combined with VELMORA_SMI_SANITIZE")
  endif()
  find_package(Python 3.8 REQUIRED COMPONENTS Interpreter)
  set(VELMORA_GLIBC_FLOOR_TOOL ${CMAKE_CURRENT_LIST_DIR}/glibc_floor.py)
  set(VELMORA_GLIBC_STUBS ${CMAKE_BINARY_DIR}/glibc-${VELMORA_SMI_GLIBC_FLOOR})
  execute_process(
    COMMAND ${Python_EXECUTABLE} ${VELMORA_GLIBC_FLOOR_TOOL} stubs ${VELMORA_SMI_GLIBC_FLOOR}
            ${VELMORA_GLIBC_STUBS} ${CMAKE_CXX_COMPILER}
    COMMAND_ERROR_IS_FATAL ANY)
  add_library(velmora_glibc_floor OBJECT ${CMAKE_CURRENT_LIST_DIR}/glibc_floor.cpp)
  target_include_directories(velmora_glibc_floor PRIVATE ${PROJECT_SOURCE_DIR})
endif()

# Applies the floor to a shared object or module of this project.
function(velmora_glibc_floor target)
  if(NOT VELMORA_SMI_GLIBC_FLOOR)
    return()
  endif()
  target_link_libraries(${target} PRIVATE velmora_glibc_floor)
  # The pthread and dl functions are bound at their versions from before glibc
  # 2.34, when libpthread.so.0 and libdl.so.2 held them: those are named so that
  # older systems load them.
  target_link_options(${target} PRIVATE -static-libstdc++ -L${VELMORA_GLIBC_STUBS}
    "LINKER:--exclude-libs,ALL" "LINKER:--gc-sections"
    "LINKER:--push-state,--no-as-needed,-l:libpthread.so.0,-l:libdl.so.2,--pop-state")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${Python_EXECUTABLE} ${VELMORA_GLIBC_FLOOR_TOOL} check ${VELMORA_SMI_GLIBC_FLOOR}
            ${CMAKE_CXX_COMPILER} $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

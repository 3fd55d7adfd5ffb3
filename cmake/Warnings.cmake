# Warnings are errors in our own targets; third-party headers come in as system includes.
function(velarn_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    # C++ only: a generated C source in a target (the page's assets) would be told so at every build.
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual>
    -Wcast-align -Wnull-dereference -Wdouble-promotion -Wimplicit-fallthrough -Werror
    # Records are built with designated initialisers that leave defaulted members out on purpose.
    -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports false positives inside coroutine frames and std::variant with -Wnull-dereference
    # and -Wmaybe-uninitialized at higher optimisation levels.
    # -Wrestrict: GCC 12 misreports std::string concatenation at -O3.
    target_compile_options(${target} PRIVATE -Wno-null-dereference -Wno-maybe-uninitialized -Wno-restrict)
  endif()
endfunction()

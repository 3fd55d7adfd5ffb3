if(VELARN_SANITIZE)
  # Without the vptr check: the web engine is built without type information and runs libstdc++'s inline
  # code (shared pointers) from the program's own instrumented copies, which the check then misreads as
  # objects of the wrong type and aborts the program.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
endif()

# Shared compile settings for our own code. Third-party headers come in as
# SYSTEM includes so that -Werror applies only to what we write.

set(TARQ_WARNINGS -Wall -Wextra -Wshadow -Wformat=2 -Wno-unused-parameter -Werror)
# g++ 12 at -O3 reports impossible overlaps inside std::string's inlined
# copies (-Wrestrict false positives); keep the warning, not the failure.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TARQ_WARNINGS -Wno-error=restrict)
endif()

if(TARQ_SANITIZE)
  set(TARQ_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${TARQ_SAN_FLAGS})
  add_link_options(${TARQ_SAN_FLAGS})
endif()

if(TARQ_FUZZ)
  # Instrument every library for coverage; fuzz binaries add the libFuzzer main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# tarq_target_defaults(<target>): warnings and the include root for our code.
function(tarq_target_defaults tgt)
  target_compile_options(${tgt} PRIVATE ${TARQ_WARNINGS})
endfunction()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

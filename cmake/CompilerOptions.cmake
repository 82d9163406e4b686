# SPDX-License-Identifier: Apache-2.0
# Warnings and sanitizers for every target of the project, applied through one interface target.
add_library(zarnith_options INTERFACE)
target_compile_options(zarnith_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wunused -Woverloaded-virtual -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 misreads the allocation of Asio coroutine frames as mismatched new/delete.
  target_compile_options(zarnith_options INTERFACE -Wno-mismatched-new-delete)
endif()
if(ZARNITH_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a batch no source is the main file, so GCC takes the types of each file's unnamed namespace
  # for types that other files might define again.
  target_compile_options(zarnith_options INTERFACE -Wno-subobject-linkage)
endif()
if(ZARNITH_WERROR)
  target_compile_options(zarnith_options INTERFACE -Werror)
endif()
if(ZARNITH_SANITIZE)
  target_compile_options(zarnith_options INTERFACE -fsanitize=${ZARNITH_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(zarnith_options INTERFACE -fsanitize=${ZARNITH_SANITIZE})
  if(ZARNITH_SANITIZE MATCHES "undefined" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Clang 14's function-type check cannot place its data beside coroutine parts that live in
    # other sections ("Cannot represent a difference across sections").
    target_compile_options(zarnith_options INTERFACE -fno-sanitize=function)
  endif()
  if(ZARNITH_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's atomic_thread_fence is correct but GCC warns that ThreadSanitizer cannot see fences.
    target_compile_options(zarnith_options INTERFACE -Wno-tsan)
  endif()
endif()
if(ZARNITH_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZARNITH_FUZZ needs clang (libFuzzer); use the fuzz preset")
  endif()
  # Coverage feedback for the engine; only the fuzz targets link libFuzzer's main.
  target_compile_options(zarnith_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

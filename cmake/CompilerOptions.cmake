# Warnings and sanitizers for every target of the project, applied through one interface target.
add_library(zarnith_options INTERFACE)
target_compile_options(zarnith_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wunused -Woverloaded-virtual
  # GCC 12 misreads the allocation of Asio coroutine frames as mismatched new/delete.
  -Wno-mismatched-new-delete -Wimplicit-fallthrough)
if(ZARNITH_WERROR)
  target_compile_options(zarnith_options INTERFACE -Werror)
endif()
if(ZARNITH_SANITIZE)
  target_compile_options(zarnith_options INTERFACE -fsanitize=${ZARNITH_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(zarnith_options INTERFACE -fsanitize=${ZARNITH_SANITIZE})
  if(ZARNITH_SANITIZE MATCHES "thread")
    # Asio's atomic_thread_fence is correct but GCC warns that ThreadSanitizer cannot see fences.
    target_compile_options(zarnith_options INTERFACE -Wno-tsan)
  endif()
endif()

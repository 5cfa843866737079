# Fails when IMAGE is missing or larger than LIMIT bytes; silent otherwise.
# Usage: cmake -DIMAGE=<file> -DLIMIT=<bytes> -P check_size.cmake
if(NOT EXISTS "${IMAGE}")
  message(FATAL_ERROR "${IMAGE} does not exist")
endif()
file(SIZE "${IMAGE}" size)
if(size GREATER LIMIT)
  message(FATAL_ERROR "${IMAGE} is ${size} bytes, over the budget of ${LIMIT} bytes")
endif()

# Fails when IMAGE (PE32 or PE32+) is missing or larger than LIMIT bytes; silent otherwise. A signed
# image is measured without its signature: up to the certificate table, which the
# signing tool appends at the end of the file.
# Usage: cmake -DIMAGE=<file> -DLIMIT=<bytes> -P check_size.cmake
if(NOT EXISTS "${IMAGE}")
  message(FATAL_ERROR "${IMAGE} does not exist")
endif()
file(SIZE "${IMAGE}" size)

# Reads the little-endian 32-bit value at Offset of the image into Var.
function(read_u32 var offset)
  file(READ "${IMAGE}" bytes OFFSET ${offset} LIMIT 4 HEX)
  string(SUBSTRING "${bytes}" 6 2 b3)
  string(SUBSTRING "${bytes}" 4 2 b2)
  string(SUBSTRING "${bytes}" 2 2 b1)
  string(SUBSTRING "${bytes}" 0 2 b0)
  math(EXPR value "0x${b3}${b2}${b1}${b0}")
  set(${var} ${value} PARENT_SCOPE)
endfunction()

# PE32 counts its data directories at optional-header offset 92 and lists them from 96; PE32+ (magic
# 0x20B) at 108 and 112.
read_u32(pe 60)
math(EXPR optional "${pe} + 24")
read_u32(magic ${optional})
math(EXPR magic "${magic} & 0xFFFF")
set(count_at 92)
if(magic EQUAL 523)
  set(count_at 108)
endif()
math(EXPR directories "${optional} + ${count_at}")
read_u32(directory_count ${directories})
if(directory_count GREATER 4)
  math(EXPR certificates "${directories} + 4 + 8 * 4")
  math(EXPR certificates_size "${certificates} + 4")
  read_u32(certificate_offset ${certificates})
  read_u32(certificate_bytes ${certificates_size})
  if(certificate_bytes GREATER 0)
    set(size ${certificate_offset})
  endif()
endif()
if(size GREATER LIMIT)
  message(FATAL_ERROR "${IMAGE} is ${size} bytes without its signature, over the budget of ${LIMIT} bytes")
endif()

# Builds freestanding PE images with clang and lld-link: each image twice, for IA32 (PE32, in the
# build folder's image/) and for x86-64 (PE32+, in image-x64/).
find_program(LLD_LINK lld-link REQUIRED)

# How the images' code is optimised: for size, across the whole image at link time
# (which also inlines the boot flash accessor into its callers), and without jump
# tables, whose entries each cost a relocation. The benchmark builds the module's
# code with these too. The link-time inliner's threshold is the one that gives the
# smallest BootRom.efi (measured: 0 to 10 and 30 upwards give larger images).
set(EFI_OPTIMIZE_OPTIONS -Oz -flto -fno-jump-tables)
set(EFI_LTO_INLINE_THRESHOLD 20)
# The memory routines that code generation may call stay ordinary objects: the linker
# then drops each one nothing calls, which it cannot do inside the link-time unit.
set(EFI_NATIVE_SOURCES ${BOOTROM_ROOT}/lib/image/crt.cpp)

set(EFI_COMPILE_OPTIONS
    -ffreestanding -nostdlibinc
    -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fno-stack-protector -mno-stack-arg-probe
    -mno-sse -mno-mmx
    -ffunction-sections -fdata-sections
    ${EFI_OPTIMIZE_OPTIONS} -g0
    -Wall -Wextra -Werror -Wno-unused-parameter
    -Wframe-larger-than=4096 -Wglobal-constructors -Wexit-time-destructors)

# Read-only data shares the code's section (readable and executable, never
# writable), which saves a section header and its alignment padding; writable data
# stays in a section of its own that is not executable. Every loader of EFI images
# accepts a file alignment this small. The images carry no time stamp (zero), so that one commit gives
# the same bytes whenever and wherever it is built.
set(EFI_LINK_OPTIONS
    /nologo /nodefaultlib /opt:ref /opt:icf /dynamicbase /timestamp:0
    /merge:.rdata=.text /filealign:16 /mllvm:-inline-threshold=${EFI_LTO_INLINE_THRESHOLD})

# The linker's image keeps a DOS program and ten data directories that no EFI loader
# reads; tools/pe_trim.py writes the image without them (see there).
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(EFI_TRIM_TOOL ${Python3_EXECUTABLE} ${BOOTROM_ROOT}/tools/pe_trim.py)

# -DBOOTROM_SIGN_KEY=KEY -DBOOTROM_SIGN_CERT=CERT (PEM files) signs every image as it is linked, for
# machines that enforce Secure Boot and trust CERT.
set(BOOTROM_SIGN_KEY "" CACHE FILEPATH "Sign every PE image with this private key (PEM, no passphrase)")
set(BOOTROM_SIGN_CERT "" CACHE FILEPATH "The certificate of BOOTROM_SIGN_KEY (PEM)")
set(EFI_SIGN_TOOL)
set(EFI_SIGN_FILES)
if(BOOTROM_SIGN_KEY OR BOOTROM_SIGN_CERT)
  if(NOT BOOTROM_SIGN_KEY OR NOT BOOTROM_SIGN_CERT)
    message(FATAL_ERROR "BOOTROM_SIGN_KEY and BOOTROM_SIGN_CERT go together")
  endif()
  foreach(file ${BOOTROM_SIGN_KEY} ${BOOTROM_SIGN_CERT})
    if(NOT EXISTS ${file} OR IS_DIRECTORY ${file})
      message(FATAL_ERROR "signing file not found: ${file}")
    endif()
  endforeach()
  set(EFI_SIGN_FILES ${BOOTROM_SIGN_KEY} ${BOOTROM_SIGN_CERT})
  set(EFI_SIGN_TOOL ${Python3_EXECUTABLE} ${BOOTROM_ROOT}/emulator/signing.py
                    --key ${BOOTROM_SIGN_KEY} --cert ${BOOTROM_SIGN_CERT})
endif()

# What each architecture adds: its compiler target (with the -m flag that wins over the host build's), its
# folder of base types (include/arch/ia32 or x64), its linker's machine and its image folder. On x86-64
# an implicit conversion from a 64-bit value to 32 bits does not build (-Wshorten-64-to-32): a pointer,
# handle, status or UINTN is narrowed only where a cast says so. The x86-64 images keep
# their base relocations (DIR64) as the IA32 ones do: the firmware loads them anywhere.
set(EFI_ARCHES ia32 x64)
set(EFI_ia32_COMPILE_OPTIONS --target=i686-unknown-windows-msvc -m32)
set(EFI_ia32_LINK_OPTIONS /machine:x86 /safeseh:no)
set(EFI_ia32_FOLDER image)
set(EFI_ia32_INCLUDE ${BOOTROM_ROOT}/include/arch/ia32)
set(EFI_ia32_SUFFIX "")
set(EFI_x64_COMPILE_OPTIONS --target=x86_64-unknown-windows-msvc -m64 -mno-red-zone -Wshorten-64-to-32)
set(EFI_x64_LINK_OPTIONS /machine:x64)
set(EFI_x64_FOLDER image-x64)
set(EFI_x64_INCLUDE ${BOOTROM_ROOT}/include/arch/x64)
set(EFI_x64_SUFFIX _x64)

# add_efi_image(<name> SUBSYSTEM <efi_boot_service_driver|efi_application> ENTRY <symbol> SOURCES <files...>
#               [INCLUDES <folders...>] [DEPENDS <targets...>])
# produces, for each architecture, <name>.efi, the linker's own image <name>.linked.efi and its map
# <name>.map in that architecture's image folder (<name>.efi signed when a key is set), and a target:
# <name>_efi for IA32, <name>_x64_efi for x86-64. INCLUDES are searched for headers too, and the
# DEPENDS targets are built before the sources are compiled (a generated header). Nothing is built with BOOTROM_IMAGES off.
function(add_efi_image name)
  if(NOT BOOTROM_IMAGES)
    return()
  endif()
  cmake_parse_arguments(IMG "" "SUBSYSTEM;ENTRY" "SOURCES;INCLUDES;DEPENDS" ${ARGN})
  set_source_files_properties(${EFI_NATIVE_SOURCES} PROPERTIES COMPILE_OPTIONS -fno-lto)
  foreach(arch ${EFI_ARCHES})
    set(target ${name}${EFI_${arch}_SUFFIX}_efi)
    set(objlib ${target}_objects)
    set(folder ${CMAKE_BINARY_DIR}/${EFI_${arch}_FOLDER})
    add_library(${objlib} OBJECT ${IMG_SOURCES})
    target_compile_options(${objlib} PRIVATE ${EFI_COMPILE_OPTIONS} ${EFI_${arch}_COMPILE_OPTIONS})
    target_include_directories(${objlib} PRIVATE ${BOOTROM_ROOT}/include ${EFI_${arch}_INCLUDE} ${BOOTROM_ROOT}
                                                  ${IMG_INCLUDES})
    if(IMG_DEPENDS)
      add_dependencies(${objlib} ${IMG_DEPENDS})
    endif()
    set(out ${folder}/${name}.efi)
    set(linked ${folder}/${name}.linked.efi)
    set(map ${folder}/${name}.map)
    set(sign)
    if(EFI_SIGN_TOOL)
      set(sign COMMAND ${EFI_SIGN_TOOL} ${out})
    endif()
    add_custom_command(
      OUTPUT ${out}
      BYPRODUCTS ${map} ${linked}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
      COMMAND ${LLD_LINK} ${EFI_LINK_OPTIONS} ${EFI_${arch}_LINK_OPTIONS} /subsystem:${IMG_SUBSYSTEM}
              /entry:${IMG_ENTRY} /map:${map} /out:${linked} $<TARGET_OBJECTS:${objlib}>
      COMMAND ${EFI_TRIM_TOOL} ${linked} ${out}
      ${sign}
      DEPENDS ${objlib} $<TARGET_OBJECTS:${objlib}> ${EFI_SIGN_FILES} ${BOOTROM_ROOT}/tools/pe_trim.py
      COMMAND_EXPAND_LISTS
      COMMENT "Linking ${arch} PE image ${EFI_${arch}_FOLDER}/${name}.efi")
    add_custom_target(${target} ALL DEPENDS ${out})
    set_property(GLOBAL APPEND PROPERTY EFI_IMAGE_TARGETS ${target})
    set_property(TARGET ${target} PROPERTY EFI_IMAGE_PATH ${out})
  endforeach()
endfunction()
